#include <gtest/gtest.h>

#include "Include/Hat.h"
#include "tests/TestSupport.h"

using Tarsel::Hat::ElementFunction;

namespace
{
	// Restriction to cell e of the hat at vertex v, both given as triples.
	ElementFunction< 3 > Hat3( std::array< int , 3 > e , std::array< int , 3 > v ){ return ElementFunction< 3 >( e.data() , v.data() ); }
}

TEST( ElementFunction , IntegralsOfHatProductsOnOneCell )
{
	struct Case { std::array< int , 3 > a , b; double expected; };
	const std::array< int , 3 > cell = { { 0 , 0 , 0 } };
	const Case cases[] =
	{
		{ { { 0 , 0 , 0 } } , { { 0 , 0 , 0 } } , 1./27 } ,    // (1-x)^2 on every axis
		{ { { 1 , 1 , 1 } } , { { 1 , 1 , 1 } } , 1./27 } ,    // x^2 on every axis
		{ { { 0 , 0 , 0 } } , { { 1 , 0 , 0 } } , 1./54 } ,    // x(1-x) along one axis
		{ { { 0 , 1 , 0 } } , { { 0 , 1 , 1 } } , 1./54 } ,
		{ { { 0 , 0 , 0 } } , { { 1 , 1 , 0 } } , 1./108 } ,
		{ { { 0 , 0 , 0 } } , { { 1 , 1 , 1 } } , 1./216 } ,
		{ { { 0 , 0 , 0 } } , { { 2 , 0 , 0 } } , 0 } ,        // the second vertex's hat misses the cell
		{ { { 0 , 0 , -1 } } , { { 0 , 0 , 0 } } , 0 } ,
	};
	for( const Case &c : cases )
		EXPECT_NEAR( ( Hat3( cell , c.a ) * Hat3( cell , c.b ) ).integral( 1 ) , c.expected , 1e-15 ) << c.a[0] << c.a[1] << c.a[2] << " " << c.b[0] << c.b[1] << c.b[2];
}

TEST( ElementFunction , OutsideSupportIsZero )
{
	const std::array< int , 3 > v = { { 3 , 3 , 3 } };
	const std::array< int , 3 > cells[] = { { { 1 , 3 , 3 } } , { { 4 , 3 , 3 } } , { { 3 , 3 , 5 } } , { { 3 , 1 , 2 } } };
	for( const auto &e : cells )
	{
		ElementFunction< 3 > f = Hat3( e , v );
		EXPECT_EQ( f.coefficient , 0. );
		EXPECT_EQ( f.integral( 8 ) , 0. );
		EXPECT_EQ( ( f * Hat3( v , v ) ).integral( 8 ) , 0. );
	}
}

// The hats of a cell's corners sum to one, so their integrals sum to the
// cell volume and the products of all pairs do too.
TEST( ElementFunction , CornerHatsIntegrateToCellVolume )
{
	for( unsigned int res : { 1u , 2u , 8u } )
	{
		const std::array< int , 3 > e = { { 1 , 0 , 2 } };
		double single = 0 , pairs = 0;
		for( int a=0 ; a<8 ; a++ )
		{
			std::array< int , 3 > va = { { e[0]+(a>>2) , e[1]+((a>>1)&1) , e[2]+(a&1) } };
			single += Hat3( e , va ).integral( res );
			for( int b=0 ; b<8 ; b++ )
			{
				std::array< int , 3 > vb = { { e[0]+(b>>2) , e[1]+((b>>1)&1) , e[2]+(b&1) } };
				pairs += ( Hat3( e , va ) * Hat3( e , vb ) ).integral( res );
			}
		}
		double volume = 1. / ( res*res*res );
		EXPECT_NEAR( single , volume , 1e-15 );
		EXPECT_NEAR( pairs , volume , 1e-15 );
	}
}

TEST( ElementFunction , DerivativeSigns )
{
	const std::array< int , 3 > e = { { 2 , 2 , 2 } };
	// Vertex at the cell's lower corner along x, upper corner along y and z.
	const std::array< int , 3 > v = { { 2 , 3 , 3 } };
	std::array< ElementFunction< 3 > , 3 > g = Hat3( e , v ).d();
	const double expected[] = { -1 , 1 , 1 };
	for( int k=0 ; k<3 ; k++ )
	{
		EXPECT_EQ( g[k].coefficient , expected[k] );
		EXPECT_EQ( g[k].derivatives[k] , 1 );
		EXPECT_EQ( g[k].xPower[k] + g[k].oneMinusXPower[k] , 0 );
		for( int j=0 ; j<3 ; j++ ) if( j!=k ){ EXPECT_EQ( g[k].derivatives[j] , 0 ); }
	}
}

TEST( ElementFunction , DerivativeSquareIntegral )
{
	const std::array< int , 3 > e = { { 0 , 0 , 0 } } , v = { { 1 , 0 , 1 } };
	for( unsigned int res : { 1u , 2u , 4u , 16u } )
	{
		ElementFunction< 3 > dx = Hat3( e , v ).d()[0];
		EXPECT_NEAR( ( dx * dx ).integral( res ) , 1. / ( 9*res ) , 1e-15 ) << res;
	}
}

TEST( ElementFunction , TwoDimensionalIntegrals )
{
	const int e[] = { 0 , 0 } , a[] = { 0 , 0 } , b[] = { 1 , 0 };
	ElementFunction< 2 > fa( e , a ) , fb( e , b );
	EXPECT_NEAR( ( fa * fa ).integral( 1 ) , 1./9 , 1e-15 );
	EXPECT_NEAR( ( fa * fb ).integral( 2 ) , 1./18/4 , 1e-15 );
	std::array< ElementFunction< 2 > , 2 > da = fa.d() , db = fb.d();
	// d/dx of the two hats along x: -1 and +1; the integral of the product is -1/3 (1/res^0 in 2D).
	EXPECT_NEAR( ( da[0] * db[0] ).integral( 4 ) , -1./3 , 1e-15 );
}

TEST( ElementFunctionDeathTest , SecondDerivative )
{
	const std::array< int , 3 > e = { { 0 , 0 , 0 } } , v = { { 0 , 1 , 0 } };
	ElementFunction< 3 > dy = Hat3( e , v ).d()[1];
	EXPECT_ERROR( dy.d()  , "Cannot compute second derivative" );
}

TEST( ElementFunctionDeathTest , DerivativeOfNonMonomial )
{
	// x (1-x) along axis 0: its derivative 1 - 2x is not a single monomial.
	const std::array< int , 3 > e = { { 0 , 0 , 0 } } , a = { { 0 , 0 , 0 } } , b = { { 1 , 0 , 0 } };
	ElementFunction< 3 > p = Hat3( e , a ) * Hat3( e , b );
	EXPECT_ERROR( p.d()  , "Derivative is not an ElementFunction" );
}
