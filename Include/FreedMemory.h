// Handing freed heap memory back to the system.
//
// The density estimator and the splatter are built of many small blocks.
// Freed, they stay with the allocator, which returns only the top of its
// heaps by itself: the run would keep them resident to its end, on top of
// the large arrays allocated after them.
#ifndef FREED_MEMORY_INCLUDED
#define FREED_MEMORY_INCLUDED

// Any C library header defines __GLIBC__ for the GNU C library; without one
// first, the test below would quietly leave the trimming out.
#include <cstdlib>
#if defined( __GLIBC__ )
#include <malloc.h>
#endif

namespace Tarsel
{
	// Returns the whole free pages the allocator holds to the system (with the
	// GNU C library; elsewhere it does nothing). Nothing allocated moves.
	inline void ReturnFreedMemory( void )
	{
#if defined( __GLIBC__ )
		malloc_trim( 0 );
#endif
	}
}

#endif // FREED_MEMORY_INCLUDED
