// A std::vector whose new elements are default-initialised: a vector of
// numbers made with a size holds indeterminate values until written.
//
// A plain vector of n numbers is zeroed by the thread that makes it, and that
// first write is what maps its pages. For the large arrays that a parallel
// loop fills whole right after, the serial zeroing costs more than the loop:
// left unwritten, the pages are mapped by the threads that fill them, and
// large storage is advised to large pages (see LargePages.h) before that.
#ifndef TARSEL_UNINITIALIZED_VECTOR_INCLUDED
#define TARSEL_UNINITIALIZED_VECTOR_INCLUDED

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Tarsel/LargePages.h"

namespace Tarsel
{
	// std::allocator< T >, but for construct( p ) with no arguments, which
	// default-initialises (no write at all for numbers and plain structs), and
	// for the large-page advice on large storage.
	template< typename T >
	struct UninitializedAllocator : std::allocator< T >
	{
		template< typename U > struct rebind { typedef UninitializedAllocator< U > other; };

		UninitializedAllocator( void ) noexcept = default;
		template< typename U > UninitializedAllocator( const UninitializedAllocator< U > & ) noexcept {}

		T *allocate( size_t n )
		{
			T *p = std::allocator< T >::allocate( n );
			AdviseLargePages( p , sizeof( T ) * n );
			return p;
		}

		template< typename U > void construct( U *p ) noexcept( noexcept( ::new( (void *)p ) U ) ){ ::new( (void *)p ) U; }
		template< typename U , typename ... Args > void construct( U *p , Args && ... args ){ ::new( (void *)p ) U( std::forward< Args >( args )... ); }
	};

	template< typename T , typename U >
	bool operator == ( const UninitializedAllocator< T > & , const UninitializedAllocator< U > & ){ return true; }
	template< typename T , typename U >
	bool operator != ( const UninitializedAllocator< T > & , const UninitializedAllocator< U > & ){ return false; }

	// A vector of T whose size-taking constructor and resize leave new elements
	// unwritten; give a value ( n , T() ) where zeros are meant.
	template< typename T >
	using UninitializedVector = std::vector< T , UninitializedAllocator< T > >;
}

#endif // TARSEL_UNINITIALIZED_VECTOR_INCLUDED
