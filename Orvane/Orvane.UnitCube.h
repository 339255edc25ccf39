// The affine maps between the samples' bounding box and the unit cube.
#ifndef ORVANE_UNIT_CUBE_INCLUDED
#define ORVANE_UNIT_CUBE_INCLUDED

#include <algorithm>
#include <cmath>
#include <cstddef>
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"

namespace Tarsel
{
	namespace Orv
	{
		// True for a bounding-box scale ToUnitCube accepts: positive and finite.
		inline bool ValidScale( double scale ){ return std::isfinite( scale ) && scale>0; }

		// In: position(i) for 0 <= i < count, read in index order; scale > 0.
		// Out: the transform p -> ( p - c ) / ( s * scale ) + 0.5 per coordinate,
		// c the centre of the bounding box and s its longest side, so the box's
		// longest side spans 1/scale of the cube and the box is centred in it.
		// A bad scale, no samples, a non-finite position or a box of no extent
		// are argument errors (InvalidArgument).
		template< typename PositionFunctor >
		XForm< double , 4 > ToUnitCube( PositionFunctor position , size_t count , double scale )
		{
			if( !ValidScale( scale ) ) ARGUMENT_ERROR( "Bounding box scale must be a positive finite number: --scale " , scale );
			if( !count ) ARGUMENT_ERROR( "Expected some samples: " , count );

			Point< double , 3 > min = position( 0 ) , max = min;
			for( size_t i=0 ; i<count ; i++ )
			{
				Point< double , 3 > p = position( i );
				for( unsigned int d=0 ; d<3 ; d++ )
				{
					if( !std::isfinite( p[d] ) ) ARGUMENT_ERROR( "Sample " , i , " has a coordinate that is not a finite number: " , p );
					if( p[d]<min[d] ) min[d] = p[d];
					if( p[d]>max[d] ) max[d] = p[d];
				}
			}

			Point< double , 3 > centre = ( min + max ) / 2.;
			double size = 0;
			for( unsigned int d=0 ; d<3 ; d++ ) size = std::max( size , max[d] - min[d] );
			// Coinciding samples would make the scale infinite.
			if( !( size>0 ) || !std::isfinite( size ) ) ARGUMENT_ERROR( "Samples span no volume: bounding box from " , min , " to " , max );

			XForm< double , 4 > toCube = XForm< double , 4 >::Identity() , fromCentre = XForm< double , 4 >::Identity() , scaling = XForm< double , 4 >::Identity();
			for( unsigned int d=0 ; d<3 ; d++ )
			{
				toCube( 3 , d ) = 0.5;
				fromCentre( 3 , d ) = -centre[d];
				scaling( d , d ) = 1. / ( size * scale );
			}
			return toCube * scaling * fromCentre;
		}

		// In: the map from the unit cube to input coordinates and a depth e.
		// Out: the map from depth-e grid units (vertex offsets 0 .. 2^e) to input coordinates.
		inline XForm< double , 4 > GridToWorld( const XForm< double , 4 > &unitCubeToWorld , unsigned int e )
		{
			XForm< double , 4 > scale = XForm< double , 4 >::Identity();
			for( unsigned int d=0 ; d<3 ; d++ ) scale( d , d ) = 1. / (double)( 1u<<e );
			return XForm< double , 4 >( unitCubeToWorld * scale );
		}
	}
}

#endif // ORVANE_UNIT_CUBE_INCLUDED
