/*
 * Checks matrices, affine transforms, points and packed symmetric tensors against small cases
 * worked out by hand. FromRows lets the tests write a matrix as it looks on paper, and the
 * products, determinants and inverses are then compared entry by entry or through their distance
 * from the identity. Values that binary arithmetic holds exactly are compared with EXPECT_EQ,
 * while results that go through rounding get a tolerance of about 1e-12.
 */
#include <gtest/gtest.h>
#include <sstream>
#include "Tarsel/Geometry.h"
#include "Include/Hat.SquareMatrix.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;

namespace
{
	// Builds a matrix from rows as written on paper (row r, column c).
	template< unsigned int N >
	Matrix< double , N , N > FromRows( const double ( &rows )[N][N] )
	{
		Matrix< double , N , N > m;
		// The accessor takes the column first, so the indices are swapped here. Writing m(r,c)
		// would transpose every matrix in these tests.
		for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) m(c,r) = rows[r][c];
		return m;
	}

	template< unsigned int N >
	double MaxDifferenceFromIdentity( const Matrix< double , N , N > &m )
	{
		double d = 0;
		// The largest absolute deviation of an entry counts, so the bound holds for each entry and
		// not for an average.
		for( unsigned int c=0 ; c<N ; c++ ) for( unsigned int r=0 ; r<N ; r++ ) d = std::max( d , std::fabs( m(c,r) - ( c==r ? 1. : 0. ) ) );
		return d;
	}
}

TEST( Geometry , ColumnMajorStorageAndProduct )
{
	Matrix< double , 3 , 3 > a = FromRows< 3 >( { { 1 , 2 , 3 } , { 4 , 5 , 6 } , { 7 , 8 , 10 } } );
	EXPECT_EQ( a.coords[1] , 4. );   // column 0, row 1
	EXPECT_EQ( a.coords[3] , 2. );   // column 1, row 0
	Matrix< double , 3 , 3 > b = FromRows< 3 >( { { 0 , 1 , 0 } , { 0 , 0 , 1 } , { 1 , 0 , 0 } } );
	// Row 0 of a times b is 1*(0,1,0) + 2*(0,0,1) + 3*(1,0,0) = (3,1,2). The product b*a would
	// start with (4,5,6), so a swapped order is caught.
	Matrix< double , 3 , 3 > ab = a * b , expected = FromRows< 3 >( { { 3 , 1 , 2 } , { 6 , 4 , 5 } , { 10 , 7 , 8 } } );
	for( unsigned int i=0 ; i<9 ; i++ ) EXPECT_EQ( ab.coords[i] , expected.coords[i] ) << i;
	Matrix< double , 3 , 3 > inPlace = a;
	inPlace.multiplyRight( b );
	for( unsigned int i=0 ; i<9 ; i++ ) EXPECT_EQ( inPlace.coords[i] , expected.coords[i] ) << i;
}

TEST( Geometry , Determinant )
{
	struct Case { double rows[4][4]; double det; };
	const Case cases[] =
	{
		{ { { 1 , 0 , 0 , 0 } , { 0 , 1 , 0 , 0 } , { 0 , 0 , 1 , 0 } , { 0 , 0 , 0 , 1 } } , 1 } ,
		{ { { 0 , 1 , 0 , 0 } , { 1 , 0 , 0 , 0 } , { 0 , 0 , 1 , 0 } , { 0 , 0 , 0 , 1 } } , -1 } ,   // one row swap
		{ { { 0 , 1 , 0 , 0 } , { 0 , 0 , 1 , 0 } , { 1 , 0 , 0 , 0 } , { 0 , 0 , 0 , 1 } } , 1 } ,    // a 3-cycle: two swaps
		{ { { 2 , 0 , 0 , 5 } , { 0 , 3 , 0 , -1 } , { 0 , 0 , 4 , 7 } , { 0 , 0 , 0 , 1 } } , 24 } ,  // affine: scales times 1
		{ { { 1 , 2 , 3 , 4 } , { 2 , 4 , 6 , 8 } , { 0 , 1 , 0 , 1 } , { 5 , 0 , 1 , 2 } } , 0 } ,    // dependent rows
		{ { { 0 , 2 , 3 , 4 } , { 0 , 4 , 6 , 1 } , { 0 , 1 , 0 , 1 } , { 0 , 0 , 1 , 2 } } , 0 } ,    // zero column
		{ { { 1 , 2 , 0 , 1 } , { 3 , 1 , 4 , 0 } , { 0 , 2 , 1 , 5 } , { 2 , 0 , 3 , 1 } } , -22 } ,  // by cofactor expansion
		{ { { 0.5 , -1 , 2 , 3 } , { 0.5 , 1 , 0 , 1 } , { -2 , 1 , 1 , 0 } , { 1 , 1 , 1 , 1 } } , -12 } ,
	};
	for( const Case &c : cases ) EXPECT_NEAR( FromRows< 4 >( c.rows ).determinant() , c.det , 1e-12 );
	EXPECT_NEAR( FromRows< 3 >( { { 1 , 2 , 3 } , { 4 , 5 , 6 } , { 7 , 8 , 10 } } ).determinant() , -3 , 1e-12 );
}

TEST( Geometry , InverseOrFailure )
{
	struct Case { double rows[4][4]; bool invertible; };
	// In the pivoting case, eliminating on 1e-9 would scale a row by 1e9 and lift rounding errors
	// of 1e-16 to about 1e-7, far above the 1e-12 allowed below.
	const Case cases[] =
	{
		{ { { 1 , 0 , 0 , 0 } , { 0 , 1 , 0 , 0 } , { 0 , 0 , 1 , 0 } , { 0 , 0 , 0 , 1 } } , true } ,
		{ { { 0 , 1 , 0 , 0 } , { 0 , 0 , 1 , 0 } , { 1 , 0 , 0 , 0 } , { 0 , 0 , 0 , 1 } } , true } ,
		{ { { 2 , 0 , 0 , 5 } , { 0 , 3 , 0 , -1 } , { 0 , 0 , 4 , 7 } , { 0 , 0 , 0 , 1 } } , true } ,
		{ { { 1 , 2 , 0 , 1 } , { 3 , 1 , 4 , 0 } , { 0 , 2 , 1 , 5 } , { 2 , 0 , 3 , 1 } } , true } ,
		{ { { 1e-9 , 1 , 0 , 0 } , { 1 , 1 , 0 , 0 } , { 0 , 0 , 1 , 0 } , { 0 , 0 , 0 , 1 } } , true } ,   // needs pivoting
		{ { { 0 , 2 , 3 , 4 } , { 0 , 4 , 6 , 1 } , { 0 , 1 , 0 , 1 } , { 0 , 0 , 1 , 2 } } , false } ,     // zero column
		{ { { 1 , 2 , 3 , 4 } , { 2 , 4 , 6 , 8 } , { 0 , 1 , 0 , 1 } , { 5 , 0 , 1 , 2 } } , false } ,     // dependent rows
	};
	for( const Case &c : cases )
	{
		Matrix< double , 4 , 4 > m = FromRows< 4 >( c.rows ) , inv;
		// The return value alone tells success, so inv is read only after a true result.
		ASSERT_EQ( m.inverse( inv ) , c.invertible ) << m.determinant();
		if( !c.invertible ) continue;
		// Both orders are tested, so inv must be a left and a right inverse.
		EXPECT_LT( MaxDifferenceFromIdentity( m * inv ) , 1e-12 );
		EXPECT_LT( MaxDifferenceFromIdentity( inv * m ) , 1e-12 );
	}
}

TEST( Geometry , AffineTransformOfPoints )
{
	P3 p( 1.5 , -2 , 4 );
	XForm< double , 4 > identity = XForm< double , 4 >::Identity();
	EXPECT_EQ( identity * p , p );

	XForm< double , 4 > shift = identity;
	// Storage is by column, so entries 12 to 14 are rows 0 to 2 of the fourth column, the
	// translation.
	shift.coords[12] = 10 , shift.coords[13] = 20 , shift.coords[14] = 30;
	EXPECT_EQ( shift * p , P3( 11.5 , 18 , 34 ) );

	XForm< double , 4 > general( FromRows< 4 >( { { 0 , -2 , 0 , 1 } , { 2 , 0 , 0 , 2 } , { 0 , 0 , 3 , 3 } , { 0 , 0 , 0 , 1 } } ) );
	// With p = (1.5,-2,4) the rows give -2*-2+1 = 5, 2*1.5+2 = 5 and 3*4+3 = 15.
	EXPECT_EQ( general * p , P3( 5 , 5 , 15 ) );
	XForm< double , 4 > inverse;
	ASSERT_TRUE( general.inverse( inverse ) );
	P3 back = inverse * ( general * p );
	// The distance is squared, so 1e-24 allows an error of 1e-12 in length.
	EXPECT_LT( P3::SquareDistance( back , p ) , 1e-24 );
	// The first index is the column, so this is the bottom row, which must be exactly (0,0,0,1)
	// and not just close to it.
	for( unsigned int c=0 ; c<3 ; c++ ) EXPECT_EQ( inverse(c,3) , 0. );
	EXPECT_EQ( inverse(3,3) , 1. );
}

TEST( Geometry , PointArithmeticAndPrinting )
{
	P3 a( 1 , 2 , 3 ) , b( 4 , -5 , 6 );
	EXPECT_EQ( a+b , P3( 5 , -3 , 9 ) );
	EXPECT_EQ( a-b , P3( -3 , 7 , -3 ) );
	EXPECT_EQ( a*2. , P3( 2 , 4 , 6 ) );
	EXPECT_EQ( b/2. , P3( 2 , -2.5 , 3 ) );
	EXPECT_EQ( P3::Dot( a , b ) , 12. );
	EXPECT_EQ( CrossProduct( a , b ) , P3( 27 , 6 , -13 ) );
	std::stringstream s;
	s << P3( 1 , 2.5 , -3 );
	EXPECT_EQ( s.str() , "( 1 , 2.5 , -3 )" );
}

TEST( Geometry , PackedTensorOrder )
{
	const double rows[3][3] = { { 1 , 2 , 3 } , { 2 , 4 , 5 } , { 3 , 5 , 6 } };
	Hat::SquareMatrix< double , 3 , 1 > t;
	// Only the lower triangle is written. Entry (j,k) with k<=j lands at j*(j+1)/2+k, so (2,1)
	// goes to 3+1 = 4.
	for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) t(j,k) = rows[j][k];
	const double packed[6] = { 1 , 2 , 4 , 3 , 5 , 6 };
	for( unsigned int i=0 ; i<6 ; i++ ) EXPECT_EQ( t.entries[i] , packed[i] ) << i;
	// Reading above the diagonal must give the mirrored entry: t(0,2) is 3, stored for (2,0).
	for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<3 ; k++ ) EXPECT_EQ( t(j,k) , rows[j][k] ) << j << "," << k;
	// Off-diagonal entries are stored once but count twice: 1+16+36 + 2*(4+9+25) = 129.
	EXPECT_EQ( t.squareNorm() , 1+4+9+4+16+25+9+25+36 );

	Hat::SquareMatrix< double , 3 , 1 > sum = t + t*0.5;
	for( unsigned int i=0 ; i<6 ; i++ ) EXPECT_EQ( sum.entries[i] , 1.5*packed[i] ) << i;
}
