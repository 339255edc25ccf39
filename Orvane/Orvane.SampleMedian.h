// Which level of the solved function the surface is: the median of f over
// the samples, so that as many samples lie inside the surface as outside.
//
// The energy does not put f = 0 through the middle of noisy samples: on a thin
// noisy tube (10 cells across at depth 8, noise of one cell) the zero lay inside
// the points and the tube lost 1.3-2.5 % of its volume, and where the noise
// reads as a thick shell it lay outside them (8 % too much). Likely cause: more
// samples land on a thin part's concave side, so the field's gradients are
// stronger inside it than outside, and the screening's pull towards 0 at each
// sample weighs the inner ones more. On noisy data the function is shifted by that median,
// so f = 0 is the surface both in the mesh and in the grid written out. Clean
// samples already straddle the zero, and there the median follows the gaps of
// sparse sampling instead (a plate with holes, 10k points at depth 7, lost 1.1 %
// of its volume to it, against 0.4 % too much without): the shift comes in with
// the noise (NoiseShare), as the stiffness on the cube's faces does.
#ifndef ORVANE_SAMPLE_MEDIAN_INCLUDED
#define ORVANE_SAMPLE_MEDIAN_INCLUDED

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.pointValues.h"
#include "Orvane/Orvane.NoiseShare.h"

namespace Tarsel
{
	namespace Orv
	{
		struct SampleMedian
		{
			// The median is taken over at most this many samples, evenly spread over
			// the list: its error is then far below the solve's own.
			static constexpr size_t MaxPoints = 1<<16;

			// In: count samples and position( i ), in the unit cube.
			// Out: the positions of at most most of them, every count/most-th.
			template< typename PositionFunction >
			static std::vector< Point< float , 3 > > Subsample( size_t count , PositionFunction position , size_t most=MaxPoints )
			{
				const size_t n = std::min( count , most );
				std::vector< Point< float , 3 > > points( n );
				for( size_t k=0 ; k<n ; k++ )
				{
					Point< double , 3 > p = position( (size_t)( (double)k * (double)count / (double)n ) );
					points[k] = Point< float , 3 >( (float)p[0] , (float)p[1] , (float)p[2] );
				}
				return points;
			}

			// In: a hierarchy, its levels (hierarchical form) and points of the unit cube.
			// Out: the median of the function over the points (the lower middle one for
			// an even count); none for no points, and none when the function has one
			// sign at all of them: its zero does not pass among the samples, and the
			// median would make a surface where the solve found none. The same for any
			// thread count.
			template< typename H >
			static std::optional< double > Of( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , const std::vector< Point< float , 3 > > &points )
			{
				if( points.empty() ) return std::nullopt;
				std::vector< double > values( points.size() );
				ThreadPool::ParallelFor( points.size() , [&]( unsigned int t , size_t i )
				{
					const Point< float , 3 > &p = points[i];
					values[i] = Hat::PointValue( hierarchy , levels , Point< double , 3 >( p[0] , p[1] , p[2] ) , t );
				} );
				std::vector< double >::const_iterator low = std::min_element( values.begin() , values.end() ) , high = std::max_element( values.begin() , values.end() );
				if( *low>0 || *high<0 ) return std::nullopt;
				std::vector< double >::iterator middle = values.begin() + ( values.size()-1 )/2;
				std::nth_element( values.begin() , middle , values.end() );
				return *middle;
			}

			// In: the samples' typical distance from their fitted planes (unit-cube
			// units) and the finest cell width. Out: the share of the median the
			// function is shifted by: NoiseShare::Of; none when either is not a number
			// or the cell not positive.
			static double Share( double noise , double cell )
			{
				if( !( cell>0 ) || !( noise==noise ) ) return 0;
				return NoiseShare::Of( noise , cell );
			}

			// Subtracts c from the function: the eight hats of depth 0, which levels[0]
			// holds, sum to one over the unit cube.
			static void Subtract( std::vector< Eigen::VectorXd > &levels , double c )
			{
				if( levels.empty() || levels[0].size()!=8 ) ERROR_OUT( "The function's depth 0 does not hold the cube's eight corners: " , levels.empty() ? 0 : levels[0].size() );
				levels[0].array() -= c;
			}
		};
	}
}

#endif // ORVANE_SAMPLE_MEDIAN_INCLUDED
