// The point-sample mass of the scalar hat space held per sample,
//   D[f][g] = sum over samples s of w_s phi_f(p_s) phi_g(p_s),
// for the form of D that is applied without its matrix.
#ifndef HAT_SAMPLE_MASS_INCLUDED
#define HAT_SAMPLE_MASS_INCLUDED

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tarsel/Geometry.h"
#include "Tarsel/LargePages.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.cellCorners.h"
#include "Include/Hat.neighborColumns.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.sparseAssembly.h"
#include "Include/OrderedSampler.h"

namespace Tarsel
{
	namespace Hat
	{
		// The samples of deltaMass laid out by element: element e holds samples
		// [begin[e], begin[e+1]), each with its position in the cell (local, three
		// per sample, in [0,1]) and its weight. Single precision: 16 bytes a sample
		// in place of 27 matrix entries per function near the samples, and a
		// position in a cell to a few millionths of it moves no surface. The starts
		// are 32-bit: there is one per element of the finest level, most of them
		// empty.
		template< unsigned int D >
		struct ScalarFunctions< D >::SampleMass
		{
			std::vector< uint32_t > begin;
			std::vector< float > local , weight;

			// Out: whether it holds no layout at all (no level's mass).
			bool empty( void ) const { return begin.empty(); }
		};

		namespace SampleMassLayout
		{
			// In: an indexer and a sampler at its resolution. Out: for every element
			// of the indexer, the sampler entry of its cell (NoIndex where none).
			template< typename Indexer >
			std::vector< size_t > ElementEntries( const Indexer &indexer , const OrderedSampler< 3 > &sampler )
			{
				// The sampler lists its cells in lexicographic order: each element finds its own.
				const size_t E = indexer.elementNum();
				std::vector< size_t > entry( E , NoIndex );
				ThreadPool::ParallelFor( E , [&]( unsigned int , size_t e )
				{
					Offset o = indexer.elementOffset( e );
					std::array< int , 3 > cell = { { o[0] , o[1] , o[2] } };
					size_t lo = 0 , hi = sampler.size();
					while( lo<hi ){ size_t m = ( lo+hi )/2 ; if( sampler.cell( m )<cell ) lo = m+1 ; else hi = m; }
					if( lo<sampler.size() && sampler.cell( lo )==cell ) entry[e] = lo;
				} );
				return entry;
			}
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor >
		typename ScalarFunctions< D >::SampleMass ScalarFunctions< D >::sampleMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const
		{
			if( sampler.resolution()!=_res ) ERROR_OUT( "Sampler resolution does not match: " , sampler.resolution() , " != " , _res );
			if( weights.size()!=sampler.sampleCount() ) ERROR_OUT( "Sample weights do not match the samples: " , weights.size() , " != " , sampler.sampleCount() );
			const size_t E = indexer.elementNum();
			const std::vector< size_t > entry = SampleMassLayout::ElementEntries( indexer , sampler );
			SampleMass mass;
			mass.begin = LargePagedVector< uint32_t >( E+1 );
			if( sampler.sampleCount()>(size_t)UINT32_MAX ) ERROR_OUT( "Too many samples for 32-bit sample starts: " , sampler.sampleCount() );
			size_t placed = 0;
			for( size_t e=0 ; e<E ; e++ )
			{
				// Each entry lies in at most one element: placed stays within the count checked above.
				if( entry[e]!=NoIndex ) placed += sampler[ entry[e] ].sampleIndices.size();
				mass.begin[e+1] = (uint32_t)placed;
			}
			if( placed!=sampler.sampleCount() ) ERROR_OUT( "Samples outside the elements of the level: " , sampler.sampleCount()-placed );
			mass.local = LargePagedVector< float >( 3*placed ) , mass.weight = LargePagedVector< float >( placed );
			ThreadPool::ParallelFor( E , [&]( unsigned int , size_t e )
			{
				if( entry[e]==NoIndex ) return;
				const auto &cell = sampler.cell( entry[e] );
				size_t k = mass.begin[e];
				for( size_t i : sampler[ entry[e] ].sampleIndices )
				{
					Point< double , 3 > p = position( i );
					for( int d=0 ; d<3 ; d++ ) mass.local[3*k+d] = (float)( p[d]*_res - cell[d] );
					mass.weight[k++] = (float)weights[i];
				}
			} );
			return mass;
		}

		template< unsigned int D >
		void ScalarFunctions< D >::SampleMassColumn( const SampleMass &mass , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal )
		{
			product = diagonal = 0;
			if( mass.empty() ) return;
			// Summed in locals, as the outputs might alias the inputs.
			double p = 0 , d = 0;
			for( unsigned int c=0 ; c<8 ; c++ )
			{
				size_t e = ne.elements[c];
				unsigned int slot[8];
				if( e==NoIndex || mass.begin[e]==mass.begin[e+1] || !CellAround( c , offset , (int)res , slot ) ) continue;
				const unsigned int a = OppositeCorner( c );
				double corner[8];
				for( unsigned int b=0 ; b<8 ; b++ ) corner[b] = values[ slot[b] ];
				for( size_t s=mass.begin[e] ; s<mass.begin[e+1] ; s++ )
				{
					const float *l = mass.local.data() + 3*s;
					const double u[3] = { l[0] , l[1] , l[2] };
					double hat[8] , f = 0;
					for( unsigned int b=0 ; b<8 ; b++ )
					{
						hat[b] = CornerHat( b , u );
						f += hat[b] * corner[b];
					}
					p += mass.weight[s] * hat[a] * f;
					d += mass.weight[s] * hat[a] * hat[a];
				}
			}
			product = p , diagonal = d;
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::deltaMass( const Indexer &indexer , const SampleMass &mass ) const
		{
			size_t N = indexer.functionNum();
			auto count = [&]( unsigned int t , size_t f ){ return PresentCount( indexer.functionNeighbors( f , t ) ); };
			// Column f: the unit vector at each neighbour g gives D_gf.
			auto fill = [&]( unsigned int t , size_t f , SparseAssembly::ColumnWriter &column )
			{
				NeighborsAndElements ne = indexer.functionNeighborsAndElements( f , t );
				Offset o = indexer.functionOffset( f );
				for( unsigned int k=0 ; k<27 ; k++ )
				{
					unsigned int slot = NeighborRowOrder[k];
					if( ne.neighbors[slot]==NoIndex ) continue;
					double values[27] = {} , product , diagonal;
					values[slot] = 1;
					SampleMassColumn( mass , ne , o , _res , values , product , diagonal );
					if( product!=0 ) column.insert( ne.neighbors[slot] , product );
				}
			};
			return SparseAssembly::BuildByColumnsExact( N , N , count , fill );
		}
	}
}

#endif // HAT_SAMPLE_MASS_INCLUDED
