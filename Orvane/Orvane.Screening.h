// How strongly each level of the cascade pulls f towards zero at the samples.
//
// Strong screening at the finest levels makes clean surfaces accurate, but on
// the coarse levels, where a thin part or a noisy patch lies inside a cell or
// two, it holds f at zero through the whole body and the inside never gets its
// sign. And on noisy samples it pins f to every displaced point, which breaks
// the surface into bubbles. So the levels share a base weight, lowered on noisy
// data, and only on data whose planes fit closely does the finest level get a
// sharper one, falling off by a factor of 4 per coarser level down to the base.
// The levels four and more below the finest, where holes and gaps a few cells
// wide at the finest depth are still closed over, get a little less than the
// base: with all of it, sparse rims pinned there keep sheets across the holes
// that the finer levels cannot remove.
#ifndef ORVANE_SCREENING_INCLUDED
#define ORVANE_SCREENING_INCLUDED

#include <algorithm>
#include <cmath>

namespace Tarsel
{
	namespace Orv
	{
		struct ScreeningSchedule
		{
			double base;     // the weight of the levels near the finest (the option sWeight)
			double finest;   // the weight of the finest level, at least base
			double coarse;   // the weight of the levels CoarseLevels and more below the finest

			// The same weight on every level.
			ScreeningSchedule( double weight ) : base( weight ) , finest( weight ) , coarse( weight ) {}
			ScreeningSchedule( double base , double finest , double coarse ) : base( base ) , finest( std::max( base , finest ) ) , coarse( coarse ) {}
			ScreeningSchedule( double base , double finest ) : ScreeningSchedule( base , finest , base ) {}

			// The weight of depth d when the finest depth is D.
			double operator()( unsigned int d , unsigned int D ) const
			{
				if( D>=d+CoarseLevels ) return coarse;
				return std::max( base , finest * std::pow( 0.25 , (double)D - (double)d ) );
			}

			// Screening for samples whose typical distance from their fitted planes
			// is noise (unit-cube units), with finest cell width cell.
			// - The base is sWeight / ( 1 + ( noise / NoiseFloor )^2 ). Screening pins
			//   f to every displaced sample, so on a noisy band it holds f near zero
			//   through the band and the surface breaks into bubbles; the weight a
			//   band tolerates falls with its thickness, whatever the depth.
			// - The finest level gets up to Sharpening sWeight on data whose planes
			//   fit closely against the cell: Sharpening sWeight / ( 1 + ( noise /
			//   ( NoiseScale cell ) )^4 ), never below the base.
			// - The levels CoarseLevels and more below the finest get CoarseShare of
			//   the base.
			static ScreeningSchedule ForNoise( double sWeight , double noise , double cell )
			{
				if( !( sWeight>0 ) || !( cell>0 ) || !std::isfinite( noise ) ) return ScreeningSchedule( sWeight );
				double r = noise / ( NoiseScale * cell ) , q = noise / NoiseFloor;
				double base = sWeight / ( 1. + q*q );
				return ScreeningSchedule( base , Sharpening * sWeight / ( 1. + r*r*r*r ) , CoarseShare * base );
			}

			// The noise the screening of one sample follows, when the run's noise is
			// noise and the sample's own fit has the spread spread (both unit-cube
			// units, finest cell width cell): the run's noise, unless the spread is
			// over NoisyMargin times the larger of that and NoisyCells cells, then the
			// spread over NoisyMargin. A scan noisier in some parts than in others (a
			// far side, a second device) would otherwise be screened as its median
			// part is, and its noisy parts break into bubbles; the margin keeps the
			// sample-to-sample scatter of the spreads (about a sixth over 20
			// neighbours) and curved clean patches at the run's weight.
			static double SampleNoise( double noise , double spread , double cell )
			{
				if( !( spread>NoisyMargin * std::max( noise , NoisyCells * cell ) ) ) return noise;
				return spread / NoisyMargin;
			}

			// The factor on operator()( d , D ) of the schedule for noise that a
			// sample with spread spread gets (see SampleNoise); 1 where the sample
			// follows the run's noise.
			static double SampleShare( double sWeight , double noise , double spread , double cell , unsigned int d , unsigned int D )
			{
				double own = SampleNoise( noise , spread , cell );
				if( own==noise ) return 1.;
				double run = ForNoise( sWeight , noise , cell )( d , D );
				return run>0 ? ForNoise( sWeight , own , cell )( d , D ) / run : 1.;
			}
			// Chosen by measurement: with three quarters of a cell, the points at the
			// seam of a noisier part, whose fits read 0.5 to 1.1 cells, kept the clean
			// part's sharpened weight and grew slivers and handles there (a sphere,
			// a rounded box and a plate at 100k points and depth 7); half a cell costs
			// the curved clean patches of sparse samplings (a rounded box's edges, 20k
			// points at depth 8) 2 % of their accuracy. With one cell, a torus at depth
			// 7 whose noisier part has noise of 2 cells grew hundreds of handles.
			static constexpr double NoisyMargin = 1.5 , NoisyCells = 0.5;

			// Chosen on the quality benchmark (bench/README.md): clean shapes were
			// most accurate with about 1e6 at the finest level, noise of a tenth of a
			// cell or more wants no more than the base, and bands of noise as wide as
			// a depth-8 cell of the unit cube (1/256) keep one surface only below
			// about half the default weight. The fall goes on without a floor: held
			// at a sixteenth, spheres, tori and boxes with noise of 8 to 12 such cells
			// came out as nested sheets or in pieces.
			static constexpr double Sharpening = 12.8;
			static constexpr double NoiseScale = 0.05;
			static constexpr double NoiseFloor = 1. / 256;
			// Plates with holes of 10k to 30k points kept sheets across their holes
			// with the whole base on the coarse levels and none with three quarters;
			// half of it, from two or three levels below, let sparse samplings shrink
			// (bench/README.md).
			static constexpr unsigned int CoarseLevels = 4;
			static constexpr double CoarseShare = 0.75;
		};
	}
}

#endif // ORVANE_SCREENING_INCLUDED
