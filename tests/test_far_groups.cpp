#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Orvane/Orvane.FarGroups.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;

namespace
{
	// count points on the unit sphere about the origin.
	std::vector< P3 > UnitSphere( size_t count , std::mt19937 &gen )
	{
		std::normal_distribution< double > g( 0. , 1. );
		std::vector< P3 > points;
		for( size_t i=0 ; i<count ; i++ )
		{
			P3 d( g( gen ) , g( gen ) , g( gen ) );
			points.push_back( d / P3::Length( d ) );
		}
		return points;
	}

	// count points in a ball of the given radius about centre.
	std::vector< P3 > Clump( size_t count , P3 centre , double radius , std::mt19937 &gen )
	{
		std::uniform_real_distribution< double > u( -1. , 1. );
		std::vector< P3 > points;
		while( points.size()<count )
		{
			P3 d( u( gen ) , u( gen ) , u( gen ) );
			if( P3::SquareNorm( d )<=1 ) points.push_back( centre + d * radius );
		}
		return points;
	}

	// count points along the segment from a to b, a little apart.
	std::vector< P3 > Rod( size_t count , P3 a , P3 b )
	{
		std::vector< P3 > points;
		for( size_t i=0 ; i<count ; i++ ) points.push_back( a + ( b - a ) * ( (double)i / (double)( count-1 ) ) );
		return points;
	}
}

// A unit sphere of 20k points with something added: the indices the rule takes
// must be exactly those of the far groups, whatever order the points come in.
TEST( FarGroups , OnlySmallGroupsBeyondAWideGapGo )
{
	struct Part { std::vector< P3 > points; bool far; };
	struct Case { std::string name; std::vector< Part > added; };
	std::mt19937 gen( 4 );
	const std::vector< Case > cases =
	{
		{ "nothing added" , {} } ,
		{ "a clump 50 units out" , { { Clump( 40 , P3( 50. , 0. , 0. ) , 0.05 , gen ) , true } } } ,
		{ "a patch of floor far below" , { { Clump( 150 , P3( 0. , 0. , -60. ) , 3. , gen ) , true } } } ,
		{ "a clump and a floor on two axes" , { { Clump( 40 , P3( 50. , 0. , 0. ) , 0.05 , gen ) , true } , { Clump( 150 , P3( 0. , 0. , -60. ) , 3. , gen ) , true } } } ,
		{ "clumps at both ends of an axis" , { { Clump( 30 , P3( 0. , 40. , 0. ) , 0.1 , gen ) , true } , { Clump( 30 , P3( 0. , -40. , 0. ) , 0.1 , gen ) , true } } } ,
		{ "a sparse mast rising from it" , { { Rod( 150 , P3( 0. , 0. , 1. ) , P3( 0. , 0. , 12. ) ) , false } } } ,
		{ "a clump only three sizes out" , { { Clump( 40 , P3( 7. , 0. , 0. ) , 0.05 , gen ) , false } } } ,
		{ "a second object of 2 % of the points" , { { Clump( 400 , P3( 50. , 0. , 0. ) , 0.1 , gen ) , false } } } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		std::vector< P3 > points = UnitSphere( 20000 , gen );
		std::vector< bool > far( points.size() , false );
		for( const Part &part : c.added ) for( const P3 &p : part.points ) points.push_back( p ) , far.push_back( part.far );
		// Shuffled together, so that no group is a run of indices.
		std::vector< size_t > order( points.size() );
		for( size_t i=0 ; i<order.size() ; i++ ) order[i] = i;
		std::shuffle( order.begin() , order.end() , gen );
		std::vector< size_t > expected;
		for( size_t i=0 ; i<order.size() ; i++ ) if( far[ order[i] ] ) expected.push_back( i );
		EXPECT_EQ( Orv::FarGroups::Of( points.size() , [&]( size_t i ){ return points[ order[i] ]; } ) , expected );
	}
}

// Too few points for a hundredth to be one point: nothing goes.
TEST( FarGroups , FewPointsKeepAll )
{
	std::vector< P3 > points = { P3( 0. , 0. , 0. ) , P3( 1. , 0. , 0. ) , P3( 0. , 1. , 0. ) , P3( 1000. , 0. , 0. ) };
	EXPECT_TRUE( Orv::FarGroups::Of( points.size() , [&]( size_t i ){ return points[i]; } ).empty() );
}
