#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "Include/OrderedSampler.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;
typedef std::array< int , 3 > Cell;

namespace
{
	// The lambda refers to points without copying, and some callers pass a temporary that is gone
	// once the sampler is returned. The tests therefore need the sampler to read its points during
	// construction.
	OrderedSampler< 3 > Sample( const std::vector< P3 > &points , unsigned int resolution )
	{
		return OrderedSampler< 3 >( [&]( size_t i ){ return points[i]; } , points.size() , resolution );
	}
}

TEST( OrderedSampler , NoSamplesGiveNoEntries )
{
	OrderedSampler< 3 > s = Sample( {} , 8 );
	EXPECT_EQ( s.size() , 0u );
	EXPECT_EQ( s.resolution() , 8u );
}

TEST( OrderedSampler , SamplesOfOneCellShareOneEntry )
{
	std::vector< P3 > points = { P3( 0.3 , 0.3 , 0.3 ) , P3( 0.26 , 0.49 , 0.374 ) , P3( 0.251 , 0.251 , 0.251 ) };
	OrderedSampler< 3 > s = Sample( points , 4 );
	ASSERT_EQ( s.size() , 1u );
	EXPECT_EQ( s[0].cell , ( Cell{ { 1 , 1 , 1 } } ) );
	std::vector< size_t > indices( s[0].sampleIndices.begin() , s[0].sampleIndices.end() );
	std::sort( indices.begin() , indices.end() );
	EXPECT_EQ( indices , ( std::vector< size_t >{ 0 , 1 , 2 } ) );
}

TEST( OrderedSampler , CellsAreClampedIntoTheGrid )
{
	const double nan = std::numeric_limits< double >::quiet_NaN();
	struct Case { P3 p; Cell cell; };
	// A cell is the coordinate times 8, rounded down and held within 0 to 7: 0.125 gives exactly
	// 1, 0.124999 gives 0, and 1 would give 8 but is held at 7. The huge values do not fit an int,
	// so they must be limited before the conversion, and NaN must land in cell 0.
	const Case cases[] =
	{
		{ P3( 1. , 1. , 1. ) , { { 7 , 7 , 7 } } } ,
		{ P3( 0. , 0. , 0. ) , { { 0 , 0 , 0 } } } ,
		{ P3( 0.125 , 0.124999 , 0.5 ) , { { 1 , 0 , 4 } } } ,
		{ P3( -0.2 , 1.7 , 1e300 ) , { { 0 , 7 , 7 } } } ,
		{ P3( nan , 0.5 , -1e300 ) , { { 0 , 4 , 0 } } } ,
	};
	for( const Case &c : cases )
	{
		OrderedSampler< 3 > s = Sample( { c.p } , 8 );
		ASSERT_EQ( s.size() , 1u );
		EXPECT_EQ( s[0].cell , c.cell ) << c.p;
	}
}

TEST( OrderedSampler , CellsAreOrderedWithXMostSignificant )
{
	std::vector< P3 > points = { P3( 0.2 , 0.1 , 0.1 ) , P3( 0.1 , 0.7 , 0.2 ) , P3( 0.1 , 0.7 , 0.1 ) , P3( 0.1 , 0.1 , 0.9 ) };
	OrderedSampler< 3 > s = Sample( points , 8 );
	ASSERT_EQ( s.size() , 4u );
	EXPECT_EQ( s[0].cell , ( Cell{ { 0 , 0 , 7 } } ) );
	EXPECT_EQ( s[1].cell , ( Cell{ { 0 , 5 , 0 } } ) );
	EXPECT_EQ( s[2].cell , ( Cell{ { 0 , 5 , 1 } } ) );
	EXPECT_EQ( s[3].cell , ( Cell{ { 1 , 0 , 0 } } ) );
	EXPECT_EQ( std::vector< size_t >( s[2].sampleIndices.begin() , s[2].sampleIndices.end() ) , ( std::vector< size_t >{ 1 } ) );
}

// Every sample appears exactly once, in the entry of its own cell; entries are
// strictly increasing, so every occupied cell is listed once.
TEST( OrderedSampler , RandomSamplesAreEachListedOnceInTheirCell )
{
	std::mt19937 gen( 5 );
	// The range reaches past both ends of the unit interval so that clamped points are counted
	// too.
	std::uniform_real_distribution< double > u( -0.05 , 1.05 );
	std::vector< P3 > points( 5000 );
	for( P3 &p : points ) p = P3( u( gen ) , u( gen ) , u( gen )*0.1 );
	for( unsigned int resolution : { 1u , 4u , 32u } )
	{
		OrderedSampler< 3 > s = Sample( points , resolution );
		EXPECT_EQ( s.sampleCount() , points.size() );
		std::vector< int > seen( points.size() , 0 );
		for( size_t e=0 ; e<s.size() ; e++ )
		{
			ASSERT_FALSE( s[e].sampleIndices.empty() );
			if( e ){ EXPECT_LT( s[e-1].cell , s[e].cell ); }
			for( size_t i : s[e].sampleIndices )
			{
				ASSERT_LT( i , points.size() );
				seen[i]++;
				EXPECT_EQ( SamplerCell< 3 >( points[i] , resolution ) , s[e].cell );
			}
		}
		// Counts the samples seen exactly once, so a sample that is missing or listed twice lowers
		// the result.
		EXPECT_EQ( std::count( seen.begin() , seen.end() , 1 ) , (long)points.size() ) << "resolution " << resolution;
	}
}

TEST( OrderedPositionSampler , KeepsThePositionsOfEachCell )
{
	std::vector< P3 > points = { P3( 0.9 , 0.9 , 0.9 ) , P3( 0.1 , 0.2 , 0.3 ) , P3( 0.95 , 0.8 , 0.99 ) };
	OrderedPositionSampler< 3 > s( [&]( size_t i ){ return points[i]; } , points.size() , 2 );
	ASSERT_EQ( s.size() , 2u );
	EXPECT_EQ( s[0].cell , ( Cell{ { 0 , 0 , 0 } } ) );
	EXPECT_EQ( s[0].positions , ( std::vector< P3 >{ points[1] } ) );
	EXPECT_EQ( s[1].cell , ( Cell{ { 1 , 1 , 1 } } ) );
	// The order within the cell is not fixed by this test, so either arrangement of the two points
	// passes.
	std::vector< P3 > upper = s[1].positions;
	ASSERT_EQ( upper.size() , 2u );
	EXPECT_TRUE( ( upper[0]==points[0] && upper[1]==points[2] ) || ( upper[0]==points[2] && upper[1]==points[0] ) );
}

TEST( OrderedSampler , WithinACellSamplesAreInIncreasingIndexOnAnyThreadCount )
{
	// The splatted sums depend on this order. Enough samples that the sort
	// runs on several threads; many share a cell at the coarse resolution.
	std::mt19937 gen( 9 );
	std::uniform_real_distribution< double > u( 0. , 1. );
	std::vector< P3 > points( 200000 );
	for( P3 &p : points ) p = P3( u( gen ) , u( gen )*u( gen ) , 0.5 );
	for( unsigned int threads : { 1u , 4u } ) for( unsigned int resolution : { 4u , 64u , 1u<<16 , 1u<<22 } )
	{
		ThreadCount scope( threads );
		std::vector< std::pair< Cell , size_t > > pairs( points.size() );
		for( size_t i=0 ; i<points.size() ; i++ ) pairs[i] = std::make_pair( SamplerCell< 3 >( points[i] , resolution ) , i );
		std::stable_sort( pairs.begin() , pairs.end() , []( const auto &a , const auto &b ){ return a.first<b.first; } );
		std::vector< size_t > expected , got;
		for( const auto &p : pairs ) expected.push_back( p.second );
		OrderedSampler< 3 > s = Sample( points , resolution );
		for( size_t e=0 ; e<s.size() ; e++ ) got.insert( got.end() , s[e].sampleIndices.begin() , s[e].sampleIndices.end() );
		EXPECT_EQ( got , expected ) << "threads " << threads << ", resolution " << resolution;
	}
}
