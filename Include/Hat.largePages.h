// Large-page advice for the big arrays of the operators.
//
// The storage of a large matrix is first touched by many threads at once, and
// faulting it in page by page serialises them in the kernel; asking for large
// pages removes most of those faults.
#ifndef HAT_LARGE_PAGES_INCLUDED
#define HAT_LARGE_PAGES_INCLUDED

#include <cstddef>
#include <sys/mman.h>

namespace Tarsel
{
	namespace Hat
	{
		// In: an allocated range of bytes. Out: nothing; the whole large pages
		// inside it are advised to be backed by large pages. Advice only: the
		// contents and the allocation stay as they are.
		inline void AdviseLargePages( void *start , size_t bytes )
		{
#ifdef MADV_HUGEPAGE
			const size_t Large = (size_t)1<<21;
			size_t begin = ( (size_t)start + Large - 1 ) & ~( Large-1 ) , end = ( (size_t)start + bytes ) & ~( Large-1 );
			if( end>begin ) madvise( (void *)begin , end-begin , MADV_HUGEPAGE );
#endif
		}
	}
}

#endif // HAT_LARGE_PAGES_INCLUDED
