// Hierarchies of hat-function spaces on the unit cube, seen through integer
// indices. At depth d the grid has resolution 2^d; functions sit on vertices
// (offsets 0..2^d), elements on cells (offsets 0..2^d-1).
//
// Index conventions (every list returned):
//   - NoIndex (all bits set) means "none";
//   - element corners and 2x2x2 lists: 4*dx + 2*dy + dz (x slowest);
//   - 3x3x3 neighbourhoods: 9*dx + 3*dy + dz for displacements -1..1 (entry 13 is the centre).
#ifndef HAT_ADAPTIVE_INCLUDED
#define HAT_ADAPTIVE_INCLUDED

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"

namespace Tarsel
{
	namespace Hat
	{
		static const size_t NoIndex = (size_t)-1;

		typedef std::array< int , 3 > Offset;
		typedef std::array< size_t , 8 > CornerIndices;
		typedef std::array< size_t , 27 > NeighborIndices;

		struct NeighborsAndElements
		{
			NeighborIndices neighbors;
			CornerIndices elements;
		};

		template< unsigned int Dim > struct BaseHierarchicalIndexer;

		// The hierarchy interface; d is the depth, t the caller's thread number.
		template<>
		struct BaseHierarchicalIndexer< 3 >
		{
			virtual ~BaseHierarchicalIndexer( void ){}
			virtual unsigned int depth( void ) const = 0;
			virtual unsigned int resolution( unsigned int d ) const { return 1u<<d; }
			virtual size_t functionNum( unsigned int d ) const = 0;
			virtual size_t dofNum( unsigned int d ) const = 0;
			virtual size_t elementNum( unsigned int d ) const = 0;
			virtual Offset functionOffset( unsigned int d , size_t f ) const = 0;
			virtual Offset elementOffset( unsigned int d , size_t e ) const = 0;
			virtual CornerIndices elementFunctions( unsigned int d , size_t e , unsigned int t ) const = 0;
			virtual CornerIndices functionElements( unsigned int d , size_t f , unsigned int t ) const = 0;
			virtual NeighborIndices functionNeighbors( unsigned int d , size_t f , unsigned int t ) const = 0;
			virtual NeighborIndices childFunctions( unsigned int d , size_t f , unsigned int t ) const = 0;
			virtual NeighborsAndElements functionNeighborsAndElements( unsigned int d , size_t f , unsigned int t ) const = 0;
			virtual CornerIndices fNeighbors( unsigned int d , Point< double , 3 > p , unsigned int t ) const = 0;
			// Element of depth d-1 containing element e of depth d (NoIndex at depth 0).
			virtual size_t parentElement( unsigned int d , size_t e ) const = 0;
			// The 8 elements of depth d+1 inside element e, child 2e+(dx,dy,dz) at 4dx+2dy+dz.
			virtual CornerIndices childElements( unsigned int d , size_t e ) const = 0;
		};

		template< unsigned int Dim > struct BaseIndexer;

		// One depth of a hierarchy.
		template<>
		struct BaseIndexer< 3 >
		{
			virtual ~BaseIndexer( void ){}
			virtual unsigned int resolution( void ) const = 0;
			virtual size_t functionNum( void ) const = 0;
			virtual size_t dofNum( void ) const = 0;
			virtual size_t elementNum( void ) const = 0;
			virtual Offset functionOffset( size_t f ) const = 0;
			virtual Offset elementOffset( size_t e ) const = 0;
			virtual CornerIndices elementFunctions( size_t e , unsigned int t ) const = 0;
			virtual CornerIndices functionElements( size_t f , unsigned int t ) const = 0;
			virtual NeighborIndices functionNeighbors( size_t f , unsigned int t ) const = 0;
			virtual NeighborsAndElements functionNeighborsAndElements( size_t f , unsigned int t ) const = 0;
			virtual CornerIndices fNeighbors( Point< double , 3 > p , unsigned int t ) const = 0;
			virtual NeighborIndices childFunctions( size_t f , unsigned int t ) const = 0;
		};

		template< unsigned int Dim > struct BaseProlongationIndexer;

		template<>
		struct BaseProlongationIndexer< 3 > : public BaseIndexer< 3 >
		{
			virtual size_t parentElement( size_t e ) const = 0;
			virtual CornerIndices childElements( size_t e ) const = 0;
		};

		// The view of hierarchy H at one depth; owns nothing, copied freely.
		template< unsigned int Dim , typename H > struct Indexer;

		template< typename H >
		struct Indexer< 3 , H > : public BaseProlongationIndexer< 3 >
		{
			Indexer( const H &hierarchy , unsigned int depth ) : _hierarchy( &hierarchy ) , _depth( depth ) {}

			const H &hierarchy( void ) const { return *_hierarchy; }
			unsigned int depth( void ) const { return _depth; }

			unsigned int resolution( void ) const override { return _hierarchy->resolution( _depth ); }
			size_t functionNum( void ) const override { return _hierarchy->functionNum( _depth ); }
			size_t dofNum( void ) const override { return _hierarchy->dofNum( _depth ); }
			size_t elementNum( void ) const override { return _hierarchy->elementNum( _depth ); }
			Offset functionOffset( size_t f ) const override { return _hierarchy->functionOffset( _depth , f ); }
			Offset elementOffset( size_t e ) const override { return _hierarchy->elementOffset( _depth , e ); }
			CornerIndices elementFunctions( size_t e , unsigned int t ) const override { return _hierarchy->elementFunctions( _depth , e , t ); }
			CornerIndices functionElements( size_t f , unsigned int t ) const override { return _hierarchy->functionElements( _depth , f , t ); }
			NeighborIndices functionNeighbors( size_t f , unsigned int t ) const override { return _hierarchy->functionNeighbors( _depth , f , t ); }
			NeighborsAndElements functionNeighborsAndElements( size_t f , unsigned int t ) const override { return _hierarchy->functionNeighborsAndElements( _depth , f , t ); }
			CornerIndices fNeighbors( Point< double , 3 > p , unsigned int t ) const override { return _hierarchy->fNeighbors( _depth , p , t ); }
			NeighborIndices childFunctions( size_t f , unsigned int t ) const override { return _hierarchy->childFunctions( _depth , f , t ); }
			size_t parentElement( size_t e ) const override { return _hierarchy->parentElement( _depth , e ); }
			CornerIndices childElements( size_t e ) const override { return _hierarchy->childElements( _depth , e ); }
		protected:
			const H *_hierarchy;
			unsigned int _depth;
		};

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
					c[k] = v<0 ? 0 : ( v>=r ? r-1 : (int)v );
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

		// HierarchicalAdaptedIndexer< 3 >: see below (functions near the samples only).
	}
}

#endif // HAT_ADAPTIVE_INCLUDED
