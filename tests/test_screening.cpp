#include <gtest/gtest.h>

#include <cmath>

#include "Orvane/Orvane.Screening.h"

using namespace Tarsel;

TEST( ScreeningSchedule , FinestSharperOnCleanDataBaseLowerOnNoisyData )
{
	typedef Orv::ScreeningSchedule S;
	const double weight = 1000 , cell = 1. / 512;
	struct Case { const char *name; double noise , base , finest; };
	const Case cases[] =
	{
		{ "clean" , 0. , weight , S::Sharpening * weight } ,
		{ "half the scale" , 0.5 * S::NoiseScale * cell , weight / ( 1 + std::pow( 0.5 * S::NoiseScale * cell / S::NoiseFloor , 2 ) ) , S::Sharpening * weight / ( 1 + 0.0625 ) } ,
		{ "a tenth of a cell" , 0.1 * cell , weight / ( 1 + std::pow( 0.1 * cell / S::NoiseFloor , 2 ) ) , weight / ( 1 + std::pow( 0.1 * cell / S::NoiseFloor , 2 ) ) } ,
		{ "the noise floor" , S::NoiseFloor , weight / 2 , weight / 2 } ,
		{ "twice the floor" , 2 * S::NoiseFloor , weight / 5 , weight / 5 } ,
		{ "very noisy" , 10 * S::NoiseFloor , S::NoisyFloor * weight , S::NoisyFloor * weight } ,
	};
	for( const Case &c : cases )
	{
		S s = S::ForNoise( weight , c.noise , cell );
		EXPECT_NEAR( s.base , c.base , 1e-9 * weight ) << c.name;
		EXPECT_NEAR( s.finest , c.finest , 1e-9 * weight ) << c.name;
		EXPECT_DOUBLE_EQ( s( 9 , 9 ) , s.finest ) << c.name;
		EXPECT_NEAR( s( 9-S::CoarseLevels , 9 ) , S::CoarseShare * c.base , 1e-9 * weight ) << c.name;
	}
	// Without screening, or with nothing to measure the noise by, every level keeps the weight.
	EXPECT_DOUBLE_EQ( S::ForNoise( 0. , 0. , cell ).finest , 0. );
	EXPECT_DOUBLE_EQ( S::ForNoise( weight , NAN , cell ).finest , weight );
}

TEST( ScreeningSchedule , FallsByFourPerCoarserLevelDownToTheBaseThenTheCoarseWeight )
{
	Orv::ScreeningSchedule s( 1000 , 64000 );
	const double expected[] = { 1000 , 1000 , 1000 , 1000 , 1000 , 4000 , 16000 , 64000 };
	for( unsigned int d=0 ; d<8 ; d++ ) EXPECT_DOUBLE_EQ( s( d , 7 ) , expected[d] ) << "depth " << d;
	// Four and more levels below the finest: the coarse weight, whatever the others.
	Orv::ScreeningSchedule withCoarse( 1000 , 64000 , 750 );
	const double coarser[] = { 750 , 750 , 750 , 750 , 1000 , 4000 , 16000 , 64000 };
	for( unsigned int d=0 ; d<8 ; d++ ) EXPECT_DOUBLE_EQ( withCoarse( d , 7 ) , coarser[d] ) << "depth " << d;
	// A plain weight is the same on every level.
	Orv::ScreeningSchedule flat( 500. );
	for( unsigned int d=0 ; d<8 ; d++ ) EXPECT_DOUBLE_EQ( flat( d , 7 ) , 500. );
}
