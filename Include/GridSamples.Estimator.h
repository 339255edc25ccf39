// The density-estimator interface: how densely the surface is sampled near a point.
#ifndef GRID_SAMPLES_ESTIMATOR_INCLUDED
#define GRID_SAMPLES_ESTIMATOR_INCLUDED

#include "Tarsel/Geometry.h"

namespace Tarsel
{
	namespace GridSamples
	{
		template< unsigned int Dim > struct Estimator;

		template<>
		struct Estimator< 3 >
		{
			virtual ~Estimator( void ){}
			// Surface area one sample stands for near p (thread t's scratch).
			virtual double sampleMeasure( Point< double , 3 > p , unsigned int t ) const = 0;
			// Always 1.
			virtual double unitMeasure( void ) const { return 1.; }
			// Estimated fractional space depth at p.
			virtual double depth( Point< double , 3 > p , unsigned int t ) const = 0;
		};
	}
}

#endif // GRID_SAMPLES_ESTIMATOR_INCLUDED
