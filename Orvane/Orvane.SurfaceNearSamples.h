// Whether the surface passes near the samples. The energy does not see the
// sign of f, and across an open flat sheet of points f of one sign on both
// sides (|distance|, touching 0 at the points) is as good a minimum as a step:
// the mesh then holds scraps of the sheet or nothing, and the run would look
// like a success. The share of samples with both signs of f within reach says
// so.
#ifndef ORVANE_SURFACE_NEAR_SAMPLES_INCLUDED
#define ORVANE_SURFACE_NEAR_SAMPLES_INCLUDED

#include <algorithm>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "Tarsel/Geometry.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.pointValues.h"

namespace Tarsel
{
	namespace Orv
	{
		struct SurfaceNearSamples
		{
			// The share is read over at most this many samples, evenly spread over the list.
			static constexpr size_t MaxPoints = 4096;
			// A sample is near the surface when f takes both signs at it and at
			// the six points reach from it along the axes: so it is when a plane
			// lies less than reach / sqrt(3) away, whatever its direction.
			// Below this share the run warns. Samples with noise of two finest cells
			// read about 0.5 within 1.5 cells (0.74 within the 2.5 they get), with
			// six cells 0.33; clean flat squares of 50k and 100k points at depths 6
			// and 7 read 0.05 to 0.18 (and sparser ones, whose mesh is a slab with
			// holes, 0.26 to 0.75).
			static constexpr double LowShare = 0.2;

			// The reach in finest cells: 1.5, or 1.5 times the noise in cells where
			// that is more, but half a cell short of the cells the hierarchy holds
			// around every sample (dilation cells), where f is defined at the finest depth.
			static double ReachCells( double noiseCells , unsigned int dilation )
			{
				return std::min( std::max( 1.5 , 1.5 * noiseCells ) , (double)dilation - 0.5 );
			}

			// In: a hierarchy, its solved levels (hierarchical form), points of the
			// unit cube and the reach in unit-cube units. Out: the share of the
			// points near the surface f = 0; 1 for no points. The same for any
			// thread count.
			template< typename H >
			static double Share( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , const std::vector< Point< float , 3 > > &points , double reach )
			{
				if( points.empty() ) return 1;
				std::vector< char > near( points.size() , 0 );
				ThreadPool::ParallelFor( points.size() , [&]( unsigned int t , size_t i )
				{
					const Point< double , 3 > p( points[i][0] , points[i][1] , points[i][2] );
					bool below = false , above = false;
					for( int probe=0 ; probe<7 ; probe++ )
					{
						Point< double , 3 > q = p;
						if( probe ) q[ (probe-1)/2 ] += probe%2 ? reach : -reach;
						for( unsigned int k=0 ; k<3 ; k++ ) q[k] = std::min( 1. , std::max( 0. , q[k] ) );
						const double v = Hat::PointValue( hierarchy , levels , q , t );
						below |= v<0 , above |= v>0;
					}
					near[i] = below && above;
				} );
				size_t count = 0;
				for( char n : near ) count += n;
				return (double)count / (double)points.size();
			}
		};
	}
}

#endif // ORVANE_SURFACE_NEAR_SAMPLES_INCLUDED
