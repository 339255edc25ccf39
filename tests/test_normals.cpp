#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "Include/UnsignedNormals.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef UnsignedNormals::KdTree< double , 3 > Tree;

namespace
{
	// Jittered grid on the plane through the origin spanned by u and v.
	std::vector< P3 > PlanePoints( P3 u , P3 v , int n , unsigned int seed )
	{
		std::mt19937 gen( seed );
		std::uniform_real_distribution< double > jitter( -0.3 , 0.3 );
		std::vector< P3 > points;
		for( int i=0 ; i<n ; i++ ) for( int j=0 ; j<n ; j++ ) points.push_back( u * ( i + jitter( gen ) ) + v * ( j + jitter( gen ) ) );
		return points;
	}

	void ExpectMatrix( const Matrix< double , 3 , 3 > &m , const P3 &n , double eps , size_t which )
	{
		for( unsigned int c=0 ; c<3 ; c++ ) for( unsigned int r=0 ; r<3 ; r++ )
			ASSERT_NEAR( m( c , r ) , n[r] * n[c] , eps ) << "point " << which << " entry (" << r << "," << c << ")";
	}

	// Points on the plane z = 0, and the same points displaced along z.
	struct NoisyPlane { std::vector< P3 > clean , noisy; };

	// count points uniform in the square [lo,hi]^2 of z = 0, displaced by Gaussian
	// noise of deviation sigma, drawn by std::mt19937( seed ).
	NoisyPlane PlaneWithNoise( size_t count , double lo , double hi , double sigma , unsigned int seed )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( lo , hi );
		std::normal_distribution< double > g( 0. , sigma );
		NoisyPlane plane;
		for( size_t i=0 ; i<count ; i++ ){ double x = u( rng ) , y = u( rng ) ; plane.clean.push_back( P3( x , y , 0. ) ) ; plane.noisy.push_back( P3( x , y , g( rng ) ) ); }
		return plane;
	}

	std::vector< P3 > BoxCorners( P3 extent )
	{
		std::vector< P3 > corners;
		for( int c=0 ; c<8 ; c++ ) corners.push_back( P3( ( c&1 ) ? extent[0] : 0. , ( c&2 ) ? extent[1] : 0. , ( c&4 ) ? extent[2] : 0. ) );
		return corners;
	}
}

TEST( NormalCovariances , PlanarPointsGiveThePlaneNormal )
{
	struct Case { P3 u , v , normal; };
	const double s = 1. / 3;
	Case cases[] =
	{
		{ P3( 1. , 0. , 0. ) , P3( 0. , 1. , 0. ) , P3( 0. , 0. , 1. ) },
		{ P3( 0. , 1. , 0. ) , P3( 0. , 0. , 1. ) , P3( 1. , 0. , 0. ) },
		// A tilted plane with normal (1,2,2)/3.
		{ P3( 2*s , -s*2 , s ) , P3( 2*s , s , -2*s ) , P3( s , 2*s , 2*s ) },
	};
	for( const Case &c : cases )
	{
		std::vector< P3 > points = PlanePoints( c.u , c.v , 20 , 7 );
		std::vector< Matrix< double , 3 , 3 > > m = UnsignedNormals::GetNormalCovariances( points , 20 );
		ASSERT_EQ( m.size() , points.size() );
		for( size_t i=0 ; i<m.size() ; i++ ) ExpectMatrix( m[i] , c.normal , 1e-9 , i );
	}
}

TEST( NormalCovariances , SingleNeighbourGivesFirstAxis )
{
	std::vector< P3 > points = PlanePoints( P3( 0. , 1. , 0. ) , P3( 0.3 , 0. , 1. ) , 6 , 3 );
	std::vector< Matrix< double , 3 , 3 > > m = UnsignedNormals::GetNormalCovariances( points , 1 );
	for( size_t i=0 ; i<m.size() ; i++ ) ExpectMatrix( m[i] , P3( 1. , 0. , 0. ) , 0 , i );
}

TEST( NormalCovariances , FewerPointsThanNeighboursUsesWhatIsThere )
{
	// The ball grows until it spans the whole box, twice the set's radius sqrt(2):
	// from (1,0,0) it reaches (-1,0,0) too, at distance 2. (Stopping at the
	// radius once left a point at one end of the box without the far ones.)
	std::vector< P3 > points = { P3( 1. , 0. , 0. ) , P3( 0. , 1. , 0. ) , P3( -1. , 0. , 0. ) , P3( 0. , -1. , 0. ) , P3( 0. , 0. , 0. ) };
	std::vector< Matrix< double , 3 , 3 > > m = UnsignedNormals::GetNormalCovariances( points , 20 );
	ASSERT_EQ( m.size() , points.size() );
	for( size_t i=0 ; i<m.size() ; i++ ) ExpectMatrix( m[i] , P3( 0. , 0. , 1. ) , 1e-12 , i );

	Tree tree( points );
	std::vector< Tree::Record > found;
	tree.nearest( 20 , points[0] , tree.maxRadius() / 1000 , found );
	ASSERT_EQ( found.size() , 5u );
	EXPECT_EQ( found[0].index , 0 );
	EXPECT_EQ( found[1].index , 4 );
	EXPECT_EQ( found[4].index , 2 );
}

TEST( NormalCovariances , CoincidentPointsAreFatal )
{
	std::vector< P3 > points( 10 , P3( 0.25 , 0.5 , 0.75 ) );
	EXPECT_ERROR( UnsignedNormals::GetNormalCovariances( points , 5 )  , "^\\[ERROR\\] Expected positive radius: 0$" );
}

TEST( KdTree , LeafHoldsAtMostSevenPoints )
{
	std::vector< P3 > seven = BoxCorners( P3( 1. , 2. , 3. ) );
	seven.pop_back();
	Tree leaf( seven );
	ASSERT_TRUE( leaf.root().isLeaf() );
	EXPECT_EQ( leaf.root().count , 7u );
	EXPECT_EQ( leaf.nodes().size() , 1u );
	EXPECT_DOUBLE_EQ( leaf.maxRadius() , std::sqrt( 14. ) / 2 );

	Tree inner( BoxCorners( P3( 1. , 2. , 3. ) ) );
	const Tree::Node &root = inner.root();
	ASSERT_FALSE( root.isLeaf() );
	EXPECT_EQ( inner.nodes().size() , 3u );
	EXPECT_TRUE( inner.nodes()[ root.left ].isLeaf() );
	EXPECT_TRUE( inner.nodes()[ root.right ].isLeaf() );
	EXPECT_EQ( inner.nodes()[ root.left ].count , 4u );
	EXPECT_EQ( inner.nodes()[ root.right ].count , 4u );
	EXPECT_DOUBLE_EQ( inner.maxRadius() , std::sqrt( 14. ) / 2 );
	for( unsigned int i=0 ; i<4 ; i++ ) EXPECT_LT( inner.leafRecords( inner.nodes()[ root.left ] )[i].position[2] , 1.5 );
}

TEST( KdTree , SplitAxisPrefersZThenLongerXThenLongerY )
{
	struct Case { P3 extent ; unsigned int axis; };
	Case cases[] =
	{
		{ P3( 1. , 1. , 1. ) , 2 } , { P3( 2. , 1. , 1. ) , 0 } , { P3( 1. , 2. , 1. ) , 1 } ,
		{ P3( 2. , 3. , 1. ) , 1 } , { P3( 2. , 2. , 1. ) , 0 } , { P3( 1. , 1. , 2. ) , 2 } , { P3( 1. , 2. , 2. ) , 2 } ,
	};
	for( const Case &c : cases )
	{
		Tree tree( BoxCorners( c.extent ) );
		EXPECT_EQ( tree.root().axis , c.axis ) << c.extent;
	}
}

TEST( KdTree , UnsplittableRangeIsHalved )
{
	std::vector< P3 > points( 9 , P3( 0.5 , 0.5 , 0.5 ) );
	Tree tree( points );
	const Tree::Node &root = tree.root();
	ASSERT_FALSE( root.isLeaf() );
	EXPECT_EQ( tree.nodes()[ root.left ].count , 4u );
	EXPECT_EQ( tree.nodes()[ root.right ].count , 5u );
}

TEST( KdTree , NearestMatchesBruteForce )
{
	std::mt19937 gen( 11 );
	// Uniform in a cube; two far-apart tight clusters (forces many doublings).
	std::vector< std::vector< P3 > > sets = { UniformPoints( gen , 600 ) , NormalPoints( gen , 600 ) };
	for( size_t i=0 ; i<sets[1].size() ; i++ ) sets[1][i] = sets[1][i] * 1e-3 + P3( i%2 ? 10. : 0. , 0. , 0. );
	for( const std::vector< P3 > &points : sets ) for( unsigned int k : { 1u , 7u , 20u , 33u } )
	{
		Tree tree( points );
		std::vector< Tree::Record > found;
		for( size_t q=0 ; q<points.size() ; q+=13 )
		{
			tree.nearest( k , points[q] , tree.maxRadius() / 1000 , found );
			std::vector< double > brute;
			for( const P3 &p : points ) brute.push_back( P3::SquareDistance( p , points[q] ) );
			std::sort( brute.begin() , brute.end() );
			ASSERT_EQ( found.size() , k );
			for( unsigned int j=0 ; j<k ; j++ )
			{
				ASSERT_EQ( P3::SquareDistance( found[j].position , points[q] ) , brute[j] ) << "k " << k << " query " << q << " rank " << j;
				ASSERT_EQ( found[j].position , points[ found[j].index ] );
			}
		}
	}
}

// On a lattice many neighbours lie at the same distance: which of them are
// kept, and in what order, must not depend on where the search started.
TEST( KdTree , EqualDistancesGiveTheSameNeighboursFromAnyStart )
{
	std::vector< P3 > lattice;
	for( int x=0 ; x<9 ; x++ ) for( int y=0 ; y<9 ; y++ ) for( int z=0 ; z<3 ; z++ ) lattice.push_back( P3( x , y , z ) );
	Tree tree( lattice );
	std::vector< Tree::Record > first , again;
	for( unsigned int k : { 4u , 11u , 30u } ) for( size_t q=0 ; q<lattice.size() ; q+=7 )
	{
		tree.nearest( k , lattice[q] , 1e-3 , first );
		for( double start : { 0.9 , 1.5 , 40. } )
		{
			tree.nearest( k , lattice[q] , start , again );
			ASSERT_EQ( again.size() , first.size() );
			for( size_t j=0 ; j<first.size() ; j++ ) ASSERT_EQ( again[j].index , first[j].index ) << "k " << k << " query " << q << " start " << start << " rank " << j;
		}
	}
}

namespace
{
	// Checks the subtree of node n against one recursive build: its nodes follow
	// it in pre-order, its leaves hold the records from first on in order, and
	// each split sends the records below its plane left (unless it halved an
	// unsplittable range). Returns the subtree's node and record counts.
	std::pair< size_t , size_t > ExpectPreOrderSubtree( const Tree &tree , int n , size_t first )
	{
		const Tree::Node &node = tree.nodes()[n];
		if( node.isLeaf() )
		{
			EXPECT_EQ( node.first , first ) << "leaf " << n;
			return std::make_pair( (size_t)1 , (size_t)node.count );
		}
		EXPECT_EQ( node.left , n+1 ) << "node " << n;
		std::pair< size_t , size_t > left = ExpectPreOrderSubtree( tree , node.left , first );
		EXPECT_EQ( (size_t)node.right , n+1+left.first ) << "node " << n;
		std::pair< size_t , size_t > right = ExpectPreOrderSubtree( tree , node.right , first+left.second );
		const Tree::Record *records = tree.records().data() + first;
		bool below = true;
		for( size_t i=0 ; i<left.second ; i++ ) below &= records[i].position[ node.axis ] < node.centre[ node.axis ];
		bool halved = left.second==( left.second+right.second )/2;
		EXPECT_TRUE( below || halved ) << "node " << n;
		return std::make_pair( 1+left.first+right.first , left.second+right.second );
	}
}

TEST( KdTree , ATreeOfManyPointsIsBuiltInPreOrderOnAnyThreadCount )
{
	// Enough points that the tree is built on all threads, its top split before its subtrees.
	std::mt19937 gen( 5 );
	std::vector< P3 > points = NormalPoints( gen , 300000 );
	std::vector< Tree::Node > nodes;
	std::vector< Tree::Record > records;
	for( unsigned int threads : { 1u , 4u } )
	{
		ThreadCount scope( threads );
		Tree tree( points );
		std::pair< size_t , size_t > counts = ExpectPreOrderSubtree( tree , 0 , 0 );
		EXPECT_EQ( counts.first , tree.nodes().size() );
		EXPECT_EQ( counts.second , points.size() );
		std::vector< bool > seen( points.size() , false );
		for( const Tree::Record &r : tree.records() ){ EXPECT_FALSE( seen[ r.index ] ) ; seen[ r.index ] = true ; EXPECT_EQ( r.position , points[ r.index ] ); }
		if( threads==1 ){ nodes = tree.nodes() , records = tree.records() ; continue; }
		ASSERT_EQ( tree.nodes().size() , nodes.size() );
		for( size_t i=0 ; i<nodes.size() ; i++ )
		{
			const Tree::Node &a = tree.nodes()[i] , &b = nodes[i];
			ASSERT_TRUE( a.count==b.count && a.first==b.first && a.axis==b.axis && a.left==b.left && a.right==b.right && a.centre==b.centre && a.radius==b.radius ) << "node " << i;
		}
		for( size_t i=0 ; i<records.size() ; i++ ) ASSERT_EQ( tree.records()[i].index , records[i].index ) << "record " << i;
	}
}

TEST( KdTree , NonPositiveInitialRadiusIsFatal )
{
	Tree tree( BoxCorners( P3( 1. , 1. , 1. ) ) );
	std::vector< Tree::Record > found;
	EXPECT_ERROR( tree.nearest( 3 , P3( 0. , 0. , 0. ) , -0.5 , found )  , "^\\[ERROR\\] Expected positive radius: -0.5$" );
}

TEST( LinearFit , FitsPlaneThroughCentre )
{
	std::vector< P3 > q = { P3( 1. , 0. , 2. ) , P3( -1. , 0. , 2. ) , P3( 0. , 2. , 2. ) , P3( 0. , -1. , 2. ) };
	UnsignedNormals::LinearFit< double , 3 > fit( P3( 0. , 0. , 2. ) , q );
	EXPECT_NEAR( std::fabs( fit.normal[2] ) , 1. , 1e-12 );
	EXPECT_NEAR( fit( P3( 5. , -3. , 2. ) ) , 0. , 1e-12 );
	EXPECT_NEAR( std::fabs( fit( P3( 0. , 0. , 3. ) ) ) , 1. , 1e-12 );
	EXPECT_EQ( fit.gradient( P3( 1. , 1. , 1. ) ) , fit.normal );
}

TEST( LinearFit , NormalFromTheSpreadAboutTheNeighboursMean )
{
	// Neighbours on the plane z = 0 spread over a unit disc; the point itself sits
	// 0.8 above it, as a noisy sample may. About the point the z spread (0.64 per
	// neighbour) would beat the in-plane one (about 0.25) and tilt the normal into
	// the plane; about the neighbours' mean it is the plane's normal.
	std::vector< P3 > q;
	for( int i=0 ; i<24 ; i++ )
	{
		double a = 2*M_PI*i/24 , r = std::sqrt( ( i%6 + 0.5 ) / 6. );
		q.push_back( P3( r*std::cos( a ) , r*std::sin( a ) , 0. ) );
	}
	UnsignedNormals::LinearFit< double , 3 > fit( P3( 0.1 , 0. , 0.8 ) , q );
	EXPECT_NEAR( std::fabs( fit.normal[2] ) , 1. , 1e-9 );
}

TEST( NormalCovariances , SpreadMeasuresTheNoiseAcrossThePlane )
{
	// Points on z = 0 displaced along z by Gaussian noise of deviation 0.01.
	NoisyPlane plane = PlaneWithNoise( 4000 , -1. , 1. , 0.01 , 5 );
	const std::vector< P3 > &clean = plane.clean , &noisy = plane.noisy;
	std::vector< double > spreads;
	UnsignedNormals::GetNormalCovariances< double , 3 >( clean , 20 , &spreads );
	ASSERT_EQ( spreads.size() , clean.size() );
	for( double s : spreads ) EXPECT_LT( s , 1e-12 );
	UnsignedNormals::GetNormalCovariances< double , 3 >( noisy , 20 , &spreads );
	std::sort( spreads.begin() , spreads.end() );
	// The fit takes the flattest direction, so it reads the deviation somewhat low.
	EXPECT_GT( spreads[ spreads.size()/2 ] , 0.005 );
	EXPECT_LT( spreads[ spreads.size()/2 ] , 0.012 );
}

TEST( NormalCovariances , NoisyPointsGetWiderPatchesAndBetterNormals )
{
	// A unit square of z = 0 with 20k points: spacing about 0.007. Noise of
	// about the spacing tilts 20-neighbour fits by tens of degrees.
	NoisyPlane plane = PlaneWithNoise( 20000 , 0. , 1. , 0.007 , 11 );
	const std::vector< P3 > &clean = plane.clean , &noisy = plane.noisy;
	// The mean |n_z| of the fits away from the square's border.
	auto alignment = [&]( const std::vector< Matrix< double , 3 , 3 > > &m )
	{
		double sum = 0; size_t count = 0;
		for( size_t i=0 ; i<noisy.size() ; i++ )
			if( std::min( { noisy[i][0] , noisy[i][1] , 1-noisy[i][0] , 1-noisy[i][1] } )>0.1 ) sum += std::sqrt( m[i]( 2 , 2 ) ) , count++;
		return sum / count;
	};
	double noise; unsigned int k;
	UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( clean , 20 , noise , k );
	EXPECT_EQ( k , 20u );
	EXPECT_LT( noise , 1e-12 );

	std::vector< Matrix< double , 3 , 3 > > adapted = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( noisy , 20 , noise , k );
	EXPECT_GT( k , 20u );
	EXPECT_LE( k , (unsigned int)UnsignedNormals::MaxNeighbors );
	EXPECT_GT( noise , 0.004 );
	EXPECT_LT( noise , 0.009 );
	double plain = alignment( UnsignedNormals::GetNormalCovariances< double , 3 >( noisy , 20 ) ) , wide = alignment( adapted );
	EXPECT_LT( plain , 0.93 ) << "wide " << wide;
	EXPECT_GT( wide , 0.98 ) << "plain " << plain;

	EXPECT_DOUBLE_EQ( UnsignedNormals::Median( std::vector< double >{ 5. , 1. , 3. } ) , 3. );
	EXPECT_DOUBLE_EQ( UnsignedNormals::Median( std::vector< double >{} ) , 0. );
}

TEST( NormalCovariances , PointsAlongScanLinesAreFittedAcrossTheLines )
{
	// The square [0,1/2]^2 of z = 0 sampled as a line scanner does: lines
	// x = i/20, points close together along each, noise along z. The 20
	// nearest neighbours of a point lie on its own line:
	// - with noise well under their extent, the fit leaves the normal loose
	//   about the line (here it comes out along x, where the line has no width);
	// - with noise wider than that, they are a sheet along the line and z,
	//   whose fit is as broad as a patch of surface and whose normal is x.
	// Over the lines on both sides the normal is z again.
	struct Case { const char *name; double step , sigma; };
	const Case cases[] = { { "quiet lines" , 0.001 , 0.0005 } , { "noisy lines" , 0.0005 , 0.004 } };
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		std::mt19937 rng( 29 );
		std::normal_distribution< double > g( 0. , c.sigma );
		std::vector< P3 > points;
		for( int i=0 ; i<=10 ; i++ ) for( double y=0 ; y<0.5 ; y+=c.step ) points.push_back( P3( i / 20. , y , g( rng ) ) );
		auto alignment = [&]( const std::vector< Matrix< double , 3 , 3 > > &m )
		{
			double sum = 0; size_t count = 0;
			for( size_t i=0 ; i<points.size() ; i++ )
				if( std::min( { points[i][0] , points[i][1] , 0.5-points[i][0] , 0.5-points[i][1] } )>0.15 ) sum += std::sqrt( m[i]( 2 , 2 ) ) , count++;
			return sum / count;
		};
		double noise; unsigned int k , spanning;
		std::vector< Matrix< double , 3 , 3 > > fitted = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( points , 20 , noise , k , nullptr , nullptr , std::numeric_limits< double >::infinity() , nullptr , 0. , nullptr , &spanning );
		EXPECT_GT( spanning , 20u );
		EXPECT_LE( spanning , (unsigned int)UnsignedNormals::MaxSpanningNeighbors );
		EXPECT_GE( k , spanning );
		EXPECT_LT( alignment( UnsignedNormals::GetNormalCovariances< double , 3 >( points , 20 ) ) , 0.5 );
		EXPECT_GT( alignment( fitted ) , 0.99 );
	}

	// Evenly sampled, the count stays as given; so it does on a thin tube, whose
	// patches read as a line once they are much longer than the tube is wide.
	double noise; unsigned int k , spanning;
	NoisyPlane even = PlaneWithNoise( 10000 , 0. , 1. , 0.0005 , 31 );
	UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( even.noisy , 20 , noise , k , nullptr , nullptr , std::numeric_limits< double >::infinity() , nullptr , 0. , nullptr , &spanning );
	EXPECT_EQ( spanning , 20u );
	std::mt19937 rng( 37 );
	std::uniform_real_distribution< double > u( 0. , 1. );
	std::vector< P3 > tube;
	for( int i=0 ; i<20000 ; i++ ){ double a = 2 * M_PI * u( rng ) ; tube.push_back( P3( u( rng ) , 0.01 * std::cos( a ) , 0.01 * std::sin( a ) ) ); }
	UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( tube , 20 , noise , k , nullptr , nullptr , std::numeric_limits< double >::infinity() , nullptr , 0. , nullptr , &spanning );
	EXPECT_EQ( spanning , 20u );
}

// Long lists take the parallel search between two pivots from a sample; it
// must find what a full search finds, also where the sample misleads it.
TEST( NormalCovariances , MedianOfLongListsIsTheValueOfTheMiddleRank )
{
	const size_t n = 300001 , stride = n/4096;
	std::mt19937 rng( 7 );
	std::uniform_real_distribution< double > u( 0 , 1 );
	struct Case { const char *name ; std::function< double ( size_t ) > value; };
	const Case cases[] =
	{
		{ "uniform" , [&]( size_t ){ return u( rng ); } } ,
		{ "ascending" , []( size_t i ){ return (double)i; } } ,
		{ "few distinct values" , []( size_t i ){ return (double)( i%3 ); } } ,
		{ "sample all low" , [&]( size_t i ){ return i%stride==0 ? -1. : u( rng ); } } ,
		{ "sample all high" , [&]( size_t i ){ return i%stride==0 ? 2. : u( rng ); } } ,
	};
	for( const Case &c : cases )
	{
		std::vector< double > values( n );
		for( size_t i=0 ; i<n ; i++ ) values[i] = c.value( i );
		std::vector< double > sorted = values;
		std::sort( sorted.begin() , sorted.end() );
		EXPECT_EQ( UnsignedNormals::Median( values ) , sorted[n/2] ) << c.name;
	}
}

TEST( NormalCovariances , FlatPartsGetWiderPatchesWhileAnEdgeKeepsItsOwn )
{
	// An L of two noisy unit-wide strips meeting at a right angle along y: the
	// floor z = 0 for x in [0,0.5] and the wall x = 0.5 for z in [0,0.5], 20k
	// points, noise of about the spacing. The run's count follows the noise,
	// and where the surface stays flat the fits go wider, over a middle patch
	// and a wider one; near the edge a wider patch would take in the other strip.
	const size_t count = 20000;
	std::mt19937 rng( 21 );
	std::uniform_real_distribution< double > u( 0. , 1. ) , h( 0. , 0.5 );
	std::normal_distribution< double > g( 0. , 0.007 );
	std::vector< P3 > points;
	std::vector< bool > onFloor;
	for( size_t i=0 ; i<count ; i++ )
	{
		const bool floor = i%2==0;
		const double y = u( rng ) , t = h( rng );
		points.push_back( floor ? P3( t , y , g( rng ) ) : P3( 0.5 + g( rng ) , y , t ) );
		onFloor.push_back( floor );
	}
	// The mean |n . true normal| over the points at distance [lo,hi) from the
	// edge, away from the other borders.
	auto alignment = [&]( const std::vector< Matrix< double , 3 , 3 > > &m , double lo , double hi )
	{
		double sum = 0; size_t n = 0;
		for( size_t i=0 ; i<points.size() ; i++ )
		{
			const P3 &p = points[i];
			const double edge = onFloor[i] ? 0.5 - p[0] : p[2] , far = onFloor[i] ? p[0] : 0.5 - p[2];
			if( edge<lo || edge>=hi || far<0.1 || std::min( p[1] , 1-p[1] )<0.1 ) continue;
			sum += std::sqrt( onFloor[i] ? m[i]( 2 , 2 ) : m[i]( 0 , 0 ) ) , n++;
		}
		return sum / n;
	};
	double noise; unsigned int k;
	UnsignedNormals::WidePatches wide;
	std::vector< Matrix< double , 3 , 3 > > adapted = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( points , 20 , noise , k , nullptr , nullptr , std::numeric_limits< double >::infinity() , &wide );
	ASSERT_GT( k , 20u );
	ASSERT_GT( wide.neighbors , k ) << "no wider patch was tried: the case tests nothing";
	EXPECT_GT( wide.points , count/4 );
	EXPECT_LT( wide.points , count );
	ASSERT_GT( wide.neighbors , wide.middle );
	ASSERT_GT( wide.middle , k );
	const std::vector< Matrix< double , 3 , 3 > > narrow = UnsignedNormals::GetNormalCovariances< double , 3 >( points , k ) , middle = UnsignedNormals::GetNormalCovariances< double , 3 >( points , wide.middle ) , wider = UnsignedNormals::GetNormalCovariances< double , 3 >( points , wide.neighbors );
	// The mean of 1 - |n . true normal|: about half the square of the angle off.
	auto off = [&]( const std::vector< Matrix< double , 3 , 3 > > &m , double lo , double hi ){ return 1 - alignment( m , lo , hi ); };
	// Far from the edge the wider fits are better, and they are what is kept.
	EXPECT_LT( off( wider , 0.15 , 1. ) , 0.5 * off( middle , 0.15 , 1. ) );
	EXPECT_LT( off( adapted , 0.15 , 1. ) , 0.5 * off( middle , 0.15 , 1. ) );
	// Near it, fits over the wider patches all round lean towards the other
	// strip (many times farther off than away from it); the points there keep
	// a narrower fit, as good as the better of the run's and the middle ones.
	EXPECT_GT( off( wider , 0.02 , 0.08 ) , 5 * off( wider , 0.15 , 1. ) );
	EXPECT_LT( off( adapted , 0.02 , 0.08 ) , 1.1 * std::min( off( narrow , 0.02 , 0.08 ) , off( middle , 0.02 , 0.08 ) ) );
	EXPECT_LT( off( adapted , 0.02 , 0.08 ) , 0.7 * off( wider , 0.02 , 0.08 ) );
}

TEST( NormalCovariances , PointsAloneOffTheSurfaceAreLeftOut )
{
	// A unit square of z = 0 (spacing about 0.007) and 5 % of its count
	// scattered through the cube above and below it. Stray points close to the
	// square are as harmless as noise, and so are most of those that hover a
	// little above it, whose neighbours are a patch of the square (most of them
	// fit no plane all the same); those farther than 0.1 must mostly go, and no
	// point of the square may.
	const size_t count = 20000;
	NoisyPlane plane = PlaneWithNoise( count , 0. , 1. , 0. , 5 );
	std::vector< P3 > points = plane.clean;
	std::mt19937 rng( 6 );
	std::uniform_real_distribution< double > u( 0. , 1. );
	for( size_t i=0 ; i<count/20 ; i++ ) points.push_back( P3( u( rng ) , u( rng ) , u( rng ) - 0.5 ) );
	std::shuffle( points.begin() , points.end() , rng );

	double noise; unsigned int k;
	std::vector< size_t > isolated;
	std::vector< Matrix< double , 3 , 3 > > m = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( points , 20 , noise , k , &isolated );
	ASSERT_EQ( m.size() , points.size() - isolated.size() );
	ASSERT_TRUE( std::is_sorted( isolated.begin() , isolated.end() ) );
	std::vector< bool > dropped( points.size() , false );
	for( size_t i : isolated ) dropped[i] = true;
	size_t far = 0 , farKept = 0;
	for( size_t i=0 ; i<points.size() ; i++ )
	{
		if( points[i][2]==0 ){ EXPECT_FALSE( dropped[i] ) << "surface point " << i; }
		if( std::fabs( points[i][2] )>0.1 ) far++ , farKept += !dropped[i];
	}
	// One round keeps about one in seven of them (their few neighbours
	// happen to lie near a plane); after the later rounds about one in ten
	// is left.
	EXPECT_LT( farKept , far / 8 ) << far << " far points";

	// The kept points' tensors come in input order, fitted without the dropped
	// ones: the square's are the plane's away from its border, but for a few
	// next to the stray points left near it.
	auto tilted = [&]( const std::vector< Matrix< double , 3 , 3 > > &m , const std::vector< bool > &left )
	{
		size_t count = 0;
		for( size_t i=0 , j=0 ; i<points.size() ; i++ )
		{
			if( left[i] ) continue;
			const P3 &p = points[i];
			if( p[2]==0 && std::min( { p[0] , p[1] , 1-p[0] , 1-p[1] } )>0.05 && m[j]( 2 , 2 )<0.99 ) count++;
			j++;
		}
		return count;
	};
	EXPECT_LT( tilted( m , dropped ) , count / 200 );

	// The later rounds fit again only the points near those just left out; the
	// tensors must be what fitting the kept points afresh gives, to the bit.
	std::vector< P3 > keptPoints;
	for( size_t i=0 ; i<points.size() ; i++ ) if( !dropped[i] ) keptPoints.push_back( points[i] );
	std::vector< Matrix< double , 3 , 3 > > fresh = UnsignedNormals::GetNormalCovariances< double , 3 >( keptPoints , k , nullptr , nullptr , nullptr );
	ASSERT_EQ( fresh.size() , m.size() );
	size_t differ = 0;
	for( size_t i=0 ; i<m.size() ; i++ ) for( unsigned int r=0 ; r<3 ; r++ ) for( unsigned int c=0 ; c<3 ; c++ ) if( fresh[i]( c , r )!=m[i]( c , r ) ){ differ++ ; r = c = 3; }
	EXPECT_EQ( differ , 0u );

	// Sparse is not alone: the square sampled 50 times more densely on one half,
	// with noise, loses nothing, nor does the pass run without a list.
	std::vector< P3 > uneven;
	NoisyPlane dense = PlaneWithNoise( 50000 , 0. , 1. , 0.002 , 7 ) , sparse = PlaneWithNoise( 2000 , 0. , 1. , 0.002 , 8 );
	for( const P3 &p : dense.noisy ) if( p[0]<0.5 ) uneven.push_back( p );
	for( const P3 &p : sparse.noisy ) if( p[0]>=0.5 ) uneven.push_back( p );
	m = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( uneven , 20 , noise , k , &isolated );
	EXPECT_TRUE( isolated.empty() ) << isolated.size() << " dropped";
	EXPECT_EQ( m.size() , uneven.size() );

	// A few points far out, whose neighbours are a patch of the square and fit
	// its plane: they go too (one far beyond the others, once those have gone).
	std::vector< P3 > strays = plane.clean;
	const std::vector< P3 > farOut = { P3( 1000. , 0. , 0. ) , P3( 0. , -800. , 300. ) , P3( 3. , 3. , 0. ) };
	strays.insert( strays.end() , farOut.begin() , farOut.end() );
	m = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( strays , 20 , noise , k , &isolated );
	EXPECT_EQ( isolated , std::vector< size_t >( { count , count+1 , count+2 } ) );
}

TEST( NormalCovariances , ADenseNoisySamplingIsFittedOverAThinning )
{
	// The same noisy square at 10k and 200k points, finest cell 0.015: the
	// sparse run's patches span several times its noise and are fitted as they
	// are. The dense run's, over about the same count, span little more than
	// the noise: they read a fraction of it and tilt with it. So the dense run
	// is fitted over a thinning of itself, as far as its patches need to be 2.8
	// times as wide as the noise they read: here every second point, which
	// reads more of the noise and leaves a third of the tilted fits.
	const double sigma = 0.012 , cell = 0.015;
	NoisyPlane sparse = PlaneWithNoise( 10000 , 0. , 1. , sigma , 21 ) , dense = PlaneWithNoise( 200000 , 0. , 1. , sigma , 22 );
	const double inf = std::numeric_limits< double >::infinity();
	struct Run { double noise; unsigned int stride; double tilted; };
	auto run = [&]( const std::vector< P3 > &points , double cell )
	{
		Run r; unsigned int k;
		std::vector< Matrix< double , 3 , 3 > > m = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( points , 20 , r.noise , k , nullptr , nullptr , inf , nullptr , cell , &r.stride );
		// More than 13 degrees off.
		size_t tilted = 0;
		for( const Matrix< double , 3 , 3 > &n : m ) tilted += n( 2 , 2 )<0.95;
		r.tilted = (double)tilted / points.size();
		return r;
	};
	const Run few = run( sparse.noisy , cell ) , many = run( dense.noisy , cell ) , plain = run( dense.noisy , 0. );
	EXPECT_EQ( few.stride , 1u );
	EXPECT_EQ( plain.stride , 1u );
	EXPECT_GE( many.stride , 2u );
	EXPECT_LT( few.tilted , 0.01 );
	EXPECT_GT( many.noise , 1.1 * plain.noise ) << "sparse " << few.noise;
	EXPECT_LT( many.noise , few.noise );
	EXPECT_LT( many.tilted , 0.5 * plain.tilted ) << "sparse " << few.tilted;
}

TEST( NormalCovariances , ANoisierPartGetsPatchesOfItsOwnSize )
{
	// A unit square of z = 0 (spacing about 0.007), clean for x < 0.75 and with
	// noise of about the spacing beyond. The median spread is the clean part's,
	// so the run's count stays at 20, which tilts the noisy part's fits by tens
	// of degrees; with a floor, that part gets wider patches of its own.
	NoisyPlane clean = PlaneWithNoise( 20000 , 0. , 1. , 0. , 12 ) , noisy = PlaneWithNoise( 20000 , 0. , 1. , 0.007 , 13 );
	std::vector< P3 > points;
	for( const P3 &p : clean.noisy ) if( p[0]<0.75 ) points.push_back( p );
	for( const P3 &p : noisy.noisy ) if( p[0]>=0.75 ) points.push_back( p );
	// The mean |n_z| over the noisy part away from the borders.
	auto alignment = [&]( const std::vector< Matrix< double , 3 , 3 > > &m )
	{
		double sum = 0; size_t count = 0;
		for( size_t i=0 ; i<points.size() ; i++ )
			if( points[i][0]>0.85 && std::min( { points[i][1] , 1-points[i][0] , 1-points[i][1] } )>0.1 ) sum += std::sqrt( m[i]( 2 , 2 ) ) , count++;
		return sum / count;
	};
	double noise , floorNoise; unsigned int k , floorK;
	std::vector< double > spreads , floorSpreads;
	std::vector< Matrix< double , 3 , 3 > > plain = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( points , 20 , noise , k , nullptr , &spreads );
	std::vector< Matrix< double , 3 , 3 > > own = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( points , 20 , floorNoise , floorK , nullptr , &floorSpreads , 0.001 );
	EXPECT_EQ( k , 20u );
	EXPECT_EQ( floorK , 20u );
	EXPECT_EQ( noise , floorNoise );
	ASSERT_EQ( spreads.size() , points.size() );
	ASSERT_EQ( floorSpreads.size() , points.size() );
	double before = alignment( plain ) , after = alignment( own );
	EXPECT_LT( before , 0.93 ) << "after " << after;
	EXPECT_GT( after , 0.98 ) << "before " << before;
	// The clean part is fitted as before.
	for( size_t i=0 ; i<points.size() ; i++ ) if( points[i][0]<0.7 ){ ASSERT_EQ( plain[i]( 2 , 2 ) , own[i]( 2 , 2 ) ) << "point " << i; }
}

TEST( NormalCovariances , ANoisierPartWiderThanItsPatchesIsReadForItsNoise )
{
	// The square of the test above, but the noisy part's noise (0.03) is wider
	// than its 20-neighbour patches (radius about 0.018): those fits tilt with
	// the noise and read a spread that follows the patch, about a third of its
	// radius, under a floor of 0.01. They are fitted again all the same, and then
	// read the noise; the clean part is left as it was.
	NoisyPlane clean = PlaneWithNoise( 20000 , 0. , 1. , 0. , 12 ) , noisy = PlaneWithNoise( 20000 , 0. , 1. , 0.03 , 13 );
	std::vector< P3 > points;
	for( const P3 &p : clean.noisy ) if( p[0]<0.75 ) points.push_back( p );
	for( const P3 &p : noisy.noisy ) if( p[0]>=0.75 ) points.push_back( p );
	auto noisyPart = [&]( size_t i ){ return points[i][0]>0.85 && std::min( { points[i][1] , 1-points[i][1] } )>0.1; };

	double noise; unsigned int k;
	std::vector< double > firstSpreads , spreads;
	std::vector< Matrix< double , 3 , 3 > > first = UnsignedNormals::GetNormalCovariances< double , 3 >( points , 20 , &firstSpreads );
	std::vector< Matrix< double , 3 , 3 > > own = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( points , 20 , noise , k , nullptr , &spreads , 0.01 );
	EXPECT_EQ( k , 20u );
	ASSERT_EQ( spreads.size() , points.size() );
	std::vector< double > before , after;
	double alignedBefore = 0 , alignedAfter = 0;
	for( size_t i=0 ; i<points.size() ; i++ ) if( noisyPart( i ) )
	{
		before.push_back( firstSpreads[i] ) , after.push_back( spreads[i] );
		alignedBefore += std::sqrt( first[i]( 2 , 2 ) ) , alignedAfter += std::sqrt( own[i]( 2 , 2 ) );
	}
	ASSERT_FALSE( before.empty() );
	double readBefore = UnsignedNormals::Median( before ) , readAfter = UnsignedNormals::Median( after );
	EXPECT_LT( readBefore , 0.01 ) << "the first fits already read the noise: the case tests nothing";
	EXPECT_GT( readAfter , 0.015 ) << "before " << readBefore;
	EXPECT_GT( alignedAfter / after.size() , alignedBefore / before.size() + 0.1 );
	for( size_t i=0 ; i<points.size() ; i++ ) if( points[i][0]<0.7 ){ ASSERT_EQ( first[i]( 2 , 2 ) , own[i]( 2 , 2 ) ) << "point " << i; }
}
