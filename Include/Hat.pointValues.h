// Values of a multi-level hat function at points of the unit cube.
//
// The function is given in hierarchical form, one coefficient vector per depth
// of a hierarchy, the hats of all depths summed. At a point only the eight
// hats of each depth whose cell holds it are non-zero.
#ifndef HAT_POINT_VALUES_INCLUDED
#define HAT_POINT_VALUES_INCLUDED

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "Tarsel/Geometry.h"
#include "Include/Hat.hierarchy.h"

namespace Tarsel
{
	namespace Hat
	{
		// In: a hierarchy (depth(), fNeighbors(d,p,t), functionOffset(d,f)), its levels
		// (levels[d] has functionNum(d) entries, or none: that depth adds nothing), a
		// point p of the unit cube and the caller's thread slot t of the hierarchy.
		// Out: the function's value at p. The depths where the hierarchy has no cell
		// around p add nothing (the hierarchy warns once of such a point).
		template< typename H >
		double PointValue( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , const Point< double , 3 > &p , unsigned int t )
		{
			double value = 0;
			const unsigned int depths = (unsigned int)std::min< size_t >( levels.size() , (size_t)hierarchy.depth()+1 );
			for( unsigned int d=0 ; d<depths ; d++ )
			{
				if( !levels[d].size() ) continue;
				const double res = (double)( 1u<<d );
				for( size_t f : hierarchy.fNeighbors( d , p , t ) ) if( f!=NoIndex )
				{
					Offset v = hierarchy.functionOffset( d , f );
					double w = 1.;
					for( unsigned int k=0 ; k<3 ; k++ ) w *= std::max( 0. , 1. - std::fabs( p[k]*res - (double)v[k] ) );
					value += w * levels[d][ (Eigen::Index)f ];
				}
			}
			return value;
		}
	}
}

#endif // HAT_POINT_VALUES_INCLUDED
