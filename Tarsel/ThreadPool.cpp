#include "Tarsel/ThreadPool.h"
#include "Tarsel/Messages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>
#include <omp.h>

namespace Tarsel
{
	namespace ThreadPool
	{
		const char *ParallelNames[] = { "open mp" , "async" , "none" };
		const char *ScheduleNames[] = { "static" , "dynamic" };

		// CPUs granted by a cgroup v2 quota ("quota period" in cpu.max), 0 when unlimited or unknown.
		static unsigned int CgroupQuotaThreadCount( void )
		{
			FILE *fp = fopen( "/sys/fs/cgroup/cpu.max" , "r" );
			if( !fp ) return 0;
			char quota[64] = { 0 };
			unsigned long long period = 0;
			int read = fscanf( fp , "%63s %llu" , quota , &period );
			fclose( fp );
			// A quota of "max" means no limit. That, a short read or a zero period all give 0,
			// which the caller treats as no cap.
			if( read!=2 || !period || !strcmp( quota , "max" ) ) return 0;
			unsigned long long q = strtoull( quota , nullptr , 10 );
			if( !q ) return 0;
			// Rounds up, so a fractional CPU still counts as a thread: 150000 over a period of
			// 100000 gives 2, and 50000 gives 1.
			return (unsigned int)std::max< unsigned long long >( 1 , ( q + period - 1 ) / period );
		}

		unsigned int HardwareThreadCount( void )
		{
			unsigned int count = 0;
			cpu_set_t set;
			CPU_ZERO( &set );
			if( sched_getaffinity( 0 , sizeof( set ) , &set )==0 && CPU_COUNT( &set )>0 ) count = (unsigned int)CPU_COUNT( &set );
			if( !count ) count = std::thread::hardware_concurrency();
			if( !count ) count = 1;
			// A container may cap CPU time without narrowing the affinity mask; more
			// threads than that cap spin against each other at every barrier.
			unsigned int quota = CgroupQuotaThreadCount();
			if( quota && quota<count ) count = quota;
			return count;
		}

		unsigned int RequestedThreadCount( const char *value , unsigned int fallback )
		{
			if( !value ) return fallback;
			while( *value==' ' || *value=='\t' ) value++;
			if( *value<'0' || *value>'9' ) return fallback;
			char *end = nullptr;
			unsigned long long n = strtoull( value , &end , 10 );
			while( *end==' ' || *end=='\t' ) end++;
			if( ( *end && *end!=',' ) || !n || n>4096 ) return fallback;
			return (unsigned int)n;
		}

		unsigned int DefaultThreadCount = RequestedThreadCount( getenv( "OMP_NUM_THREADS" ) , HardwareThreadCount() );

		Blocking PlanBlocks( size_t count , unsigned int threads , size_t blockSize )
		{
			if( !blockSize ) blockSize = 1;
			if( !threads ) threads = 1;
			Blocking b{ threads , blockSize , ( count + blockSize - 1 ) / blockSize };
			if( threads==1 || !count ) return b;
			// With 5 indices, 4 threads and blocks of 128, 5 <= 384 holds: the block size becomes
			// 2 and only 3 workers are kept, for blocks of 2, 2 and 1.
			if( count<=(size_t)( threads-1 ) * blockSize )
			{
				b.blockSize = ( count + threads - 1 ) / threads;
				b.threads = (unsigned int)( ( count + b.blockSize - 1 ) / b.blockSize );
				b.blockCount = b.threads;
			}
			return b;
		}

		namespace
		{
			// Shared state of one parallel loop: the next unclaimed block, the
			// first exception a body threw (after which no new block starts) and
			// the caller's message sink, which the workers report through.
			struct LoopState
			{
				LoopState( size_t count , const Blocking &plan , const std::function< void ( unsigned int , size_t ) > &body )
					: count( count ) , plan( plan ) , body( body ) , nextBlock( 0 ) , failed( false ) , sink( CurrentMessageSink() ) {}

				const size_t count;
				const Blocking plan;
				// Held by reference, so the function must outlive the state; ParallelFor ensures
				// this by waiting for its workers.
				const std::function< void ( unsigned int , size_t ) > &body;
				std::atomic< size_t > nextBlock;
				std::atomic< bool > failed;
				std::exception_ptr error;
				std::mutex errorMutex;
				const MessageSink *sink;

				void runBlock( unsigned int thread , size_t block )
				{
					if( failed.load( std::memory_order_relaxed ) ) return;
					size_t end = std::min< size_t >( ( block+1 ) * plan.blockSize , count );
					// Nothing may escape here: an exception leaving a std::thread or an OpenMP
					// region would end the program.
					try{ for( size_t i=block*plan.blockSize ; i<end ; i++ ) body( thread , i ); }
					catch( ... )
					{
						std::lock_guard< std::mutex > lock( errorMutex );
						if( !error ) error = std::current_exception();
						failed = true;
					}
				}

				// The worker loop of one thread.
				void work( unsigned int thread , ScheduleType schedule , unsigned int workers )
				{
					ScopedMessageSink scope( sink );
					// With 3 workers and 8 blocks, static thread 1 runs blocks 1, 4 and 7. In the
					// dynamic case the atomic increment gives each block to exactly one worker.
					if( schedule==STATIC ) for( size_t b=thread ; b<plan.blockCount ; b+=workers ) runBlock( thread , b );
					else for( size_t b=nextBlock++ ; b<plan.blockCount ; b=nextBlock++ ) runBlock( thread , b );
				}

				// Reads the error without the lock, so call it only after the workers have
				// finished.
				void rethrow( void ){ if( error ) std::rethrow_exception( error ); }
			};

			void RunOpenMP( LoopState &state , ScheduleType schedule )
			{
#pragma omp parallel num_threads( state.plan.threads )
				{
					// Round-robin over the team actually granted, which may be smaller than asked.
					state.work( (unsigned int)omp_get_thread_num() , schedule , (unsigned int)omp_get_num_threads() );
				}
			}

			void RunAsync( LoopState &state , ScheduleType schedule )
			{
				std::vector< std::thread > workers;
				workers.reserve( state.plan.threads );
				// The index t is captured by value because the loop changes it while threads
				// start.
				for( unsigned int t=0 ; t<state.plan.threads ; t++ ) workers.emplace_back( [&state,schedule,t]( void ){ state.work( t , schedule , state.plan.threads ); } );
				for( auto &w : workers ) w.join();
			}
		}

		void ParallelFor( size_t count , const std::function< void ( unsigned int , size_t ) > &body , unsigned int threads , ParallelType pType , ScheduleType sType , size_t blockSize )
		{
			if( !count ) return;
			if( threads<=1 || pType==NONE )
			{
				for( size_t i=0 ; i<count ; i++ ) body( 0 , i );
				return;
			}
			if( omp_in_parallel() )
			{
				unsigned int caller = (unsigned int)omp_get_thread_num();
				for( size_t i=0 ; i<count ; i++ ) body( caller , i );
				return;
			}

			LoopState state( count , PlanBlocks( count , threads , blockSize ) , body );
			if( pType==ASYNC ) RunAsync( state , sType );
			else RunOpenMP( state , sType );
			state.rethrow();
		}
	}
}
