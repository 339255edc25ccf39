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
		{ "very noisy, no floor" , 10 * S::NoiseFloor , weight / 101 , weight / 101 } ,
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
	// From 64000 at depth 7, dividing by four gives 16000, 4000 and then 1000 at depth 4. Depth 3
	// would get 250, so the base of 1000 holds from there down.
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

TEST( ScreeningSchedule , ClearlyNoisierSamplesFollowTheirOwnNoise )
{
	typedef Orv::ScreeningSchedule S;
	const double weight = 1000 , cell = 1. / 256 , noise = 0.7 * cell;
	struct Case { const char *name; double spread , own; };
	const Case cases[] =
	{
		{ "as the run" , noise , noise } ,
		{ "within the margin" , 0.99 * S::NoisyMargin * noise , noise } ,
		{ "clearly noisier" , 3 * cell , 3 * cell / S::NoisyMargin } ,
		{ "cleaner than the run" , 0.1 * noise , noise } ,
	};
	for( const Case &c : cases )
	{
		// At a spread of NoisyMargin times the run's noise, dividing by NoisyMargin gives back
		// that same noise, so the expected value has no jump at the margin. The share is a ratio
		// of two schedules, hence 1 when the noise is unchanged.
		EXPECT_DOUBLE_EQ( S::SampleNoise( noise , c.spread , cell ) , c.own ) << c.name;
		for( unsigned int d : { 4u , 6u , 8u } )
			EXPECT_NEAR( S::SampleShare( weight , noise , c.spread , cell , d , 8 ) , S::ForNoise( weight , c.own , cell )( d , 8 ) / S::ForNoise( weight , noise , cell )( d , 8 ) , 1e-12 ) << c.name << " depth " << d;
	}
	EXPECT_LT( S::SampleShare( weight , noise , 3 * cell , cell , 8 , 8 ) , 0.5 );
	// On clean runs, spreads under NoisyCells cells (curved patches) keep the run's weight.
	EXPECT_DOUBLE_EQ( S::SampleNoise( 0.01 * cell , 0.99 * S::NoisyMargin * S::NoisyCells * cell , cell ) , 0.01 * cell );
	EXPECT_GT( S::SampleNoise( 0.01 * cell , 1.01 * S::NoisyMargin * S::NoisyCells * cell , cell ) , 0.01 * cell );
}
