// How strongly each level of the cascade pulls f towards zero at the samples.
//
// Strong screening at the finest levels makes clean surfaces accurate, but on
// the coarse levels, where a thin part or a noisy patch lies inside a cell or
// two, it holds f at zero through the whole body and the inside never gets its
// sign. And on noisy samples it pins f to every displaced point, which breaks
// the surface into bubbles. So the levels share a base weight, and only on data
// whose planes fit closely does the finest level get a sharper one, falling off
// by a factor of 4 per coarser level down to the base.
#ifndef ORVANE_SCREENING_INCLUDED
#define ORVANE_SCREENING_INCLUDED

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tarsel
{
	namespace Orv
	{
		struct ScreeningSchedule
		{
			double base;     // the weight of every level (the option sWeight)
			double finest;   // the weight of the finest level, at least base

			// The same weight on every level.
			ScreeningSchedule( double weight ) : base( weight ) , finest( weight ) {}
			ScreeningSchedule( double base , double finest ) : base( base ) , finest( std::max( base , finest ) ) {}

			// The weight of depth d when the finest depth is D.
			double operator()( unsigned int d , unsigned int D ) const
			{
				return std::max( base , finest * std::pow( 0.25 , (double)D - (double)d ) );
			}

			// Base weight sWeight; the finest level gets up to Sharpening times more
			// when the typical distance of the samples from their fitted planes
			// (noise, in unit-cube units) is small against the finest cell (cell):
			// Sharpening sWeight / ( 1 + ( noise / ( NoiseScale cell ) )^4 ), never
			// below the base, so that noisy data keeps exactly the base weight.
			static ScreeningSchedule ForNoise( double sWeight , double noise , double cell )
			{
				if( !( sWeight>0 ) || !( cell>0 ) || !std::isfinite( noise ) ) return ScreeningSchedule( sWeight );
				double r = noise / ( NoiseScale * cell );
				return ScreeningSchedule( sWeight , Sharpening * sWeight / ( 1. + r*r*r*r ) );
			}

			// Chosen on the quality benchmark (bench/README.md): clean shapes were
			// most accurate with about 1e6 at the finest level, and noise of a tenth
			// of a cell or more wants no more than the base.
			static constexpr double Sharpening = 12.8;
			static constexpr double NoiseScale = 0.05;
		};

		// The median of values (0 when empty); reorders a copy.
		inline double Median( std::vector< double > values )
		{
			if( values.empty() ) return 0;
			std::nth_element( values.begin() , values.begin() + values.size()/2 , values.end() );
			return values[ values.size()/2 ];
		}
	}
}

#endif // ORVANE_SCREENING_INCLUDED
