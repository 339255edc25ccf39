#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Tarsel/RegularTree.h"

using namespace Tarsel;
typedef RegularTreeNode< 3 , int , unsigned short > Node;
typedef Point< double , 3 > P3;
// The array's built-in ordering lets offsets serve as part of a map key, and its equality lets
// them be compared directly in expectations.
typedef std::array< int , 3 > Off;
// L entries lie below the centre and R above it along each axis, so a window holds (L+R+1)^3
// entries: 27 for radii 1,1 and 216 for 2,3.
template< unsigned int L , unsigned int R > using ConstKey = Node::ConstNeighborKey< ParameterPack::UniformPack< unsigned int , 3 , L > , ParameterPack::UniformPack< unsigned int , 3 , R > >;
// Unlike the const key, this one takes mutable nodes and adds missing neighbours to the tree as it
// fills a window.
template< unsigned int L , unsigned int R > using CreatingKey = Node::NeighborKey< ParameterPack::UniformPack< unsigned int , 3 , L > , ParameterPack::UniformPack< unsigned int , 3 , R > >;

namespace
{
	Off Offsets( const Node *n ){ return Off{ { n->offset( 0 ) , n->offset( 1 ) , n->offset( 2 ) } }; }

	// (tree depth, offsets) -> node, over the whole tree.
	typedef std::map< std::pair< int , Off > , const Node * > NodeMap;
	NodeMap MapNodes( const Node &root )
	{
		NodeMap m;
		root.processNodes( [&]( const Node *n ){ m[ std::make_pair( n->depth() , Offsets( n ) ) ] = n; } );
		return m;
	}
	// Offsets outside the root, negative ones included, are simply absent from the map, so callers
	// need no bounds check.
	const Node *Find( const NodeMap &m , int depth , const Off &o )
	{
		auto it = m.find( std::make_pair( depth , o ) );
		return it==m.end() ? nullptr : it->second;
	}

	// An uneven tree: random points inserted to random depths, some of them into the
	// outside cells (the root's children other than the space root).
	void GrowUnevenTree( Node &root , unsigned int seed , unsigned int maxLevels )
	{
		root.initChildren();
		std::mt19937 gen( seed );
		std::uniform_real_distribution< double > u( 0. , 1. );
		std::uniform_int_distribution< unsigned int > levels( 1 , maxLevels );
		// These points start at the space root, so they end at tree depths 2 to maxLevels+1. The
		// narrow x and z ranges crowd them into one region and leave other cells coarse.
		for( int i=0 ; i<40 ; i++ ) Node::InsertPoint( root.children , P3( u( gen )*0.4 , u( gen ) , u( gen )*0.3+0.7 ) , levels( gen ) );
		// Starting at the root takes one more level to reach the same depths. The exact points
		// depend on the order in which arguments are evaluated, so tests must compare with the
		// tree itself and not with fixed cells.
		for( int i=0 ; i<10 ; i++ ) Node::InsertPoint( &root , P3( u( gen ) , u( gen ) , u( gen ) ) , levels( gen )+1 );
	}

	std::vector< const Node * > AllNodes( const Node &root )
	{
		std::vector< const Node * > nodes;
		root.processNodes( [&]( const Node *n ){ nodes.push_back( n ); } );
		return nodes;
	}

	// The window of key for node must hold, at position (i,j,k), the node at offsets
	// centre + (i,j,k) - L of the same depth, or null where there is none.
	template< unsigned int L , unsigned int R , typename Window >
	::testing::AssertionResult WindowMatches( const Window &w , const Node *centre , const NodeMap &m )
	{
		const int W = L+R+1;
		for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
		{
			Off o = Offsets( centre );
			// The casts keep the arithmetic signed: with L = 1, i = 0 gives -1, where an unsigned
			// subtraction would wrap around.
			o[0] += i-(int)L , o[1] += j-(int)L , o[2] += k-(int)L;
			const Node *want = Find( m , centre->depth() , o );
			// x varies slowest and z fastest, so in a window of width 3 position (2,1,1) is entry
			// (2*3+1)*3+1 = 22.
			if( w.neighbors[ ( i*W + j )*W + k ]!=want )
				return ::testing::AssertionFailure() << "entry (" << i << "," << j << "," << k << ") of the window around depth " << centre->depth()
					<< " offsets (" << centre->offset( 0 ) << "," << centre->offset( 1 ) << "," << centre->offset( 2 ) << ")";
		}
		return ::testing::AssertionSuccess();
	}

	template< unsigned int L , unsigned int R >
	void ExpectWindowsMatch( const Node &root , const std::vector< const Node * > &order )
	{
		// One map serves all the queries below because a const key adds no nodes.
		NodeMap m = MapNodes( root );
		ConstKey< L , R > key;
		// Depth 6 is the deepest that GrowUnevenTree reaches with maxLevels = 5; a deeper tree
		// needs a larger value here.
		key.set( 6 );
		// A single key serves the whole list, so the given order decides which cached windows are
		// reused. The extra parentheses keep the template's comma from splitting the macro
		// argument.
		for( const Node *n : order ) ASSERT_TRUE( ( WindowMatches< L , R >( key.getNeighbors( n ) , n , m ) ) ) << "radii " << L << "," << R;
	}
}

TEST( RegularTree , ChildrenTakeTheirOffsetsFromTheirIndexBits )
{
	Node root;
	EXPECT_EQ( root.depth() , 0 );
	EXPECT_EQ( Offsets( &root ) , ( Off{ { 0 , 0 , 0 } } ) );
	EXPECT_EQ( root.parent , nullptr );
	EXPECT_EQ( root.children , nullptr );
	root.initChildren();
	for( int c=0 ; c<8 ; c++ )
	{
		const Node &child = root.children[c];
		EXPECT_EQ( child.depth() , 1 );
		// Bit 0 of the index is the x step, bit 1 the y step and bit 2 the z step.
		EXPECT_EQ( Offsets( &child ) , ( Off{ { c&1 , ( c>>1 )&1 , ( c>>2 )&1 } } ) );
		EXPECT_EQ( child.parent , &root );
		EXPECT_EQ( child.children , nullptr );
		EXPECT_EQ( child.childIndex() , c );
	}
	EXPECT_EQ( Offsets( root.children+5 ) , ( Off{ { 1 , 0 , 1 } } ) );
	root.children[5].initChildren();
	EXPECT_EQ( root.children[5].children[3].depth() , 2 );
	// A child's offsets are twice its parent's plus its own bits: parent (1,0,1) and child 3, bits
	// (1,1,0), give (3,1,2).
	EXPECT_EQ( Offsets( root.children[5].children+3 ) , ( Off{ { 3 , 1 , 2 } } ) );
}

TEST( RegularTree , InsertPointDescendsWithTiesGoingLow )
{
	struct Case { P3 p; unsigned int levels; Off cell; };
	// Each level compares a coordinate with the cell's midpoint, and equality goes to the lower
	// half. For (0.26, 0.74, 0.5) at two levels, x goes low then high, giving 1; y goes high then
	// low, giving 2; z ties low, then sits at the upper end of its half and goes high, giving 1.
	const Case cases[] =
	{
		{ P3( 0.5 , 0.5 , 0.5 ) , 1 , { { 0 , 0 , 0 } } } ,
		{ P3( 0.25 , 0.25 , 0.75 ) , 2 , { { 0 , 0 , 2 } } } ,
		{ P3( 0.26 , 0.74 , 0.5 ) , 2 , { { 1 , 2 , 1 } } } ,
		{ P3( 1. , 1. , 1. ) , 1 , { { 1 , 1 , 1 } } } ,
		{ P3( 1. , 1. , 1. ) , 3 , { { 7 , 7 , 7 } } } ,
		{ P3( 1. , 1. , 1. ) , 6 , { { 63 , 63 , 63 } } } ,
		{ P3( -3. , 7. , 0.5 ) , 3 , { { 0 , 7 , 3 } } } ,   // outside: the nearest boundary cell
	};
	for( const Case &c : cases )
	{
		Node root;
		root.initChildren();
		Node *n = Node::InsertPoint( root.children , c.p , c.levels );
		// The extra level is the step from the root to the space root, where the descent begins.
		EXPECT_EQ( n->depth() , (int)c.levels+1 ) << c.p;
		EXPECT_EQ( Offsets( n ) , c.cell ) << c.p << " " << c.levels;
		EXPECT_EQ( Node::InsertPoint( root.children , c.p , c.levels ) , n ) << "a second insertion must find the same node";
		EXPECT_EQ( Node::FindPoint( root.children , c.p , c.levels ) , n );
		EXPECT_EQ( Node::FindPoint( root.children , c.p , c.levels+4 ) , n ) << "the read-only descent stops at a leaf";
	}
}

TEST( RegularTree , TraversalIsDepthFirstPreOrder )
{
	Node root;
	root.initChildren();
	root.children[2].initChildren();
	std::vector< const Node * > order = AllNodes( root );
	// Child 2's eight children must come directly after it and before child 3, which gives 17
	// nodes in all.
	std::vector< const Node * > expected = { &root , root.children , root.children+1 , root.children+2 };
	for( int c=0 ; c<8 ; c++ ) expected.push_back( root.children[2].children+c );
	for( int c=3 ; c<8 ; c++ ) expected.push_back( root.children+c );
	EXPECT_EQ( order , expected );
}

// A tree of 32-bit links laid out in one block, as its owner builds it: the
// root, its eight children, and the eight children of child 6 placed after them.
TEST( RegularTree , CompactLinksReachParentsAndChildrenInOneBlock )
{
	typedef RegularTreeNode< 3 , int , unsigned short , true > Compact;
	EXPECT_LT( sizeof( Compact ) , sizeof( Node ) ) << "the links take half the bytes of two pointers";
	std::vector< unsigned char > storage( 17*sizeof( Compact ) );
	Compact *block = reinterpret_cast< Compact * >( storage.data() );
	Compact *root = new ( block ) Compact();
	root->setChildren( block+1 );
	for( int c=0 ; c<8 ; c++ ) new ( block+1+c ) Compact( 1 , std::array< int , 3 >{ { c&1 , ( c>>1 )&1 , ( c>>2 )&1 } } , root );
	block[7].setChildren( block+9 );
	for( int c=0 ; c<8 ; c++ ) new ( block+9+c ) Compact( 2 , std::array< int , 3 >{ { 2*( c&1 ) , 2 + ( ( c>>1 )&1 ) , 2 + ( ( c>>2 )&1 ) } } , block+7 );

	EXPECT_EQ( root->parentNode() , nullptr );
	EXPECT_EQ( block[3].childBlock() , nullptr );
	for( int c=0 ; c<8 ; c++ )
	{
		EXPECT_EQ( block[1+c].parentNode() , root );
		EXPECT_EQ( block[1+c].childIndex() , c );
		EXPECT_EQ( block[9+c].parentNode() , block+7 );
		EXPECT_EQ( block[9+c].childIndex() , c );
	}
	std::vector< const Compact * > order;
	root->processNodes( [&]( const Compact *n ){ order.push_back( n ); } );
	std::vector< const Compact * > expected;
	for( int i=0 ; i<=7 ; i++ ) expected.push_back( block+i );
	for( int i=9 ; i<17 ; i++ ) expected.push_back( block+i );
	expected.push_back( block+8 );
	EXPECT_EQ( order , expected );
	EXPECT_EQ( Compact::FindPoint( root , P3( 0.1 , 0.9 , 0.9 ) , 4 ) , block+9+6 ) << "descends through the links to a leaf";
}

TEST( RegularTree , WindowsOnTheFacesOfTheUnitCube )
{
	Node root;
	root.initChildren();
	root.children[0].initChildren();   // space depth 1 inside the unit cube only
	ConstKey< 1 , 1 > key;
	key.set( 3 );
	const Node *lower = root.children[0].children + 6;   // offsets (0,1,1)
	const ConstKey< 1 , 1 >::Neighbors &wl = key.getNeighbors( lower );
	for( int k=0 ; k<27 ; k++ )
	{
		// Entry k stands for steps k/9, k/3%3 and k%3 in x, y and z, each less one. Only offsets 0
		// and 1 exist at this depth, so from (0,1,1) exactly 8 of the 27 entries are set.
		bool negativeX = k/9==0 , beyond = ( k/3%3==2 ) || ( k%3==2 );   // offset -1 in x, or 2 in y or z
		EXPECT_EQ( wl.neighbors[k]==nullptr , negativeX || beyond ) << k;
	}
	const Node *upper = root.children[0].children + 7;   // offsets (1,1,1)
	EXPECT_EQ( key.getNeighbors( upper ).neighbors[22] , nullptr ) << "no outside node at (2,1,1) yet";
	root.children[1].initChildren();
	// The first key still holds a window centred on this node and would hand it back with its old
	// null, so seeing the new nodes takes a key with nothing cached.
	ConstKey< 1 , 1 > fresh;
	fresh.set( 3 );
	const Node *outside = fresh.getNeighbors( upper ).neighbors[22];
	ASSERT_NE( outside , nullptr );
	EXPECT_EQ( Offsets( outside ) , ( Off{ { 2 , 1 , 1 } } ) );
	EXPECT_EQ( outside->parent , root.children+1 );
}

TEST( RegularTree , ConstKeyWindowsMatchTheTree )
{
	for( unsigned int seed : { 1u , 2u , 3u } )
	{
		Node root;
		GrowUnevenTree( root , seed , 5 );
		std::vector< const Node * > order = AllNodes( root );
		// In traversal order a parent comes before its children, so the coarser windows a node
		// needs are often already cached.
		ExpectWindowsMatch< 1 , 1 >( root , order );
		ExpectWindowsMatch< 0 , 1 >( root , order );
		ExpectWindowsMatch< 1 , 0 >( root , order );
		ExpectWindowsMatch< 2 , 3 >( root , order );
		// Jumping around the tree exercises the cache and its invalidation.
		std::shuffle( order.begin() , order.end() , std::mt19937( seed ) );
		ExpectWindowsMatch< 1 , 1 >( root , order );
		ExpectWindowsMatch< 0 , 1 >( root , order );
		ExpectWindowsMatch< 1 , 0 >( root , order );
	}
}

TEST( RegularTree , CreatingKeyBuildsEveryWindowNodeInsideTheRoot )
{
	Node root;
	root.initChildren();
	std::vector< P3 > points = { P3( 0.1 , 0.2 , 0.95 ) , P3( 0.99 , 0.5 , 0.01 ) , P3( 0.5 , 0.5 , 0.5 ) };
	CreatingKey< 2 , 3 > key;
	key.set( 5 );
	for( const P3 &p : points )
	{
		// Four levels below the space root is tree depth 5, the depth the key was sized for.
		Node *n = Node::InsertPoint( root.children , p , 4 );
		const CreatingKey< 2 , 3 >::Neighbors &w = key.getNeighbors( n );
		// The map has to be built after the query, since the query itself adds nodes.
		NodeMap m = MapNodes( root );
		EXPECT_TRUE( ( WindowMatches< 2 , 3 >( w , n , m ) ) ) << p;
		// Every entry inside the root's extent [0, 2^depth) exists.
		for( int d=1 ; d<=5 ; d++ )
		{
			// Filling the window at depth 5 also fills those of the node's ancestors, so the
			// coarser depths can be read without further queries.
			const CreatingKey< 2 , 3 >::Neighbors &wd = key.neighbors( d );
			ASSERT_NE( wd.center() , nullptr );
			// The extent is that of the root, twice the space root's along each axis, so
			// neighbours just outside the unit cube must exist too.
			int extent = 1<<d;
			for( int i=0 ; i<6 ; i++ ) for( int j=0 ; j<6 ; j++ ) for( int k=0 ; k<6 ; k++ )
			{
				Off o = Offsets( wd.center() );
				o[0] += i-2 , o[1] += j-2 , o[2] += k-2;
				bool inside = o[0]>=0 && o[1]>=0 && o[2]>=0 && o[0]<extent && o[1]<extent && o[2]<extent;
				EXPECT_EQ( wd.neighbors[ ( i*6 + j )*6 + k ]!=nullptr , inside ) << p << " depth " << d;
			}
		}
	}
}

// A tree whose blocks come from a pool (several chunks of it here) grows the
// same nodes, linked the same way, as one of plain allocations, and takes every
// block from the pool, so that freeing the pool frees the whole tree.
TEST( RegularTree , PooledTreeGrowsAsThePlainOne )
{
	std::vector< P3 > points = { P3( 0.1 , 0.2 , 0.95 ) , P3( 0.99 , 0.5 , 0.01 ) , P3( 0.5 , 0.5 , 0.5 ) , P3( 0.3 , 0.7 , 0.2 ) };
	Node plain;
	plain.initChildren();
	CreatingKey< 1 , 1 > plainKey;
	plainKey.set( 5 );

	ChildBlockPool< Node > pool( 3 );
	Node pooled;
	pooled.initChildren( pool );
	CreatingKey< 1 , 1 > pooledKey;
	pooledKey.set( 5 );
	pooledKey.setChildBlocks( &pool );
	for( const P3 &p : points )
	{
		plainKey.getNeighbors( Node::InsertPoint( plain.children , p , 4 ) );
		// InsertPoint's descent, with the blocks from the pool.
		Node *n = pooled.children;
		P3 centre( 0.5 , 0.5 , 0.5 );
		for( double width=0.5 ; width>1./32 ; width/=2 )
		{
			if( !n->children ) n->initChildren( pool );
			int c = 0;
			for( unsigned int d=0 ; d<3 ; d++ )
				if( p[d]>centre[d] ) c |= 1<<d , centre[d] += width/2;
				else centre[d] -= width/2;
			n = n->children + c;
		}
		pooledKey.getNeighbors( n );
	}

	NodeMap a = MapNodes( plain ) , b = MapNodes( pooled );
	ASSERT_EQ( a.size() , b.size() );
	size_t blocks = 0;
	for( const auto &entry : b )
	{
		ASSERT_NE( Find( a , entry.first.first , entry.first.second ) , nullptr ) << "depth " << entry.first.first;
		const Node *n = entry.second;
		if( !n->children ) continue;
		blocks++;
		for( unsigned int c=0 ; c<Node::ChildCount ; c++ )
		{
			EXPECT_EQ( n->children[c].parentNode() , n );
			EXPECT_EQ( n->children[c].childIndex() , (int)c );
			EXPECT_EQ( n->children[c].depth() , n->depth()+1 );
		}
	}
	EXPECT_EQ( pool.blocks() , blocks );
	pooled.setChildren( nullptr );
}

TEST( RegularTree , KeysCacheTheLastWindowAndInvalidateDeeperOnes )
{
	Node root;
	root.initChildren();
	// Cell centres avoid ties, so the 512 points fill a complete grid of leaves at tree depth 4.
	for( int x=0 ; x<8 ; x++ ) for( int y=0 ; y<8 ; y++ ) for( int z=0 ; z<8 ; z++ ) Node::InsertPoint( root.children , P3( ( x+0.5 )/8 , ( y+0.5 )/8 , ( z+0.5 )/8 ) , 3 );
	// The root can never be a true entry of a depth 4 window, so finding it there later proves
	// that the window was not recomputed.
	const Node *sentinel = &root;
	const Node *n = Node::FindPoint( root.children , P3( 0.3 , 0.6 , 0.4 ) , 3 );
	const Node *sibling = n->parent->children + ( n->childIndex()^1 );
	// The ancestor of n at this depth has offsets (0,1,0), while this node has (1,1,1), so
	// querying it replaces the depth 2 window.
	const Node *elsewhere = root.children[0].children + 7;   // another node at tree depth 2

	ConstKey< 1 , 1 > key;
	key.set( 4 );
	// The window lives inside the key, so this reference shows what later queries at the same
	// depth do to it.
	ConstKey< 1 , 1 >::Neighbors &w = key.getNeighbors( n );
	w.neighbors[0] = sentinel;
	EXPECT_EQ( &key.getNeighbors( n ) , &w );
	EXPECT_EQ( w.neighbors[0] , sentinel ) << "the same node twice must reuse the window";
	key.getNeighbors( n->parent );
	EXPECT_EQ( key.neighbors( 4 ).center() , n ) << "a cached shallower window leaves deeper ones alone";
	key.getNeighbors( sibling );
	EXPECT_NE( w.neighbors[0] , sentinel ) << "another node must recompute";

	key.getNeighbors( n );
	key.getNeighbors( elsewhere );
	EXPECT_EQ( key.neighbors( 2 ).center() , elsewhere );
	EXPECT_EQ( key.neighbors( 3 ).center() , nullptr );
	EXPECT_EQ( key.neighbors( 4 ).center() , nullptr );
	// Both nodes descend from the space root, so the depth 1 window is still right for either.
	EXPECT_EQ( key.neighbors( 1 ).center() , root.children ) << "coarser windows stay";
	NodeMap m = MapNodes( root );
	EXPECT_TRUE( ( WindowMatches< 1 , 1 >( key.getNeighbors( n ) , n , m ) ) ) << "refilling after invalidation";

	// The creating key reuses only a window with every entry set: an inner one, not one
	// with a hole, nor one on the lower face whose entries beyond the root stay null.
	CreatingKey< 1 , 1 > creating;
	creating.set( 4 );
	Node *inner = root.children[0].children[7].children;   // offsets (2,2,2) at tree depth 3
	Node *corner = root.children[0].children[0].children;  // offsets (0,0,0) at tree depth 3
	for( Node *node : { inner , corner } )
	{
		CreatingKey< 1 , 1 >::Neighbors &cw = creating.getNeighbors( node );
		// Entry 26 is the far corner, one step up in each axis: (3,3,3) for the inner node and
		// (1,1,1) for the corner node.
		Node *kept = cw.neighbors[26];
		cw.neighbors[26] = &root;
		creating.getNeighbors( node );
		// The inner window is full, so the planted root survives. The corner window has nulls at
		// offset -1, so it is recomputed and the true node returns.
		EXPECT_EQ( cw.neighbors[26] , node==inner ? &root : kept ) << "offsets " << node->offset( 0 );
		// A null entry makes even the inner window count as incomplete, so both nodes must now be
		// recomputed.
		cw.neighbors[26] = nullptr;
		creating.getNeighbors( node );
		EXPECT_EQ( cw.neighbors[26] , kept );
	}
}

TEST( RegularTree , ChildNeighborsMatchTheTree )
{
	Node root;
	GrowUnevenTree( root , 11 , 5 );
	NodeMap m = MapNodes( root );
	ConstKey< 1 , 1 > key;
	// The deepest nodes are at depth 6, and the windows of their possible children lie at depth 7.
	key.set( 7 );
	for( const Node *n : AllNodes( root ) )
	{
		// The child window is derived from the window cached at this depth, so that one must be
		// filled first.
		key.getNeighbors( n );
		for( int c=0 ; c<8 ; c++ )
		{
			ConstKey< 1 , 1 >::Neighbors child;
			// Leaves are queried as well: the child itself is then missing, but its window may
			// still contain children of neighbouring nodes.
			unsigned int count = key.getChildNeighbors( c , n->depth() , child );
			unsigned int expectedCount = 0;
			for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
			{
				// With n at (1,0,2) and c = 5, the child is at (3,0,5), so entry 0 is looked up at
				// (2,-1,4) and must be null.
				Off o{ { 2*n->offset( 0 ) + ( c&1 ) + i-1 , 2*n->offset( 1 ) + ( ( c>>1 )&1 ) + j-1 , 2*n->offset( 2 ) + ( ( c>>2 )&1 ) + k-1 } };
				const Node *want = Find( m , n->depth()+1 , o );
				ASSERT_EQ( child.neighbors[ 9*i+3*j+k ] , want ) << "child " << c << " entry " << 9*i+3*j+k;
				if( want ) expectedCount++;
			}
			EXPECT_EQ( count , expectedCount );
		}
	}
}

// Counts the warnings printed while asking for child windows of unset keys of two
// kinds, many times; the process exit code carries the count.
static void ReportChildNeighborWarnings( void )
{
	Node root;
	root.initChildren();
	ConstKey< 1 , 1 > a;
	ConstKey< 0 , 1 > b;
	a.set( 3 ) , b.set( 3 );
	ConstKey< 1 , 1 >::Neighbors wa;
	// A marker in the output window: a call that finds no centre must leave the window as it was.
	wa.neighbors[4] = &root;
	ConstKey< 0 , 1 >::Neighbors wb;
	::testing::internal::CaptureStderr();
	unsigned int filled = 0;
	// No getNeighbors call comes first, so none of these six calls has a centre to work from and
	// each must return 0.
	for( int i=0 ; i<3 ; i++ ) filled += a.getChildNeighbors( 0 , 2 , wa ) + b.getChildNeighbors( 1 , 1 , wb );
	std::string err = ::testing::internal::GetCapturedStderr();
	size_t count = 0;
	for( size_t p=err.find( "Center parent node not set" ) ; p!=std::string::npos ; p=err.find( "Center parent node not set" , p+1 ) ) count++;
	bool untouched = wa.neighbors[4]==&root;
	// Six calls can give at most six warnings, so 100 cannot be mistaken for a count.
	std::exit( filled==0 && untouched ? (int)count : 100 );
}

TEST( RegularTreeDeathTest , MissingCentreWarnsOncePerRun )
{
	GTEST_FLAG_SET( death_test_style , "threadsafe" );   // a fresh process, with the flag unused
	// Exit code 1 means one warning for all six calls, shared by both kinds of key; one per kind
	// would give 2.
	EXPECT_EXIT( ReportChildNeighborWarnings() , ::testing::ExitedWithCode( 1 ) , "" );
}
