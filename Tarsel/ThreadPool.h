// Blocked parallel-for over an OpenMP team.
//
// Every heavy loop of the program runs through ParallelFor. The body receives
// (thread index, loop index); the thread index lets callers keep one scratch
// slot per thread instead of locking.
#ifndef TARSEL_THREAD_POOL_INCLUDED
#define TARSEL_THREAD_POOL_INCLUDED

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace Tarsel
{
	namespace ThreadPool
	{
		enum ParallelType { OPEN_MP , ASYNC , NONE };
		extern const char *ParallelNames[];   // "open mp", "async", "none"

		enum ScheduleType { STATIC , DYNAMIC };
		extern const char *ScheduleNames[];   // "static", "dynamic"

		// Hardware threads available to this process (respects the affinity mask).
		unsigned int HardwareThreadCount( void );

		// The thread count an OMP_NUM_THREADS value asks for: its first entry (the
		// outermost level of a list such as "8,2") when that is a positive whole
		// number, otherwise fallback. value may be null.
		unsigned int RequestedThreadCount( const char *value , unsigned int fallback );

		// Thread count used by every loop of the program; fixed at start-up:
		// OMP_NUM_THREADS when it is set, otherwise HardwareThreadCount().
		extern unsigned int DefaultThreadCount;

		// How a loop of count indices is cut: threads workers, blocks of
		// blockSize consecutive indices (the last may be shorter), blockCount blocks.
		struct Blocking
		{
			unsigned int threads;
			size_t blockSize , blockCount;
		};

		// The cut ParallelFor uses. threads<=1 means one serial worker. A loop too
		// short to give every thread a full block (count <= (threads-1)*blockSize)
		// is split evenly: blockSize = ceil(count/threads), one block per worker.
		Blocking PlanBlocks( size_t count , unsigned int threads , size_t blockSize );

		// Runs body( thread , i ) for i in [0,count). Indices are handed out in
		// blocks (see PlanBlocks), dynamically by default (static: thread t takes
		// blocks t, t+n, ...); within a block indices run in increasing order.
		// thread is in [0,n), n the planned thread count. Returns when all
		// indices are done. threads<=1 (or NONE) runs serially, in order, with thread 0.
		// An exception thrown by a body stops the hand-out of further blocks and
		// is rethrown here once the workers have finished.
		// Called from inside another ParallelFor body, the loop runs serially on
		// the calling worker with that worker's thread index, so per-thread
		// scratch slots never collide.
		void ParallelFor( size_t count , const std::function< void ( unsigned int , size_t ) > &body ,
			unsigned int threads=DefaultThreadCount , ParallelType pType=OPEN_MP , ScheduleType sType=DYNAMIC , size_t blockSize=128 );

		// The sum of term( thread , i ) over i in [0,count), in parallel and the same
		// to the bit for any thread count: fixed blocks of blockSize indices are
		// summed in order, then the block sums in order.
		template< typename Term >
		double ParallelSum( size_t count , Term term , size_t blockSize=4096 )
		{
			std::vector< double > partial( ( count + blockSize - 1 ) / blockSize , 0. );
			ParallelFor( partial.size() , [&]( unsigned int t , size_t b )
			{
				double sum = 0;
				for( size_t i=b*blockSize ; i<std::min( count , (b+1)*blockSize ) ; i++ ) sum += term( t , i );
				partial[b] = sum;
			} , DefaultThreadCount , OPEN_MP , DYNAMIC , 1 );
			double sum = 0;
			for( double p : partial ) sum += p;
			return sum;
		}
	}
}

#endif // TARSEL_THREAD_POOL_INCLUDED
