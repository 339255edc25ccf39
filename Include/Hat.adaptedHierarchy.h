// The adapted hierarchy: only the functions near the samples, on an octree.
#ifndef HAT_ADAPTED_HIERARCHY_INCLUDED
#define HAT_ADAPTED_HIERARCHY_INCLUDED

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Include/Hat.adaptedTree.h"
#include "Include/Hat.hierarchy.h"
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ParameterPack.h"
#include "Tarsel/RegularTree.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	namespace Hat
	{
		template< unsigned int Dim > struct HierarchicalAdaptedIndexer;

		// Only the functions near the samples: the finest occupied cells are dilated on
		// an octree, every depth keeps the vertices inside those dilated windows as its
		// degrees of freedom, plus a ring of neighbouring functions and the cells touching
		// a degree of freedom as its elements.
		//
		// Queries that need neighbourhoods use per-thread keys (mutable scratch), so any
		// number of threads may query at once, each passing its own thread number, which
		// must be below the worker-thread count at construction.
		template<>
		struct HierarchicalAdaptedIndexer< 3 > : public BaseHierarchicalIndexer< 3 >
		{
			// A node at tree depth t carries the function of depth t-1 at vertex = its
			// offsets and the element of depth t-1 at cell = its offsets.
			struct NodeData
			{
				size_t functionIndex = NoIndex;
				size_t elementIndex = NoIndex;
			};
			typedef RegularTreeNode< 3 , NodeData , unsigned short > Node;
			template< unsigned int Left , unsigned int Right >
			using ConstKey = Node::ConstNeighborKey< ParameterPack::UniformPack< unsigned int , 3 , Left > , ParameterPack::UniformPack< unsigned int , 3 , Right > >;
			typedef ConstKey< 1 , 1 > FunctionKey;   // 3x3x3 around a vertex
			typedef ConstKey< 0 , 1 > CornerKey;     // the 8 corners of a cell
			typedef ConstKey< 1 , 0 > CellKey;       // the 8 cells around a vertex
			typedef ConstKey< 2 , 2 > WideKey;       // 5x5x5 around a vertex, for child windows

			static constexpr unsigned int MaxDilationRadius = 5;
			static constexpr unsigned int MaxDepth = 15;   // tree depth D+1 must keep offsets in 16 bits

			// Builds the hierarchy for depths 0..depth from sampleCount positions
			// (positions( i ) -> Point<double,3> in the unit cube), dilating each occupied
			// finest cell by dilationRadius (0..5) cells per side at every depth.
			template< typename PositionFunctor >
			HierarchicalAdaptedIndexer( size_t sampleCount , PositionFunctor positions , unsigned int dilationRadius , unsigned int depth );

			HierarchicalAdaptedIndexer( HierarchicalAdaptedIndexer && ) = default;
			HierarchicalAdaptedIndexer &operator = ( HierarchicalAdaptedIndexer && ) = default;

			unsigned int depth( void ) const override { return (unsigned int)_functionNodes.size()-1; }
			size_t functionNum( unsigned int d ) const override { return _functionNodes[d].size(); }
			size_t dofNum( unsigned int d ) const override { return _dofCounts[d]; }
			size_t elementNum( unsigned int d ) const override { return _elementNodes[d].size(); }
			Offset functionOffset( unsigned int d , size_t f ) const override { return _Offsets( _functionNodes[d][f] ); }
			Offset elementOffset( unsigned int d , size_t e ) const override { return _Offsets( _elementNodes[d][e] ); }

			// Corner functions of element e (NoIndex where a corner carries no function).
			CornerIndices elementFunctions( unsigned int d , size_t e , unsigned int t ) const override
			{
				const CornerKey::Neighbors &w = _cornerKeys[t].getNeighbors( _elementNodes[d][e] );
				CornerIndices c;
				for( unsigned int k=0 ; k<8 ; k++ ) c[k] = _FunctionIndex( w.neighbors[k] );
				return c;
			}

			// The 8 elements having function f's vertex as a corner (NoIndex where none).
			CornerIndices functionElements( unsigned int d , size_t f , unsigned int t ) const override
			{
				const CellKey::Neighbors &w = _cellKeys[t].getNeighbors( _functionNodes[d][f] );
				CornerIndices c;
				for( unsigned int k=0 ; k<8 ; k++ ) c[k] = _ElementIndex( w.neighbors[k] );
				return c;
			}

			// The 3x3x3 functions around function f (NoIndex where none).
			NeighborIndices functionNeighbors( unsigned int d , size_t f , unsigned int t ) const override
			{
				NeighborIndices n;
				_functionWindow< false >( _functionNodes[d][f] , t , n.data() , nullptr );
				return n;
			}

			// The 3x3x3 functions of depth d+1 around vertex 2v, v being function f's vertex.
			NeighborIndices childFunctions( unsigned int d , size_t f , unsigned int t ) const override
			{
				const Node *node = _functionNodes[d][f];
				FunctionKey &key = _functionKeys[t];
				key.getNeighbors( node );
				FunctionKey::Neighbors childWindow;
				key.getChildNeighbors( 0 , node->depth() , childWindow );
				NeighborIndices n;
				for( unsigned int k=0 ; k<27 ; k++ ) n[k] = _FunctionIndex( childWindow.neighbors[k] );
				return n;
			}

			// The fine functions and cells under the hat of function f.
			ChildWindow childWindow( unsigned int d , size_t f , unsigned int t ) const override
			{
				const Node *node = _functionNodes[d][f];
				WideKey &key = _wideKeys[t];
				key.getNeighbors( node );
				WideKey::Neighbors fine;
				ChildWindow w;
				w.functions.fill( NoIndex ) , w.elements.fill( NoIndex );
				if( !key.getChildNeighbors( 0 , node->depth() , fine ) ) return w;
				for( int i=0 ; i<125 ; i++ ) w.functions[i] = _FunctionIndex( fine.neighbors[i] );
				for( int dx=-2 ; dx<2 ; dx++ ) for( int dy=-2 ; dy<2 ; dy++ ) for( int dz=-2 ; dz<2 ; dz++ )
				{
					int i = ChildWindow::Index( dx , dy , dz );
					w.elements[i] = _ElementIndex( fine.neighbors[i] );
				}
				return w;
			}

			// functionNeighbors and functionElements from a single window fill.
			NeighborsAndElements functionNeighborsAndElements( unsigned int d , size_t f , unsigned int t ) const override
			{
				NeighborsAndElements ne;
				_functionWindow< true >( _functionNodes[d][f] , t , ne.neighbors.data() , ne.elements.data() );
				return ne;
			}

			// The 8 functions whose support holds p: the corners of the depth-d cell reached by
			// descending the tree. Warns and returns NoIndex everywhere if the tree ends first.
			CornerIndices fNeighbors( unsigned int d , Point< double , 3 > p , unsigned int t ) const override
			{
				const Node *node = Node::FindPoint( _spaceRoot , p , d );
				CornerIndices c;
				if( node->depth()!=(int)d+1 )
				{
					WARN( "Could not find point @ depth: " , p , " @ " , d );
					c.fill( NoIndex );
					return c;
				}
				const CornerKey::Neighbors &w = _cornerKeys[t].getNeighbors( node );
				for( unsigned int k=0 ; k<8 ; k++ ) c[k] = _FunctionIndex( w.neighbors[k] );
				return c;
			}

			// Element of depth d-1 containing element e (NoIndex at depth 0).
			size_t parentElement( unsigned int d , size_t e ) const override
			{
				if( !d ) return NoIndex;
				return _elementNodes[d][e]->parent->nodeData.elementIndex;
			}

			// The 8 elements of depth d+1 inside element e (all NoIndex for a leaf).
			CornerIndices childElements( unsigned int d , size_t e ) const override
			{
				const Node *node = _elementNodes[d][e];
				CornerIndices c;
				c.fill( NoIndex );
				if( node->children )
					for( unsigned int i=0 ; i<8 ; i++ ) c[ ( i&1 )*4 + ( ( i>>1 )&1 )*2 + ( ( i>>2 )&1 ) ] = node->children[i].nodeData.elementIndex;
				return c;
			}

			// Number of tree nodes at space depth d (tree depth d+1), and in the whole tree.
			size_t nodeCount( unsigned int d ) const { return _nodeCounts[d+1]; }
			size_t nodeCount( void ) const { size_t n = 0 ; for( size_t c : _nodeCounts ) n += c ; return n; }

			// The unit-cube node of the tree (tree depth 1), for inspection.
			const Node *spaceRoot( void ) const { return _spaceRoot; }
		protected:
			std::vector< AdaptedBuild::NodePool< Node > > _nodePools;   // per tree depth, in depth-first order; [0] is the root
			Node *_spaceRoot;
			std::vector< typename AdaptedBuild::TreeBuilder< Node >::NodeList > _functionNodes , _elementNodes;   // per depth, by index
			std::vector< size_t > _dofCounts;
			std::vector< size_t > _nodeCounts;   // per tree depth
			mutable std::vector< FunctionKey > _functionKeys;
			mutable std::vector< CornerKey > _cornerKeys;
			mutable std::vector< CellKey > _cellKeys;
			mutable std::vector< WideKey > _wideKeys;

			static Offset _Offsets( const Node *node ){ return Offset{ { node->offset( 0 ) , node->offset( 1 ) , node->offset( 2 ) } }; }
			static size_t _FunctionIndex( const Node *node ){ return node ? node->nodeData.functionIndex : NoIndex; }
			static size_t _ElementIndex( const Node *node ){ return node ? node->nodeData.elementIndex : NoIndex; }

			void _build( const std::vector< uint64_t > &finestCells , unsigned int radius , unsigned int depth );

			// The function indices of the 3x3x3 window around node (and, with
			// Elements, the element indices of its 8 cells: entries 9dx+3dy+dz for
			// dx,dy,dz in 0..1) read straight from the cached window of its
			// grandparent. A child's window lies in the children of 2x2x2 nodes
			// around its parent, and those are children of the grandparent's
			// neighbours, so this loads 8 covers where key fills at the two depths
			// clear, load and store 27 entries each: consecutive updates of one
			// colour change the function's and the parent's window every time, the
			// grandparent's rarely.
			template< bool Elements >
			void _functionWindow( const Node *node , unsigned int t , size_t *functions , size_t *elements ) const
			{
				if( !node->parent || !node->parent->parent )
				{
					const FunctionKey::Neighbors &w = _functionKeys[t].getNeighbors( node );
					for( unsigned int k=0 ; k<27 ; k++ ) functions[k] = _FunctionIndex( w.neighbors[k] );
					if( Elements ) for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ )
						elements[4*dx+2*dy+dz] = _ElementIndex( w.neighbors[9*dx+3*dy+dz] );
					return;
				}
				const Node *parent = node->parent;
				const FunctionKey::Neighbors &gw = _functionKeys[t].getNeighbors( parent->parent );
				const int c = node->childIndex() , p = parent->childIndex();
				// Along dimension j, offset s (-1..2) from a node with child bit b
				// lands in child ( b+s )&1 of its parent's neighbour at offset
				// ( b+s )>>1. The node's window (offsets -1..1) needs its parent's
				// neighbours at offsets b-1 and b, b being the node's own child bit.
				const int b[3] = { c&1 , ( c>>1 )&1 , ( c>>2 )&1 } , q[3] = { p&1 , ( p>>1 )&1 , ( p>>2 )&1 };
				const Node *covers[8];
				for( int i=0 ; i<2 ; i++ ) for( int j=0 ; j<2 ; j++ ) for( int k=0 ; k<2 ; k++ )
				{
					const int s0 = q[0] + b[0]-1+i , s1 = q[1] + b[1]-1+j , s2 = q[2] + b[2]-1+k;
					const Node *grand = gw.neighbors[ 9*( 1+( s0>>1 ) ) + 3*( 1+( s1>>1 ) ) + ( 1+( s2>>1 ) ) ];
					const Node *cover = grand && grand->children ? grand->children + ( ( s0&1 ) | ( ( s1&1 )<<1 ) | ( ( s2&1 )<<2 ) ) : nullptr;
					covers[ 4*i+2*j+k ] = cover ? cover->children : nullptr;
				}
				int slot[3][3] , bit[3][3];
				for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
				{
					int s = b[j] + k - 1;
					slot[j][k] = 1 + ( s>>1 ) - b[j] , bit[j][k] = s&1;
				}
				for( int x=0 ; x<3 ; x++ ) for( int y=0 ; y<3 ; y++ ) for( int z=0 ; z<3 ; z++ )
				{
					const Node *children = covers[ 4*slot[0][x] + 2*slot[1][y] + slot[2][z] ];
					const Node *entry = children ? children + ( bit[0][x] | ( bit[1][y]<<1 ) | ( bit[2][z]<<2 ) ) : nullptr;
					functions[ 9*x+3*y+z ] = _FunctionIndex( entry );
					if( Elements && x<2 && y<2 && z<2 ) elements[ 4*x+2*y+z ] = _ElementIndex( entry );
				}
			}
		};

		template< typename PositionFunctor >
		HierarchicalAdaptedIndexer< 3 >::HierarchicalAdaptedIndexer( size_t sampleCount , PositionFunctor positions , unsigned int dilationRadius , unsigned int depth )
			: _spaceRoot( nullptr )
		{
			if( depth>MaxDepth ) ERROR_OUT( "Adapted hierarchy depth must not exceed " , MaxDepth , ": " , depth );
			if( dilationRadius>MaxDilationRadius ) ERROR_OUT( "Only kernel radius in the range [0,5] supported: " , dilationRadius );
			unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::DefaultThreadCount );
			_functionKeys.resize( threads ) , _cornerKeys.resize( threads ) , _cellKeys.resize( threads ) , _wideKeys.resize( threads );
			for( unsigned int t=0 ; t<threads ; t++ ) _functionKeys[t].set( depth+1 ) , _cornerKeys[t].set( depth+1 ) , _cellKeys[t].set( depth+1 ) , _wideKeys[t].set( depth+1 );
			_build( AdaptedBuild::FinestCellKeys( sampleCount , [&]( size_t i ){ return Point< double , 3 >( positions( i ) ); } , depth ) , dilationRadius , depth );
		}

		// The tree from the per-depth masks, then the indices: degrees of freedom in
		// depth-first order, ring functions and elements in discovery order.
		inline void HierarchicalAdaptedIndexer< 3 >::_build( const std::vector< uint64_t > &finestCells , unsigned int radius , unsigned int depth )
		{
			AdaptedBuild::Plan plan = AdaptedBuild::BuildPlan( finestCells , radius , depth );
			AdaptedBuild::TreeBuilder< Node > tree( plan );
			_nodePools.swap( tree.pools );
			_functionNodes.swap( tree.functionNodes );
			_elementNodes.swap( tree.elementNodes );
			_spaceRoot = _nodePools[1].get();
			_nodeCounts.assign( plan.nodeCount.begin() , plan.nodeCount.end() );
			_dofCounts.assign( plan.dofCount.begin()+1 , plan.dofCount.end() );
		}
	}
}

#endif // HAT_ADAPTED_HIERARCHY_INCLUDED
