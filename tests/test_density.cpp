/*
 * Checks the sampling-density estimator against values worked out by hand, from the
 * one-dimensional spline weights up to the depth, record and sample measure it reports for a
 * point. Most tests build a Fixture, which orders the points with a sampler and feeds them to an
 * estimator, and then query it or walk its tree. Tree depth runs one ahead of space depth, so the
 * vertices of space depth k are nodes at tree depth k+1. The last tests cover queries with no
 * samples nearby and constructor arguments that must end in an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "Include/GridSamples.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef GridSamples::TreeEstimator< 3 , 1 , 0 > Estimator;
typedef Estimator::Node Node;

namespace
{
	// Owns everything an estimator reads. The lambdas capture this, so they look points up in this
	// very object.
	struct Fixture
	{
		// Members are built in declaration order: the sampler reads points while it is
		// constructed, and the estimator reads both, so this order must stay.
		std::vector< P3 > points;
		OrderedSampler< 3 > sampler;
		Estimator estimator;
		// The sampler works at resolution 2^depth. depth may exceed kernelDepth, as in the case 3
		// and 5 below, but must not fall short of it.
		Fixture( std::vector< P3 > p , unsigned int radius , unsigned int kernelDepth , unsigned int depth , double samplesPerNode )
			: points( p ) , sampler( [this]( size_t i ){ return points[i]; } , points.size() , 1u<<depth ) ,
			  estimator( radius , kernelDepth , [this]( size_t i ){ return points[i]; } , sampler , samplesPerNode ) {}
	};

	// Sum of the records of all vertices of one space depth.
	GridSamples::DensityInfo< 3 > DepthTotal( const Estimator &e , unsigned int depth )
	{
		GridSamples::DensityInfo< 3 > total;
		e.root().processNodes( [&]( const Node *n ){ if( n->depth()==(int)depth+1 ) total += n->nodeData; } );
		return total;
	}

	// Cell 7 at depth 3 gives 7.5/8 = 0.9375 on that axis.
	P3 CellCentre( std::array< int , 3 > cell , unsigned int depth )
	{
		return P3( ( cell[0] + 0.5 ) / ( 1<<depth ) , ( cell[1] + 0.5 ) / ( 1<<depth ) , ( cell[2] + 0.5 ) / ( 1<<depth ) );
	}
}

TEST( Density , KernelWeights )
{
	double w1[2] , w3[4] , w5[6];
	GridSamples::BSplineWeights< 1 >( 0.3 , w1 );
	EXPECT_DOUBLE_EQ( w1[0] , 0.7 );
	EXPECT_DOUBLE_EQ( w1[1] , 0.3 );
	GridSamples::BSplineWeights< 3 >( 0.5 , w3 );
	const double cubic[] = { 1./48 , 23./48 , 23./48 , 1./48 };
	for( int j=0 ; j<4 ; j++ ) EXPECT_NEAR( w3[j] , cubic[j] , 1e-15 );
	GridSamples::BSplineWeights< 3 >( 0.2 , w3 );
	EXPECT_NEAR( w3[0] , 0.8*0.8*0.8/6 , 1e-15 );
	EXPECT_NEAR( w3[3] , 0.2*0.2*0.2/6 , 1e-15 );
	GridSamples::BSplineWeights< 5 >( 0.37 , w5 );
	double sum = 0;
	for( double w : w5 ){ EXPECT_GT( w , 0 ) ; sum += w; }
	EXPECT_NEAR( sum , 1. , 1e-14 );

	// The normaliser is the reciprocal of the largest weight of a centred sample: 1/2 for the
	// linear kernel of radius 0 and 23/48 for the cubic one of radius 1. The scale then grows
	// fourfold per depth.
	struct Case { unsigned int radius ; double normaliser; };
	for( Case c : { Case{ 0 , 2. } , Case{ 1 , 48./23 } } )
	{
		Fixture f( { P3( 0.3 , 0.4 , 0.5 ) } , c.radius , 3 , 3 , 2. );
		EXPECT_NEAR( f.estimator.normaliser() , c.normaliser , 1e-14 );
		for( unsigned int k=0 ; k<=3 ; k++ ) EXPECT_NEAR( f.estimator.depthScale( k ) , c.normaliser * std::pow( 4. , k ) , 1e-12 );
	}
}

TEST( Density , RadiusZeroSampleAtCellCentreFeedsItsEightCorners )
{
	struct Case { unsigned int kernelDepth , depth ; std::array< int , 3 > cell; };
	for( Case c : { Case{ 2 , 2 , { 1 , 2 , 0 } } , Case{ 3 , 5 , { 7 , 7 , 7 } } , Case{ 4 , 4 , { 0 , 0 , 0 } } } )
	{
		const unsigned int K = c.kernelDepth;
		P3 p = CellCentre( c.cell , K );
		Fixture f( { p } , 0 , K , c.depth , 2. );
		// A centred sample gives each corner 1/2 per axis, hence 1/8 of the scale. For K = 2 the
		// scale is 2 * 16 = 32 and the share 4.
		const double share = f.estimator.depthScale( K ) / 8;
		unsigned int fed = 0;
		f.estimator.root().processNodes( [&]( const Node *n )
		{
			if( n->depth()!=(int)K+1 ) return;
			bool corner = true;
			for( unsigned int d=0 ; d<3 ; d++ ) corner &= n->offset( d )==c.cell[d] || n->offset( d )==c.cell[d]+1;
			if( corner )
			{
				fed++;
				EXPECT_DOUBLE_EQ( n->nodeData.weight , share );
				for( unsigned int d=0 ; d<3 ; d++ ) EXPECT_DOUBLE_EQ( n->nodeData.weightedPosition[d] , share * p[d] );
			}
			else EXPECT_EQ( n->nodeData.weight , 0 ) << "vertex ( " << n->offset(0) << " " << n->offset(1) << " " << n->offset(2) << " )";
		} );
		// The walk visits only nodes that exist, so a missing corner would go unnoticed without
		// this count.
		EXPECT_EQ( fed , 8u );
		// Inside the cube nothing is dropped: every depth holds the full scale.
		for( unsigned int k=0 ; k<=K ; k++ ) EXPECT_NEAR( DepthTotal( f.estimator , k ).weight , f.estimator.depthScale( k ) , 1e-9 * f.estimator.depthScale( k ) );
	}
}

TEST( Density , WeightOutsideTheCubeIsDropped )
{
	// Cubic kernel centred in cell (0,0,0): the vertex at offset -1 would take 1/48 per dimension.
	const unsigned int K = 3;
	Fixture f( { CellCentre( { 0 , 0 , 0 } , K ) } , 1 , K , K , 2. );
	// On each axis 23 + 23 + 1 of the 48 parts stay inside, and the three axes multiply.
	double expected = f.estimator.depthScale( K ) * std::pow( 47./48 , 3 );
	EXPECT_NEAR( DepthTotal( f.estimator , K ).weight , expected , 1e-12 * expected );
}

TEST( Density , FractionalDepth )
{
	// m samples at the centre p of finest cell (0,0,0), radius 0. At space depth
	// k the grid position of p is x = 2^(k-K-1) per axis and the normalised
	// count is c(k) = m N ( (1-x)^2 + x^2 )^3 with N = 2.
	const unsigned int K = 3;
	// The squares arise because the same linear weights apply twice, once when the sample is
	// spread to the vertices and again when the record is read back at p.
	auto count = [&]( unsigned int m , int k ){ double x = std::pow( 2. , k-(int)K-1 ) ; return m * 2. * std::pow( ( 1-x )*( 1-x ) + x*x , 3 ); };
	// A weight of -1 means that only the depth is checked.
	struct Case { const char *name ; unsigned int m ; double S , depth , weight; };
	const double l = std::log( 2. );
	// The expected depths come to 3 + log2( 16/2 ) = 6, about 0.87, and about -1.54, so an
	// estimate may lie beyond either end of the tree.
	Case cases[] =
	{
		// c(K) = 16 >= S = 2: extrapolated finer, beyond the kernel depth.
		{ "finer" , 64 , 2. , K + std::log( count( 64 , K ) / 2. ) / l , 64 * 2. * std::pow( 4. , K ) / 8 },
		// c(0) = 1.376 >= 1 > c(1) = 0.954: log interpolation between space depths 0 and 1.
		{ "between" , 1 , 1. , std::log( 1. / count( 1 , 0 ) ) / std::log( count( 1 , 1 ) / count( 1 , 0 ) ) , -1 },
		// Nothing reaches S = 4: extrapolated coarser from space depth 0.
		{ "coarser" , 1 , 4. , std::log( count( 1 , 0 ) / 4. ) / l , -1 },
	};
	for( const Case &c : cases )
	{
		P3 p = CellCentre( { 0 , 0 , 0 } , K );
		Fixture f( std::vector< P3 >( c.m , p ) , 0 , K , K , c.S );
		EXPECT_NEAR( f.estimator.depth( p , 0 ) , c.depth , 1e-12 ) << c.name;
		if( c.weight>0 )
		{
			// Although the estimated depth is 6, the record comes from kernel depth 3: 64 * 2 *
			// 4^3 / 8 = 1024.
			EXPECT_NEAR( f.estimator( p , 0 ).weight , c.weight , 1e-12 * c.weight ) << c.name;
			EXPECT_NEAR( f.estimator.sampleMeasure( p , 0 ) , 1. / c.weight , 1e-12 / c.weight ) << c.name;
		}
	}
	EXPECT_GT( cases[0].depth , (double)K );
}

TEST( Density , RecordInterpolatesBetweenTheDepthsAroundTheEstimate )
{
	std::mt19937 gen( 3 );
	std::uniform_real_distribution< double > u( 0.2 , 0.8 );
	std::vector< P3 > points;
	for( int i=0 ; i<300 ; i++ ) points.push_back( P3( u( gen ) , u( gen ) , 0.5 + 0.05 * u( gen ) ) );
	Fixture f( points , 1 , 5 , 6 , 2. );
	for( size_t i=0 ; i<points.size() ; i+=37 )
	{
		const P3 &p = points[i];
		// evaluate takes tree depths, hence the + 1. The two assertions keep both b and b+1 within
		// tree depths 1 to 6, the finest being kernel depth 5 plus one.
		double c = f.estimator.depth( p , 0 ) + 1;
		ASSERT_GT( c , 1. );
		ASSERT_LT( c , 6. );
		int b = (int)std::floor( c );
		double a = c - b;
		double expected = ( 1-a ) * f.estimator.evaluate( p , b , 0 ).weight + a * f.estimator.evaluate( p , b+1 , 0 ).weight;
		EXPECT_NEAR( f.estimator( p , 0 ).weight , expected , 1e-12 * expected );
		EXPECT_NEAR( f.estimator.sampleMeasure( p , 0 ) , 1. / expected , 1e-12 / expected );
	}
}

TEST( Density , ThreadsAnswerAlike )
{
	std::mt19937 gen( 9 );
	std::uniform_real_distribution< double > u( 0.1 , 0.9 );
	std::vector< P3 > points;
	for( int i=0 ; i<2000 ; i++ ){ double a = u( gen ) * 7 , b = u( gen ) * 3; points.push_back( P3( 0.5 + 0.3 * std::cos( a ) * std::sin( b ) , 0.5 + 0.3 * std::sin( a ) * std::sin( b ) , 0.5 + 0.3 * std::cos( b ) ) ); }
	Fixture f( points , 1 , 6 , 7 , 2. );
	std::vector< double > serial( points.size() ) , parallel( points.size() );
	for( size_t i=0 ; i<points.size() ; i++ ) serial[i] = f.estimator.depth( points[i] , 0 ) + f.estimator.sampleMeasure( points[i] , 0 );
	ThreadPool::ParallelFor( points.size() , [&]( unsigned int t , size_t i ){ parallel[i] = f.estimator.depth( points[i] , t ) + f.estimator.sampleMeasure( points[i] , t ); } , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 7 );
	// Compared exactly, without a tolerance: neither the thread index nor the scheduling may alter
	// even the last bit.
	EXPECT_EQ( serial , parallel );
}

TEST( Density , SampleOnALowerCellFaceIsFound )
{
	// Ties descend to the lower cell, which the kernel window of radius 0 does not create.
	struct Case { P3 p , nudge; };
	// The nudge moves the query just off the face into the upper cell, where lookup meets no tie.
	// The first point lies on a face along x only, the second along all three axes, since 0.25,
	// 0.75 and 0.625 are multiples of 1/8.
	for( Case c : { Case{ P3( 0.5 , 0.3 , 0.3 ) , P3( 1e-13 , 0. , 0. ) } , Case{ P3( 0.25 , 0.75 , 0.625 ) , P3( 1e-13 , 1e-13 , 1e-13 ) } } )
	{
		Fixture f( { c.p , P3( 0.7 , 0.7 , 0.2 ) } , 0 , 3 , 3 , 1.5 );
		P3 q = c.p + c.nudge;
		double w = f.estimator( c.p , 0 ).weight , wq = f.estimator( q , 0 ).weight;
		EXPECT_NEAR( w , wq , 1e-9 * wq ) << c.p;
		EXPECT_NEAR( f.estimator.depth( c.p , 0 ) , f.estimator.depth( q , 0 ) , 1e-9 ) << c.p;
	}
}

TEST( Density , FarFromTheSamples )
{
	P3 far( 0.9 , 0.9 , 0.9 );
	Fixture f( { P3( 0.1 , 0.1 , 0.1 ) , P3( 0.12 , 0.1 , 0.1 ) } , 1 , 5 , 5 , 2. );
	// The depth can still be extrapolated from coarse levels here, whereas the record and the
	// measure need nodes that do not exist around this point.
	double d = f.estimator.depth( far , 0 );
	EXPECT_TRUE( std::isfinite( d ) );
	EXPECT_LT( d , 5. );
	EXPECT_ERROR( f.estimator( far , 0 )  , "Couldn't find node: \\( 0.9 , 0.9 , 0.9 \\)" );
	EXPECT_ERROR( f.estimator.sampleMeasure( far , 0 )  , "Couldn't find node: \\( 0.9 , 0.9 , 0.9 \\)" );
}

TEST( Density , UnsupportedRadiusIsFatalBeforeAnySample )
{
	std::vector< P3 > points = { P3( 0.5 , 0.5 , 0.5 ) };
	OrderedSampler< 3 > sampler( [&]( size_t i ){ return points[i]; } , 1 , 8 );
	// Reading a sample before the radius is checked would abort with other text than the expected
	// message. The unreachable return gives the lambda its P3 result type.
	auto touched = []( size_t ){ fprintf( stderr , "sample touched\n" ) ; std::abort() ; return P3(); };
	EXPECT_ERROR( Estimator( 5 , 3 , touched , sampler , 2. )  , "Only radii \\[0,4\\] supported: 5" );
}

TEST( Density , SamplerCoarserThanTheKernelIsFatal )
{
	std::vector< P3 > points = { P3( 0.5 , 0.5 , 0.5 ) };
	// Resolution 4 is 2^2, one level short of the 2^3 = 8 that kernel depth 3 needs.
	OrderedSampler< 3 > sampler( [&]( size_t i ){ return points[i]; } , 1 , 4 );
	EXPECT_ERROR( Estimator( 1 , 3 , [&]( size_t i ){ return points[i]; } , sampler , 2. )  , "Sampler resolution" );
}
