// Large-page advice for big arrays.
//
// A large array is faulted in page by page on its first touch, which costs
// far more than writing it, and when many threads touch it at once they queue
// in the kernel. Backed by large pages, the faults are few. The advice has to
// come before the first write: a vector of numbers zeroed at its making is
// advised too late.
#ifndef TARSEL_LARGE_PAGES_INCLUDED
#define TARSEL_LARGE_PAGES_INCLUDED

#include <algorithm>
#include <cstddef>
#include <vector>
#include <sys/mman.h>

#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	// Arrays of at least this many bytes are worth mapping on all threads.
	constexpr size_t LargePageAdviceBytes = (size_t)1<<21;

	// In: an allocated range of bytes. Out: nothing; the whole large pages
	// inside it (none in a short range) are advised to be backed by large
	// pages. Advice only: the contents and the allocation stay as they are.
	inline void AdviseLargePages( void *start , size_t bytes )
	{
#ifdef MADV_HUGEPAGE
		const size_t Large = (size_t)1<<21;
		size_t begin = ( (size_t)start + Large - 1 ) & ~( Large-1 ) , end = ( (size_t)start + bytes ) & ~( Large-1 );
		if( end>begin ) madvise( (void *)begin , end-begin , MADV_HUGEPAGE );
#endif
	}

	// In: an allocated range of bytes holding no objects yet. Out: its pages
	// mapped, by all threads (a byte written in each page).
	inline void MapPagesInParallel( void *start , size_t bytes )
	{
		const size_t Page = 4096 , Chunk = (size_t)1<<21;
		unsigned char *bytesStart = (unsigned char *)start;
		ThreadPool::ParallelFor( ( bytes + Chunk - 1 ) / Chunk , [&]( unsigned int , size_t c )
		{
			const size_t end = std::min( bytes , (c+1)*Chunk );
			for( size_t b=c*Chunk ; b<end ; b+=Page ) bytesStart[b] = 0;
		} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
	}

	// In: fresh storage of bytes, holding no objects yet. Out: when large, its
	// pages advised to large pages and mapped on all threads, so that writing
	// it later is quick even on one thread.
	inline void PrepareLargeStorage( void *start , size_t bytes )
	{
		if( bytes<LargePageAdviceBytes ) return;
		AdviseLargePages( start , bytes );
		MapPagesInParallel( start , bytes );
	}

	// In: n values' storage and a value. Out: the value in all n, written by
	// blocks on all threads, so that each maps the pages of its own blocks.
	template< typename T >
	void FillOnAllThreads( T *data , size_t n , const T &value )
	{
		const size_t Block = (size_t)1<<15;
		ThreadPool::ParallelFor( ( n + Block - 1 ) / Block , [&]( unsigned int , size_t b ){ std::fill( data + b*Block , data + std::min( n , (b+1)*Block ) , value ); } , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
	}

	// In: a count n and a value. Out: a vector of n copies of the value, its
	// storage prepared (PrepareLargeStorage) before they are written.
	template< typename T >
	std::vector< T > LargePagedVector( size_t n , const T &value=T() )
	{
		std::vector< T > v;
		v.reserve( n );
		PrepareLargeStorage( v.data() , sizeof( T ) * n );
		v.resize( n , value );
		return v;
	}
}

#endif // TARSEL_LARGE_PAGES_INCLUDED
