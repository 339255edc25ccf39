// Large-page advice for big arrays.
//
// A large array is faulted in page by page on its first touch, which costs
// far more than writing it, and when many threads touch it at once they queue
// in the kernel. Backed by large pages, the faults are few. The advice has to
// come before the first write: a vector of numbers zeroed at its making is
// advised too late.
#ifndef TARSEL_LARGE_PAGES_INCLUDED
#define TARSEL_LARGE_PAGES_INCLUDED

#include <cstddef>
#include <vector>
#include <sys/mman.h>

namespace Tarsel
{
	// Arrays of at least this many bytes are worth the advice.
	constexpr size_t LargePageAdviceBytes = (size_t)1<<21;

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

	// In: a count n and a value. Out: a vector of n copies of the value whose
	// storage, when large, was advised before they were written.
	template< typename T >
	std::vector< T > LargePagedVector( size_t n , const T &value=T() )
	{
		std::vector< T > v;
		v.reserve( n );
		if( sizeof( T ) * n>=LargePageAdviceBytes ) AdviseLargePages( v.data() , sizeof( T ) * n );
		v.resize( n , value );
		return v;
	}
}

#endif // TARSEL_LARGE_PAGES_INCLUDED
