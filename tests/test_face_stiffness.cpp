#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Orvane/Orvane.FaceStiffness.h"

using namespace Tarsel;

TEST( FaceStiffness , PartlyHeldFacesGetNoneOnCleanDataAndAllOnNoisyData )
{
	const double cell = 1. / 256;
	struct Case { double noise , share; };
	const Case cases[] = { { 0 , 0 } , { 0.05 * cell , 0 } , { 0.25 * cell , 0 } , { 0.375 * cell , 0.5 } , { 0.5 * cell , 1 } , { 3 * cell , 1 } , { std::numeric_limits< double >::quiet_NaN() , 1 } , { -cell , 1 } };
	for( const Case &c : cases ) EXPECT_DOUBLE_EQ( Orv::FaceStiffness::PartialShare( c.noise , cell ) , c.share ) << "noise " << c.noise / cell << " cells";
	EXPECT_EQ( Orv::FaceStiffness::PartialShare( cell , 0. ) , 1. );
}

TEST( FaceStiffness , ANoisierTwentiethOfTheSamplesSetsTheShare )
{
	const double cell = 1. / 256;
	struct Case { size_t noisy; double noise , share; };
	const Case cases[] = { { 0 , cell , 0 } , { 40 , cell , 0 } , { 50 , cell , 1 } , { 50 , 0.375 * cell , 0.5 } , { 1000 , 0.1 * cell , 0 } };
	for( const Case &c : cases )
	{
		auto noiseOf = [&]( size_t i ){ return i<c.noisy ? c.noise : 0.; };
		EXPECT_DOUBLE_EQ( Orv::FaceStiffness::PartialShare( 1000 , noiseOf , cell ) , c.share ) << c.noisy << " of 1000 samples at " << c.noise / cell << " cells";
	}
	EXPECT_EQ( Orv::FaceStiffness::PartialShare( 0 , []( size_t ){ return 0.; } , cell ) , 1. );
}
