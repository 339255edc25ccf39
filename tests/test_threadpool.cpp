#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <random>
#include <sched.h>
#include <string>
#include <vector>
#include "Tarsel/Messages.h"
#include "Tarsel/ParallelSort.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
using namespace Tarsel::ThreadPool;

TEST( ThreadPool , BlockPlan )
{
	struct Case { size_t count; unsigned int threads; unsigned int n; size_t blockSize , blockCount; };
	const Case cases[] =
	{
		{ 10 , 8 , 5 , 2 , 5 } ,        // too short for full blocks: split evenly
		{ 1000 , 8 , 8 , 128 , 8 } ,    // last block has 104 indices
		{ 896 , 8 , 8 , 112 , 8 } ,     // exactly (n-1)*128: still split evenly
		{ 897 , 8 , 8 , 128 , 8 } ,
		{ 5 , 8 , 5 , 1 , 5 } ,
		{ 1 , 8 , 1 , 1 , 1 } ,
		{ 129 , 2 , 2 , 128 , 2 } ,
		{ 128 , 2 , 2 , 64 , 2 } ,
		{ 100000 , 8 , 8 , 128 , 782 } ,
		{ 300 , 1 , 1 , 128 , 3 } ,
		{ 300 , 0 , 1 , 128 , 3 } ,
	};
	for( const Case &c : cases )
	{
		// Blocks hold at most 128 indices here: 100000 / 128 = 781.25 gives 782 blocks. Short
		// loops divide evenly and round up: 10 over 8 gives 2 per block, so 5 blocks and no use
		// for more than 5 threads.
		Blocking b = PlanBlocks( c.count , c.threads , 128 );
		EXPECT_EQ( b.threads , c.n ) << c.count << " over " << c.threads;
		EXPECT_EQ( b.blockSize , c.blockSize ) << c.count << " over " << c.threads;
		EXPECT_EQ( b.blockCount , c.blockCount ) << c.count << " over " << c.threads;
	}
}

// OMP_NUM_THREADS as users write it; anything but a positive count keeps the fallback.
TEST( ThreadPool , RequestedThreadCountReadsTheOuterLevel )
{
	struct Case { const char *value; unsigned int count; };
	const Case cases[] =
	{
		{ nullptr , 7 } , { "" , 7 } , { "4" , 4 } , { " 12 " , 12 } , { "8,2" , 8 } , { "3, 1" , 3 } ,
		{ "0" , 7 } , { "-2" , 7 } , { "two" , 7 } , { "4x" , 7 } , { "99999999999999999999" , 7 } ,
	};
	for( const Case &c : cases ) EXPECT_EQ( RequestedThreadCount( c.value , 7 ) , c.count ) << ( c.value ? c.value : "(unset)" );
}

TEST( ThreadPool , EmptyLoopRunsNothing )
{
	for( unsigned int threads : { 0u , 1u , 8u } )
	{
		std::atomic< int > calls( 0 );
		ParallelFor( 0 , [&]( unsigned int , size_t ){ calls++; } , threads );
		EXPECT_EQ( calls , 0 );
	}
}

TEST( ThreadPool , OneThreadRunsSeriallyInOrder )
{
	for( unsigned int threads : { 0u , 1u } ) for( ParallelType type : { OPEN_MP , ASYNC } )
	{
		const size_t count = 300;
		// Prefilled with a value that is no index, so a slot that was never written fails the
		// comparison.
		std::vector< size_t > order( count , (size_t)-1 );
		std::atomic< size_t > position( 0 );
		std::atomic< bool > otherThread( false );
		ParallelFor( count , [&]( unsigned int t , size_t i ){ order[ position++ ] = i ; if( t ) otherThread = true; } , threads , type );
		for( size_t i=0 ; i<count ; i++ ) EXPECT_EQ( order[i] , i );
		EXPECT_FALSE( otherThread );
	}
}

// Runs a loop recording which thread ran each index and in what order it ran
// on that thread, then checks the result against the planned blocks.
static void CheckBlockedRun( size_t count , unsigned int threads , ParallelType type , ScheduleType schedule )
{
	SCOPED_TRACE( std::to_string( count ) + " over " + std::to_string( threads ) + " " + ParallelNames[type] + " " + ScheduleNames[schedule] );
	// ParallelFor is given no block size below, so the 128 here must agree with its default.
	Blocking plan = PlanBlocks( count , threads , 128 );
	std::vector< unsigned int > thread( count , (unsigned int)-1 );
	std::vector< size_t > sequence( count );
	std::vector< size_t > ranOnThread( threads , 0 );   // one slot per thread, as callers keep scratch
	std::vector< std::atomic< int > > calls( count );
	ParallelFor( count , [&]( unsigned int t , size_t i )
	{
		calls[i]++;
		// Keeps an unexpected thread index out of ranOnThread. The index's thread entry then stays
		// at its filler value and fails the range check after the loop.
		if( t>=plan.threads ) return;
		thread[i] = t , sequence[i] = ranOnThread[t]++;
	} , threads , type , schedule );

	for( size_t i=0 ; i<count ; i++ )
	{
		ASSERT_EQ( calls[i] , 1 ) << "index " << i;
		ASSERT_LT( thread[i] , plan.threads ) << "index " << i;
	}
	for( size_t b=0 ; b<plan.blockCount ; b++ )
	{
		// The last block is cut at count: for 1000 over 8, block 7 runs from 896 to 1000, not to
		// 1024.
		size_t first = b*plan.blockSize , end = std::min( count , first+plan.blockSize );
		for( size_t i=first+1 ; i<end ; i++ )
		{
			ASSERT_EQ( thread[i] , thread[first] ) << "block " << b << " split across threads";
			// Consecutive numbers also show that the thread ran nothing else between two indices
			// of a block.
			ASSERT_EQ( sequence[i] , sequence[i-1]+1 ) << "block " << b << " not run in increasing order";
		}
		// Static blocks go round the threads in turn, so with 8 threads block 9 belongs to thread
		// 1. A dynamic schedule leaves the owner open.
		if( schedule==STATIC ){ EXPECT_EQ( thread[first] , b % plan.threads ) << "block " << b; }
	}
}

TEST( ThreadPool , BlocksRunWholeOnOneThreadInOrder )
{
	struct Case { size_t count; unsigned int threads; };
	const Case cases[] = { { 10 , 8 } , { 1000 , 8 } , { 5 , 3 } , { 100000 , 8 } };
	for( const Case &c : cases ) for( ParallelType type : { OPEN_MP , ASYNC } ) for( ScheduleType schedule : { DYNAMIC , STATIC } )
		CheckBlockedRun( c.count , c.threads , type , schedule );
}

TEST( ThreadPool , BodyExceptionReachesTheCaller )
{
	for( ParallelType type : { OPEN_MP , ASYNC , NONE } )
	{
		std::atomic< size_t > ran( 0 );
		bool caught = false;
		try
		{
			// The count goes up before the throw, so index 500 itself is included in ran.
			ParallelFor( 100000 , [&]( unsigned int , size_t i ){ ran++ ; if( i==500 ) THROW( "failed at " , i ); } , 4 , type );
		}
		catch( const Exception &e ){ caught = std::string( e.what() ).find( "failed at 500" )!=std::string::npos; }
		EXPECT_TRUE( caught ) << ParallelNames[type];
		EXPECT_LT( ran , 100000u ) << ParallelNames[type] << ": blocks kept being handed out after the failure";
	}
}

TEST( ThreadPool , NestedLoopKeepsTheCallersThreadIndex )
{
	const unsigned int threads = 4;
	// Atomic, because an inner loop that did spread over several threads would have them all write
	// the same outer slot.
	std::vector< std::atomic< int > > mismatches( threads );
	ParallelFor( 64 , [&]( unsigned int outer , size_t )
	{
		// Scratch indexed by thread stays usable inside a nested loop just when the inner index
		// equals the outer one. 300 indices over 4 threads would be split if this were an
		// outermost loop.
		ParallelFor( 300 , [&]( unsigned int inner , size_t ){ if( inner!=outer ) mismatches[outer]++; } , threads );
	} , threads , OPEN_MP , DYNAMIC , 1 );
	for( unsigned int t=0 ; t<threads ; t++ ) EXPECT_EQ( mismatches[t] , 0 ) << "thread " << t;
}

// Names of the enumerators, in enumerator order.
TEST( ThreadPool , TypeNames )
{
	EXPECT_STREQ( ParallelNames[OPEN_MP] , "open mp" );
	EXPECT_STREQ( ParallelNames[ASYNC] , "async" );
	EXPECT_STREQ( ParallelNames[NONE] , "none" );
	EXPECT_STREQ( ScheduleNames[STATIC] , "static" );
	EXPECT_STREQ( ScheduleNames[DYNAMIC] , "dynamic" );
}

static int MaskCount( void )
{
	cpu_set_t set;
	CPU_ZERO( &set );
	// Process id 0 means the calling thread. The -1 on failure matches no thread count, so the
	// caller's comparison fails.
	if( sched_getaffinity( 0 , sizeof( set ) , &set ) ) return -1;
	return CPU_COUNT( &set );
}

// The start-up count is the size of the affinity mask the process was given.
TEST( ThreadPool , DefaultThreadCountFollowsAffinityMask )
{
	EXPECT_EQ( (int)DefaultThreadCount , MaskCount() );
}

// Restricting the mask to one CPU (as taskset -c does) must bring the count to one.
TEST( ThreadPool , HardwareThreadCountUnderSingleCpuMask )
{
	cpu_set_t saved , one;
	CPU_ZERO( &saved );
	ASSERT_EQ( sched_getaffinity( 0 , sizeof( saved ) , &saved ) , 0 );
	// Takes the first CPU the mask allows, as CPU 0 may be excluded: a mask of 2 and 3 gives 2.
	int cpu = 0;
	while( !CPU_ISSET( cpu , &saved ) ) cpu++;
	CPU_ZERO( &one );
	CPU_SET( cpu , &one );
	ASSERT_EQ( sched_setaffinity( 0 , sizeof( one ) , &one ) , 0 );
	unsigned int restricted = HardwareThreadCount();
	// The mask is put back before the count is compared, so the outcome does not affect the tests
	// that follow.
	ASSERT_EQ( sched_setaffinity( 0 , sizeof( saved ) , &saved ) , 0 );
	EXPECT_EQ( restricted , 1u );
	// A second call after restoring shows that the count is read anew and not remembered from the
	// first.
	EXPECT_EQ( (int)HardwareThreadCount() , MaskCount() );
}

TEST( ParallelSort , GivesTheSortedSequenceForAnyThreadCount )
{
	// Large enough to be dealt into buckets; duplicates, runs and a value that
	// fills most of the array stress the splitters.
	std::mt19937_64 gen( 3 );
	const size_t n = 300000;
	struct Case { const char *name ; std::vector< unsigned long long > values; };
	std::vector< Case > cases( 5 );
	cases[0].name = "random" , cases[1].name = "few distinct" , cases[2].name = "sorted" , cases[3].name = "reversed" , cases[4].name = "mostly one value";
	for( size_t i=0 ; i<n ; i++ )
	{
		unsigned long long r = gen();
		cases[0].values.push_back( r );
		cases[1].values.push_back( r % 5 );
		cases[2].values.push_back( i );
		cases[3].values.push_back( n-i );
		cases[4].values.push_back( r%10 ? 7 : r );
	}
	for( const Case &c : cases ) for( unsigned int threads : { 1u , 3u , 8u } )
	{
		std::vector< unsigned long long > expected = c.values , got = c.values;
		std::sort( expected.begin() , expected.end() );
		Tarsel::ParallelSort( got , threads );
		EXPECT_EQ( got , expected ) << c.name << " on " << threads << " threads";
	}
}
