#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Tarsel/ThreadPool.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
using Hat::NoIndex;
typedef Hat::BaseHierarchicalIndexer< 3 > Hierarchy;
// Being a std::array, it compares lexicographically and so can serve as a key in the maps and sets
// below.
typedef std::array< int , 3 > Off;

namespace
{
	// Nothing is clipped, so the result may lie outside the grid. Lookup then yields NoIndex for
	// it, as BuildMaps admits no such offset to the maps.
	Off Plus( Off o , int dx , int dy , int dz ){ return Off{ { o[0]+dx , o[1]+dy , o[2]+dz } }; }

	size_t Lookup( const std::map< Off , size_t > &m , const Off &o )
	{
		auto it = m.find( o );
		return it==m.end() ? NoIndex : it->second;
	}

	std::string Str( const Off &o ){ std::stringstream s ; s << "(" << o[0] << "," << o[1] << "," << o[2] << ")" ; return s.str(); }

	// Offset -> index maps of one depth, built from functionOffset / elementOffset.
	struct DepthMaps { std::map< Off , size_t > functions , elements; };

	::testing::AssertionResult BuildMaps( const Hierarchy &h , std::vector< DepthMaps > &maps )
	{
		maps.assign( h.depth()+1 , DepthMaps() );
		for( unsigned int d=0 ; d<=h.depth() ; d++ )
		{
			// There are r cells but r+1 vertices per axis, hence the different upper bounds below:
			// at depth 2 functions may reach offset 4, elements only 3.
			int r = 1<<d;
			for( size_t f=0 ; f<h.functionNum( d ) ; f++ )
			{
				Off o = h.functionOffset( d , f );
				for( int k=0 ; k<3 ; k++ ) if( o[k]<0 || o[k]>r ) return ::testing::AssertionFailure() << "function " << f << " @ " << d << " outside the grid: " << Str( o );
				// Two indices with one offset would make the map ambiguous, so a failed emplace
				// ends the check.
				if( !maps[d].functions.emplace( o , f ).second ) return ::testing::AssertionFailure() << "two functions at " << Str( o ) << " @ " << d;
			}
			for( size_t e=0 ; e<h.elementNum( d ) ; e++ )
			{
				Off o = h.elementOffset( d , e );
				for( int k=0 ; k<3 ; k++ ) if( o[k]<0 || o[k]>=r ) return ::testing::AssertionFailure() << "element " << e << " @ " << d << " outside the grid: " << Str( o );
				if( !maps[d].elements.emplace( o , e ).second ) return ::testing::AssertionFailure() << "two elements at " << Str( o ) << " @ " << d;
			}
		}
		return ::testing::AssertionSuccess();
	}

// Leaves the enclosing function at the first mismatch, so it fits only where an AssertionResult is
// returned and a depth d is in scope. The do-while makes it one statement, which lets an else
// follow it.
#define EXPECT_INDEX( query , got , want ) do{ if( (got)!=(want) ) return ::testing::AssertionFailure() << query << " @ depth " << d << ": got " << (long long)(got) << ", expected " << (long long)(want); }while( 0 )

	// Every neighbourhood query of h against the answer derived from the offsets alone.
	// deepestIsLeaf: queries reaching below the finest depth must find nothing (adapted).
	::testing::AssertionResult QueriesMatchOffsets( const Hierarchy &h , bool deepestIsLeaf )
	{
		std::vector< DepthMaps > maps;
		::testing::AssertionResult built = BuildMaps( h , maps );
		// Without sound maps no expected value below would mean anything.
		if( !built ) return built;
		const unsigned int D = h.depth();
		for( unsigned int d=0 ; d<=D ; d++ )
		{
			const DepthMaps &m = maps[d];
			for( size_t f=0 ; f<h.functionNum( d ) ; f++ )
			{
				Off v = h.functionOffset( d , f );
				Hat::NeighborIndices n = h.functionNeighbors( d , f , 0 );
				Hat::CornerIndices el = h.functionElements( d , f , 0 );
				Hat::NeighborsAndElements ne = h.functionNeighborsAndElements( d , f , 0 );
				// This is also called at the finest depth, where the result is compared only if
				// deepestIsLeaf is set.
				Hat::NeighborIndices cf = h.childFunctions( d , f , 0 );
				for( int dx=0 ; dx<3 ; dx++ ) for( int dy=0 ; dy<3 ; dy++ ) for( int dz=0 ; dz<3 ; dz++ )
				{
					// Slots run with z fastest, so slot 13 is the function itself and slot 14 its
					// neighbour one step up in z.
					int k = 9*dx+3*dy+dz;
					size_t want = Lookup( m.functions , Plus( v , dx-1 , dy-1 , dz-1 ) );
					EXPECT_INDEX( "functionNeighbors " + Str( v ) , n[k] , want );
					EXPECT_INDEX( "functionNeighborsAndElements " + Str( v ) , ne.neighbors[k] , want );
					if( d<D )
					{
						// Vertex v coincides with vertex 2v one depth finer, and the window is
						// centred there. For v = (1,2,0), slot 14 is the fine vertex (2,4,1).
						size_t child = Lookup( maps[d+1].functions , Plus( Off{ { 2*v[0] , 2*v[1] , 2*v[2] } } , dx-1 , dy-1 , dz-1 ) );
						EXPECT_INDEX( "childFunctions " + Str( v ) , cf[k] , child );
					}
					else if( deepestIsLeaf ) EXPECT_INDEX( "childFunctions " + Str( v ) , cf[k] , NoIndex );
				}
				// The 5x5x5 fine vertices around 2v and the 4x4x4 fine cells under v's hat.
				Hat::ChildWindow cw = h.childWindow( d , f , 0 );
				const Off v2{ { 2*v[0] , 2*v[1] , 2*v[2] } };
				// At the finest depth of an adapted hierarchy the whole window must hold NoIndex.
				// For a regular one that depth is left out.
				if( d<D || deepestIsLeaf ) for( int dx=-2 ; dx<=2 ; dx++ ) for( int dy=-2 ; dy<=2 ; dy++ ) for( int dz=-2 ; dz<=2 ; dz++ )
				{
					int i = Hat::ChildWindow::Index( dx , dy , dz );
					// The hat of v spans two coarse cells per axis, so four fine cells with
					// offsets -2 to 1. Offset 2 is a vertex only, and its element slot must be
					// NoIndex.
					bool cell = dx<2 && dy<2 && dz<2;
					EXPECT_INDEX( "childWindow functions " + Str( v ) , cw.functions[i] , d<D ? Lookup( maps[d+1].functions , Plus( v2 , dx , dy , dz ) ) : NoIndex );
					EXPECT_INDEX( "childWindow elements " + Str( v ) , cw.elements[i] , d<D && cell ? Lookup( maps[d+1].elements , Plus( v2 , dx , dy , dz ) ) : NoIndex );
				}
				for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ )
				{
					int k = 4*dx+2*dy+dz;
					// The cells touching v start at v-1 or v on each axis, so slot 7 is the cell
					// with v's own offset and slot 0 the one diagonally below it.
					size_t want = Lookup( m.elements , Plus( v , dx-1 , dy-1 , dz-1 ) );
					EXPECT_INDEX( "functionElements " + Str( v ) , el[k] , want );
					EXPECT_INDEX( "functionNeighborsAndElements " + Str( v ) , ne.elements[k] , want );
				}
			}
			for( size_t e=0 ; e<h.elementNum( d ) ; e++ )
			{
				Off c = h.elementOffset( d , e );
				Hat::CornerIndices corners = h.elementFunctions( d , e , 0 );
				// A point strictly inside the cell, off every centre plane.
				P3 p( ( c[0]+0.3 ) / ( 1<<d ) , ( c[1]+0.6 ) / ( 1<<d ) , ( c[2]+0.45 ) / ( 1<<d ) );
				// A point inside the cell lies under the hats of the cell's eight corners, so this
				// must agree with elementFunctions slot by slot.
				Hat::CornerIndices support = h.fNeighbors( d , p , 0 );
				Hat::CornerIndices children = h.childElements( d , e );
				for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ )
				{
					int k = 4*dx+2*dy+dz;
					size_t want = Lookup( m.functions , Plus( c , dx , dy , dz ) );
					EXPECT_INDEX( "elementFunctions " + Str( c ) , corners[k] , want );
					EXPECT_INDEX( "fNeighbors in " + Str( c ) , support[k] , want );
					if( d<D ) EXPECT_INDEX( "childElements " + Str( c ) , children[k] , Lookup( maps[d+1].elements , Plus( Off{ { 2*c[0] , 2*c[1] , 2*c[2] } } , dx , dy , dz ) ) );
					else if( deepestIsLeaf ) EXPECT_INDEX( "childElements " + Str( c ) , children[k] , NoIndex );
				}
				// Halving with truncation gives the parent, as offsets are not negative: (5,2,7)
				// lies in (2,1,3). Depth 0 has no parent.
				size_t parent = d ? Lookup( maps[d-1].elements , Off{ { c[0]/2 , c[1]/2 , c[2]/2 } } ) : NoIndex;
				EXPECT_INDEX( "parentElement " + Str( c ) , h.parentElement( d , e ) , parent );
			}
		}
		return ::testing::AssertionSuccess();
	}

	// Samples on a sphere (as a scan would give) plus a few scattered points.
	std::vector< P3 > SurfaceSamples( size_t count , unsigned int seed )
	{
		std::mt19937 gen( seed );
		std::vector< P3 > samples = SpherePoints( gen , count , P3( 0.45 , 0.55 , 0.5 ) , 0.3 ) , scattered = UniformPoints( gen , count/20+1 );
		samples.insert( samples.end() , scattered.begin() , scattered.end() );
		// The exact upper corner and a point on a lower edge are included for any count, so the
		// limits of the cube are exercised too.
		samples.push_back( P3( 1. , 1. , 1. ) );
		samples.push_back( P3( 0. , 0.5 , 0. ) );
		return samples;
	}

	// Morton key of a node at space depth d (tree depth d+1): bits from the top, z y x per level.
	unsigned long long DepthFirstKey( const Off &o , unsigned int d )
	{
		// Each axis gives d+1 bits because a vertex offset can equal 2^d. For o = (1,2,0) at d = 1
		// the levels read 010 and 001 in z, y, x order, so the key is 17. The 3*(d+1) bits fit 64
		// up to d = 20.
		unsigned long long key = 0;
		for( int b=(int)d ; b>=0 ; b-- ) for( int k=2 ; k>=0 ; k-- ) key = ( key<<1 ) | ( ( o[k]>>b ) & 1 );
		return key;
	}
}

// ---------------------------------------------------------------------------
// Regular hierarchy

TEST( RegularIndexer , DepthZeroCounts )
{
	// A full grid has (2^d+1)^3 functions and 8^d elements: 9^3 = 729 and 512 at depth 3, 5^3 =
	// 125 functions at depth 2.
	Regular h( 3 );
	EXPECT_EQ( h.depth() , 3u );
	EXPECT_EQ( h.resolution( 0 ) , 1u );
	EXPECT_EQ( h.functionNum( 0 ) , 8u );
	EXPECT_EQ( h.dofNum( 0 ) , 8u );
	EXPECT_EQ( h.elementNum( 0 ) , 1u );
	EXPECT_EQ( h.functionNum( 3 ) , 729u );
	EXPECT_EQ( h.elementNum( 3 ) , 512u );
	EXPECT_EQ( Regular( 2 ).functionNum( 2 ) , 125u );
}

TEST( RegularIndexer , FunctionElementsOfTheUpperCornerAtDepthZero )
{
	Regular h( 0 );
	// Of the eight cells around vertex (1,1,1) only the one diagonally below it is in the grid,
	// and that one takes slot 0.
	size_t f = Regular::FunctionIndex( 0 , 1 , 1 , 1 );
	Hat::CornerIndices expected;
	expected.fill( NoIndex );
	expected[0] = 0;
	EXPECT_EQ( h.functionElements( 0 , f , 0 ) , expected );
}

TEST( RegularIndexer , PointOnTheUpperFaceFallsInTheLastCell )
{
	Regular h( 2 );
	// Coordinate 1 scaled by the resolution 4 gives 4, but the last cell is 3, so the point has to
	// be taken into that cell.
	Hat::CornerIndices c = h.fNeighbors( 2 , P3( 1. , 1. , 1. ) , 0 );
	for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ )
		EXPECT_EQ( c[4*dx+2*dy+dz] , Regular::FunctionIndex( 2 , 3+dx , 3+dy , 3+dz ) );
	// The last of the 5^3 vertices, numbered from 0.
	EXPECT_EQ( c[7] , 124u );
	// Points beyond the cube are clamped into the nearest boundary cell.
	EXPECT_EQ( h.fNeighbors( 2 , P3( -0.5 , 2. , 0.3 ) , 0 )[0] , Regular::FunctionIndex( 2 , 0 , 3 , 1 ) );
}

TEST( RegularIndexer , QueriesMatchOffsets )
{
	Regular h( 3 );
	// With false, child queries at the finest depth are not compared.
	EXPECT_TRUE( QueriesMatchOffsets( h , false ) );
	EXPECT_EQ( h.parentElement( 0 , 0 ) , NoIndex );
}

// ---------------------------------------------------------------------------
// Adapted hierarchy

TEST( AdaptedIndexer , SingleSampleWithoutDilationKeepsTheCornersOfItsCell )
{
	const unsigned int D = 4;
	// The samples include points on cell boundaries and both extreme corners, where the choice of
	// cell matters most.
	for( P3 sample : { P3( 0.3 , 0.3 , 0.3 ) , P3( 0.5 , 0.5 , 0.5 ) , P3( 1. , 1. , 1. ) , P3( 0. , 0. , 0. ) , P3( 0.9 , 0.1 , 0.6 ) } )
	{
		SCOPED_TRACE( ::testing::Message() << "sample " << sample );
		Adapted h( 1 , [&]( size_t ){ return sample; } , 0 , D );
		ASSERT_EQ( h.depth() , D );
		Off finest = SamplerCell< 3 >( sample , 1<<D );
		for( unsigned int d=0 ; d<=D ; d++ )
		{
			// Dropping the low D-d bits gives the ancestor: cell 4 at depth 4 lies in cell 1 at
			// depth 2.
			Off cell{ { finest[0]>>( D-d ) , finest[1]>>( D-d ) , finest[2]>>( D-d ) } };
			std::set< Off > dofs , corners;
			for( size_t f=0 ; f<h.dofNum( d ) ; f++ ) dofs.insert( h.functionOffset( d , f ) );
			for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ ) corners.insert( Plus( cell , dx , dy , dz ) );
			// The set drops duplicates, so the count is checked as well as the contents.
			EXPECT_EQ( h.dofNum( d ) , 8u ) << "depth " << d;
			EXPECT_EQ( dofs , corners ) << "depth " << d;
			// Other cells may touch the eight corners and be elements too, so only the presence of
			// the ancestor is required.
			bool found = false;
			for( size_t e=0 ; e<h.elementNum( d ) ; e++ ) if( h.elementOffset( d , e )==cell ) found = true;
			EXPECT_TRUE( found ) << "cell " << Str( cell ) << " is not an element at depth " << d;
		}
		EXPECT_EQ( h.elementNum( 0 ) , 1u );
		EXPECT_EQ( h.parentElement( 0 , 0 ) , NoIndex );
		EXPECT_TRUE( QueriesMatchOffsets( h , true ) );
	}
}

TEST( AdaptedIndexer , NoSamplesGiveAnEmptyHierarchy )
{
	// Even depth 0, which has eight functions as soon as there is one sample, must stay empty.
	Adapted h( 0 , []( size_t ){ return P3(); } , 2 , 3 );
	for( unsigned int d=0 ; d<=3 ; d++ ){ EXPECT_EQ( h.functionNum( d ) , 0u ); EXPECT_EQ( h.elementNum( d ) , 0u ); }
}

TEST( AdaptedIndexerDeathTest , RadiusAboveFiveStopsBeforeReadingSamples )
{
	// The sampler aborts when called, so the expected message can appear only if the radius is
	// checked before any sample is read.
	EXPECT_ERROR( Adapted( 1 , []( size_t ){ std::abort() ; return P3(); } , 6 , 3 )  ,
		"Only kernel radius in the range \\[0,5\\] supported: 6" );
}

// The node indices of the adapted tree are held in 32 bits: every index up to
// the largest, and NoIndex, must read back as written.
TEST( CompactIndex , ReadsBackEveryIndexUpToItsLargestAndNoIndex )
{
	EXPECT_EQ( (size_t)Hat::CompactIndex() , NoIndex );
	// Besides the two ends of the range, 65536 is tried because it no longer fits 16 bits.
	for( size_t i : { (size_t)0 , (size_t)1 , (size_t)UINT16_MAX + 1 , Hat::CompactIndex::Max , NoIndex } )
	{
		Hat::CompactIndex c;
		// Assignment and construction from an index are separate paths, and both must keep the
		// value.
		c = i;
		EXPECT_EQ( (size_t)c , i );
		EXPECT_EQ( (size_t)Hat::CompactIndex( i ) , i );
	}
}

TEST( CompactIndexDeathTest , IndexBeyond32BitsStops )
{
	// Max is thus 4294967294, one below the largest 32-bit value, and the next index up must stop
	// instead of being stored.
	EXPECT_ERROR( Hat::CompactIndex( Hat::CompactIndex::Max + 1 ) , "Index beyond 32 bits: 4294967295" );
}

TEST( AdaptedIndexer , PointBeyondTheTreeWarnsAndFindsNothing )
{
	Adapted h( 1 , []( size_t ){ return P3( 0.1 , 0.1 , 0.1 ); } , 0 , 5 );
	::testing::internal::CaptureStderr();
	// The only sample is near the lower corner, so at depth 5 the tree has no cell at this point.
	// The query must warn and return eight times NoIndex instead of stopping.
	Hat::CornerIndices c = h.fNeighbors( 5 , P3( 0.9 , 0.9 , 0.9 ) , 0 );
	std::string err = ::testing::internal::GetCapturedStderr();
	for( size_t i : c ) EXPECT_EQ( i , NoIndex );
	EXPECT_NE( err.find( "Could not find point @ depth: ( 0.9 , 0.9 , 0.9 ) @ 5" ) , std::string::npos ) << err;
	// The coarsest depth always holds the point.
	for( size_t i : h.fNeighbors( 0 , P3( 0.9 , 0.9 , 0.9 ) , 0 ) ) EXPECT_NE( i , NoIndex );
}

TEST( AdaptedIndexer , EveryDegreeOfFreedomHasAllItsNeighbours )
{
	// Without dilation only the sample's ancestors are refined: the cells touching
	// the degrees of freedom from below need nodes that no window created. They
	// are made for the ring, so each element has all its corners and a degree of
	// freedom never sees an absent neighbour inside the cube.
	Adapted h( 1 , []( size_t ){ return P3( 0.6 , 0.6 , 0.6 ) ; } , 0 , 3 );
	for( unsigned int d=0 ; d<=3 ; d++ )
	{
		int r = 1<<d;
		for( size_t e=0 ; e<h.elementNum( d ) ; e++ )
			for( size_t f : h.elementFunctions( d , e , 0 ) ) EXPECT_NE( f , NoIndex ) << "depth " << d << ", element " << e;
		// Only degrees of freedom are held to this. Ring functions, which have the indices from
		// dofNum on, may lack neighbours.
		for( size_t f=0 ; f<h.dofNum( d ) ; f++ )
		{
			Hat::NeighborIndices n = h.functionNeighbors( d , f , 0 );
			Hat::Offset o = h.functionOffset( d , f );
			for( int k=0 ; k<27 ; k++ )
			{
				// Undoes slot = 9*dx+3*dy+dz with steps counted from 0: slot 14 gives 1, 1, 2 and
				// so the step (0,0,+1).
				int v[3] = { o[0] + k/9 - 1 , o[1] + ( k/3 )%3 - 1 , o[2] + k%3 - 1 };
				bool inCube = true;
				for( int j=0 ; j<3 ; j++ ) inCube &= v[j]>=0 && v[j]<=r;
				// The test works both ways: a neighbour inside the cube must be present, and one
				// outside must be absent.
				EXPECT_EQ( n[k]!=NoIndex , inCube ) << "depth " << d << ", function " << f << ", neighbour " << k;
			}
		}
	}
	EXPECT_TRUE( QueriesMatchOffsets( h , true ) );
}

struct DilationCase { unsigned int radius , depth; size_t samples; };

// Carries no state of its own; each test run takes its case from GetParam.
class AdaptedDilation : public ::testing::TestWithParam< DilationCase > {};

// The degrees of freedom are the in-cube vertices within [-r, r+1] of an occupied
// cell's ancestor; the ring adds existing vertices next to them; the elements are the
// existing cells having one of them as a corner; every query agrees with the offsets.
TEST_P( AdaptedDilation , MatchesBruteForce )
{
	const DilationCase c = GetParam();
	const int r = (int)c.radius;
	const unsigned int D = c.depth;
	std::vector< P3 > samples = SurfaceSamples( c.samples , 7+c.radius );
	Adapted h( samples.size() , [&]( size_t i ){ return samples[i]; } , c.radius , D );
	ASSERT_EQ( h.depth() , D );

	std::set< std::pair< unsigned int , Off > > exists;
	h.spaceRoot()->parentNode()->processNodes( [&]( const Adapted::Node *n ){ if( n->depth()>=1 ) exists.insert( std::make_pair( (unsigned int)n->depth()-1 , Off{ { n->offset( 0 ) , n->offset( 1 ) , n->offset( 2 ) } } ) ); } );

	std::set< Off > occupied;
	for( const P3 &p : samples ) occupied.insert( SamplerCell< 3 >( p , 1<<D ) );

	for( unsigned int d=0 ; d<=D ; d++ )
	{
		SCOPED_TRACE( ::testing::Message() << "depth " << d );
		const int last = 1<<d;
		auto inGrid = [&]( const Off &o , int hi ){ return o[0]>=0 && o[1]>=0 && o[2]>=0 && o[0]<=hi && o[1]<=hi && o[2]<=hi; };
		std::set< Off > dofs;
		for( const Off &cell : occupied )
		{
			Off a{ { cell[0]>>( D-d ) , cell[1]>>( D-d ) , cell[2]>>( D-d ) } };
			for( int dx=-r ; dx<=r+1 ; dx++ ) for( int dy=-r ; dy<=r+1 ; dy++ ) for( int dz=-r ; dz<=r+1 ; dz++ )
			{
				Off v = Plus( a , dx , dy , dz );
				if( inGrid( v , last ) ) dofs.insert( v );
			}
		}
		std::set< Off > functions = dofs , elements;
		for( const Off &v : dofs )
		{
			for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
			{
				Off w = Plus( v , dx , dy , dz );
				if( inGrid( w , last ) && exists.count( std::make_pair( d , w ) ) ) functions.insert( w );
			}
			for( int dx=-1 ; dx<=0 ; dx++ ) for( int dy=-1 ; dy<=0 ; dy++ ) for( int dz=-1 ; dz<=0 ; dz++ )
			{
				Off e = Plus( v , dx , dy , dz );
				if( inGrid( e , last-1 ) && exists.count( std::make_pair( d , e ) ) ) elements.insert( e );
			}
		}

		std::set< Off > gotDofs , gotFunctions , gotElements;
		unsigned long long previousKey = 0;
		for( size_t f=0 ; f<h.functionNum( d ) ; f++ )
		{
			Off o = h.functionOffset( d , f );
			gotFunctions.insert( o );
			if( f>=h.dofNum( d ) ) continue;
			gotDofs.insert( o );
			unsigned long long key = DepthFirstKey( o , d );
			if( f ){ EXPECT_LT( previousKey , key ) << "degrees of freedom not in depth-first order at " << f; }
			previousKey = key;
		}
		for( size_t e=0 ; e<h.elementNum( d ) ; e++ ) gotElements.insert( h.elementOffset( d , e ) );
		EXPECT_EQ( gotDofs , dofs );
		EXPECT_EQ( gotFunctions , functions );
		EXPECT_EQ( gotElements , elements );
		EXPECT_EQ( gotFunctions.size() , h.functionNum( d ) );
		EXPECT_EQ( gotElements.size() , h.elementNum( d ) );
	}
	EXPECT_EQ( h.dofNum( 0 ) , 8u );
	EXPECT_EQ( h.elementNum( 0 ) , 1u );
	EXPECT_TRUE( QueriesMatchOffsets( h , true ) );
}

// At radius 5 and depth 4 one window spans 12 of the 17 vertices per axis, so much of it is cut
// off at the faces of the cube.
INSTANTIATE_TEST_SUITE_P( Radii , AdaptedDilation , ::testing::Values(
	DilationCase{ 0 , 5 , 300 } , DilationCase{ 1 , 5 , 300 } , DilationCase{ 2 , 4 , 200 } , DilationCase{ 3 , 5 , 150 } , DilationCase{ 5 , 4 , 40 } ) );

// Several threads querying at once, each with its own thread number, through the
// per-depth view, give the answers of a serial pass.
TEST( AdaptedIndexer , ConcurrentQueriesMatchSerialAnswers )
{
	// Asks for at least four threads, so queries can overlap even where the default is lower.
	ThreadCount threads( std::max< unsigned int >( 4 , ThreadPool::DefaultThreadCount ) );
	std::vector< P3 > samples = SurfaceSamples( 2000 , 3 );
	Adapted h( samples.size() , [&]( size_t i ){ return samples[i]; } , 2 , 6 );
	for( unsigned int d=0 ; d<=h.depth() ; d++ )
	{
		// The view is tied to depth d, so its queries drop the depth argument.
		Hat::Indexer< 3 , Adapted > view( h , d );
		size_t F = h.functionNum( d ) , E = h.elementNum( d );
		std::vector< Hat::NeighborIndices > neighbors( F ) , children( F );
		std::vector< Hat::CornerIndices > elements( F ) , corners( E ) , support( E );
		// Serial and parallel passes take their points from this one function, so they query
		// identical coordinates.
		auto pointIn = [&]( size_t e ){ Off c = h.elementOffset( d , e ) ; return P3( ( c[0]+0.7 ) / ( 1<<d ) , ( c[1]+0.2 ) / ( 1<<d ) , ( c[2]+0.55 ) / ( 1<<d ) ); };
		// The expected answers are complete before any parallel loop starts, and all come from
		// thread number 0.
		for( size_t f=0 ; f<F ; f++ ) neighbors[f] = h.functionNeighbors( d , f , 0 ) , children[f] = h.childFunctions( d , f , 0 ) , elements[f] = h.functionElements( d , f , 0 );
		for( size_t e=0 ; e<E ; e++ ) corners[e] = h.elementFunctions( d , e , 0 ) , support[e] = h.fNeighbors( d , pointIn( e ) , 0 );

		// One char per entry lets threads write neighbouring results without a race. A
		// std::vector<bool> packs them into shared words and would not.
		std::vector< char > functionMismatch( F , 0 ) , elementMismatch( E , 0 );
		// Queries in reverse order so that threads keep leaving their cached windows.
		ThreadPool::ParallelFor( F , [&]( unsigned int t , size_t i )
		{
			size_t f = F-1-i;
			Hat::NeighborsAndElements ne = view.functionNeighborsAndElements( f , t );
			// Workers only record a mismatch. The expectations run after the loop, so a failing
			// depth gives one message and not thousands.
			functionMismatch[f] = view.functionNeighbors( f , t )!=neighbors[f] || view.childFunctions( f , t )!=children[f] ||
				view.functionElements( f , t )!=elements[f] || ne.neighbors!=neighbors[f] || ne.elements!=elements[f];
		} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 16 );
		ThreadPool::ParallelFor( E , [&]( unsigned int t , size_t i )
		{
			size_t e = E-1-i;
			elementMismatch[e] = view.elementFunctions( e , t )!=corners[e] || view.fNeighbors( pointIn( e ) , t )!=support[e];
		} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 16 );
		EXPECT_EQ( std::count( functionMismatch.begin() , functionMismatch.end() , 1 ) , 0 ) << "depth " << d;
		EXPECT_EQ( std::count( elementMismatch.begin() , elementMismatch.end() , 1 ) , 0 ) << "depth " << d;
		// This query takes no thread number, so it is compared serially.
		for( size_t e=0 ; e<E ; e++ ) EXPECT_EQ( view.parentElement( e ) , h.parentElement( d , e ) );
	}
}

// ---------------------------------------------------------------------------
// Construction against the serial definition

namespace
{
	typedef Adapted::Node Node;
	// The reference grows its tree with creating keys, so its links are plain pointers.
	typedef RegularTreeNode< 3 , Adapted::NodeData , unsigned short > RefNode;

	// The hierarchy as first built: serially, with creating neighbour keys. The windows
	// of width 2r+2 around each occupied cell's ancestors make the degrees of freedom
	// (numbered depth first); going through them in order, the unnumbered in-cube entries
	// of their 3x3x3 windows become ring functions and the cells below them elements.
	struct Reference
	{
		RefNode root;
		std::vector< std::vector< Off > > functions , elements;   // per depth, offsets by index
		// Counts per depth, which are also the first index given to a ring function.
		std::vector< size_t > dofs;
		std::vector< std::pair< int , Off > > nodes;              // depth first

		Reference( const std::vector< P3 > &samples , unsigned int radius , unsigned int D ) : functions( D+1 ) , elements( D+1 ) , dofs( D+1 , 0 )
		{
			root.initChildren();
			std::set< Off > cells;
			for( const P3 &p : samples ) cells.insert( SamplerCell< 3 >( p , 1<<D ) );
			switch( radius )
			{
				case 0: _markWindows< 0 >( cells , D ) ; break;
				case 1: _markWindows< 1 >( cells , D ) ; break;
				case 2: _markWindows< 2 >( cells , D ) ; break;
				case 3: _markWindows< 3 >( cells , D ) ; break;
				case 4: _markWindows< 4 >( cells , D ) ; break;
				default: _markWindows< 5 >( cells , D ) ; break;
			}
			std::vector< std::vector< RefNode * > > dofNodes( D+1 );
			root.processNodes( [&]( RefNode *n ){ if( n->depth()>=1 && n->nodeData.functionIndex!=NoIndex ) n->nodeData.functionIndex = dofs[ n->depth()-1 ]++ , dofNodes[ n->depth()-1 ].push_back( n ); } );
			typedef RefNode::NeighborKey< ParameterPack::UniformPack< unsigned int , 3 , 1 > , ParameterPack::UniformPack< unsigned int , 3 , 1 > > RingKey;
			RingKey key;
			key.set( D+1 );
			for( unsigned int d=0 ; d<=D ; d++ )
			{
				const int last = 1<<d;
				size_t ring = dofs[d] , cellCount = 0;
				for( RefNode *n : dofNodes[d] )
				{
					const RingKey::Neighbors &w = key.getNeighbors( n );
					for( unsigned int i=0 ; i<27 ; i++ )
					{
						RefNode *m = w.neighbors[i];
						if( !m ) continue;
						bool inCube = m->offset( 0 )<=last && m->offset( 1 )<=last && m->offset( 2 )<=last;
						if( inCube && m->nodeData.functionIndex==NoIndex ) m->nodeData.functionIndex = ring++;
						if( inCube && m->nodeData.elementIndex==NoIndex && m->offset( 0 )<last && m->offset( 1 )<last && m->offset( 2 )<last &&
							m->offset( 0 )<=n->offset( 0 ) && m->offset( 1 )<=n->offset( 1 ) && m->offset( 2 )<=n->offset( 2 ) ) m->nodeData.elementIndex = cellCount++;
					}
				}
				functions[d].resize( ring ) , elements[d].resize( cellCount );
			}
			root.processNodes( [&]( const RefNode *n )
			{
				Off o{ { n->offset( 0 ) , n->offset( 1 ) , n->offset( 2 ) } };
				nodes.emplace_back( n->depth() , o );
				if( n->depth()<1 ) return;
				if( n->nodeData.functionIndex!=NoIndex ) functions[ n->depth()-1 ][ n->nodeData.functionIndex ] = o;
				if( n->nodeData.elementIndex!=NoIndex ) elements[ n->depth()-1 ][ n->nodeData.elementIndex ] = o;
			} );
		}

		// Everything h can tell about its construction, against this.
		::testing::AssertionResult matches( const Adapted &h ) const
		{
			if( h.depth()+1!=functions.size() ) return ::testing::AssertionFailure() << "depth " << h.depth();
			for( unsigned int d=0 ; d<=h.depth() ; d++ )
			{
				if( h.dofNum( d )!=dofs[d] ) return ::testing::AssertionFailure() << "depth " << d << ": " << h.dofNum( d ) << " degrees of freedom, expected " << dofs[d];
				if( h.functionNum( d )!=functions[d].size() ) return ::testing::AssertionFailure() << "depth " << d << ": " << h.functionNum( d ) << " functions, expected " << functions[d].size();
				if( h.elementNum( d )!=elements[d].size() ) return ::testing::AssertionFailure() << "depth " << d << ": " << h.elementNum( d ) << " elements, expected " << elements[d].size();
				for( size_t f=0 ; f<functions[d].size() ; f++ ) if( h.functionOffset( d , f )!=functions[d][f] )
					return ::testing::AssertionFailure() << "depth " << d << ", function " << f << " at " << Str( h.functionOffset( d , f ) ) << ", expected " << Str( functions[d][f] );
				for( size_t e=0 ; e<elements[d].size() ; e++ ) if( h.elementOffset( d , e )!=elements[d][e] )
					return ::testing::AssertionFailure() << "depth " << d << ", element " << e << " at " << Str( h.elementOffset( d , e ) ) << ", expected " << Str( elements[d][e] );
			}
			std::vector< std::pair< int , Off > > got;
			std::vector< size_t > perDepth( h.depth()+2 , 0 );
			h.spaceRoot()->parentNode()->processNodes( [&]( const Node *n )
			{
				got.emplace_back( n->depth() , Off{ { n->offset( 0 ) , n->offset( 1 ) , n->offset( 2 ) } } );
				perDepth[ n->depth() ]++;
				if( n->childBlock() ) for( int c=0 ; c<8 ; c++ ) if( n->childBlock()[c].parentNode()!=n ) got.emplace_back( -1 , Off() );   // a broken link
			} );
			if( got!=nodes ) return ::testing::AssertionFailure() << "tree of " << got.size() << " nodes differs from the " << nodes.size() << " expected";
			for( unsigned int d=0 ; d<=h.depth() ; d++ ) if( h.nodeCount( d )!=perDepth[d+1] ) return ::testing::AssertionFailure() << "node count at depth " << d;
			return ::testing::AssertionSuccess();
		}
	private:
		template< unsigned int R >
		void _markWindows( const std::set< Off > &cells , unsigned int D )
		{
			typedef RefNode::NeighborKey< ParameterPack::UniformPack< unsigned int , 3 , R > , ParameterPack::UniformPack< unsigned int , 3 , R+1 > > Key;
			Key key;
			key.set( D+1 );
			for( const Off &c : cells )
			{
				P3 centre( ( c[0]+0.5 ) / ( 1<<D ) , ( c[1]+0.5 ) / ( 1<<D ) , ( c[2]+0.5 ) / ( 1<<D ) );
				key.getNeighbors( RefNode::InsertPoint( root.children , centre , D ) );
				for( int L=(int)D+1 ; L>=1 ; L-- )
				{
					const int last = 1<<( L-1 );
					for( RefNode *n : key.neighbors( L ).neighbors )
						if( n && n->offset( 0 )<=last && n->offset( 1 )<=last && n->offset( 2 )<=last ) n->nodeData.functionIndex = 0;
				}
			}
		}
	};

	// Points on the upper faces, edges and corner of the cube and near the lower corner,
	// where windows leave the cube or the tree.
	std::vector< P3 > BoundarySamples( size_t count , unsigned int seed )
	{
		std::mt19937 gen( seed );
		std::uniform_real_distribution< double > u( 0. , 1. );
		std::vector< P3 > samples{ P3( 1. , 1. , 1. ) , P3( 0. , 0. , 0. ) , P3( 1. , 0. , 1. ) , P3( 0.5 , 1. , 0. ) };
		for( size_t i=0 ; i<count ; i++ )
		{
			P3 p( u( gen ) , u( gen ) , u( gen ) );
			// Pushes one axis to the upper face for odd i and below 0.02 for even i, which is
			// inside the first cell at depth 4 (width 0.0625). Every fifth point also gets 1 on
			// the next axis: i = 5 has z and then x at 1, an upper edge.
			p[ i%3 ] = i%2 ? 1. : 0.02*u( gen );
			if( i%5==0 ) p[ ( i+1 )%3 ] = 1.;
			samples.push_back( p );
		}
		return samples;
	}

	// The name serves only the trace message of a failing case.
	struct BuildCase { const char *name; std::vector< P3 > samples; unsigned int radius , depth; };

	// A clustered surface with scattered points, and points hugging the faces, edges and corners
	// of the cube (windows leaving it or the tree), over the radii; single samples at depths whose
	// trees are smaller than a brick.
	std::vector< BuildCase > BuildCases( void )
	{
		std::vector< BuildCase > cases;
		for( unsigned int r : { 0u , 2u , 5u } ) cases.push_back( BuildCase{ "surface" , SurfaceSamples( 300 , 11+r ) , r , 5 } );
		cases.push_back( BuildCase{ "surface" , SurfaceSamples( 2000 , 3 ) , 3 , 6 } );
		for( unsigned int r : { 1u , 3u } ) cases.push_back( BuildCase{ "boundary" , BoundarySamples( 200 , 5+r ) , r , 4 } );
		// At depth 0 the radius 3 window is 8 vertices wide while the cube has 2 per axis, so
		// nearly all of it falls outside.
		for( unsigned int D : { 0u , 2u } ) cases.push_back( BuildCase{ "one sample" , std::vector< P3 >{ P3( 0.7 , 0.2 , 0.9 ) } , 3 , D } );
		return cases;
	}
}

// The same nodes, links, functions and elements, in the same order, as the serial
// definition, with one thread and with several: with more than one, even these small
// inputs are sorted in chunks and their bricks shared out among the threads.
TEST( AdaptedIndexer , ConstructionMatchesTheSerialDefinitionForAnyThreadCount )
{
	for( const BuildCase &c : BuildCases() )
	{
		SCOPED_TRACE( ::testing::Message() << c.name << ", " << c.samples.size() << " samples, radius " << c.radius << ", depth " << c.depth );
		// Built once per case and shared by all thread counts, so each run is held to the same
		// numbering and not just to the run before it.
		Reference reference( c.samples , c.radius , c.depth );
		for( unsigned int threads : { 1u , 3u , 8u } )
		{
			// Set before h is constructed, because the construction is what must not depend on it.
			ThreadCount setting( threads );
			Adapted h( c.samples.size() , [&]( size_t i ){ return c.samples[i]; } , c.radius , c.depth );
			EXPECT_TRUE( reference.matches( h ) ) << threads << " threads";
		}
	}
}
