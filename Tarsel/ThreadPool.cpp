#include "Tarsel/ThreadPool.h"

#include <algorithm>
#include <atomic>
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

		unsigned int HardwareThreadCount( void )
		{
			cpu_set_t set;
			CPU_ZERO( &set );
			if( sched_getaffinity( 0 , sizeof( set ) , &set )==0 )
			{
				int count = CPU_COUNT( &set );
				if( count>0 ) return (unsigned int)count;
			}
			unsigned int count = std::thread::hardware_concurrency();
			return count ? count : 1;
		}

		unsigned int DefaultThreadCount = HardwareThreadCount();

		void ParallelFor( size_t count , const std::function< void ( unsigned int , size_t ) > &body , unsigned int threads , ParallelType pType , ScheduleType sType , size_t blockSize )
		{
			if( !count ) return;
			if( !blockSize ) blockSize = 1;
			size_t blockCount = ( count + blockSize - 1 ) / blockSize;

			if( threads<=1 || pType==NONE )
			{
				for( size_t i=0 ; i<count ; i++ ) body( 0 , i );
				return;
			}

			// Too few indices to give every thread a full block: split evenly.
			if( count<=(size_t)( threads-1 ) * blockSize )
			{
				blockSize = ( count + threads - 1 ) / threads;
				threads = (unsigned int)( ( count + blockSize - 1 ) / blockSize );
				blockCount = threads;
			}

			auto runBlock = [&]( unsigned int t , size_t b )
			{
				size_t end = std::min< size_t >( ( b+1 ) * blockSize , count );
				for( size_t i=b*blockSize ; i<end ; i++ ) body( t , i );
			};

			if( pType==ASYNC )
			{
				std::atomic< size_t > next( 0 );
				std::vector< std::thread > workers;
				workers.reserve( threads );
				for( unsigned int t=0 ; t<threads ; t++ ) workers.emplace_back( [&,t]( void )
				{
					if( sType==STATIC ) for( size_t b=t ; b<blockCount ; b+=threads ) runBlock( t , b );
					else for( size_t b=next++ ; b<blockCount ; b=next++ ) runBlock( t , b );
				} );
				for( auto &w : workers ) w.join();
				return;
			}

			if( sType==STATIC )
			{
#pragma omp parallel for num_threads( threads ) schedule( static , 1 )
				for( long long b=0 ; b<(long long)blockCount ; b++ ) runBlock( (unsigned int)omp_get_thread_num() , (size_t)b );
			}
			else
			{
#pragma omp parallel for num_threads( threads ) schedule( dynamic , 1 )
				for( long long b=0 ; b<(long long)blockCount ; b++ ) runBlock( (unsigned int)omp_get_thread_num() , (size_t)b );
			}
		}
	}
}
