// The prolongation of the scalar hat space: every hat of resolution res is
// the sum of the hats of resolution 2 res under it, weighted 1/2 per axis on
// which the fine vertex is off the coarse one.
#ifndef HAT_PROLONGATION_INCLUDED
#define HAT_PROLONGATION_INCLUDED

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

#include "Tarsel/LargePages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.neighborColumns.h"
#include "Include/Hat.neighborhood.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.sparseAssembly.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace Prolongation
		{
			// In: the displacement d in {-1,0,1}^3 of a fine vertex from 2v, v a
			// coarse vertex. Out: the weight of the fine hat in the coarse one.
			inline double Weight( const int *d ){ double w = 1 ; for( int i=0 ; i<3 ; i++ ) if( d[i] ) w *= 0.5 ; return w; }

			// In: the coarse indexer at resolution res, one of its functions c and a
			// thread. Out: refined( u , weight ) called for every fine function u
			// under c's hat, with its weight, x fastest.
			template< typename Indexer , typename Refined >
			void ForEachRefinement( const Indexer &coarse , unsigned int res , size_t c , unsigned int thread , Refined refined )
			{
				NeighborIndices children = coarse.childFunctions( c , thread );
				Offset v = coarse.functionOffset( c );
				int d[3];
				for( d[2]=-1 ; d[2]<=1 ; d[2]++ ) for( d[1]=-1 ; d[1]<=1 ; d[1]++ ) for( d[0]=-1 ; d[0]<=1 ; d[0]++ )
				{
					bool inside = true;
					for( int i=0 ; i<3 ; i++ ) inside &= 2*v[i]+d[i]>=0 && 2*v[i]+d[i]<=2*(int)res;
					size_t u = children[ NeighborSlot( d[0]+1 , d[1]+1 , d[2]+1 ) ];
					if( inside && u!=NoIndex ) refined( u , Weight( d ) );
				}
			}
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::prolongation( const Indexer &coarse , size_t fineFunctionNum ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			auto count = [&]( unsigned int t , size_t c ){ return PresentCount( coarse.childFunctions( c , t ) ); };
			auto fill = [&]( unsigned int t , size_t c , SparseAssembly::ColumnWriter &column )
			{
				Prolongation::ForEachRefinement( coarse , _res , c , t , [&]( size_t u , double weight ){ column.insert( u , weight ); } );
			};
			return SparseAssembly::BuildByColumns( fineFunctionNum , coarse.functionNum() , count , fill );
		}

		template< unsigned int D >
		template< typename Indexer >
		Eigen::VectorXd ScalarFunctions< D >::prolongation( const Eigen::VectorXd &coarseX , const Indexer &coarse , size_t fineFunctionNum ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			// Zeroed in parallel: the first write maps the pages, which one thread
			// alone does slowly.
			Eigen::VectorXd fineX( (Eigen::Index)fineFunctionNum );
			AdviseLargePages( fineX.data() , sizeof( double ) * fineFunctionNum );
			FillOnAllThreads( fineX.data() , fineFunctionNum , 0. );
			// Coarse functions of one parity class share no fine function: each class
			// adds in parallel without races, and taking the classes in turn fixes the
			// order of every sum, whatever the thread count.
			std::vector< unsigned char > parity( coarse.functionNum() );
			ThreadPool::ParallelFor( coarse.functionNum() , [&]( unsigned int , size_t c )
			{
				Offset v = coarse.functionOffset( c );
				parity[c] = (unsigned char)( ( v[0]&1 ) | ( ( v[1]&1 )<<1 ) | ( ( v[2]&1 )<<2 ) );
			} );
			for( unsigned char colour=0 ; colour<8 ; colour++ ) ThreadPool::ParallelFor( coarse.functionNum() , [&]( unsigned int t , size_t c )
			{
				double xc = coarseX[(Eigen::Index)c];
				if( parity[c]!=colour || xc==0 ) return;
				Prolongation::ForEachRefinement( coarse , _res , c , t , [&]( size_t u , double weight ){ fineX[(Eigen::Index)u] += weight * xc; } );
			} );
			return fineX;
		}
	}
}

#endif // HAT_PROLONGATION_INCLUDED
