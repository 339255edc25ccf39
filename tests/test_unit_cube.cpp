/*
 * Tests the transform that Orv::ToUnitCube fits to a set of points, and the inputs it must reject.
 * Fit wraps a point list in the accessor the function takes, and both parameterized suites go
 * through it: one maps single points through the result, the other expects an error message. The
 * Box points are the shared fixture; their bounds are 10 x 2 x 2 around the centre (5,1,1).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>
#include "Orvane/Orvane.UnitCube.h"
#include "tests/TestSupport.h"

using namespace Tarsel;

namespace
{
	XForm< double , 4 > Fit( const std::vector< P3 > &points , double scale )
	{
		return Orv::ToUnitCube( [&]( size_t i ){ return points[i]; } , points.size() , scale );
	}

	void ExpectNear( const P3 &p , const P3 &q )
	{
		for( unsigned int d=0 ; d<3 ; d++ ) EXPECT_NEAR( p[d] , q[d] , 1e-12 ) << "coordinate " << d << " of " << p << " vs " << q;
	}

	// The corners of [0,10]x[0,2]x[0,2], given out of order with inner points between.
	const std::vector< P3 > Box = { P3( 5 , 1 , 1 ) , P3( 10 , 0 , 2 ) , P3( 3 , 2 , 0.5 ) , P3( 0 , 1.5 , 0 ) , P3( 7 , 0 , 2 ) };
}

struct CubeCase { double scale; P3 in , out; };
// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type.
void PrintTo( const CubeCase &c , std::ostream *os ){ *os << "scale " << c.scale << ": " << c.in << " -> " << c.out; }

class UnitCube : public ::testing::TestWithParam< CubeCase > {};

TEST_P( UnitCube , MapsTheBoxIntoTheCube )
{
	const CubeCase &c = GetParam();
	// The centre goes to 0.5 and the longest side times the scale becomes length 1. At scale 1.25
	// that is 12.5, so x=0 maps to (0-5)/12.5 + 0.5 = 0.1 and y=0 to (0-1)/12.5 + 0.5 = 0.42.
	ExpectNear( Fit( Box , c.scale ) * c.in , c.out );
}

// The point (20,-3,1) lies outside the box and maps outside the cube, which shows that nothing is
// clamped: 15/12.5 + 0.5 = 1.7.
INSTANTIATE_TEST_SUITE_P( Cases , UnitCube , ::testing::Values(
	CubeCase{ 1.25 , P3( 0 , 0 , 0 ) , P3( 0.1 , 0.42 , 0.42 ) } ,
	CubeCase{ 1.25 , P3( 10 , 2 , 2 ) , P3( 0.9 , 0.58 , 0.58 ) } ,
	CubeCase{ 1.25 , P3( 5 , 1 , 1 ) , P3( 0.5 , 0.5 , 0.5 ) } ,
	CubeCase{ 1.25 , P3( 20 , -3 , 1 ) , P3( 1.7 , 0.18 , 0.5 ) } ,
	CubeCase{ 1 , P3( 0 , 0 , 0 ) , P3( 0 , 0.4 , 0.4 ) } ,
	CubeCase{ 1 , P3( 10 , 2 , 2 ) , P3( 1 , 0.6 , 0.6 ) } ,
	CubeCase{ 2 , P3( 10 , 2 , 2 ) , P3( 0.75 , 0.55 , 0.55 ) } ) );

TEST( UnitCubeTransform , IsAffineWithUniformScale )
{
	XForm< double , 4 > x = Fit( Box , 1.25 );
	for( unsigned int c=0 ; c<3 ; c++ ) for( unsigned int r=0 ; r<3 ; r++ ) EXPECT_NEAR( x( c , r ) , c==r ? 1. / 12.5 : 0. , 1e-15 );
	// With these zeros and the 1 in the corner, the homogeneous coordinate of a point stays 1.
	for( unsigned int c=0 ; c<3 ; c++ ) EXPECT_EQ( x( c , 3 ) , 0. );
	EXPECT_EQ( x( 3 , 3 ) , 1. );
}

TEST( UnitCubeTransform , ValidScale )
{
	for( double s : { 1e-9 , 1. , 1.25 , 1e9 } ) EXPECT_TRUE( Orv::ValidScale( s ) ) << s;
	// NaN compares false with everything, so a test for s<=0 alone would let it through.
	for( double s : { 0. , -0. , -1.25 , std::numeric_limits< double >::infinity() , std::numeric_limits< double >::quiet_NaN() } ) EXPECT_FALSE( Orv::ValidScale( s ) ) << s;
}

struct FailureCase { const char *name; std::vector< P3 > points; double scale; const char *error; };
void PrintTo( const FailureCase &c , std::ostream *os ){ *os << c.name; }

class UnitCubeFailure : public ::testing::TestWithParam< FailureCase > {};

TEST_P( UnitCubeFailure , IsFatal )
{
	const FailureCase &c = GetParam();
	EXPECT_ERROR( Fit( c.points , c.scale )  , c.error );
}

// NaNScale has no points either, yet expects the scale message, so the scale must be checked
// before the samples. The names become test names, which gtest requires to be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P( Cases , UnitCubeFailure , ::testing::Values(
	FailureCase{ "ZeroScale" , Box , 0 , "Bounding box scale must be a positive finite number: --scale 0" } ,
	FailureCase{ "NegativeScale" , Box , -1.25 , "positive finite number: --scale -1.25" } ,
	FailureCase{ "InfiniteScale" , Box , std::numeric_limits< double >::infinity() , "--scale inf" } ,
	FailureCase{ "NaNScale" , {} , std::numeric_limits< double >::quiet_NaN() , "--scale nan" } ,
	FailureCase{ "NoSamples" , {} , 1.25 , "Tarsel::Orv::ToUnitCube\n *Expected some samples: 0" } ,
	FailureCase{ "CoincidingSamples" , { P3( 1 , 2 , 3 ) , P3( 1 , 2 , 3 ) } , 1.25 , "Samples span no volume" } ,
	FailureCase{ "NaNSample" , { P3( 0 , 0 , 0 ) , P3( 1 , std::nan( "" ) , 1 ) , P3( 2 , 2 , 2 ) } , 1.25 , "Sample 1 has a coordinate that is not a finite number" } ) ,
	[]( const ::testing::TestParamInfo< FailureCase > &info ){ return std::string( info.param.name ); } );
