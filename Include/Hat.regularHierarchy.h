// The regular hierarchy: every vertex and cell of every depth.
#ifndef HAT_REGULAR_HIERARCHY_INCLUDED
#define HAT_REGULAR_HIERARCHY_INCLUDED

#include <cmath>
#include <cstddef>

#include "Include/Hat.hierarchy.h"
#include "Tarsel/Geometry.h"

namespace Tarsel
{
	namespace Hat
	{
		template< unsigned int Dim > struct HierarchicalRegularIndexer;

		// Every vertex and cell of every depth; all answers are arithmetic.
		template<>
		struct HierarchicalRegularIndexer< 3 > : public BaseHierarchicalIndexer< 3 >
		{
			HierarchicalRegularIndexer( unsigned int maxDepth ) : _maxDepth( maxDepth ) {}

			unsigned int depth( void ) const override { return _maxDepth; }
			size_t functionNum( unsigned int d ) const override { size_t r = ( (size_t)1<<d ) + 1 ; return r*r*r; }
			size_t dofNum( unsigned int d ) const override { return functionNum( d ); }
			size_t elementNum( unsigned int d ) const override { size_t r = (size_t)1<<d ; return r*r*r; }

			static size_t FunctionIndex( unsigned int d , int x , int y , int z ){ size_t R = ( (size_t)1<<d ) + 1 ; return (size_t)x + R * ( (size_t)y + R * (size_t)z ); }
			static size_t ElementIndex( unsigned int d , int x , int y , int z ){ size_t r = (size_t)1<<d ; return (size_t)x + r * ( (size_t)y + r * (size_t)z ); }

			Offset functionOffset( unsigned int d , size_t f ) const override { size_t R = ( (size_t)1<<d ) + 1 ; return Offset{ { (int)( f%R ) , (int)( ( f/R )%R ) , (int)( ( f/R/R )%R ) } }; }
			Offset elementOffset( unsigned int d , size_t e ) const override { size_t r = (size_t)1<<d ; return Offset{ { (int)( e%r ) , (int)( ( e/r )%r ) , (int)( ( e/r/r )%r ) } }; }

			CornerIndices elementFunctions( unsigned int d , size_t e , unsigned int ) const override
			{
				Offset o = elementOffset( d , e );
				CornerIndices c;
				for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ ) c[4*dx+2*dy+dz] = FunctionIndex( d , o[0]+dx , o[1]+dy , o[2]+dz );
				return c;
			}

			CornerIndices functionElements( unsigned int d , size_t f , unsigned int ) const override
			{
				int r = 1<<d;
				Offset o = functionOffset( d , f );
				CornerIndices c;
				for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ )
				{
					int x = o[0]-1+dx , y = o[1]-1+dy , z = o[2]-1+dz;
					c[4*dx+2*dy+dz] = ( x>=0 && x<r && y>=0 && y<r && z>=0 && z<r ) ? ElementIndex( d , x , y , z ) : NoIndex;
				}
				return c;
			}

			NeighborIndices functionNeighbors( unsigned int d , size_t f , unsigned int ) const override { return _neighbors( d , functionOffset( d , f ) ); }

			NeighborIndices childFunctions( unsigned int d , size_t f , unsigned int ) const override
			{
				Offset o = functionOffset( d , f );
				return _neighbors( d+1 , Offset{ { 2*o[0] , 2*o[1] , 2*o[2] } } );
			}

			ChildWindow childWindow( unsigned int d , size_t f , unsigned int ) const override
			{
				const int r = 1<<( d+1 );
				Offset o = functionOffset( d , f );
				ChildWindow w;
				for( int dx=-2 ; dx<=2 ; dx++ ) for( int dy=-2 ; dy<=2 ; dy++ ) for( int dz=-2 ; dz<=2 ; dz++ )
				{
					int x = 2*o[0]+dx , y = 2*o[1]+dy , z = 2*o[2]+dz , i = ChildWindow::Index( dx , dy , dz );
					bool vertex = x>=0 && x<=r && y>=0 && y<=r && z>=0 && z<=r;
					w.functions[i] = vertex ? FunctionIndex( d+1 , x , y , z ) : NoIndex;
					w.elements[i] = vertex && dx<2 && dy<2 && dz<2 && x<r && y<r && z<r ? ElementIndex( d+1 , x , y , z ) : NoIndex;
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

			// Corners of the cell holding p; points on the upper face fall into the last cell.
			CornerIndices fNeighbors( unsigned int d , Point< double , 3 > p , unsigned int ) const override
			{
				int r = 1<<d;
				int c[3];
				for( int k=0 ; k<3 ; k++ )
				{
					double v = std::floor( r * p[k] );
					c[k] = v>=r ? r-1 : ( v>=0 ? (int)v : 0 );   // NaN goes to cell 0
				}
				CornerIndices corners;
				for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ ) corners[4*dx+2*dy+dz] = FunctionIndex( d , c[0]+dx , c[1]+dy , c[2]+dz );
				return corners;
			}

			size_t parentElement( unsigned int d , size_t e ) const override
			{
				if( !d ) return NoIndex;
				Offset o = elementOffset( d , e );
				return ElementIndex( d-1 , o[0]/2 , o[1]/2 , o[2]/2 );
			}

			CornerIndices childElements( unsigned int d , size_t e ) const override
			{
				Offset o = elementOffset( d , e );
				CornerIndices c;
				for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ ) c[4*dx+2*dy+dz] = ElementIndex( d+1 , 2*o[0]+dx , 2*o[1]+dy , 2*o[2]+dz );
				return c;
			}
		protected:
			unsigned int _maxDepth;

			static NeighborIndices _neighbors( unsigned int d , Offset o )
			{
				int r = 1<<d;
				NeighborIndices n;
				for( int dx=0 ; dx<3 ; dx++ ) for( int dy=0 ; dy<3 ; dy++ ) for( int dz=0 ; dz<3 ; dz++ )
				{
					int x = o[0]+dx-1 , y = o[1]+dy-1 , z = o[2]+dz-1;
					n[9*dx+3*dy+dz] = ( x>=0 && x<=r && y>=0 && y<=r && z>=0 && z<=r ) ? FunctionIndex( d , x , y , z ) : NoIndex;
				}
				return n;
			}
		};
	}
}

#endif // HAT_REGULAR_HIERARCHY_INCLUDED
