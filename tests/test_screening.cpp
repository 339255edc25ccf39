#include <gtest/gtest.h>

#include "Orvane/Orvane.Screening.h"

using namespace Tarsel;

TEST( ScreeningSchedule , FinestLevelSharperOnCleanDataOnly )
{
	const double base = 1000 , cell = 1. / 256;
	struct Case { const char *name; double noise , finest; };
	const Case cases[] =
	{
		{ "clean" , 0. , Orv::ScreeningSchedule::Sharpening * base } ,
		{ "half the scale" , 0.5 * Orv::ScreeningSchedule::NoiseScale * cell , Orv::ScreeningSchedule::Sharpening * base / ( 1 + 0.0625 ) } ,
		{ "a tenth of a cell" , 0.1 * cell , base } ,
		{ "two cells" , 2 * cell , base } ,
	};
	for( const Case &c : cases )
	{
		Orv::ScreeningSchedule s = Orv::ScreeningSchedule::ForNoise( base , c.noise , cell );
		EXPECT_DOUBLE_EQ( s.base , base ) << c.name;
		EXPECT_DOUBLE_EQ( s.finest , c.finest ) << c.name;
		EXPECT_DOUBLE_EQ( s( 8 , 8 ) , c.finest ) << c.name;
	}
	// Without screening, or with nothing to measure the noise by, every level keeps the weight.
	EXPECT_DOUBLE_EQ( Orv::ScreeningSchedule::ForNoise( 0. , 0. , cell ).finest , 0. );
	EXPECT_DOUBLE_EQ( Orv::ScreeningSchedule::ForNoise( base , NAN , cell ).finest , base );
}

TEST( ScreeningSchedule , FallsByFourPerCoarserLevelDownToTheBase )
{
	Orv::ScreeningSchedule s( 1000 , 64000 );
	const double expected[] = { 1000 , 1000 , 1000 , 1000 , 1000 , 4000 , 16000 , 64000 };
	for( unsigned int d=0 ; d<8 ; d++ ) EXPECT_DOUBLE_EQ( s( d , 7 ) , expected[d] ) << "depth " << d;
	// A plain weight is the same on every level.
	Orv::ScreeningSchedule flat( 500. );
	for( unsigned int d=0 ; d<8 ; d++ ) EXPECT_DOUBLE_EQ( flat( d , 7 ) , 500. );
	EXPECT_DOUBLE_EQ( Orv::Median( { 5. , 1. , 3. } ) , 3. );
	EXPECT_DOUBLE_EQ( Orv::Median( {} ) , 0. );
}
