/*
 * Tests MinimalAreaTriangulation::GetTriangulation on polygons with known answers, on a long
 * zero-area chain and on random rings. For the rings, AllTriangulations lists every possible
 * answer for the vertex count, and the result must be one of them and have the smallest total
 * area. Canonical strips winding and order for that comparison, so Cyclic checks the winding
 * separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "Tarsel/MinimalAreaTriangulation.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef std::array< unsigned int , 3 > Triangle;
typedef std::vector< Triangle > Triangles;

namespace
{
	double TotalArea( const std::vector< P3 > &p , const Triangles &t )
	{
		double a = 0;
		for( const Triangle &tri : t ) a += MinimalAreaTriangulation::TriangleArea( p[ tri[0] ] , p[ tri[1] ] , p[ tri[2] ] );
		return a;
	}

	// Sorting the corners makes { 2 , 3 , 0 } and { 0 , 2 , 3 } equal, and the set ignores the
	// order of the triangles. The argument is a copy, so the caller's windings survive.
	std::set< Triangle > Canonical( Triangles t )
	{
		std::set< Triangle > s;
		for( Triangle &tri : t ){ std::sort( tri.begin() , tri.end() ) ; s.insert( tri ); }
		return s;
	}

	// Every triangulation of the polygon i, i+1, ..., j closed by (i,j).
	std::vector< Triangles > AllTriangulations( unsigned int i , unsigned int j )
	{
		// An edge has one triangulation, the empty one. Returning no triangulation instead would
		// leave the loops below nothing to combine, and every larger polygon would come out empty.
		if( j-i<2 ) return { Triangles() };
		std::vector< Triangles > all;
		// k is the third corner of the triangle on edge (i,j). A triangulation has exactly one
		// such triangle, so none is listed twice. For 0..3, k=1 leaves 1,2,3 to split and k=2
		// leaves 0,1,2.
		for( unsigned int k=i+1 ; k<j ; k++ )
			for( const Triangles &l : AllTriangulations( i , k ) ) for( const Triangles &r : AllTriangulations( k , j ) )
			{
				Triangles t = l;
				t.insert( t.end() , r.begin() , r.end() );
				t.push_back( { i , k , j } );
				all.push_back( t );
			}
		return all;
	}

	// True when (a,b,c) follows the polygon's cyclic order.
	bool Cyclic( const Triangle &t )
	{
		// Some rotation must be increasing: { 2 , 3 , 0 } passes as 0,2,3, while { 0 , 2 , 1 } has
		// none.
		for( int r=0 ; r<3 ; r++ ) if( t[r]<t[(r+1)%3] && t[(r+1)%3]<t[(r+2)%3] ) return true;
		return false;
	}
}

TEST( MinimalAreaTriangulation , FixedAnswers )
{
	struct Case { const char *name ; std::vector< P3 > positions ; Triangles expected; };
	const P3 o( 0.3 , -0.2 , 0.7 );
	Case cases[] =
	{
		{ "triangle" , { P3( 0. , 0. , 0. ) , P3( 5. , 0. , 1. ) , P3( 0. , 2. , 0. ) } , { { 0 , 1 , 2 } } },
		// A planar square: both diagonals give area 1 exactly.
		{ "quad tie" , { P3( 0. , 0. , 0. ) , P3( 1. , 0. , 0. ) , P3( 1. , 1. , 0. ) , P3( 0. , 1. , 0. ) } , { { 0 , 1 , 2 } , { 2 , 3 , 0 } } },
		// Vertex 2 lifted: the 1-3 diagonal is cheaper.
		{ "quad 1-3" , { P3( 0. , 0. , 0. ) , P3( 1. , 0. , 0. ) , P3( 1. , 1. , 3. ) , P3( 0. , 1. , 0. ) } , { { 0 , 1 , 3 } , { 3 , 1 , 2 } } },
		// Vertex 1 lifted: the 0-2 diagonal is cheaper.
		{ "quad 0-2" , { P3( 0. , 0. , 0. ) , P3( 1. , 0. , 3. ) , P3( 1. , 1. , 0. ) , P3( 0. , 1. , 0. ) } , { { 0 , 1 , 2 } , { 2 , 3 , 0 } } },
		{ "coincident pentagon" , std::vector< P3 >( 5 , o ) , { { 0 , 1 , 2 } , { 0 , 2 , 3 } , { 0 , 3 , 4 } } },
		{ "coincident octagon" , std::vector< P3 >( 8 , o ) , { { 0 , 1 , 2 } , { 0 , 2 , 3 } , { 0 , 3 , 4 } , { 0 , 4 , 5 } , { 0 , 5 , 6 } , { 0 , 6 , 7 } } },
		{ "collinear hexagon" , { P3( 0. , 0. , 0. ) , P3( 1. , 1. , 1. ) , P3( 2. , 2. , 2. ) , P3( 3. , 3. , 3. ) , P3( 4. , 4. , 4. ) , P3( 5. , 5. , 5. ) } ,
			{ { 0 , 1 , 2 } , { 0 , 2 , 3 } , { 0 , 3 , 4 } , { 0 , 4 , 5 } } },
	};
	for( const Case &c : cases )
	{
		Triangles t;
		MinimalAreaTriangulation::GetTriangulation( c.positions , t );
		// Compares the order of the triangles and their first corners too, so ties must be broken
		// the same way on each run.
		EXPECT_EQ( t , c.expected ) << c.name;
	}
}

TEST( MinimalAreaTriangulation , LongDegeneratePolygonStaysFinite )
{
	// Zero-area chains must not defeat the memo (the output stage sees up to 12 vertices).
	std::vector< P3 > p;
	for( int i=0 ; i<40 ; i++ ) p.push_back( P3( (double)i , 0. , 0. ) );
	Triangles t;
	MinimalAreaTriangulation::GetTriangulation( p , t );
	ASSERT_EQ( t.size() , 38u );
	// With all areas zero every choice ties, and the expected result is the fan around vertex 0.
	for( unsigned int i=0 ; i<38 ; i++ ) EXPECT_EQ( t[i] , ( Triangle{ 0 , i+1 , i+2 } ) );
}

TEST( MinimalAreaTriangulation , RandomPolygonsMatchExhaustiveSearch )
{
	std::mt19937 gen( 5 );
	std::uniform_real_distribution< double > u( -0.4 , 0.4 );
	for( unsigned int n=4 ; n<=8 ; n++ ) for( int trial=0 ; trial<40 ; trial++ )
	{
		// A wobbly, non-planar ring.
		std::vector< P3 > p;
		for( unsigned int i=0 ; i<n ; i++ )
		{
			// The angle moves by at most 0.4 of a step, so neighbours stay at least 0.2 of a step
			// apart and keep their order around the ring.
			double a = 2 * M_PI * ( i + u( gen ) ) / n , r = 1 + u( gen );
			p.push_back( P3( r * std::cos( a ) , r * std::sin( a ) , 2 * u( gen ) ) );
		}
		Triangles t;
		MinimalAreaTriangulation::GetTriangulation( p , t );
		ASSERT_EQ( t.size() , n-2 );
		for( const Triangle &tri : t ) EXPECT_TRUE( Cyclic( tri ) ) << "n " << n << " trial " << trial;

		double best = std::numeric_limits< double >::infinity();
		bool valid = false;
		std::set< Triangle > mine = Canonical( t );
		// The number of candidates grows quickly with n: 2 for a quad and 132 for an octagon.
		for( const Triangles &candidate : AllTriangulations( 0 , n-1 ) )
		{
			best = std::min( best , TotalArea( p , candidate ) );
			// Area alone would not prove that the triangles cover the polygon; matching a listed
			// candidate does.
			if( Canonical( candidate )==mine ) valid = true;
		}
		EXPECT_TRUE( valid ) << "n " << n << " trial " << trial;
		// Areas are compared, not triangles, so another triangulation of equal area is accepted.
		EXPECT_NEAR( TotalArea( p , t ) , best , 1e-12 * best ) << "n " << n << " trial " << trial;
	}
}

TEST( MinimalAreaTriangulation , FewerThanThreeVerticesIsFatal )
{
	std::vector< P3 > p = { P3( 0. , 0. , 0. ) , P3( 1. , 0. , 0. ) };
	Triangles t;
	EXPECT_ERROR( MinimalAreaTriangulation::GetTriangulation( p , t )  , "\\[ERROR\\][^\n]*\n[^\n]*GetTriangulation\n *Expected at least three vertices: 2$" );
}
