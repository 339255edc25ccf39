#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.gridValues.h"
#include "Include/Hat.regularHierarchy.h"
#include "Orvane/Orvane.SampleMedian.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;

namespace
{
	std::vector< P3 > SpherePoints( size_t n , unsigned int seed )
	{
		std::mt19937 gen( seed );
		std::normal_distribution< double > g( 0. , 1. );
		std::vector< P3 > points;
		for( size_t i=0 ; i<n ; i++ )
		{
			P3 d( g( gen ) , g( gen ) , g( gen ) );
			points.push_back( P3( 0.5 , 0.5 , 0.5 ) + d * ( 0.3 / P3::Length( d ) ) );
		}
		return points;
	}

	// Random coefficients on every depth: a function with detail at each level.
	template< typename H >
	std::vector< Eigen::VectorXd > RandomLevels( const H &hierarchy , unsigned int seed )
	{
		std::mt19937 gen( seed );
		std::uniform_real_distribution< double > u( -1. , 1. );
		std::vector< Eigen::VectorXd > levels( hierarchy.depth()+1 );
		for( unsigned int d=0 ; d<=hierarchy.depth() ; d++ )
		{
			levels[d].resize( (Eigen::Index)hierarchy.functionNum( d ) );
			for( Eigen::Index f=0 ; f<levels[d].size() ; f++ ) levels[d][f] = u( gen ) / ( 1<<d );
		}
		return levels;
	}

	// The trilinear interpolation of the full depth-e grid of values at p.
	double Interpolated( const Eigen::VectorXd &grid , unsigned int e , const P3 &p )
	{
		int r = 1<<e , c[3];
		double u[3];
		for( int k=0 ; k<3 ; k++ ){ double t = p[k]*r ; c[k] = std::min( r-1 , (int)std::floor( t ) ) ; u[k] = t - c[k]; }
		double value = 0;
		for( int k=0 ; k<8 ; k++ )
		{
			double w = 1;
			int o[3];
			for( int j=0 ; j<3 ; j++ ){ int b = ( k>>j )&1 ; o[j] = c[j]+b ; w *= b ? u[j] : 1-u[j]; }
			value += w * grid[ o[0] + ( r+1 )*( o[1] + (size_t)( r+1 )*o[2] ) ];
		}
		return value;
	}
}

// The value at a point sums the eight hats of every depth around it: on a
// function with detail at every depth it is the finest grid's interpolation.
TEST( PointValues , MatchTheFinestGridOnBothHierarchies )
{
	const unsigned int E = 5;
	std::vector< P3 > points = SpherePoints( 300 , 3 );
	Hat::HierarchicalRegularIndexer< 3 > regular( E );
	Hat::HierarchicalAdaptedIndexer< 3 > adapted( points.size() , [&]( size_t i ){ return points[i]; } , 1 , E );
	auto check = [&]( const auto &hierarchy , const char *name )
	{
		SCOPED_TRACE( name );
		std::vector< Eigen::VectorXd > levels = RandomLevels( hierarchy , 7 );
		Eigen::VectorXd grid = Hat::FullGridValues( hierarchy , levels , E );
		for( const P3 &p : points ) EXPECT_NEAR( Hat::PointValue( hierarchy , levels , p , 0 ) , Interpolated( grid , E , p ) , 1e-12 ) << p;
	};
	check( regular , "regular" );
	check( adapted , "adapted" );
}

// The shift moves the whole function by the median of its values at the
// points, and nothing when its zero does not pass among them.
TEST( SampleMedian , ShiftsTheFunctionByItsMedianAtThePoints )
{
	const unsigned int E = 4;
	Hat::HierarchicalRegularIndexer< 3 > hierarchy( E );
	std::vector< Eigen::VectorXd > levels = RandomLevels( hierarchy , 11 );
	std::vector< P3 > sphere = SpherePoints( 501 , 5 );
	std::vector< Point< float , 3 > > points = Orv::SampleMedian::Subsample( sphere.size() , [&]( size_t i ){ return sphere[i]; } );
	ASSERT_EQ( points.size() , sphere.size() );

	// Centre the function on the points first, so that its zero runs among them.
	std::vector< double > values;
	for( const Point< float , 3 > &p : points ) values.push_back( Hat::PointValue( hierarchy , levels , P3( p[0] , p[1] , p[2] ) , 0 ) );
	std::vector< double > sorted = values;
	std::sort( sorted.begin() , sorted.end() );
	Orv::SampleMedian::Subtract( levels , sorted[ sorted.size()/2 ] - 0.01 );

	Eigen::VectorXd before = Hat::FullGridValues( hierarchy , levels , E );
	ASSERT_TRUE( Orv::SampleMedian::Of( hierarchy , levels , points ).has_value() );
	double median = *Orv::SampleMedian::Of( hierarchy , levels , points );
	EXPECT_NEAR( median , 0.01 , 1e-12 );
	Orv::SampleMedian::Subtract( levels , median );
	Eigen::VectorXd after = Hat::FullGridValues( hierarchy , levels , E );
	EXPECT_LT( ( after - ( before.array() - median ).matrix() ).lpNorm< Eigen::Infinity >() , 1e-12 );
	EXPECT_NEAR( Orv::SampleMedian::Of( hierarchy , levels , points ).value_or( 1. ) , 0 , 1e-12 );

	// One sign at every point, or no points: nothing to shift by.
	Orv::SampleMedian::Subtract( levels , -10. );
	EXPECT_FALSE( Orv::SampleMedian::Of( hierarchy , levels , points ).has_value() );
	EXPECT_FALSE( Orv::SampleMedian::Of( hierarchy , levels , {} ).has_value() );

	// Many samples: an even spread of MaxPoints of them.
	std::vector< Point< float , 3 > > some = Orv::SampleMedian::Subsample( 4*Orv::SampleMedian::MaxPoints , []( size_t i ){ return P3( (double)i , 0 , 0 ); } );
	ASSERT_EQ( some.size() , Orv::SampleMedian::MaxPoints );
	EXPECT_EQ( some[1][0] , 4.f );
	EXPECT_EQ( some.back()[0] , (float)( 4*Orv::SampleMedian::MaxPoints-4 ) );
}

TEST( SampleMedian , ShareRisesWithTheNoise )
{
	const double cell = 0.01;
	struct Case { double noiseCells , share; };
	const Case cases[] = { { 0. , 0. } , { 0.25 , 0. } , { 0.375 , 0.5 } , { 0.5 , 1. } , { 3. , 1. } , { NAN , 0. } };
	for( const Case &c : cases ) EXPECT_NEAR( Orv::SampleMedian::Share( c.noiseCells * cell , cell ) , c.share , 1e-12 ) << c.noiseCells;
	EXPECT_EQ( Orv::SampleMedian::Share( 1. , 0. ) , 0. );
}
