// Hierarchies of hat-function spaces on the unit cube, seen through integer
// indices. At depth d the grid has resolution 2^d; functions sit on vertices
// (offsets 0..2^d), elements on cells (offsets 0..2^d-1).
//
// Every list returned says NoIndex (all bits set) for "none" and keeps the slot
// orders of Include/Hat.neighborhood.h: element corners and other 2x2x2 lists
// by CornerSlot, 3x3x3 neighbourhoods by NeighborSlot (the function itself at
// CentreSlot).
#ifndef HAT_HIERARCHY_INCLUDED
#define HAT_HIERARCHY_INCLUDED

#include <array>
#include <cstddef>

#include "Include/Hat.neighborhood.h"
#include "Tarsel/Geometry.h"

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

		// The functions and cells of depth d+1 that the hat of a function of depth d
		// (vertex v) touches: entry 25 (dx+2) + 5 (dy+2) + (dz+2), for dx, dy, dz in
		// [-2,2], is the fine vertex 2v + (dx,dy,dz) and the fine cell whose lower
		// corner it is (NoIndex where none; the cells at an offset 2 lie outside
		// the hat and are always NoIndex).
		struct ChildWindow
		{
			static constexpr int Width = 5;
			// The entry of displacement (dx,dy,dz), each in [-2,2].
			static int Index( int dx , int dy , int dz ){ return 25*( dx+2 ) + 5*( dy+2 ) + ( dz+2 ); }
			std::array< size_t , 125 > functions , elements;
		};

		// The 2x2x2 list whose slot CornerSlot( x , y , z ) is index( x , y , z ), for x, y, z in 0..1.
		template< typename IndexFunctor >
		CornerIndices CornerList( IndexFunctor index )
		{
			CornerIndices c;
			for( int x=0 ; x<2 ; x++ ) for( int y=0 ; y<2 ; y++ ) for( int z=0 ; z<2 ; z++ ) c[ CornerSlot( x , y , z ) ] = index( x , y , z );
			return c;
		}

		// The 3x3x3 list whose slot NeighborSlot( x , y , z ) is index( x , y , z ), for x, y, z in 0..2.
		template< typename IndexFunctor >
		NeighborIndices NeighborList( IndexFunctor index )
		{
			NeighborIndices n;
			for( int x=0 ; x<3 ; x++ ) for( int y=0 ; y<3 ; y++ ) for( int z=0 ; z<3 ; z++ ) n[ NeighborSlot( x , y , z ) ] = index( x , y , z );
			return n;
		}

		template< unsigned int Dim > struct BaseHierarchicalIndexer;

		// The hierarchy interface: d is the depth, f a function and e an element index
		// at that depth, t the caller's thread number.
		template<>
		struct BaseHierarchicalIndexer< 3 >
		{
			virtual ~BaseHierarchicalIndexer( void ){}
			// The finest depth; depths run 0..depth().
			virtual unsigned int depth( void ) const = 0;
			// Cells per side at depth d.
			virtual unsigned int resolution( unsigned int d ) const { return 1u<<d; }
			// Functions at depth d; the degrees of freedom are the first dofNum( d ) of them.
			virtual size_t functionNum( unsigned int d ) const = 0;
			// Functions at depth d that are degrees of freedom.
			virtual size_t dofNum( unsigned int d ) const = 0;
			// Elements (cells) at depth d.
			virtual size_t elementNum( unsigned int d ) const = 0;
			// The vertex of function f.
			virtual Offset functionOffset( unsigned int d , size_t f ) const = 0;
			// The cell of element e (its lower corner).
			virtual Offset elementOffset( unsigned int d , size_t e ) const = 0;
			// The functions at the corners of element e.
			virtual CornerIndices elementFunctions( unsigned int d , size_t e , unsigned int t ) const = 0;
			// The elements having function f's vertex as a corner: cell v-1+(x,y,z) at CornerSlot( x , y , z ).
			virtual CornerIndices functionElements( unsigned int d , size_t f , unsigned int t ) const = 0;
			// The functions in the 3x3x3 window around function f.
			virtual NeighborIndices functionNeighbors( unsigned int d , size_t f , unsigned int t ) const = 0;
			// The functions of depth d+1 in the 3x3x3 window around vertex 2v, v being function f's vertex.
			virtual NeighborIndices childFunctions( unsigned int d , size_t f , unsigned int t ) const = 0;
			// The functions and cells of depth d+1 under the hat of function f.
			virtual ChildWindow childWindow( unsigned int d , size_t f , unsigned int t ) const = 0;
			// functionNeighbors and functionElements of function f together.
			virtual NeighborsAndElements functionNeighborsAndElements( unsigned int d , size_t f , unsigned int t ) const = 0;
			// The same written into ne, for callers that keep windows in place.
			virtual void fillNeighborsAndElements( unsigned int d , size_t f , unsigned int t , NeighborsAndElements &ne ) const { ne = functionNeighborsAndElements( d , f , t ); }
			// The functions whose supports hold point p: the corners of the depth-d cell holding it.
			virtual CornerIndices fNeighbors( unsigned int d , Point< double , 3 > p , unsigned int t ) const = 0;
			// Element of depth d-1 containing element e of depth d (NoIndex at depth 0).
			virtual size_t parentElement( unsigned int d , size_t e ) const = 0;
			// The 8 elements of depth d+1 inside element e, child 2e+(x,y,z) at CornerSlot( x , y , z ).
			virtual CornerIndices childElements( unsigned int d , size_t e ) const = 0;
		};

		template< unsigned int Dim > struct BaseIndexer;

		// One depth of a hierarchy: each query is the hierarchy's of the same name at that depth.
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
			virtual ChildWindow childWindow( size_t f , unsigned int t ) const = 0;
		};

		template< unsigned int Dim > struct BaseProlongationIndexer;

		// One depth of a hierarchy with the links to the elements of the depths next to it.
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
			// The view of hierarchy at depth; the hierarchy must outlive it.
			Indexer( const H &hierarchy , unsigned int depth ) : _hierarchy( &hierarchy ) , _depth( depth ) {}

			// The hierarchy seen.
			const H &hierarchy( void ) const { return *_hierarchy; }
			// The depth seen.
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
			void fillNeighborsAndElements( size_t f , unsigned int t , NeighborsAndElements &ne ) const { _hierarchy->fillNeighborsAndElements( _depth , f , t , ne ); }
			CornerIndices fNeighbors( Point< double , 3 > p , unsigned int t ) const override { return _hierarchy->fNeighbors( _depth , p , t ); }
			NeighborIndices childFunctions( size_t f , unsigned int t ) const override { return _hierarchy->childFunctions( _depth , f , t ); }
			ChildWindow childWindow( size_t f , unsigned int t ) const override { return _hierarchy->childWindow( _depth , f , t ); }
			size_t parentElement( size_t e ) const override { return _hierarchy->parentElement( _depth , e ); }
			CornerIndices childElements( size_t e ) const override { return _hierarchy->childElements( _depth , e ); }
		protected:
			const H *_hierarchy;
			unsigned int _depth;
		};
	}
}

#endif // HAT_HIERARCHY_INCLUDED
