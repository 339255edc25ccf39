// The adapted hierarchy: only the functions near the samples, on an octree.
#ifndef HAT_ADAPTED_HIERARCHY_INCLUDED
#define HAT_ADAPTED_HIERARCHY_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Include/Hat.adaptedTree.h"
#include "Include/Hat.compactIndex.h"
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
		struct HierarchicalAdaptedIndexer< 3 > final : public BaseHierarchicalIndexer< 3 >
		{
			// A node at tree depth t carries the function of depth t-1 at vertex = its
			// offsets and the element of depth t-1 at cell = its offsets.
			struct NodeData
			{
				CompactIndex functionIndex;   // NoIndex for none
				CompactIndex elementIndex;
			};
			typedef RegularTreeNode< 3 , NodeData , unsigned short , true > Node;   // 24 bytes: 32-bit links
			template< unsigned int Left , unsigned int Right >
			using ConstKey = Node::ConstNeighborKey< ParameterPack::UniformPack< unsigned int , 3 , Left > , ParameterPack::UniformPack< unsigned int , 3 , Right > >;
			typedef ConstKey< 1 , 1 > FunctionKey;   // 3x3x3 around a vertex
			typedef ConstKey< 0 , 1 > CornerKey;     // the 8 corners of a cell
			typedef ConstKey< 1 , 0 > CellKey;       // the 8 cells around a vertex

			static constexpr unsigned int MaxDilationRadius = 5;
			static constexpr unsigned int MaxDepth = 15;   // tree depth D+1 must keep offsets in 16 bits

			// Builds the hierarchy for depths 0..depth from sampleCount positions
			// (positions( i ) -> Point<double,3> in the unit cube), dilating each occupied
			// finest cell by dilationRadius (0..5) cells per side at every depth.
			template< typename PositionFunctor >
			HierarchicalAdaptedIndexer( size_t sampleCount , PositionFunctor positions , unsigned int dilationRadius , unsigned int depth );

			// Moved, never copied: the nodes point into the pools.
			HierarchicalAdaptedIndexer( HierarchicalAdaptedIndexer && ) = default;
			HierarchicalAdaptedIndexer &operator = ( HierarchicalAdaptedIndexer && ) = default;

			// The queries of BaseHierarchicalIndexer; where one says NoIndex is noted at it.
			unsigned int depth( void ) const override { return (unsigned int)_functionNodes.size()-1; }
			size_t functionNum( unsigned int d ) const override { return _functionNodes[d].size(); }
			size_t dofNum( unsigned int d ) const override { return _dofCounts[d]; }
			size_t elementNum( unsigned int d ) const override { return _elementNodes[d].size(); }
			Offset functionOffset( unsigned int d , size_t f ) const override { return _Offsets( _functionNode( d , f ) ); }
			Offset elementOffset( unsigned int d , size_t e ) const override { return _Offsets( _elementNode( d , e ) ); }

			// NoIndex where a corner carries no function.
			CornerIndices elementFunctions( unsigned int d , size_t e , unsigned int t ) const override
			{
				return _Indices< &NodeData::functionIndex >( _cornerKeys[t].getNeighbors( _elementNode( d , e ) ) );
			}

			// NoIndex where a cell is not an element.
			CornerIndices functionElements( unsigned int d , size_t f , unsigned int t ) const override
			{
				return _Indices< &NodeData::elementIndex >( _cellKeys[t].getNeighbors( _functionNode( d , f ) ) );
			}

			// NoIndex where a vertex carries no function.
			NeighborIndices functionNeighbors( unsigned int d , size_t f , unsigned int t ) const override
			{
				NeighborIndices n;
				_functionWindow< false >( _functionNode( d , f ) , t , n.data() , nullptr );
				return n;
			}

			// NoIndex where a fine vertex carries no function, everywhere for the finest depth.
			NeighborIndices childFunctions( unsigned int d , size_t f , unsigned int t ) const override
			{
				const Node *coarse[27];
				_neighborNodes( _functionNode( d , f ) , t , coarse );
				NeighborIndices n;
				for( int x=-1 ; x<=1 ; x++ ) for( int y=-1 ; y<=1 ; y++ ) for( int z=-1 ; z<=1 ; z++ ) n[ NeighborSlot( x+1 , y+1 , z+1 ) ] = _FunctionIndex( _ChildAt( coarse , x , y , z ) );
				return n;
			}

			// NoIndex where a fine vertex carries no function or a fine cell is not an element.
			ChildWindow childWindow( unsigned int d , size_t f , unsigned int t ) const override
			{
				const Node *coarse[27];
				_neighborNodes( _functionNode( d , f ) , t , coarse );
				ChildWindow w;
				for( int dx=-2 ; dx<=2 ; dx++ ) for( int dy=-2 ; dy<=2 ; dy++ ) for( int dz=-2 ; dz<=2 ; dz++ )
				{
					const int i = ChildWindow::Index( dx , dy , dz );
					const Node *fine = _ChildAt( coarse , dx , dy , dz );
					w.functions[i] = _FunctionIndex( fine );
					w.elements[i] = dx<2 && dy<2 && dz<2 ? _ElementIndex( fine ) : NoIndex;
				}
				return w;
			}

			// functionNeighbors and functionElements from a single window fill.
			NeighborsAndElements functionNeighborsAndElements( unsigned int d , size_t f , unsigned int t ) const override
			{
				NeighborsAndElements ne;
				_functionWindow< true >( _functionNode( d , f ) , t , ne.neighbors.data() , ne.elements.data() );
				return ne;
			}

			void fillNeighborsAndElements( unsigned int d , size_t f , unsigned int t , NeighborsAndElements &ne ) const override
			{
				_functionWindow< true >( _functionNode( d , f ) , t , ne.neighbors.data() , ne.elements.data() );
			}

			// The corners of the depth-d cell reached by descending the tree towards p. Warns
			// and returns NoIndex everywhere if the tree ends first.
			CornerIndices fNeighbors( unsigned int d , Point< double , 3 > p , unsigned int t ) const override
			{
				const Node *node = Node::FindPoint( _spaceRoot , p , d );
				if( node->depth()!=(int)d+1 )
				{
					WARN( "Could not find point @ depth: " , p , " @ " , d );
					CornerIndices c;
					c.fill( NoIndex );
					return c;
				}
				return _Indices< &NodeData::functionIndex >( _cornerKeys[t].getNeighbors( node ) );
			}

			size_t parentElement( unsigned int d , size_t e ) const override
			{
				if( !d ) return NoIndex;
				return _elementNode( d , e )->parentNode()->nodeData.elementIndex;
			}

			// All NoIndex for a leaf.
			CornerIndices childElements( unsigned int d , size_t e ) const override
			{
				const Node *children = _elementNode( d , e )->childBlock();
				if( !children ){ CornerIndices c ; c.fill( NoIndex ) ; return c; }
				return CornerList( [&]( int x , int y , int z ){ return _ElementIndex( _Child( children , x , y , z ) ); } );
			}

			// Number of tree nodes at space depth d (tree depth d+1).
			size_t nodeCount( unsigned int d ) const { return _nodeCounts[d+1]; }
			// Number of tree nodes in the whole tree.
			size_t nodeCount( void ) const { size_t n = 0 ; for( size_t c : _nodeCounts ) n += c ; return n; }

			// The unit-cube node of the tree (tree depth 1), for inspection.
			const Node *spaceRoot( void ) const { return _spaceRoot; }
		protected:
			AdaptedBuild::NodeBlock< Node > _nodeBlock;   // every node
			std::vector< Node * > _nodePools;   // per tree depth, in depth-first order, into the block; [0] is the root
			Node *_spaceRoot;
			std::vector< typename AdaptedBuild::TreeBuilder< Node >::NodeList > _functionNodes , _elementNodes;   // per depth, by index: the nodes' places in the pool of tree depth d+1
			std::vector< size_t > _dofCounts;
			std::vector< size_t > _nodeCounts;   // per tree depth
			mutable std::vector< FunctionKey > _functionKeys;
			mutable std::vector< CornerKey > _cornerKeys;
			mutable std::vector< CellKey > _cellKeys;

			// The node of function f (element e) of depth d.
			const Node *_functionNode( unsigned int d , size_t f ) const { return _nodePools[d+1] + _functionNodes[d][f]; }
			const Node *_elementNode( unsigned int d , size_t e ) const { return _nodePools[d+1] + _elementNodes[d][e]; }

			static Offset _Offsets( const Node *node ){ return Offset{ { node->offset( 0 ) , node->offset( 1 ) , node->offset( 2 ) } }; }
			static size_t _FunctionIndex( const Node *node ){ return node ? node->nodeData.functionIndex : NoIndex; }
			static size_t _ElementIndex( const Node *node ){ return node ? node->nodeData.elementIndex : NoIndex; }

			// The indices the entries of a window carry, slot by slot: field Index of their data
			// (functionIndex or elementIndex), NoIndex where there is no node.
			template< CompactIndex NodeData::*Index , typename Window >
			static std::array< size_t , Window::Size > _Indices( const Window &w )
			{
				std::array< size_t , Window::Size > indices;
				for( unsigned int k=0 ; k<Window::Size ; k++ ) indices[k] = w.neighbors[k] ? w.neighbors[k]->nodeData.*Index : NoIndex;
				return indices;
			}

			// Bit j of the child index of node: 1 when it is the upper half of its parent along axis j.
			static std::array< int , 3 > _ChildBits( const Node *node ){ const int c = node->childIndex() ; return std::array< int , 3 >{ { c&1 , ( c>>1 )&1 , ( c>>2 )&1 } }; }

			// The child with bits (x,y,z) (0 or 1 each, as _ChildBits) in a children block, null for none.
			static const Node *_Child( const Node *children , int x , int y , int z ){ return children ? children + ( x | ( y<<1 ) | ( z<<2 ) ) : nullptr; }

			void _build( const std::vector< uint64_t > &finestCells , unsigned int radius , unsigned int depth );

			// The function indices of the 3x3x3 window around node (and, with Elements,
			// the element indices of its 8 cells).
			template< bool Elements >
			void _functionWindow( const Node *node , unsigned int t , size_t *functions , size_t *elements ) const
			{
				_forWindow( node , t , [&]( int x , int y , int z , const Node *entry )
				{
					functions[ NeighborSlot( x , y , z ) ] = _FunctionIndex( entry );
					if( Elements && x<2 && y<2 && z<2 ) elements[ CornerSlot( x , y , z ) ] = _ElementIndex( entry );
				} );
			}

			// The nodes of the 3x3x3 window around node, slot NeighborSlot( x , y , z ), null for none.
			void _neighborNodes( const Node *node , unsigned int t , const Node *nodes[27] ) const
			{
				_forWindow( node , t , [&]( int x , int y , int z , const Node *entry ){ nodes[ NeighborSlot( x , y , z ) ] = entry; } );
			}

			// The node one depth below the window's centre vertex doubled, displaced by
			// (dx,dy,dz) in [-2,2]^3, from the nodes of the window (as _neighborNodes):
			// along each axis it is child s&1 of the window's node at s>>1.
			static const Node *_ChildAt( const Node *const window[27] , int dx , int dy , int dz )
			{
				const Node *cover = window[ NeighborSlot( 1+( dx>>1 ) , 1+( dy>>1 ) , 1+( dz>>1 ) ) ];
				return _Child( cover ? cover->childBlock() : nullptr , dx&1 , dy&1 , dz&1 );
			}

			// visit( x , y , z , entry ) for the 27 nodes (null for none) of the 3x3x3
			// window around node, x, y, z in 0..2, read straight from the cached window
			// of its grandparent. A child's window lies in the children of 2x2x2 nodes
			// around its parent, and those are children of the grandparent's
			// neighbours, so this loads 8 covers where key fills at the two depths
			// clear, load and store 27 entries each: consecutive updates of one
			// colour change the function's and the parent's window every time, the
			// grandparent's rarely.
			template< typename Visit >
			void _forWindow( const Node *node , unsigned int t , Visit visit ) const
			{
				if( !node->parentNode() || !node->parentNode()->parentNode() )
				{
					const FunctionKey::Neighbors &w = _functionKeys[t].getNeighbors( node );
					for( int x=0 ; x<3 ; x++ ) for( int y=0 ; y<3 ; y++ ) for( int z=0 ; z<3 ; z++ ) visit( x , y , z , w.neighbors[ NeighborSlot( x , y , z ) ] );
					return;
				}
				const Node *parent = node->parentNode();
				const FunctionKey::Neighbors &gw = _functionKeys[t].getNeighbors( parent->parentNode() );
				// Along dimension j, offset s (-1..2) from a node with child bit b
				// lands in child ( b+s )&1 of its parent's neighbour at offset
				// ( b+s )>>1. The node's window (offsets -1..1) needs its parent's
				// neighbours at offsets b-1 and b, b being the node's own child bit.
				const std::array< int , 3 > b = _ChildBits( node ) , q = _ChildBits( parent );
				const Node *covers[8];
				for( int i=0 ; i<2 ; i++ ) for( int j=0 ; j<2 ; j++ ) for( int k=0 ; k<2 ; k++ )
				{
					const int s0 = q[0] + b[0]-1+i , s1 = q[1] + b[1]-1+j , s2 = q[2] + b[2]-1+k;
					const Node *grand = gw.neighbors[ NeighborSlot( 1+( s0>>1 ) , 1+( s1>>1 ) , 1+( s2>>1 ) ) ];
					const Node *cover = _Child( grand ? grand->childBlock() : nullptr , s0&1 , s1&1 , s2&1 );
					covers[ CornerSlot( i , j , k ) ] = cover ? cover->childBlock() : nullptr;
				}
				int slot[3][3] , bit[3][3];
				for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
				{
					int s = b[j] + k - 1;
					slot[j][k] = 1 + ( s>>1 ) - b[j] , bit[j][k] = s&1;
				}
				for( int x=0 ; x<3 ; x++ ) for( int y=0 ; y<3 ; y++ ) for( int z=0 ; z<3 ; z++ )
					visit( x , y , z , _Child( covers[ CornerSlot( slot[0][x] , slot[1][y] , slot[2][z] ) ] , bit[0][x] , bit[1][y] , bit[2][z] ) );
			}
		};

		template< typename PositionFunctor >
		HierarchicalAdaptedIndexer< 3 >::HierarchicalAdaptedIndexer( size_t sampleCount , PositionFunctor positions , unsigned int dilationRadius , unsigned int depth )
			: _spaceRoot( nullptr )
		{
			if( depth>MaxDepth ) ERROR_OUT( "Adapted hierarchy depth must not exceed " , MaxDepth , ": " , depth );
			if( dilationRadius>MaxDilationRadius ) ERROR_OUT( "Only kernel radius in the range [0,5] supported: " , dilationRadius );
			unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::DefaultThreadCount );
			_functionKeys.resize( threads ) , _cornerKeys.resize( threads ) , _cellKeys.resize( threads );
			for( unsigned int t=0 ; t<threads ; t++ ) _functionKeys[t].set( depth+1 ) , _cornerKeys[t].set( depth+1 ) , _cellKeys[t].set( depth+1 );
			_build( AdaptedBuild::FinestCellKeys( sampleCount , [&]( size_t i ){ return Point< double , 3 >( positions( i ) ); } , depth ) , dilationRadius , depth );
		}

		// The tree from the per-depth masks, then the indices: degrees of freedom in
		// depth-first order, ring functions and elements in discovery order.
		inline void HierarchicalAdaptedIndexer< 3 >::_build( const std::vector< uint64_t > &finestCells , unsigned int radius , unsigned int depth )
		{
			AdaptedBuild::Plan plan = AdaptedBuild::BuildPlan( finestCells , radius , depth );
			AdaptedBuild::TreeBuilder< Node > tree( plan );
			_nodeBlock = std::move( tree.block );
			_nodePools.swap( tree.pools );
			_functionNodes.swap( tree.functionNodes );
			_elementNodes.swap( tree.elementNodes );
			_spaceRoot = _nodePools[1];
			_nodeCounts.assign( plan.nodeCount.begin() , plan.nodeCount.end() );
			_dofCounts.assign( plan.dofCount.begin()+1 , plan.dofCount.end() );
		}
	}
}

#endif // HAT_ADAPTED_HIERARCHY_INCLUDED
