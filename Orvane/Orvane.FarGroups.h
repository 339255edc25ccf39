// Small groups of points far from all the others: a cluster of stray returns,
// a patch of a distant wall caught at the edge of a scan. The box the surface
// is solved in spans them, so a group 50 sizes away leaves the object a few
// cells across; and the stray-point test keeps a group of 20 or more, whose
// neighbours are one another and fit a plane.
#ifndef ORVANE_FAR_GROUPS_INCLUDED
#define ORVANE_FAR_GROUPS_INCLUDED

#include <algorithm>
#include <cstddef>
#include <vector>

#include "Tarsel/Geometry.h"

namespace Tarsel
{
	namespace Orv
	{
		struct FarGroups
		{
			// A group is at most this share of the points...
			static constexpr double MaxShare = 0.01;
			// ... and lies, along an axis, beyond an empty gap this many times the
			// size of the others (see _MiddleSide).
			static constexpr double GapRatio = 4;

			// In: count points and position( i ). Out: the indices (ascending) of the
			// far groups' points, looked for again among the others until none is
			// left. A scan of one object with sparse parts (a mast, a thin rod) has
			// no such gap, and two objects of comparable sampling are each more
			// than the share.
			template< typename PositionFunction >
			static std::vector< size_t > Of( size_t count , PositionFunction position )
			{
				std::vector< char > far( count , 0 );
				const size_t most = (size_t)( MaxShare * (double)count );
				if( !most ) return {};
				size_t taken = 0;
				for( bool found=true ; found && taken<most ; )
				{
					// The box of the points left, and their size.
					if( count-taken<3 ) break;
					Point< double , 3 > lo , hi;
					BoundingBox< double , 3 >( count , position , [&]( size_t i ){ return !far[i]; } , lo , hi );
					const double size = _MiddleSide( count , position , far , count-taken );
					found = false;
					// The gap alone spans the ratio times the size: without such a span
					// along an axis there is nothing to look for there.
					for( unsigned int axis=0 ; axis<3 && !found ; axis++ ) if( hi[axis]-lo[axis]>GapRatio*size ) found = _TakeEnds( count , position , axis , size , most-taken , far , taken );
				}
				std::vector< size_t > indices;
				for( size_t i=0 ; i<count ; i++ ) if( far[i] ) indices.push_back( i );
				return indices;
			}

		protected:
			struct _Value { double v; size_t i; };

			// The longest side of the box of the points left but the outer
			// hundredth at either end of each axis, read off an even sample of them:
			// the size of the rest, which far groups elsewhere do not widen.
			template< typename PositionFunction >
			static double _MiddleSide( size_t count , PositionFunction position , const std::vector< char > &far , size_t left )
			{
				static constexpr size_t SampleSize = 4096;
				const size_t step = std::max< size_t >( 1 , left / SampleSize );
				std::vector< Point< double , 3 > > sample;
				for( size_t i=0 , j=0 ; i<count ; i++ ) if( !far[i] && !( j++ % step ) ) sample.push_back( position( i ) );
				double side = 0;
				std::vector< double > v( sample.size() );
				for( unsigned int k=0 ; k<3 ; k++ )
				{
					for( size_t j=0 ; j<sample.size() ; j++ ) v[j] = sample[j][k];
					std::sort( v.begin() , v.end() );
					const size_t outer = v.size() / 100;
					side = std::max( side , v[ v.size()-1-outer ] - v[outer] );
				}
				return side;
			}

			// Marks in far the points beyond a gap wider than GapRatio times size at
			// either end of axis, at most most of them in all; taken counts them.
			// True when it marked any.
			template< typename PositionFunction >
			static bool _TakeEnds( size_t count , PositionFunction position , unsigned int axis , double size , size_t most , std::vector< char > &far , size_t &taken )
			{
				const size_t n = count - taken;
				std::vector< _Value > values;
				values.reserve( n );
				for( size_t i=0 ; i<count ; i++ ) if( !far[i] ) values.push_back( _Value{ position( i )[axis] , i } );
				const size_t m = std::min( most , n-2 );
				auto less = []( const _Value &a , const _Value &b ){ return a.v<b.v || ( a.v==b.v && a.i<b.i ); };
				// The low end, then the high one: the farthest cut whose gap is wide enough.
				std::nth_element( values.begin() , values.begin()+(m+1) , values.end() , less );
				std::sort( values.begin() , values.begin()+(m+2) , less );
				size_t cut = 0;   // values[0..cut) go
				for( size_t j=0 ; j<m ; j++ ) if( values[j+1].v-values[j].v>GapRatio*size ) cut = j+1;
				for( size_t j=0 ; j<cut ; j++ ) far[ values[j].i ] = 1;
				taken += cut;
				if( cut ) return true;
				std::nth_element( values.begin() , values.end()-(m+2) , values.end() , less );
				std::sort( values.end()-(m+2) , values.end() , less );
				for( size_t j=0 ; j<m ; j++ ) if( values[n-1-j].v-values[n-2-j].v>GapRatio*size ) cut = j+1;   // the last cut go
				for( size_t j=0 ; j<cut ; j++ ) far[ values[n-1-j].i ] = 1;
				taken += cut;
				return cut>0;
			}
		};
	}
}

#endif // ORVANE_FAR_GROUPS_INCLUDED
