// Values of a multi-level hat function at grid vertices.
//
// The function is given in hierarchical form: one coefficient vector per depth
// d of a hierarchy (functionNum(d), functionOffset(d,f)), the hats of all
// depths summed. At a vertex of depth e every hat of a depth d >= e vanishes
// except the one centred there, so a finer level adds only its coefficient at
// the vertices it shares with depth e, and the coarser levels reach the depth-e
// grid by prolongation.
#ifndef HAT_GRID_VALUES_INCLUDED
#define HAT_GRID_VALUES_INCLUDED

#include <algorithm>
#include <vector>

#include <Eigen/Core>

#include "Include/Hat.regularHierarchy.h"
#include "Include/Hat.scalars.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	namespace Hat
	{
		// In: a hierarchy, its levels (levels[d] has functionNum(d) entries; depths
		// past levels.size()-1 contribute nothing) and a depth e.
		// Out: the function's values at the vertices of the full depth-e grid,
		// ( 2^e + 1 )^3 of them, x fastest.
		template< typename H >
		Eigen::VectorXd FullGridValues( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int e )
		{
			typedef HierarchicalRegularIndexer< 3 > RegularHierarchy;
			RegularHierarchy regular( e );
			// Adds level d's coefficients at its vertices on the grid 2^shift times coarser.
			auto scatter = [&]( unsigned int d , Eigen::VectorXd &values , unsigned int shift )
			{
				for( size_t f=0 ; f<hierarchy.functionNum( d ) ; f++ )
				{
					Offset o = hierarchy.functionOffset( d , f );
					bool onGrid = true;
					for( int k=0 ; k<3 ; k++ ) if( o[k] & ( ( 1<<shift )-1 ) ) onGrid = false;
					if( onGrid ) values[ RegularHierarchy::FunctionIndex( d-shift , o[0]>>shift , o[1]>>shift , o[2]>>shift ) ] += levels[d][f];
				}
			};
			Eigen::VectorXd values = Eigen::VectorXd::Zero( regular.functionNum( 0 ) );
			scatter( 0 , values , 0 );
			for( unsigned int d=1 ; d<=e ; d++ )
			{
				Indexer< 3 , RegularHierarchy > coarse( regular , d-1 );
				values = ScalarFunctions< 3 >( 1u<<( d-1 ) ).prolongation( values , coarse , regular.functionNum( d ) );
				if( d<levels.size() ) scatter( d , values , 0 );
			}
			for( unsigned int d=e+1 ; d<levels.size() ; d++ ) scatter( d , values , d-e );
			return values;
		}

		// In: a hierarchy and its levels, as for FullGridValues.
		// Out: the sum of the function's values at the eight corners of the unit cube.
		template< typename H >
		double CubeCornerSum( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels )
		{
			const size_t Block = (size_t)1<<14;
			double sum = 0;
			for( unsigned int d=0 ; d<levels.size() ; d++ )
			{
				const int r = 1<<d;
				const size_t n = hierarchy.functionNum( d );
				// The corners' coefficients by block of functions, found in parallel and
				// summed in the functions' order, whatever the thread count.
				std::vector< std::vector< double > > corners( ( n + Block - 1 ) / Block );
				ThreadPool::ParallelFor( corners.size() , [&]( unsigned int , size_t b )
				{
					for( size_t f=b*Block ; f<std::min( n , (b+1)*Block ) ; f++ )
					{
						Offset o = hierarchy.functionOffset( d , f );
						if( ( o[0]==0 || o[0]==r ) && ( o[1]==0 || o[1]==r ) && ( o[2]==0 || o[2]==r ) ) corners[b].push_back( levels[d][f] );
					}
				} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				for( const std::vector< double > &block : corners ) for( double v : block ) sum += v;
			}
			return sum;
		}
	}
}

#endif // HAT_GRID_VALUES_INCLUDED
