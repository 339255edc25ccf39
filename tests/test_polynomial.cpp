#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "Tarsel/Polynomial.h"
#include "tests/TestSupport.h"

using namespace Tarsel::Polynomial;
typedef Polynomial< 1 , 2 , double , double > Quadratic;
typedef Polynomial< 1 , 3 , double , double > Cubic;

namespace
{
	template< unsigned int Degree >
	std::vector< double > SortedRoots( const Polynomial< 1 , Degree , double , double > &p , double eps , unsigned int &count )
	{
		double out[Degree];
		count = p.roots( out , eps );
		std::vector< double > r( out , out+count );
		std::sort( r.begin() , r.end() );
		return r;
	}

	template< unsigned int Degree >
	Polynomial< 1 , Degree , double , double > Make( std::initializer_list< double > c )
	{
		Polynomial< 1 , Degree , double , double > p;
		unsigned int i = 0;
		for( double v : c ) p.coefficient( i++ ) = v;
		return p;
	}
}

TEST( Polynomial , Evaluation )
{
	Cubic p = Make< 3 >( { 1 , -2 , 3 , 4 } );
	for( double t : { -2. , 0. , 0.5 , 3. } ) EXPECT_DOUBLE_EQ( p( t ) , 1 - 2*t + 3*t*t + 4*t*t*t );
}

TEST( Polynomial , QuadraticRoots )
{
	struct Case { std::initializer_list< double > c; std::vector< double > roots; };
	const Case cases[] =
	{
		{ { 0 , 0 , 1 } , { 0 , 0 } } ,        // c0 and c1 vanish: a double root at 0
		{ { 0 , 2 , 1 } , { -2 , 0 } } ,
		{ { 0 , 2 , 0 } , { 0 } } ,            // c0 = 0 and no quadratic term
		{ { 1e-30 , 2 , 1 } , { -2 , 0 } } ,   // a constant below the tolerance counts as 0
		{ { 1 , 0 , 1 } , {} } ,               // negative discriminant
		{ { 1 , -2 , 1 } , { 1 } } ,           // zero discriminant
		{ { -1 , 0 , 1 } , { -1 , 1 } } ,
		{ { 6 , -5 , 1 } , { 2 , 3 } } ,
		{ { 2 , 4 , 0 } , { -0.5 } } ,         // linear
		{ { 1 , 0 , 0 } , {} } ,               // non-zero constant
	};
	for( const Case &c : cases )
	{
		unsigned int count;
		std::vector< double > r = SortedRoots( Make< 2 >( c.c ) , 1e-24 , count );
		ASSERT_EQ( count , c.roots.size() ) << "c0 = " << *c.c.begin();
		for( size_t i=0 ; i<r.size() ; i++ ) EXPECT_NEAR( r[i] , c.roots[i] , 1e-12 );
	}
}

TEST( Polynomial , CubicRoots )
{
	struct Case { std::initializer_list< double > c; std::vector< double > roots; };
	const Case cases[] =
	{
		{ { 0 , -1 , 0 , 1 } , { -1 , 0 , 1 } } ,        // t^3 - t
		{ { -6 , 11 , -6 , 1 } , { 1 , 2 , 3 } } ,
		{ { 2 , -3 , 0 , 1 } , { -2 , 1 , 1 } } ,        // double root: the acos argument sits on the clamp
		{ { -1 , 3 , -3 , 1 } , { 1 , 1 , 1 } } ,        // triple root
		{ { 1 , 1 , 0 , 1 } , { -0.6823278038280193 } } ,  // one real root and a complex pair
		{ { -8 , 0 , 0 , 1 } , { 2 } } ,
		{ { 6 , -5 , 1 , 0 } , { 2 , 3 } } ,             // no cubic term
		{ { 0 , 0 , 0 , 2 } , { 0 , 0 , 0 } } ,
	};
	for( const Case &c : cases )
	{
		unsigned int count;
		std::vector< double > r = SortedRoots( Make< 3 >( c.c ) , 1e-24 , count );
		ASSERT_EQ( count , c.roots.size() ) << "c0 = " << *c.c.begin();
		for( size_t i=0 ; i<r.size() ; i++ ) EXPECT_NEAR( r[i] , c.roots[i] , 1e-6 );
	}
}

// A complex pair whose imaginary part is below the tolerance is reported as a double real root.
TEST( Polynomial , CubicNearDoubleRootWithinTolerance )
{
	// (t-1)^2 (t+2) perturbed so that the pair becomes barely complex.
	Cubic p = Make< 3 >( { 2 + 1e-12 , -3 , 0 , 1 } );
	double out[3];
	EXPECT_EQ( p.roots( out , 1e-24 ) , 1u );
	EXPECT_EQ( p.roots( out , 1e-3 ) , 2u );
	EXPECT_NEAR( out[0] , -2 , 1e-6 );
	EXPECT_NEAR( out[1] , 1 , 1e-5 );
}

// Random cubics: every reported root satisfies the polynomial, and the count
// agrees with the sign of the discriminant.
TEST( Polynomial , RandomCubicsBySubstitution )
{
	std::mt19937 rng( 7 );
	std::uniform_real_distribution< double > u( -10 , 10 );
	for( int trial=0 ; trial<2000 ; trial++ )
	{
		double a = u( rng ) , b = u( rng ) , c = u( rng ) , d = u( rng );
		Cubic p = Make< 3 >( { d , c , b , a } );
		double disc = 18*a*b*c*d - 4*b*b*b*d + b*b*c*c - 4*a*c*c*c - 27*a*a*d*d;
		double out[3];
		unsigned int count = p.roots( out , 1e-24 );
		if( std::fabs( disc )>1e-6 ){ EXPECT_EQ( count , disc>0 ? 3u : 1u ) << a << " " << b << " " << c << " " << d; }
		for( unsigned int i=0 ; i<count ; i++ )
		{
			double t = out[i] , scale = std::fabs( a*t*t*t ) + std::fabs( b*t*t ) + std::fabs( c*t ) + std::fabs( d );
			EXPECT_LE( std::fabs( p( t ) ) , 1e-9 * scale ) << a << " " << b << " " << c << " " << d << " root " << t;
		}
	}
}

TEST( Polynomial , CubeRoot )
{
	for( double h : { 0. , 1. , 7.999 , 8. , 27. , 0.001 , 1e-200 , 3e150 , -64. , -1e-9 } )
		EXPECT_NEAR( CubeRoot( h ) , std::cbrt( h ) , 1e-14 * std::fabs( std::cbrt( h ) ) ) << h;
}

TEST( PolynomialDeathTest , CoefficientOutOfBounds )
{
	Quadratic q;
	EXPECT_ERROR( q.coefficient( 3 )  , "degree out of bounds: 3 > 2" );
	const Cubic c;
	EXPECT_ERROR( c.coefficient( 4 )  , "degree out of bounds: 4 > 3" );
}
