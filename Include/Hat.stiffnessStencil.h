// The plain stiffness stencil of the scalar hat space: the element table
// sum_k integral d_k(phi_a) d_k(phi_b) over one cell, assembled per boundary
// class, and the matrix and bilinear form it gives over an indexer.
#ifndef HAT_STIFFNESS_STENCIL_INCLUDED
#define HAT_STIFFNESS_STENCIL_INCLUDED

#include <algorithm>
#include <array>
#include <vector>

#include <Eigen/Dense>

#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.h"
#include "Include/Hat.neighborColumns.h"
#include "Include/Hat.offsetString.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.sparseAssembly.h"

namespace Tarsel
{
	namespace Hat
	{
		// Element table over cell 0 at resolution res. Only the scalar stiffness
		// table <double,2,0> exists:
		//   values[a][b] = sum_k integral d_k(phi_a) d_k(phi_b)
		// for corners a, b of the cell.
		template< unsigned int D >
		template< typename Real , unsigned int Rank , unsigned int Zero >
		struct ScalarFunctions< D >::IntegrationStencil
		{
			static_assert( Rank==2 && Zero==0 , "only the stiffness table is provided" );
			Real values[CornerCount][CornerCount];

			// In: the resolution res. Out: the table, integrated exactly.
			IntegrationStencil( unsigned int res )
			{
				int e[D];
				for( unsigned int i=0 ; i<D ; i++ ) e[i] = 0;
				for( unsigned int a=0 ; a<CornerCount ; a++ ) for( unsigned int b=0 ; b<CornerCount ; b++ )
				{
					int va[D] , vb[D];
					CornerVertex( a , va ) , CornerVertex( b , vb );
					std::array< ElementFunction< D > , D > da = ElementFunction< D >( e , va ).d() , db = ElementFunction< D >( e , vb ).d();
					Real v = 0;
					for( unsigned int k=0 ; k<D ; k++ ) v += (Real)( da[k] * db[k] ).integral( res );
					values[a][b] = v;
				}
			}
		};

		// The table assembled per boundary class: for each class, the couplings
		// of a vertex of that class with its neighbours, summed over the cells
		// they share, in increasing offset order.
		template< unsigned int D >
		template< typename Real , unsigned int Zero >
		struct ScalarFunctions< D >::FullIntegrationStencil
		{
			struct Entry { Real value; long long offsetIndex; int offset[D]; };

			int resolution;
			std::vector< Entry > rows[ ClassCount ];

			// Out: a stencil without rows, at resolution 0.
			FullIntegrationStencil( void ) : resolution( 0 ) {}

			// In: the element table at res and res. Out: the rows of every class.
			FullIntegrationStencil( const IntegrationStencil< Real , 2 , Zero > &table , unsigned int res ) : resolution( (int)res )
			{
				for( unsigned int c=0 ; c<ClassCount ; c++ ) _assembleRow( table , c );
			}

			// In: a vertex. Out: the row of its class.
			const std::vector< Entry > &row( const int *vertexOffset ) const { return rows[ StencilIndex( vertexOffset , resolution ) ]; }

			// In: a vertex and the resolution res. Out: its class index: per axis 0
			// (lower face), 1 (interior) or 2 (upper face), axis 0 most significant.
			// Fatal outside [0,res].
			static unsigned int StencilIndex( const int *vertexOffset , int res )
			{
				unsigned int index = 0;
				for( unsigned int i=0 ; i<D ; i++ )
				{
					int c = vertexOffset[i];
					if( c<0 || c>res ) ERROR_OUT( "Bad function index: " , OffsetString< D >( vertexOffset ) , " / " , res );
					index = 3*index + ( c==0 ? 0 : ( c==res ? 2 : 1 ) );
				}
				return index;
			}

		protected:
			void _assembleRow( const IntegrationStencil< Real , 2 , Zero > &table , unsigned int classIndex )
			{
				static const unsigned int NeighborCount = ClassCount;
				int f[D];
				for( int i=(int)D-1 , c=(int)classIndex ; i>=0 ; i-- , c/=3 ) f[i] = c%3==0 ? 0 : ( c%3==1 ? resolution/2 : resolution );

				Real values[NeighborCount];
				bool present[NeighborCount];
				for( unsigned int n=0 ; n<NeighborCount ; n++ ) values[n] = 0 , present[n] = false;

				// Cells e in [f-1,f] per axis that lie in the grid.
				for( unsigned int de=0 ; de<CornerCount ; de++ )
				{
					int e[D] , d[D];
					CornerVertex( de , d );
					bool inside = true;
					for( unsigned int i=0 ; i<D ; i++ ) e[i] = f[i]-1+d[i] , inside &= e[i]>=0 && e[i]<resolution;
					if( !inside ) continue;
					unsigned int cf = CornerIndex( f , e );
					for( unsigned int cg=0 ; cg<CornerCount ; cg++ )
					{
						int g[D] , o[D];
						CornerVertex( cg , g );
						for( unsigned int i=0 ; i<D ; i++ ) o[i] = e[i]+g[i]-f[i];
						unsigned int n = OffsetIndex( o );
						values[n] += table.values[cf][cg] , present[n] = true;
					}
				}
				std::vector< Entry > &r = rows[classIndex];
				r.clear();
				for( unsigned int n=0 ; n<NeighborCount ; n++ ) if( present[n] )
				{
					Entry entry;
					entry.value = values[n] , entry.offsetIndex = n;
					IndexOffset( n , entry.offset );
					r.push_back( entry );
				}
			}
		};

		template< unsigned int D >
		typename ScalarFunctions< D >::template FullIntegrationStencil< double , 0 > ScalarFunctions< D >::StiffnessStencil( unsigned int res )
		{
			return FullIntegrationStencil< double , 0 >( IntegrationStencil< double , 2 , 0 >( res ) , res );
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::systemMatrix( const Indexer &indexer , FullIntegrationStencil< double , 0 > stencil ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			size_t N = indexer.functionNum();
			// The copy's rows are put in the order that makes rows ascend in a column.
			for( auto &row : stencil.rows ) std::sort( row.begin() , row.end() , []( const auto &a , const auto &b ){ return NeighborRowOrder[a.offsetIndex]<NeighborRowOrder[b.offsetIndex]; } );
			auto count = [&]( unsigned int , size_t f ){ return stencil.row( indexer.functionOffset( f ).data() ).size(); };
			auto fill = [&]( unsigned int t , size_t f , SparseAssembly::ColumnWriter &column )
			{
				NeighborIndices n = indexer.functionNeighbors( f , t );
				for( const auto &e : stencil.row( indexer.functionOffset( f ).data() ) )
				{
					size_t g = n[ e.offsetIndex ];
					if( g!=NoIndex ) column.insert( g , e.value );
				}
			};
			return SparseAssembly::BuildByColumns( N , N , count , fill );
		}

		template< unsigned int D >
		template< typename Indexer >
		double ScalarFunctions< D >::operator()( const Indexer &indexer , const FullIntegrationStencil< double , 0 > &stencil , const Eigen::VectorXd &x , const Eigen::VectorXd &y ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			// One accumulator per thread, a cache line apart.
			static const unsigned int Stride = 8;
			std::vector< double > sums( (size_t)ThreadPool::DefaultThreadCount * Stride , 0. );
			ThreadPool::ParallelFor( indexer.functionNum() , [&]( unsigned int t , size_t f )
			{
				NeighborIndices n = indexer.functionNeighbors( f , t );
				double xf = x[(Eigen::Index)f] , s = 0;
				for( const auto &e : stencil.row( indexer.functionOffset( f ).data() ) )
				{
					size_t g = n[ e.offsetIndex ];
					if( g!=NoIndex ) s += e.value * y[(Eigen::Index)g];
				}
				sums[ t*Stride ] += xf * s;
			} );
			double sum = 0;
			for( unsigned int t=0 ; t<ThreadPool::DefaultThreadCount ; t++ ) sum += sums[ t*Stride ];
			return sum;
		}
	}
}

#endif // HAT_STIFFNESS_STENCIL_INCLUDED
