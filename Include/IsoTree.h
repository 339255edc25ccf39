// Extraction of the zero level set of a multi-level hat function.
//
// The function is a sum over depths of trilinear hat expansions. The iso-tree
// turns it into full function values at the vertices of one extraction depth
// E, closes the set of depth-E cells the level set crosses, and polygonises
// those cells by marching cubes whose ambiguous faces are resolved by the face
// mean, so that the two cells sharing a face always agree and the mesh has no
// cracks.
//
// Tree conventions: the root spans [0,2)^3, its child 0 (the space root) is
// the unit cube, and the node at tree depth t with offsets o stands for vertex
// o and cell o of depth t-1. A node's value first holds the hat coefficient of
// its vertex; once made cumulative it holds the value of the sum of all
// depths up to its own at that vertex.
//
// Threads: the construction and the dilation create nodes from several threads
// at once by giving each task whole subtrees of one partition depth (see
// IsoTree.inl). A cumulative value depends only on the coefficients, and the
// crossed set only on the values, so the tree's values, elements and level-set
// nodes are the same for any thread count.
#ifndef ISO_TREE_INCLUDED
#define ISO_TREE_INCLUDED

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "Tarsel/ChildBlockPool.h"
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ParameterPack.h"
#include "Tarsel/RegularTree.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.neighborhood.h"
#include "Include/OffsetPath.h"

namespace Tarsel
{
	template< unsigned int Dim , unsigned int Degree > struct IsoTree;

	template<>
	struct IsoTree< 3 , 1 >
	{
		struct NodeData
		{
			double value;        // hat coefficient, then (once cumulative) the full value at the vertex
			bool isElement;      // the cell's corner values are maintained
			bool isCumulative;   // value includes the coarser depths
			unsigned char flags; // DoneFlag, QueuedFlag (flood bookkeeping)
			// A zero coefficient, not an element, no flags.
			NodeData( void ) : value( 0 ) , isElement( false ) , isCumulative( false ) , flags( 0 ) {}
		};
		typedef RegularTreeNode< 3 , NodeData , unsigned short > Node;

		static constexpr unsigned char DoneFlag = 1;   // processed by the flood, or known not to be crossed
		static constexpr unsigned char QueuedFlag = 2; // known crossed

		// Deepest extraction depth whose tree (one level deeper) keeps its offsets in 16 bits.
		static constexpr unsigned int MaxExtractDepth = 15;

		// A pass over fewer items (cells, nodes) stays on the calling thread, where a
		// parallel loop would cost more than it saves.
		static constexpr size_t DefaultParallelItems = 1<<12;

		struct Polygonizer;

		// Where the level set meets a face of the unit cube: left open there, or
		// closed by counting the region of each face where f < 0 as crossed too
		// (see Polygonizer::CapCells for the polygons that then close it).
		enum class CubeFaces { Open , Closed };

		// In: a hierarchy (depth(), functionNum(d), functionOffset(d,f), elementNum(d),
		// elementOffset(d,e)), one coefficient vector per depth (functionNum(d) entries
		// each, hierarchical form) and the extraction depth E.
		// Out: a tree holding the full function value at every corner of every element
		// of depths 0 .. E. E above the hierarchy depth is clamped with a warning;
		// depths beyond levels.size()-1 contribute nothing. Runs on
		// ThreadPool::DefaultThreadCount threads, the count the tree keeps scratch for;
		// passes over fewer than parallelItems items (1: none) run on one. With
		// faces Closed, the flood and levelSetNodes() also take the cells that have
		// a corner with f < 0 on a face of the unit cube.
		template< typename Hierarchy >
		IsoTree( const Hierarchy &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int extractDepth , size_t parallelItems=DefaultParallelItems , CubeFaces faces=CubeFaces::Open );

		IsoTree( const IsoTree & ) = delete;
		IsoTree &operator = ( const IsoTree & ) = delete;

		// Closes the crossed set over face neighbours at the extraction depth,
		// creating the cells (and their corner values) the hierarchy lacked.
		void dilate( void );

		// The crossed element nodes at the extraction depth, in depth-first order
		// (with faces Closed, also those with a corner below 0 on the cube's faces).
		std::vector< const Node * > levelSetNodes( void ) const;

		// In: element nodes, typically levelSetNodes(). Out: per node its 8 corner
		// values in the extraction's order k = Hat::MarchingCorner( x , y , z ), each
		// equal to vertexValue at that corner; computed in parallel. Throws on a
		// missing or non-element node. Not to be called while another call on this
		// tree runs.
		std::vector< std::array< double , 8 > > levelSetValues( const std::vector< const Node * > &nodes ) const;

		// In: an element node. Out: true when its corner values include one below 0
		// and one above 0, or one equal to 0. Throws on a missing or non-element node.
		// thread: the caller's slot of per-thread scratch, below the tree's thread count.
		bool elementValues( const Node *node , unsigned int thread=0 ) const;

		// As above, and writes the 8 corner values in the order k = Hat::MarchingCorner( x , y , z ).
		bool elementValues( const Node *node , double values[8] , unsigned int thread=0 ) const;

		// In: a vertex of the extraction depth (offsets 0 .. 2^E). Out: the full
		// function value there. A vertex whose node is missing or was never made
		// cumulative is an internal error and ends the run.
		double vertexValue( const Hat::Offset &vertex ) const;

		// Tree depth of the extraction level, E + 1.
		unsigned int maxDepth( void ) const { return _maxDepth; }

		// The extraction depth E after the clamp.
		unsigned int extractDepth( void ) const { return _maxDepth-1; }

		// The tree's root, spanning [0,2)^3; its child 0 is the unit cube.
		const Node &root( void ) const { return _root; }

		// The cell offsets of a node at the extraction depth.
		static Hat::Offset CellOffset( const Node *node ){ return Hat::Offset{ { node->offset(0) , node->offset(1) , node->offset(2) } }; }

		// Bits per coordinate of a vertex key: 20, not 21, so that an edge key (a
		// vertex key and a 2-bit axis) still fits in 64 bits.
		static constexpr unsigned int KeyCoordinateBits = 20;
		static_assert( MaxExtractDepth+1<=KeyCoordinateBits , "Vertex offsets of the deepest extraction exceed the key coordinates" );

		// In: a grid vertex, each offset in 0 .. 2^KeyCoordinateBits-1. Out: the key
		// x | y<<20 | z<<40, a different one for every vertex.
		static uint64_t VertexKey( const Hat::Offset &vertex )
		{
			uint64_t key = 0;
			for( unsigned int d=0 ; d<3 ; d++ ) key |= (uint64_t)vertex[d]<<( d*KeyCoordinateBits );
			return key;
		}

	protected:
		typedef ParameterPack::UniformPack< unsigned int , 3 , 0 > Radius0;
		typedef ParameterPack::UniformPack< unsigned int , 3 , 1 > Radius1;
		typedef Node::NeighborKey< Radius0 , Radius1 > CornerKey;
		typedef Node::ConstNeighborKey< Radius0 , Radius1 > LookupKey;

		// A tree depth and offsets in one word: depth<<48 | x<<32 | y<<16 | z.
		typedef uint64_t PackedCell;
		static PackedCell _Pack( const Hat::Offset &offset , unsigned int treeDepth );
		static Hat::Offset _Offset( PackedCell cell );
		static unsigned int _Depth( PackedCell cell ){ return (unsigned int)( cell>>48 ); }
		static constexpr PackedCell InvalidCell = ~(PackedCell)0;

		struct _Groups;
		template< typename T > struct _InTaskOrder;

		unsigned int _maxDepth;
		CubeFaces _faces;
		unsigned int _partitionDepth;   // tree depth of the subtree roots the parallel passes hand out
		size_t _parallelItems;          // shortest pass that runs in parallel
		// Every block below the root comes from the pools, which free them all at
		// once; the root lets go of its block first (also when construction throws).
		struct _PooledRoot : Node { ~_PooledRoot( void ){ this->setChildren( nullptr ); } };
		_PooledRoot _root;
		Node *_spaceRoot;
		std::vector< ChildBlockPool< Node > > _childBlocks; // where each thread's new children blocks come from
		std::vector< CornerKey > _cornerKeys;            // creating, one per thread, drawing on its thread's pool
		mutable std::vector< LookupKey > _lookupKeys;    // read-only, one per thread

		// Threads the parallel passes use: the default count, within the scratch kept;
		// one for a pass over fewer items than pay for a parallel loop.
		unsigned int _threads( void ) const;
		unsigned int _threadsFor( size_t items ) const;

		// Node at tree depth treeDepth with the given offsets, created on the way down
		// from `start` (an ancestor of it, or null for the root) with blocks from
		// `blocks`, the calling thread's pool. The walk starts from `near` instead (a
		// node at the same depth below start, or null) when the offsets' shared
		// prefix lets it climb less.
		Node *_insert( ChildBlockPool< Node > &blocks , const Hat::Offset &offset , unsigned int treeDepth , Node *near=nullptr , Node *start=nullptr );
		// The same node without creating anything; null if the tree ends before it.
		const Node *_find( const Hat::Offset &offset , unsigned int treeDepth ) const;
		// As _find, climbing from `near` (a node at the same depth) only as far as needed.
		static const Node *_FindNear( const Node *near , const Hat::Offset &offset );

		// The construction's passes (IsoTree.inl).
		template< typename Hierarchy >
		void _setCoefficients( const Hierarchy &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int depths );
		template< typename Hierarchy >
		void _setElements( const Hierarchy &hierarchy , unsigned int depths );
		// Groups a list of cells (counts[d] at list depth d; cellOf( d , i ) packed, or
		// InvalidCell) by subtree. True, with the list depth and index of the first
		// invalid cell, if there is one. For one worker, or a list too short to share
		// out: one top group, the list in order, unchecked.
		template< typename CellOf >
		bool _group( const std::vector< size_t > &counts , CellOf cellOf , _Groups &groups , std::pair< unsigned int , size_t > &invalid ) const;
		// f( d , i , p ) for the list positions p in [begin,end): index i of list depth d.
		template< typename F >
		static void _ForListed( const std::vector< size_t > &start , size_t begin , size_t end , F f );
		// 0 for a cell at or above the partition depth, else 1 + the index of its subtree.
		size_t _groupIndex( PackedCell cell ) const;
		// The subtree root of each group (null for the top group), created serially.
		std::vector< Node * > _groupRoots( const _Groups &groups );
		// Makes every grouped cell an element: its node, the corner windows of it and of
		// its ancestors, and their values. Returns, when listAdded, the nodes that were
		// not elements before, in group order.
		template< typename CellOf >
		std::vector< Node * > _addElements( const _Groups &groups , CellOf cellOf , bool listAdded );
		// Ends the run on a function or element offset outside the grid.
		[[noreturn]] static void _InvalidOffset( const char *what , unsigned int depth , size_t index );

		// Fills the key for node (creating the corner windows of its cell and of every
		// ancestor's) and makes its 8 corners cumulative; the second also marks it an element.
		void _accumulateCorners( Node *node , CornerKey &key );
		void _setElementCumulative( Node *node , CornerKey &key );
		// The vertex's full value, from the coarser values in the key's window one depth up.
		void _setCumulative( Node *vertexNode , CornerKey &key );
		const LookupKey::Neighbors &_cornerWindow( const Node *node , unsigned int thread ) const;

		// The flood's steps (IsoTree.inl).
		// Whether an element is crossed, from its flags once the flood has set them.
		bool _isCrossed( const Node *node , unsigned int thread ) const;
		// Whether an element is crossed, from its corner values: by the level set,
		// or (faces Closed) by where f < 0 meets the cube's faces.
		bool _crossesLevelSet( const Node *node , unsigned int thread ) const;
		// Flags the unflagged elements of the extraction depth (QueuedFlag: crossed,
		// DoneFlag: not). Returns the crossed ones not yet processed, depth-first.
		std::vector< Node * > _evaluateElements( void );
		// The in-grid face neighbours of the frontier cells that are not elements (with
		// repeats), in frontier order. Marks the frontier cells processed.
		std::vector< PackedCell > _uncoveredFaceNeighbors( const std::vector< Node * > &frontier );
		// Flags new elements and returns the crossed ones, in order.
		std::vector< Node * > _crossedOf( const std::vector< Node * > &nodes );

		// Roots of the subtrees at tree depth min( partition depth , max depth ), depth-first.
		template< typename NodePointer >
		static void _CollectAtDepth( NodePointer node , int depth , std::vector< NodePointer > &roots );
	};

	// Marching cubes on one cell at a time. The resolved case table is built once
	// at construction; the edge map shares one vertex per crossed grid edge
	// between all cells handed to the same polygoniser.
	struct IsoTree< 3 , 1 >::Polygonizer
	{
		// Corners are numbered in the extraction's order k = Hat::MarchingCorner( x , y , z );
		// CornerCoordinate( k , d ) gives x, y, z back.
		// Edges: x-edges 0..3, y-edges 4..7, z-edges 8..11.
		static constexpr unsigned int EdgeCorners[12][2] =
		{
			{ 0 , 1 } , { 2 , 3 } , { 4 , 5 } , { 6 , 7 } ,
			{ 0 , 2 } , { 1 , 3 } , { 4 , 6 } , { 5 , 7 } ,
			{ 0 , 4 } , { 1 , 5 } , { 2 , 6 } , { 3 , 7 }
		};
		// Face order x=0, x=1, y=0, y=1, z=0, z=1; face-local corner d = u + 2v, with
		// frames making u x v point along the positive axis: x faces (y,z), y faces
		// (x,1-z), z faces (x,y).
		static constexpr unsigned int FaceCorners[6][4] =
		{
			{ 0 , 2 , 4 , 6 } , { 1 , 3 , 5 , 7 } ,
			{ 4 , 5 , 0 , 1 } , { 6 , 7 , 2 , 3 } ,
			{ 0 , 1 , 2 , 3 } , { 4 , 5 , 6 , 7 }
		};

		// In: a corner number k and a dimension d. Out: the corner's coordinate (0 or
		// 1) in that dimension, the inverse of Hat::MarchingCorner.
		static constexpr unsigned int CornerCoordinate( unsigned int k , unsigned int d ){ return ( k>>d ) & 1; }

		// In: the lower end of a grid edge and its axis (0 .. 2). Out: the key
		// VertexKey( lower ) | axis<<60, a different one for every edge.
		static uint64_t EdgeKey( const Hat::Offset &lower , unsigned int axis ){ return VertexKey( lower ) | (uint64_t)axis<<( 3*KeyCoordinateBits ); }

		// Builds the resolved case table.
		Polygonizer( void );

		// In: the cell offsets at depth E (from -1 on, for the cells CapCells makes
		// outside the grid), the 8 corner values (extraction order) and
		// the iso-value. Out: new vertices (grid units of depth E) appended to
		// `vertices`, the cell's polygons (3 to 12 vertex indices, counter-clockwise
		// seen from the side at or above the iso-value) appended to `polygons`.
		void addCell( const Hat::Offset &cellOffset , const double values[8] , double isoValue ,
			std::vector< Point< double , 3 > > &vertices , std::vector< std::vector< unsigned int > > &polygons );

		// In: count cells, cell( i , offset ) setting cell i's offset and returning
		// its 8 corner values, and the iso-value. Out: what addCell called on the
		// cells in order would append, vertex numbers and all, made on the given
		// threads: blocks of cells find their vertices apart, a pass in block order
		// numbers them, and the blocks then write their polygons.
		template< typename CellAt >
		void addCells( size_t count , CellAt cell , double isoValue , std::vector< Point< double , 3 > > &vertices , std::vector< std::vector< unsigned int > > &polygons , unsigned int threads );

		// Forgets the shared edge vertices (for a new mesh).
		void clear( void ){ _edgeMap.clear(); }

		// In: a cell of a grid `resolution` cells a side, its 8 corner values and the
		// iso-value. Out: true when one of its faces lies on the grid's boundary and
		// has a corner below the iso-value.
		static bool InsideOnCubeFace( const Hat::Offset &cellOffset , const double values[8] , int resolution , double isoValue );

		// A cell one layer outside the grid, beyond a face, an edge or a corner of it.
		struct CapCell { Hat::Offset offset ; std::array< double , 8 > values; };

		// The cells outside the grid that close the level set where the region below
		// the iso-value meets the grid's faces. A cell outside keeps the values of its
		// corners on the grid, and each outer corner gets the iso-value plus the
		// distance from it of the value at the nearest grid vertex: outer corners are
		// never below, and every edge leaving the grid from below the iso-value is
		// crossed at its middle, so the cap lies half a cell outside the faces.
		// In: a grid cell as for InsideOnCubeFace. Out: the cells beyond the faces,
		// edges and corners the cell touches that have polygons, appended to caps.
		// Each outside cell comes from exactly one grid cell, the one it touches
		// across a face, an edge or a corner; addCell and addCells take it as any
		// other cell (offsets down to -1).
		static void CapCells( const Hat::Offset &cellOffset , const double values[8] , int resolution , double isoValue , std::vector< CapCell > &caps );

		// The 14-bit table index: inside bits of the corners, then face-mean bits.
		static unsigned int CaseIndex( const double values[8] , double isoValue );

		// The polygons of a table index, as lists of cell edges.
		std::vector< std::vector< unsigned int > > casePolygons( unsigned int index ) const;

	protected:
		// Open-addressing map from an edge key to a vertex index.
		struct EdgeMap
		{
			EdgeMap( void ) : _count( 0 ) { _slots.assign( 1<<12 , Slot{ EmptyKey , 0 } ); }
			// Index stored for key, or `value` after storing it; `inserted` tells which.
			unsigned int findOrInsert( uint64_t key , unsigned int value , bool &inserted );
			void clear( void ){ _slots.assign( 1<<12 , Slot{ EmptyKey , 0 } ) ; _count = 0; }
			// No edge has this key.
			static constexpr uint64_t EmptyKey = ~(uint64_t)0;
		protected:
			struct Slot { uint64_t key ; unsigned int value; };
			std::vector< Slot > _slots;
			size_t _count;
			static uint64_t _Hash( uint64_t key );
			void _grow( void );
		};

		static constexpr unsigned int CaseCount = 1<<14;
		std::vector< unsigned int > _entryOfIndex;   // per table index, its resolved entry
		std::vector< unsigned int > _entryPolygons;  // entry e: polygons [_entryPolygons[e],_entryPolygons[e+1])
		std::vector< unsigned int > _polygonEdges;   // polygon p: edges [_polygonEdges[p],_polygonEdges[p+1])
		std::vector< unsigned char > _edges;
		EdgeMap _edgeMap;

		// The case index of a cell and the keys of the grid edges its polygons
		// cross (edge e in keys[e], EdgeMap::EmptyKey for the others). Returns the
		// index, or NoPolygons when the cell has none.
		static constexpr unsigned int NoPolygons = ~0u;
		static unsigned int _CrossedEdges( const Hat::Offset &cellOffset , const double values[8] , double isoValue , uint64_t keys[12] );
		// Where the level set crosses the cell's edge (grid units).
		static Point< double , 3 > _Crossing( const Hat::Offset &cellOffset , const double values[8] , double isoValue , unsigned int edge );
		// Appends the polygons of a case index, edge e standing for vertex edgeVertex[e].
		void _appendPolygons( unsigned int index , const unsigned int edgeVertex[12] , std::vector< std::vector< unsigned int > >::iterator &polygon ) const;

		typedef std::pair< unsigned int , unsigned int > Segment; // (start edge, end edge)
		static unsigned int _EdgeIndex( unsigned int a , unsigned int b );
		static void _FaceSegments( unsigned int face , unsigned int inside , bool meanInside , std::vector< Segment > &segments );
		static bool _IsAmbiguous( unsigned int face , unsigned int inside );
		static std::vector< std::vector< unsigned int > > _ChainLoops( std::vector< Segment > segments );
		void _buildTable( void );
	};

	static_assert( []
	{
		typedef IsoTree< 3 , 1 >::Polygonizer P;
		for( unsigned int k=0 ; k<8 ; k++ ) if( Hat::MarchingCorner( P::CornerCoordinate( k , 0 ) , P::CornerCoordinate( k , 1 ) , P::CornerCoordinate( k , 2 ) )!=k ) return false;
		return true;
	}() , "The polygoniser numbers the corners as the extraction does" );

	///////////////////////////////////////
	// IsoTree< 3 , 1 >::Polygonizer bodies //
	///////////////////////////////////////

	inline IsoTree< 3 , 1 >::Polygonizer::Polygonizer( void ){ _buildTable(); }

	inline unsigned int IsoTree< 3 , 1 >::Polygonizer::_EdgeIndex( unsigned int a , unsigned int b )
	{
		unsigned int lower = std::min( a , b ) , bit = a ^ b;
		if( bit==1 ) return lower>>1;
		if( bit==2 ) return 4 + ( lower & 1 ) + ( ( lower>>2 )<<1 );
		return 8 + lower;
	}

	inline bool IsoTree< 3 , 1 >::Polygonizer::_IsAmbiguous( unsigned int face , unsigned int inside )
	{
		bool in[4];
		for( unsigned int d=0 ; d<4 ; d++ ) in[d] = ( inside>>FaceCorners[face][d] ) & 1;
		return in[0]==in[3] && in[1]==in[2] && in[0]!=in[1];
	}

	inline void IsoTree< 3 , 1 >::Polygonizer::_FaceSegments( unsigned int face , unsigned int inside , bool meanInside , std::vector< Segment > &segments )
	{
		// Counter-clockwise in (u,v): d0 -> d1 -> d3 -> d2 -> d0.
		static const unsigned int Walk[4][2] = { { 0 , 1 } , { 1 , 3 } , { 3 , 2 } , { 2 , 0 } };
		const unsigned int *corners = FaceCorners[face];
		int kind[4];   // +1: enters the inside, -1: leaves it, 0: no crossing
		unsigned int edge[4];
		for( unsigned int i=0 ; i<4 ; i++ )
		{
			unsigned int a = corners[ Walk[i][0] ] , b = corners[ Walk[i][1] ];
			bool inA = ( inside>>a ) & 1 , inB = ( inside>>b ) & 1;
			kind[i] = inA==inB ? 0 : ( inB ? 1 : -1 );
			edge[i] = _EdgeIndex( a , b );
		}
		// A segment runs from where the walk enters the inside to where it next leaves;
		// with the mean inside, an ambiguous face joins its inside corners instead,
		// pairing each entry with the exit after next.
		unsigned int skip = ( meanInside && _IsAmbiguous( face , inside ) ) ? 1 : 0;
		bool reverse = ( face & 1 )==0;   // low faces are walked counter-clockwise from outside the cell
		for( unsigned int i=0 ; i<4 ; i++ ) if( kind[i]==1 )
		{
			unsigned int found = 0;
			for( unsigned int j=1 ; j<4 ; j++ )
			{
				unsigned int k = ( i+j ) & 3;
				if( kind[k]!=-1 ) continue;
				if( found++<skip ) continue;
				segments.push_back( reverse ? Segment( edge[k] , edge[i] ) : Segment( edge[i] , edge[k] ) );
				break;
			}
		}
	}

	inline std::vector< std::vector< unsigned int > > IsoTree< 3 , 1 >::Polygonizer::_ChainLoops( std::vector< Segment > segments )
	{
		std::vector< std::vector< unsigned int > > loops;
		while( !segments.empty() )
		{
			Segment first = segments[0];
			segments[0] = segments.back();
			segments.pop_back();
			std::vector< unsigned int > loop( 1 , first.first );
			unsigned int end = first.second;
			for( ;; )
			{
				int next = -1;
				for( int j=(int)segments.size()-1 ; j>=0 ; j-- ) if( segments[j].first==end ){ next = j ; break; }
				if( next<0 ) break;
				loop.push_back( end );
				end = segments[next].second;
				segments[next] = segments.back();
				segments.pop_back();
			}
			if( end!=loop[0] ) ERROR_OUT( "Marching-cubes loop does not close" );
			loops.push_back( loop );
		}
		return loops;
	}

	inline void IsoTree< 3 , 1 >::Polygonizer::_buildTable( void )
	{
		_entryOfIndex.assign( CaseCount , 0 );
		_entryPolygons.assign( 1 , 0 );
		_polygonEdges.assign( 1 , 0 );
		_edges.clear();
		std::vector< Segment > segments;
		for( unsigned int inside=0 ; inside<256 ; inside++ )
		{
			unsigned int ambiguous[6] , ambiguousCount = 0;
			for( unsigned int f=0 ; f<6 ; f++ ) if( _IsAmbiguous( f , inside ) ) ambiguous[ ambiguousCount++ ] = f;
			unsigned int firstEntry = (unsigned int)_entryPolygons.size()-1;
			for( unsigned int variant=0 ; variant<( 1u<<ambiguousCount ) ; variant++ )
			{
				bool meanInside[6] = { false , false , false , false , false , false };
				for( unsigned int a=0 ; a<ambiguousCount ; a++ ) meanInside[ ambiguous[a] ] = ( variant>>a ) & 1;
				segments.clear();
				for( unsigned int f=0 ; f<6 ; f++ ) _FaceSegments( f , inside , meanInside[f] , segments );
				for( const std::vector< unsigned int > &loop : _ChainLoops( segments ) )
				{
					for( unsigned int e : loop ) _edges.push_back( (unsigned char)e );
					_polygonEdges.push_back( (unsigned int)_edges.size() );
				}
				_entryPolygons.push_back( (unsigned int)_polygonEdges.size()-1 );
			}
			// Face-mean bits of faces that are not ambiguous do not matter.
			for( unsigned int faceBits=0 ; faceBits<64 ; faceBits++ )
			{
				unsigned int variant = 0;
				for( unsigned int a=0 ; a<ambiguousCount ; a++ ) if( ( faceBits>>ambiguous[a] ) & 1 ) variant |= 1u<<a;
				_entryOfIndex[ inside | ( faceBits<<8 ) ] = firstEntry + variant;
			}
		}
	}

	inline unsigned int IsoTree< 3 , 1 >::Polygonizer::CaseIndex( const double values[8] , double isoValue )
	{
		unsigned int index = 0;
		for( unsigned int k=0 ; k<8 ; k++ ) if( values[k]<isoValue ) index |= 1u<<k;
		// Summed in face-local order, which both cells sharing a face use, so they agree bit for bit.
		for( unsigned int f=0 ; f<6 ; f++ )
		{
			const unsigned int *c = FaceCorners[f];
			double sum = values[ c[0] ] + values[ c[1] ] + values[ c[2] ] + values[ c[3] ];
			if( 4*isoValue>sum ) index |= 1u<<( 8+f );
		}
		return index;
	}

	inline std::vector< std::vector< unsigned int > > IsoTree< 3 , 1 >::Polygonizer::casePolygons( unsigned int index ) const
	{
		std::vector< std::vector< unsigned int > > polygons;
		unsigned int entry = _entryOfIndex[ index & ( CaseCount-1 ) ];
		for( unsigned int p=_entryPolygons[entry] ; p<_entryPolygons[entry+1] ; p++ )
			polygons.emplace_back( _edges.begin()+_polygonEdges[p] , _edges.begin()+_polygonEdges[p+1] );
		return polygons;
	}

	inline bool IsoTree< 3 , 1 >::Polygonizer::InsideOnCubeFace( const Hat::Offset &cellOffset , const double values[8] , int resolution , double isoValue )
	{
		for( unsigned int d=0 ; d<3 ; d++ ) for( unsigned int side=0 ; side<2 ; side++ )
		{
			if( cellOffset[d]!=( side ? resolution-1 : 0 ) ) continue;
			for( unsigned int c=0 ; c<4 ; c++ ) if( values[ FaceCorners[2*d+side][c] ]<isoValue ) return true;
		}
		return false;
	}

	inline void IsoTree< 3 , 1 >::Polygonizer::CapCells( const Hat::Offset &cellOffset , const double values[8] , int resolution , double isoValue , std::vector< CapCell > &caps )
	{
		// Per axis the steps out of the grid the cell allows: 0 always, -1 on the low face, +1 on the high one.
		int steps[3][3];
		unsigned int stepCount[3];
		for( unsigned int d=0 ; d<3 ; d++ )
		{
			stepCount[d] = 0;
			steps[d][ stepCount[d]++ ] = 0;
			if( cellOffset[d]==0 ) steps[d][ stepCount[d]++ ] = -1;
			if( cellOffset[d]==resolution-1 ) steps[d][ stepCount[d]++ ] = 1;
		}
		for( unsigned int i=0 ; i<stepCount[0] ; i++ ) for( unsigned int j=0 ; j<stepCount[1] ; j++ ) for( unsigned int k=0 ; k<stepCount[2] ; k++ )
		{
			const int s[] = { steps[0][i] , steps[1][j] , steps[2][k] };
			if( !s[0] && !s[1] && !s[2] ) continue;
			CapCell cap;
			bool below = false;
			for( unsigned int c=0 ; c<8 ; c++ )
			{
				// The grid cell's corner nearest to corner c of the outside cell, and whether they coincide.
				unsigned int nearest = 0;
				bool onGrid = true;
				for( unsigned int d=0 ; d<3 ; d++ )
				{
					unsigned int bit = CornerCoordinate( c , d );
					if( s[d] ) onGrid &= bit==( s[d]<0 ? 1u : 0u ) , bit = s[d]<0 ? 0 : 1;
					nearest |= bit<<d;
				}
				double v = values[nearest];
				cap.values[c] = onGrid ? v : isoValue + std::fabs( v - isoValue );
				below |= cap.values[c]<isoValue;
			}
			if( !below ) continue;
			for( unsigned int d=0 ; d<3 ; d++ ) cap.offset[d] = cellOffset[d] + s[d];
			caps.push_back( cap );
		}
	}

	inline unsigned int IsoTree< 3 , 1 >::Polygonizer::_CrossedEdges( const Hat::Offset &cellOffset , const double values[8] , double isoValue , uint64_t keys[12] )
	{
		// The upper corners of the cell need a key too, and the cells outside the
		// grid's low faces (offset -1) one as well: keys name the edge's lower end
		// shifted by one.
		for( unsigned int d=0 ; d<3 ; d++ ) if( cellOffset[d]<-1 || cellOffset[d]+1>=( 1<<KeyCoordinateBits )-1 )
			ERROR_OUT( "Cell offset out of range: ( " , cellOffset[0] , " , " , cellOffset[1] , " , " , cellOffset[2] , " )" );
		unsigned int index = CaseIndex( values , isoValue );
		unsigned int inside = index & 255;
		if( inside==0 || inside==255 ) return NoPolygons;
		for( unsigned int e=0 ; e<12 ; e++ )
		{
			unsigned int a = EdgeCorners[e][0] , b = EdgeCorners[e][1];
			if( ( ( inside>>a ) & 1 )==( ( inside>>b ) & 1 ) ){ keys[e] = EdgeMap::EmptyKey ; continue; }
			// An edge is named by its lower end point and its axis.
			Hat::Offset lower;
			for( unsigned int d=0 ; d<3 ; d++ ) lower[d] = cellOffset[d] + 1 + (int)CornerCoordinate( a , d );
			keys[e] = EdgeKey( lower , e>>2 );
		}
		return index;
	}

	inline Point< double , 3 > IsoTree< 3 , 1 >::Polygonizer::_Crossing( const Hat::Offset &cellOffset , const double values[8] , double isoValue , unsigned int edge )
	{
		unsigned int a = EdgeCorners[edge][0] , b = EdgeCorners[edge][1] , axis = edge>>2;
		double t = ( isoValue - values[a] ) / ( values[b] - values[a] );
		Point< double , 3 > p;
		for( unsigned int d=0 ; d<3 ; d++ ) p[d] = (double)( cellOffset[d] + (int)CornerCoordinate( a , d ) );
		p[axis] += t;
		return p;
	}

	inline void IsoTree< 3 , 1 >::Polygonizer::_appendPolygons( unsigned int index , const unsigned int edgeVertex[12] , std::vector< std::vector< unsigned int > >::iterator &polygon ) const
	{
		unsigned int entry = _entryOfIndex[index];
		for( unsigned int p=_entryPolygons[entry] ; p<_entryPolygons[entry+1] ; p++ , ++polygon )
		{
			polygon->resize( _polygonEdges[p+1]-_polygonEdges[p] );
			for( unsigned int i=_polygonEdges[p] , j=0 ; i<_polygonEdges[p+1] ; i++ , j++ ) (*polygon)[j] = edgeVertex[ _edges[i] ];
		}
	}

	inline void IsoTree< 3 , 1 >::Polygonizer::addCell( const Hat::Offset &cellOffset , const double values[8] , double isoValue ,
		std::vector< Point< double , 3 > > &vertices , std::vector< std::vector< unsigned int > > &polygons )
	{
		uint64_t keys[12];
		unsigned int index = _CrossedEdges( cellOffset , values , isoValue , keys );
		if( index==NoPolygons ) return;
		unsigned int edgeVertex[12];
		for( unsigned int e=0 ; e<12 ; e++ ) if( keys[e]!=EdgeMap::EmptyKey )
		{
			bool inserted;
			edgeVertex[e] = _edgeMap.findOrInsert( keys[e] , (unsigned int)vertices.size() , inserted );
			if( inserted ) vertices.push_back( _Crossing( cellOffset , values , isoValue , e ) );
		}
		size_t first = polygons.size();
		unsigned int entry = _entryOfIndex[index];
		polygons.resize( first + _entryPolygons[entry+1] - _entryPolygons[entry] );
		std::vector< std::vector< unsigned int > >::iterator polygon = polygons.begin() + first;
		_appendPolygons( index , edgeVertex , polygon );
	}

	template< typename CellAt >
	void IsoTree< 3 , 1 >::Polygonizer::addCells( size_t count , CellAt cell , double isoValue , std::vector< Point< double , 3 > > &vertices , std::vector< std::vector< unsigned int > > &polygons , unsigned int threads )
	{
		// Enough cells a block that the vertices on block borders, found twice, stay few.
		static constexpr size_t BlockCells = 1<<14;
		const size_t blocks = ( count + BlockCells - 1 ) / BlockCells;
		if( threads<=1 || blocks<2 )
		{
			Hat::Offset offset;
			for( size_t i=0 ; i<count ; i++ ){ const double *values = cell( i , offset ) ; addCell( offset , values , isoValue , vertices , polygons ); }
			return;
		}

		// Each block: the edges its cells cross, first seen first, and its number of polygons.
		struct Block
		{
			EdgeMap edges;                           // key -> the edge's place in keys
			std::vector< uint64_t > keys;
			std::vector< unsigned int > vertex;      // per edge, its vertex in the whole mesh
			size_t polygons = 0 , firstPolygon = 0;
			size_t firstVertex = 0 , endVertex = 0;  // the vertices the block makes
		};
		std::vector< Block > parts( blocks );
		auto cellsOf = [&]( size_t b , auto f )
		{
			Hat::Offset o;
			uint64_t keys[12];
			for( size_t i=b*BlockCells ; i<std::min( count , ( b+1 )*BlockCells ) ; i++ )
			{
				const double *values = cell( i , o );
				unsigned int index = _CrossedEdges( o , values , isoValue , keys );
				if( index!=NoPolygons ) f( o , values , index , keys );
			}
		};
		ThreadPool::ParallelFor( blocks , [&]( unsigned int , size_t b )
		{
			Block &part = parts[b];
			cellsOf( b , [&]( const Hat::Offset & , const double * , unsigned int index , const uint64_t keys[12] )
			{
				for( unsigned int e=0 ; e<12 ; e++ ) if( keys[e]!=EdgeMap::EmptyKey )
				{
					bool inserted;
					part.edges.findOrInsert( keys[e] , (unsigned int)part.keys.size() , inserted );
					if( inserted ) part.keys.push_back( keys[e] );
				}
				unsigned int entry = _entryOfIndex[index];
				part.polygons += _entryPolygons[entry+1] - _entryPolygons[entry];
			} );
		} , threads , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );

		// In block order an edge's vertex is new where the one serial pass would
		// have made it: at its first block, in the order that block first saw it.
		// A block's new vertices are numbered in a run, from firstVertex on.
		size_t firstPolygon = polygons.size() , newPolygons = 0 , vertexCount = vertices.size();
		for( Block &part : parts )
		{
			part.firstVertex = vertexCount;
			part.vertex.resize( part.keys.size() );
			for( size_t j=0 ; j<part.keys.size() ; j++ )
			{
				bool inserted;
				part.vertex[j] = _edgeMap.findOrInsert( part.keys[j] , (unsigned int)vertexCount , inserted );
				if( inserted ) vertexCount++;
			}
			part.endVertex = vertexCount;
			std::vector< uint64_t >().swap( part.keys );
			part.firstPolygon = firstPolygon + newPolygons;
			newPolygons += part.polygons;
		}
		vertices.resize( vertexCount );
		polygons.resize( firstPolygon + newPolygons );

		ThreadPool::ParallelFor( blocks , [&]( unsigned int , size_t b )
		{
			Block &part = parts[b];
			std::vector< std::vector< unsigned int > >::iterator polygon = polygons.begin() + part.firstPolygon;
			// Edges get their places in the block as they are first seen: an edge
			// seen for the first time has the next place, and where its vertex is
			// the block's own, it is made here, from the first cell that crosses it.
			size_t seen = 0;
			cellsOf( b , [&]( const Hat::Offset &o , const double *values , unsigned int index , const uint64_t keys[12] )
			{
				unsigned int edgeVertex[12];
				for( unsigned int e=0 ; e<12 ; e++ ) if( keys[e]!=EdgeMap::EmptyKey )
				{
					bool inserted;
					unsigned int place = part.edges.findOrInsert( keys[e] , 0 , inserted );
					edgeVertex[e] = part.vertex[place];
					if( place!=seen ) continue;
					seen++;
					if( edgeVertex[e]>=part.firstVertex && edgeVertex[e]<part.endVertex ) vertices[ edgeVertex[e] ] = _Crossing( o , values , isoValue , e );
				}
				_appendPolygons( index , edgeVertex , polygon );
			} );
		} , threads , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
	}

	inline uint64_t IsoTree< 3 , 1 >::Polygonizer::EdgeMap::_Hash( uint64_t key )
	{
		key ^= key>>33;
		key *= 0xff51afd7ed558ccdULL;
		key ^= key>>33;
		key *= 0xc4ceb9fe1a85ec53ULL;
		key ^= key>>33;
		return key;
	}

	inline unsigned int IsoTree< 3 , 1 >::Polygonizer::EdgeMap::findOrInsert( uint64_t key , unsigned int value , bool &inserted )
	{
		if( 2*( _count+1 )>_slots.size() ) _grow();
		size_t mask = _slots.size()-1;
		for( size_t i=_Hash( key ) & mask ; ; i=( i+1 ) & mask )
		{
			Slot &slot = _slots[i];
			if( slot.key==key ){ inserted = false ; return slot.value; }
			if( slot.key==EmptyKey )
			{
				slot.key = key , slot.value = value , _count++;
				inserted = true;
				return value;
			}
		}
	}

	inline void IsoTree< 3 , 1 >::Polygonizer::EdgeMap::_grow( void )
	{
		std::vector< Slot > old( _slots.size()*2 , Slot{ EmptyKey , 0 } );
		std::swap( old , _slots );
		size_t mask = _slots.size()-1;
		for( const Slot &slot : old ) if( slot.key!=EmptyKey )
		{
			size_t i = _Hash( slot.key ) & mask;
			while( _slots[i].key!=EmptyKey ) i = ( i+1 ) & mask;
			_slots[i] = slot;
		}
	}
}

#include "Include/IsoTree.inl"

#endif // ISO_TREE_INCLUDED
