// Blocked parallel-for over an OpenMP team.
//
// Every heavy loop of the program runs through ParallelFor. The body receives
// (thread index, loop index); the thread index lets callers keep one scratch
// slot per thread instead of locking.
#ifndef TARSEL_THREAD_POOL_INCLUDED
#define TARSEL_THREAD_POOL_INCLUDED

#include <cstddef>
#include <functional>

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

		// Thread count used by every loop of the program; fixed at start-up.
		extern unsigned int DefaultThreadCount;

		// Runs body( thread , i ) for i in [0,count). Indices are handed out in
		// blocks of blockSize, dynamically by default; a loop too short to give
		// every thread a full block is split evenly instead. Returns when all
		// indices are done. threads<=1 runs serially, in order, with thread 0.
		void ParallelFor( size_t count , const std::function< void ( unsigned int , size_t ) > &body ,
			unsigned int threads=DefaultThreadCount , ParallelType pType=OPEN_MP , ScheduleType sType=DYNAMIC , size_t blockSize=128 );
	}
}

#endif // TARSEL_THREAD_POOL_INCLUDED
