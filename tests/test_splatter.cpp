#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Include/GridSamples.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef Hat::SquareMatrix< double , 3 , 1 > Tensor;
typedef GridSamples::TreeSplatter< 3 , Tensor > Splatter;
typedef Splatter::Node Node;

namespace
{
	// An estimator with one answer everywhere.
	struct ConstantEstimator : public GridSamples::Estimator< 3 >
	{
		double measure , spaceDepth;
		ConstantEstimator( double m , double d ) : measure( m ) , spaceDepth( d ) {}
		double sampleMeasure( P3 , unsigned int ) const override { return measure; }
		double depth( P3 , unsigned int ) const override { return spaceDepth; }
	};

	Tensor SomeTensor( void )
	{
		Tensor t;
		for( unsigned int i=0 ; i<Tensor::Size ; i++ ) t[i] = 1. + i;
		return t;
	}

	double DepthWeight( unsigned int k ){ return std::pow( 10. , (double)k ); }

	struct Field
	{
		std::vector< Sample > samples;
		OrderedSampler< 3 > sampler;
		Splatter splatter;
		Field( std::vector< Sample > s , unsigned int depth , const GridSamples::Estimator< 3 > &estimator , unsigned int radius=0 )
			: samples( s ) , sampler( [this]( size_t i ){ return samples[i].first; } , samples.size() , 1u<<depth ) , splatter( depth )
		{
			auto get = [this]( size_t i ) -> const Sample & { return samples[i]; };
			switch( radius )
			{
				case 0: splatter.splat< 0 >( get , sampler , estimator , DepthWeight ) ; break;
				case 1: splatter.splat< 1 >( get , sampler , estimator , DepthWeight ) ; break;
				case 2: splatter.splat< 2 >( get , sampler , estimator , DepthWeight ) ; break;
				default: splatter.splat< 4 >( get , sampler , estimator , DepthWeight ) ; break;
			}
		}
		// Sum of the coefficients of one space depth.
		Tensor total( unsigned int depth ) const
		{
			Tensor t;
			splatter.root().processNodes( [&]( const Node *n ){ if( n->depth()==(int)depth+1 ) t += n->nodeData; } );
			return t;
		}
	};

	void ExpectTensor( const Tensor &a , const Tensor &b , const std::string &what )
	{
		for( unsigned int i=0 ; i<Tensor::Size ; i++ ) EXPECT_NEAR( a[i] , b[i] , 1e-12 * ( 1 + std::fabs( b[i] ) ) ) << what << " entry " << i;
	}
}

TEST( Splatter , EstimatedDepthSplitsBetweenTwoDepths )
{
	const unsigned int D = 4;
	const double measure = 0.5;
	struct Case { double depth ; std::vector< std::pair< unsigned int , double > > shares; };
	Case cases[] =
	{
		{ 2.25 , { { 2 , 0.75 } , { 3 , 0.25 } } },
		{ 0.6 , { { 0 , 0.4 } , { 1 , 0.6 } } },
		{ 3. , { { 3 , 1. } } },
		{ 3.99 , { { 3 , 0.01 } , { 4 , 0.99 } } },
		// At or beyond the finest depth, or at or below the coarsest, one depth takes it all.
		{ 4. , { { 4 , 1. } } } , { 7.5 , { { 4 , 1. } } } , { 0. , { { 0 , 1. } } } , { -3. , { { 0 , 1. } } },
	};
	for( const Case &c : cases )
	{
		ConstantEstimator estimator( measure , c.depth );
		Field f( { Sample( P3( 0.3 , 0.6 , 0.45 ) , SomeTensor() ) } , D , estimator );
		for( unsigned int k=0 ; k<=D ; k++ )
		{
			double share = 0;
			for( auto s : c.shares ) if( s.first==k ) share = s.second;
			ExpectTensor( f.total( k ) , SomeTensor() * ( share * measure * DepthWeight( k ) ) , "depth " + std::to_string( c.depth ) + " level " + std::to_string( k ) );
		}
	}
}

TEST( Splatter , SampleOnAVertexFeedsOnlyThatVertex )
{
	// Space depth 2 exactly: everything lands at depth 2, where each position is a grid vertex.
	struct Case { P3 p ; std::array< int , 3 > vertex; };
	Case cases[] = { { P3( 0.5 , 0.25 , 0.75 ) , { 2 , 1 , 3 } } , { P3( 1. , 1. , 1. ) , { 4 , 4 , 4 } } , { P3( 0. , 0. , 0. ) , { 0 , 0 , 0 } } , { P3( 1. , 0. , 0.25 ) , { 4 , 0 , 1 } } };
	ConstantEstimator estimator( 1. , 2. );
	for( const Case &c : cases )
	{
		Field f( { Sample( c.p , SomeTensor() ) } , 4 , estimator );
		const Tensor expected = SomeTensor() * DepthWeight( 2 );
		const Node *n = f.splatter.vertexNode( 2 , c.vertex );
		ASSERT_TRUE( n ) << c.p;
		ExpectTensor( n->nodeData , expected , "vertex" );
		ExpectTensor( f.total( 2 ) , expected , "total" );
		// The field interpolates back to the same tensor at the sample.
		ExpectTensor( f.splatter( c.p , 0 ) , expected , "evaluation" );
	}
}

TEST( Splatter , KernelsPartitionUnityInsideTheCube )
{
	ConstantEstimator estimator( 1. , 4. );
	for( unsigned int radius : { 0u , 1u , 2u , 4u } )
	{
		// At depth 4 the sample sits in cell 7 or 8 per axis: even radius 4 stays inside.
		Field f( { Sample( P3( 0.47 , 0.52 , 0.54 ) , SomeTensor() ) } , 4 , estimator , radius );
		ExpectTensor( f.total( 4 ) , SomeTensor() * DepthWeight( 4 ) , "radius " + std::to_string( radius ) );
	}
	// Near a face the cubic kernel loses the weight of the vertices beyond it.
	Field f( { Sample( P3( 0.03125 , 0.5 , 0.5 ) , SomeTensor() ) } , 4 , estimator , 1 );
	ExpectTensor( f.total( 4 ) , SomeTensor() * ( DepthWeight( 4 ) * 47. / 48 ) , "face" );
}

TEST( Splatter , EvaluationSumsTheDepthsThatExist )
{
	// One sample at the finest depth near a corner and one at depth 0 elsewhere.
	const unsigned int D = 5;
	P3 fine( 0.1 , 0.15 , 0.12 ) , coarse( 0.8 , 0.7 , 0.9 );
	std::vector< Sample > samples = { Sample( fine , SomeTensor() ) , Sample( coarse , SomeTensor() ) };
	struct SplitEstimator : public GridSamples::Estimator< 3 >
	{
		P3 fine;
		double sampleMeasure( P3 , unsigned int ) const override { return 1.; }
		double depth( P3 p , unsigned int ) const override { return p==fine ? 5. : 0.; }
	} estimator;
	estimator.fine = fine;
	Field f( samples , D , estimator );

	// Depth 0 is one trilinear cell: per axis, vertex weights (1-x, x) at the sample and at the query.
	auto depthZero = [&]( const P3 &q )
	{
		double w = 1;
		for( unsigned int d=0 ; d<3 ; d++ ) w *= ( 1-coarse[d] ) * ( 1-q[d] ) + coarse[d] * q[d];
		return SomeTensor() * ( w * DepthWeight( 0 ) );
	};
	P3 far( 0.9 , 0.85 , 0.6 );
	ExpectTensor( f.splatter( far , 0 ) , depthZero( far ) , "far" );
	// At the fine sample the finest depth adds its own trilinear bump.
	double x[3] , bump = 1;
	for( unsigned int d=0 ; d<3 ; d++ ){ x[d] = fine[d] * 32 - std::floor( fine[d] * 32 ) ; bump *= ( 1-x[d] )*( 1-x[d] ) + x[d]*x[d]; }
	ExpectTensor( f.splatter( fine , 0 ) , depthZero( fine ) + SomeTensor() * ( bump * DepthWeight( D ) ) , "fine" );
}

TEST( Splatter , ThreadsEvaluateAlike )
{
	std::mt19937 gen( 4 );
	std::uniform_real_distribution< double > u( 0. , 1. );
	std::vector< Sample > samples;
	for( int i=0 ; i<500 ; i++ ) samples.push_back( Sample( P3( u( gen ) , u( gen ) , 0.3 ) , SomeTensor() ) );
	ConstantEstimator estimator( 1. , 3.4 );
	Field f( samples , 5 , estimator , 1 );
	std::vector< P3 > queries = UniformPoints( gen , 3000 );
	std::vector< double > serial( queries.size() ) , parallel( queries.size() );
	for( size_t i=0 ; i<queries.size() ; i++ ) serial[i] = f.splatter( queries[i] , 0 ).squareNorm();
	ThreadPool::ParallelFor( queries.size() , [&]( unsigned int t , size_t i ){ parallel[i] = f.splatter( queries[i] , t ).squareNorm(); } , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 5 );
	EXPECT_EQ( serial , parallel );
}

namespace
{
	// Every node depth first: depth, offsets and the payload's bytes.
	template< typename TreeNode >
	std::string Bytes( const TreeNode &root )
	{
		std::string bytes;
		root.processNodes( [&]( const TreeNode *n )
		{
			int key[] = { n->depth() , n->offset( 0 ) , n->offset( 1 ) , n->offset( 2 ) };
			bytes.append( (const char *)key , sizeof( key ) ).append( (const char *)&n->nodeData , sizeof( n->nodeData ) );
		} );
		return bytes;
	}

	// The number of tasks the field's splat cuts the work into.
	struct PlanProbe : public Splatter
	{
		PlanProbe( unsigned int depth ) : Splatter( depth ) {}
		size_t tasks( const OrderedSampler< 3 > &sampler , unsigned int threads ){ return _plan< 1 >( sampler , std::vector< double >( maxDepth()+2 , 1. ) , threads ).tasks.size(); }
	};
}

TEST( Splatter , AnyThreadCountSplatsTheSameBitsAsOne )
{
	// A dense clump, a sheet and scattered points, some on the faces of the cube,
	// so that the estimated depths spread over the field's depths and beyond.
	const unsigned int D = 6;
	std::mt19937 gen( 7 );
	std::uniform_real_distribution< double > u( 0. , 1. );
	std::normal_distribution< double > clump( 0. , 0.02 );
	std::vector< Sample > samples;
	for( int i=0 ; i<400 ; i++ ) samples.push_back( Sample( P3( 0.3 + clump( gen ) , 0.6 + clump( gen ) , 0.45 + clump( gen ) ) , SomeTensor() ) );
	for( int i=0 ; i<400 ; i++ ) samples.push_back( Sample( P3( u( gen ) , 0.8 , u( gen ) ) , SomeTensor() * u( gen ) ) );
	for( int i=0 ; i<60 ; i++ ) samples.push_back( Sample( P3( u( gen ) , u( gen ) , i%3 ? u( gen ) : 1. ) , SomeTensor() ) );
	auto position = [&]( size_t i ){ return samples[i].first; };
	auto get = [&]( size_t i ) -> const Sample & { return samples[i]; };

	// The density (radius 2) and the field (radius 1) it weighs, as bytes.
	auto build = [&]( unsigned int threads )
	{
		ThreadCount workers( threads );
		OrderedSampler< 3 > sampler( position , samples.size() , 1u<<D );
		GridSamples::TreeEstimator< 3 , 1 , 0 > estimator( 2 , D , position , sampler , 2. );
		Splatter splatter( D );
		splatter.splat< 1 >( get , sampler , estimator , DepthWeight );
		if( threads>1 ){ EXPECT_GT( PlanProbe( D ).tasks( sampler , threads ) , 2u ) << threads << " threads"; }
		return std::make_pair( Bytes( estimator.root() ) , Bytes( splatter.root() ) );
	};
	const std::pair< std::string , std::string > one = build( 1 );
	for( unsigned int threads : { 2u , 3u , 7u , 16u } )
	{
		const std::pair< std::string , std::string > many = build( threads );
		EXPECT_TRUE( many.first==one.first ) << "density, " << threads << " threads";
		EXPECT_TRUE( many.second==one.second ) << "field, " << threads << " threads";
	}
}

// A tree grown on several threads holds its new nodes in blocks of its own; a
// later splat on one thread must grow it the same way and free it whole.
TEST( Splatter , ATreeGrownOnManyThreadsGrowsOnWithOne )
{
	const unsigned int D = 5;
	std::mt19937 gen( 3 );
	std::uniform_real_distribution< double > u( 0. , 1. );
	std::vector< Sample > sheet , clump;
	for( int i=0 ; i<300 ; i++ ) sheet.push_back( Sample( P3( u( gen ) , 0.3 , u( gen ) ) , SomeTensor() ) );
	for( int i=0 ; i<200 ; i++ ) clump.push_back( Sample( P3( 0.7 + 0.05*u( gen ) , 0.7 + 0.05*u( gen ) , 0.2 + 0.05*u( gen ) ) , SomeTensor() * u( gen ) ) );
	ConstantEstimator estimator( 1. , 3.5 );
	auto splat = [&]( Splatter &splatter , const std::vector< Sample > &samples , unsigned int threads )
	{
		ThreadCount workers( threads );
		OrderedSampler< 3 > sampler( [&]( size_t i ){ return samples[i].first; } , samples.size() , 1u<<D );
		splatter.splat< 1 >( [&]( size_t i ) -> const Sample & { return samples[i]; } , sampler , estimator , DepthWeight );
	};
	Splatter serial( D ) , mixed( D );
	splat( serial , sheet , 1 ) , splat( serial , clump , 1 );
	splat( mixed , sheet , 4 ) , splat( mixed , clump , 1 );
	EXPECT_TRUE( Bytes( mixed.root() )==Bytes( serial.root() ) );
}

TEST( Splatter , SamplerCoarserThanTheFieldIsFatal )
{
	std::vector< Sample > samples = { Sample( P3( 0.5 , 0.5 , 0.5 ) , SomeTensor() ) };
	OrderedSampler< 3 > sampler( [&]( size_t i ){ return samples[i].first; } , 1 , 4 );
	Splatter splatter( 3 );
	ConstantEstimator estimator( 1. , 1. );
	EXPECT_ERROR( splatter.splat< 0 >( [&]( size_t i ){ return samples[i]; } , sampler , estimator , DepthWeight )  , "Sampler resolution" );
}
