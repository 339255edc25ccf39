// The regular hierarchy: every vertex and cell of every depth.
#ifndef HAT_REGULAR_HIERARCHY_INCLUDED
#define HAT_REGULAR_HIERARCHY_INCLUDED

#include <cstddef>

#include "Include/Hat.hierarchy.h"
#include "Include/OrderedSampler.h"
#include "Tarsel/Geometry.h"

namespace Tarsel
{
	namespace Hat
	{
		template< unsigned int Dim > struct HierarchicalRegularIndexer;

		// Every vertex and cell of every depth; all answers are arithmetic, and
		// functions and elements are numbered x fastest.
		template<>
		struct HierarchicalRegularIndexer< 3 > : public BaseHierarchicalIndexer< 3 >
		{
			// The hierarchy of depths 0..maxDepth.
			HierarchicalRegularIndexer( unsigned int maxDepth ) : _maxDepth( maxDepth ) {}

			// The queries of BaseHierarchicalIndexer; where one says NoIndex is noted at it.
			unsigned int depth( void ) const override { return _maxDepth; }
			// (2^d+1)^3 functions, all of them degrees of freedom, and 8^d elements.
			size_t functionNum( unsigned int d ) const override { size_t r = ( (size_t)1<<d ) + 1 ; return r*r*r; }
			size_t dofNum( unsigned int d ) const override { return functionNum( d ); }
			size_t elementNum( unsigned int d ) const override { size_t r = (size_t)1<<d ; return r*r*r; }

			// The index of the function at vertex (x,y,z) of depth d.
			static size_t FunctionIndex( unsigned int d , int x , int y , int z ){ size_t R = ( (size_t)1<<d ) + 1 ; return (size_t)x + R * ( (size_t)y + R * (size_t)z ); }
			// The index of the element at cell (x,y,z) of depth d.
			static size_t ElementIndex( unsigned int d , int x , int y , int z ){ size_t r = (size_t)1<<d ; return (size_t)x + r * ( (size_t)y + r * (size_t)z ); }

			Offset functionOffset( unsigned int d , size_t f ) const override { size_t R = ( (size_t)1<<d ) + 1 ; return Offset{ { (int)( f%R ) , (int)( ( f/R )%R ) , (int)( ( f/R/R )%R ) } }; }
			Offset elementOffset( unsigned int d , size_t e ) const override { size_t r = (size_t)1<<d ; return Offset{ { (int)( e%r ) , (int)( ( e/r )%r ) , (int)( ( e/r/r )%r ) } }; }

			CornerIndices elementFunctions( unsigned int d , size_t e , unsigned int ) const override
			{
				const Offset o = elementOffset( d , e );
				return CornerList( [&]( int x , int y , int z ){ return FunctionIndex( d , o[0]+x , o[1]+y , o[2]+z ); } );
			}

			// NoIndex for the cells outside the cube.
			CornerIndices functionElements( unsigned int d , size_t f , unsigned int ) const override
			{
				const Offset o = functionOffset( d , f );
				return CornerList( [&]( int x , int y , int z ){ return _ElementAt( d , o[0]-1+x , o[1]-1+y , o[2]-1+z ); } );
			}

			// NoIndex for the vertices outside the cube.
			NeighborIndices functionNeighbors( unsigned int d , size_t f , unsigned int ) const override { return _neighbors( d , functionOffset( d , f ) ); }

			NeighborIndices childFunctions( unsigned int d , size_t f , unsigned int ) const override
			{
				Offset o = functionOffset( d , f );
				return _neighbors( d+1 , Offset{ { 2*o[0] , 2*o[1] , 2*o[2] } } );
			}

			ChildWindow childWindow( unsigned int d , size_t f , unsigned int ) const override
			{
				Offset o = functionOffset( d , f );
				ChildWindow w;
				for( int dx=-2 ; dx<=2 ; dx++ ) for( int dy=-2 ; dy<=2 ; dy++ ) for( int dz=-2 ; dz<=2 ; dz++ )
				{
					int x = 2*o[0]+dx , y = 2*o[1]+dy , z = 2*o[2]+dz , i = ChildWindow::Index( dx , dy , dz );
					w.functions[i] = _FunctionAt( d+1 , x , y , z );
					w.elements[i] = dx<2 && dy<2 && dz<2 ? _ElementAt( d+1 , x , y , z ) : NoIndex;
				}
				return w;
			}

			NeighborsAndElements functionNeighborsAndElements( unsigned int d , size_t f , unsigned int t ) const override
			{
				NeighborsAndElements ne;
				ne.neighbors = functionNeighbors( d , f , t );
				ne.elements = functionElements( d , f , t );
				return ne;
			}

			// Points on the upper faces of the cube, and beyond it, count as in the nearest cell.
			CornerIndices fNeighbors( unsigned int d , Point< double , 3 > p , unsigned int ) const override
			{
				const Offset c = SamplerCell< 3 >( p , 1u<<d );
				return CornerList( [&]( int x , int y , int z ){ return FunctionIndex( d , c[0]+x , c[1]+y , c[2]+z ); } );
			}

			size_t parentElement( unsigned int d , size_t e ) const override
			{
				if( !d ) return NoIndex;
				Offset o = elementOffset( d , e );
				return ElementIndex( d-1 , o[0]/2 , o[1]/2 , o[2]/2 );
			}

			CornerIndices childElements( unsigned int d , size_t e ) const override
			{
				const Offset o = elementOffset( d , e );
				return CornerList( [&]( int x , int y , int z ){ return ElementIndex( d+1 , 2*o[0]+x , 2*o[1]+y , 2*o[2]+z ); } );
			}
		protected:
			unsigned int _maxDepth;

			// The function at vertex (x,y,z) of depth d, NoIndex outside the cube.
			static size_t _FunctionAt( unsigned int d , int x , int y , int z )
			{
				const int r = 1<<d;
				return x>=0 && x<=r && y>=0 && y<=r && z>=0 && z<=r ? FunctionIndex( d , x , y , z ) : NoIndex;
			}

			// The element at cell (x,y,z) of depth d, NoIndex outside the cube.
			static size_t _ElementAt( unsigned int d , int x , int y , int z )
			{
				const int r = 1<<d;
				return x>=0 && x<r && y>=0 && y<r && z>=0 && z<r ? ElementIndex( d , x , y , z ) : NoIndex;
			}

			// The functions of depth d in the 3x3x3 window around vertex o.
			static NeighborIndices _neighbors( unsigned int d , Offset o )
			{
				return NeighborList( [&]( int x , int y , int z ){ return _FunctionAt( d , o[0]+x-1 , o[1]+y-1 , o[2]+z-1 ); } );
			}
		};
	}
}

#endif // HAT_REGULAR_HIERARCHY_INCLUDED
