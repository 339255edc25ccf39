// The 3x3x3 neighbours, the 8 cells and the vertex of the first functions of
// one level, looked up once and kept in 32 bits.
//
// The sweeps of the solver visit every degree of freedom of a level many
// times; walking the tree for a function's window each time costs about as
// much as the function's quartic term. The table holds what those walks give.
#ifndef HAT_WINDOW_TABLE_INCLUDED
#define HAT_WINDOW_TABLE_INCLUDED

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.hierarchy.h"

namespace Tarsel
{
	namespace Hat
	{
		struct WindowTable
		{
			// NoIndex in 32 bits.
			static constexpr uint32_t None = std::numeric_limits< uint32_t >::max();

			// Out: an empty table.
			WindowTable( void ) : _count( 0 ) , _withElements( false ) {}

			// In: an indexer, the count of its first functions to hold and whether
			// their elements are wanted too. Out: their windows, as the indexer gives them.
			template< typename Indexer >
			WindowTable( const Indexer &indexer , size_t count , bool withElements );

			// In: a count of functions and whether their elements are held. Out: the
			// bytes of such a table.
			static size_t Bytes( size_t count , bool withElements ){ return count * ( ( 27 + ( withElements ? 8 : 0 ) ) * sizeof( uint32_t ) + 3 * sizeof( uint16_t ) ); }

			// Out: the functions held.
			size_t size( void ) const { return _count; }

			// Out: whether the elements of each function are held.
			bool withElements( void ) const { return _withElements; }

			// In: a function f < size(). Out: its 27 neighbours in NeighborSlot order (None where absent).
			const uint32_t *neighbors( size_t f ) const { return _neighbors.data() + 27*f; }

			// In: a function f < size(). Out: its vertex.
			Offset offset( size_t f ) const { const uint16_t *o = _offsets.data() + 3*f ; return Offset{ { (int)o[0] , (int)o[1] , (int)o[2] } }; }

			// In: a function f < size(). Out: its neighbours, and its elements when held
			// (NoIndex otherwise), in the indexer's form.
			NeighborsAndElements window( size_t f ) const
			{
				NeighborsAndElements ne;
				const uint32_t *n = neighbors( f );
				for( int k=0 ; k<27 ; k++ ) ne.neighbors[k] = n[k]==None ? NoIndex : (size_t)n[k];
				if( _withElements )
				{
					const uint32_t *e = _elements.data() + 8*f;
					for( int k=0 ; k<8 ; k++ ) ne.elements[k] = e[k]==None ? NoIndex : (size_t)e[k];
				}
				else ne.elements.fill( NoIndex );
				return ne;
			}

		protected:
			size_t _count;
			bool _withElements;
			std::vector< uint32_t > _neighbors , _elements;
			std::vector< uint16_t > _offsets;

			static uint32_t _Narrow( size_t i ){ return i==NoIndex ? None : (uint32_t)i; }
		};

		template< typename Indexer >
		WindowTable::WindowTable( const Indexer &indexer , size_t count , bool withElements ) : _count( count ) , _withElements( withElements )
		{
			if( indexer.functionNum()>=(size_t)None || indexer.elementNum()>=(size_t)None ) ERROR_OUT( "Too many functions or elements for a 32-bit window table: " , indexer.functionNum() , " , " , indexer.elementNum() );
			if( indexer.resolution()>std::numeric_limits< uint16_t >::max() ) ERROR_OUT( "Resolution too large for a window table: " , indexer.resolution() );
			_neighbors.resize( 27*count ) , _offsets.resize( 3*count );
			if( withElements ) _elements.resize( 8*count );
			ThreadPool::ParallelFor( count , [&]( unsigned int t , size_t f )
			{
				NeighborsAndElements ne;
				if( withElements ) ne = indexer.functionNeighborsAndElements( f , t );
				else ne.neighbors = indexer.functionNeighbors( f , t );
				for( int k=0 ; k<27 ; k++ ) _neighbors[ 27*f+k ] = _Narrow( ne.neighbors[k] );
				if( withElements ) for( int k=0 ; k<8 ; k++ ) _elements[ 8*f+k ] = _Narrow( ne.elements[k] );
				Offset o = indexer.functionOffset( f );
				for( int k=0 ; k<3 ; k++ ) _offsets[ 3*f+k ] = (uint16_t)o[k];
			} );
		}
	}
}

#endif // HAT_WINDOW_TABLE_INCLUDED
