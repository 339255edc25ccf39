// The point-sample mass of the scalar hat space assembled from a sampler,
//   D[f][g] = sum over samples s of w_s phi_f(p_s) phi_g(p_s).
//
// The samples are summed per cell of the space first (the 36 corner-pair sums
// of each cell), then every column gathers the cells around its function.
// Only the functions some cell touches get columns.
#ifndef HAT_DELTA_MASS_INCLUDED
#define HAT_DELTA_MASS_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.cellCorners.h"
#include "Tarsel/LargePages.h"
#include "Include/Hat.neighborColumns.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.sparseAssembly.h"
#include "Include/OrderedSampler.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace DeltaMassAssembly
		{
			// ParallelFor with blocks of blockSize, but serial when the loop is small
			// (work, roughly in memory accesses, below SerialWork): waking a team of
			// threads costs more than such a loop, and far more on a busy machine,
			// where every wake-up waits for the slowest thread to be scheduled.
			static const size_t SerialWork = (size_t)1<<16;

			// In: the loop count, its work and block size, and body( thread , i ).
			// Out: body called for every i in [0,count).
			template< typename Body >
			void Loop( size_t count , size_t work , size_t blockSize , Body body )
			{
				ThreadPool::ParallelFor( count , body , work<SerialWork ? 1 : ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , blockSize );
			}

			// In: the resolution res of the space and the sampler's. Out: the
			// smallest n with res 2^n = samplerResolution; fatal when there is none.
			inline unsigned int Refinement( unsigned int res , unsigned int samplerResolution )
			{
				if( samplerResolution<res ) ERROR_OUT( "Ordered sampler insufficiently refined" );
				unsigned int n = 0;
				while( ( (unsigned long long)res<<n ) < samplerResolution ) n++;
				if( ( (unsigned long long)res<<n )!=samplerResolution ) ERROR_OUT( "Resolutions are not power of two multiples" );
				return n;
			}

			// In: corners a and b of a cell. Out: the index of the unordered pair
			// (a,b) among the 36.
			inline unsigned int CornerPair( unsigned int a , unsigned int b ){ unsigned int h = std::max( a , b ) , l = std::min( a , b ) ; return h*(h+1)/2 + l; }

			// One cell of the space as the mass matrix sees it: its corner functions
			// (-1 where there is none, and everywhere when none of its samples has
			// weight) and, for corners a >= b, the sum over its samples of
			// w phi_a phi_b at sums[ CornerPair( a , b ) ].
			struct Cell
			{
				int corners[8];
				double sums[36];
			};

			// The sampler's entries grouped by the cell of the space (a power-of-two
			// coarsening of theirs) that holds them: cell c owns the entries
			// entry( begin( c ) ) .. entry( end( c )-1 ), in sampler order, and cells
			// ascend in the sampler's cell order. Without coarsening every entry is
			// a cell of its own and nothing is stored.
			struct SamplerCells
			{
				std::vector< size_t > order , start;
				size_t count;

				// Out: the number of cells.
				size_t size( void ) const { return count; }
				// In: a cell. Out: the first of its positions in the entry order.
				size_t begin( size_t c ) const { return start.empty() ? c : start[c]; }
				// In: a cell. Out: one past the last of its positions.
				size_t end( size_t c ) const { return start.empty() ? c+1 : start[c+1]; }
				// In: a position in the entry order. Out: the sampler entry there.
				size_t entry( size_t j ) const { return order.empty() ? j : order[j]; }
			};

			// Zero-filled storage straight from the allocator, whose large blocks
			// arrive as untouched zero pages: nothing is written before use.
			struct Free { void operator()( void *p ) const { std::free( p ); } };
			typedef std::unique_ptr< int[] , Free > ZeroInts;

			// In: a count. Out: that many zero ints (at least one); fatal when the
			// allocation fails.
			inline ZeroInts AllocateZeros( size_t count )
			{
				ZeroInts p( (int *)std::calloc( std::max< size_t >( count , 1 ) , sizeof( int ) ) );
				if( !p ) ERROR_OUT( "Could not allocate " , count , " indices" );
				AdviseLargePages( p.get() , sizeof( int ) * count );
				return p;
			}

			// In: a sampler at resolution res 2^n, n and res. Out: for every coarse x
			// in 0..res, the first entry whose cell lies at coarse x or beyond.
			inline std::vector< size_t > SlabStarts( const OrderedSampler< 3 > &sampler , unsigned int n , unsigned int res )
			{
				size_t E = sampler.size();
				std::vector< size_t > slab( res+1 );
				for( unsigned int X=0 ; X<=res ; X++ )
				{
					size_t lo = 0 , hi = E;
					while( lo<hi ){ size_t mid = ( lo+hi )/2 ; if( ( sampler.cell( mid )[0]>>n )<(int)X ) lo = mid+1 ; else hi = mid; }
					slab[X] = lo;
				}
				return slab;
			}

			// In: a sampler at resolution res 2^n, n and res. Out: its entries
			// grouped by their cell at resolution res.
			inline SamplerCells GroupSamplerCells( const OrderedSampler< 3 > &sampler , unsigned int n , unsigned int res )
			{
				SamplerCells cells;
				size_t E = sampler.size();
				cells.count = E;
				if( !n ) return cells;

				// Entries are in cell order, x first, so each slab of one coarse x is a
				// contiguous run; within a slab, sorting by the coarse (y,z) and then by
				// entry number groups the cells and keeps the sampler order inside them.
				const std::vector< size_t > slab = SlabStarts( sampler , n , res );
				typedef std::pair< unsigned long long , size_t > Keyed;
				std::vector< Keyed > keyed( E );
				std::vector< size_t > runs( res+1 , 0 );
				auto key = [&]( size_t i ){ const auto &c = sampler.cell( i ) ; return ( (unsigned long long)( c[1]>>n ) )*res + (unsigned long long)( c[2]>>n ); };
				// Slabs are few and heavy: one per block.
				Loop( res , E , 1 , [&]( unsigned int , size_t X )
				{
					Keyed *k = keyed.data();
					for( size_t i=slab[X] ; i<slab[X+1] ; i++ ) k[i] = Keyed( key( i ) , i );
					std::sort( k + slab[X] , k + slab[X+1] );
					size_t r = 0;
					for( size_t i=slab[X] ; i<slab[X+1] ; i++ ) if( i==slab[X] || k[i].first!=k[i-1].first ) r++;
					runs[X+1] = r;
				} );
				for( unsigned int X=0 ; X<res ; X++ ) runs[X+1] += runs[X];

				cells.count = runs[res];
				cells.order.resize( E );
				cells.start.resize( cells.count+1 );
				cells.start[ cells.count ] = E;
				Loop( res , E , 1 , [&]( unsigned int , size_t X )
				{
					size_t c = runs[X];
					for( size_t i=slab[X] ; i<slab[X+1] ; i++ )
					{
						if( i==slab[X] || keyed[i].first!=keyed[i-1].first ) cells.start[c++] = i;
						cells.order[i] = keyed[i].second;
					}
				} );
				return cells;
			}

			// In: the indexer at resolution res, the samples (position, sampler and
			// weigh( i , p , thread )), their grouping and its n. Out: the corners and
			// pair sums of every cell of groups; marks[f] set to 1 for every corner
			// function f of a cell with weight.
			template< typename Indexer , typename PositionFunctor , typename Weigh >
			std::unique_ptr< Cell[] > Cells( const Indexer &indexer , unsigned int resolution , PositionFunctor &position , const OrderedSampler< 3 > &sampler , Weigh &weigh , const SamplerCells &groups , unsigned int n , int *marks )
			{
				size_t C = groups.size();
				double res = (double)resolution;
				std::unique_ptr< Cell[] > cells( new Cell[C] );
				AdviseLargePages( cells.get() , sizeof( Cell ) * C );
				// Small blocks: at coarse depths a few cells hold all the samples.
				Loop( C , sampler.sampleCount() + 8*C , 16 , [&]( unsigned int t , size_t c )
				{
					const std::array< int , 3 > &fine = sampler.cell( groups.entry( groups.begin( c ) ) );
					int cell[3] = { fine[0]>>n , fine[1]>>n , fine[2]>>n };
					double sums[36] = { 0 };
					bool anyWeight = false;
					for( size_t j=groups.begin( c ) ; j<groups.end( c ) ; j++ ) for( size_t i : sampler[ groups.entry( j ) ].sampleIndices )
					{
						Point< double , 3 > p = position( i );
						double w = weigh( i , p , t );
						if( w==0 ) continue;
						anyWeight = true;
						double q[3] , phi[8];
						for( int k=0 ; k<3 ; k++ ) q[k] = res * p[k] - cell[k];
						for( unsigned int a=0 ; a<8 ; a++ ) phi[a] = CornerHat( a , q );
						for( unsigned int a=0 , k=0 ; a<8 ; a++ ) for( unsigned int b=0 ; b<=a ; b++ , k++ ) sums[k] += phi[a] * phi[b] * w;
					}
					Cell &out = cells[c];
					std::copy( sums , sums+36 , out.sums );
					if( !anyWeight ){ std::fill( out.corners , out.corners+8 , -1 ) ; return; }
					Point< double , 3 > centre;
					for( int k=0 ; k<3 ; k++ ) centre[k] = ( cell[k] + 0.5 ) / res;
					CornerIndices corners = indexer.fNeighbors( centre , t );
					for( unsigned int m=0 ; m<8 ; m++ )
					{
						out.corners[m] = corners[m]==NoIndex ? -1 : (int)corners[m];
						if( corners[m]!=NoIndex ) __atomic_store_n( marks + corners[m] , 1 , __ATOMIC_RELAXED );
					}
				} );
				return cells;
			}

			// Marks are ranked in blocks of RankBlock entries.
			static const size_t RankBlock = (size_t)1<<16;

			// In: marks[0..count). Out: each non-zero mark replaced by its rank among
			// the marked entries and each zero by -1; the number marked returned.
			// before[b] is the number marked ahead of block b (one more entry for
			// the total).
			inline size_t RankMarks( int *marks , size_t count , std::vector< size_t > &before )
			{
				size_t blocks = ( count + RankBlock - 1 ) / RankBlock;
				before.assign( blocks+1 , 0 );
				auto blockEnd = [&]( size_t b ){ return std::min( count , (b+1)*RankBlock ); };
				Loop( blocks , count/8 , 1 , [&]( unsigned int , size_t b )
				{
					size_t r = 0;
					for( size_t i=b*RankBlock ; i<blockEnd( b ) ; i++ ) r += marks[i]!=0;
					before[b+1] = r;
				} );
				for( size_t b=0 ; b<blocks ; b++ ) before[b+1] += before[b];
				Loop( blocks , count/8 , 1 , [&]( unsigned int , size_t b )
				{
					int r = (int)before[b];
					for( size_t i=b*RankBlock ; i<blockEnd( b ) ; i++ ) marks[i] = marks[i] ? r++ : -1;
				} );
				return before[blocks];
			}

			// In: the cells, the ranks of RankMarks (rank[f], -1 for the unranked)
			// and the number of ranked functions. Out: for the function of rank r,
			// entry 8 r + k is 1 + the cell whose lower corner is
			// f - 1 + (k>>2,(k>>1)&1,k&1), 0 if there is none.
			inline ZeroInts ColumnCells( const Cell *cells , size_t cellCount , const int *rank , size_t columns )
			{
				ZeroInts around = AllocateZeros( 8*columns );
				// Corner m of a cell sees it at position 7-m, so every entry has one writer.
				Loop( cellCount , 8*cellCount , 128 , [&]( unsigned int , size_t c )
				{
					for( unsigned int m=0 ; m<8 ; m++ ) if( cells[c].corners[m]>=0 ) around[ 8*(size_t)rank[ cells[c].corners[m] ] + OppositeCorner( m ) ] = (int)c+1;
				} );
				return around;
			}

			// In: the 8 entries of ColumnCells of one function and the cells. Out: the
			// column's non-zero rows and values, rows nearly ascending, and their
			// number (at most 27). The cells a pair of functions shares are summed
			// in the same order from both columns, so the matrix is exactly symmetric.
			inline unsigned int Column( const int *around , const Cell *cells , int *rows , double *values )
			{
				double v[27] = { 0 };
				int g[27];
				// Increasing k is increasing cell order, whichever corner the cells
				// are seen from.
				for( unsigned int k=0 ; k<8 ; k++ )
				{
					if( !around[k] ) continue;
					const Cell &cell = cells[ around[k]-1 ];
					unsigned int a = OppositeCorner( k );
					for( unsigned int b=0 ; b<8 ; b++ ) if( cell.corners[b]>=0 )
					{
						unsigned int s = CornerNeighborSlot( a , b );
						v[s] += cell.sums[ CornerPair( a , b ) ];
						g[s] = cell.corners[b];
					}
				}
				unsigned int count = 0;
				for( unsigned int k=0 ; k<27 ; k++ )
				{
					unsigned int s = NeighborRowOrder[k];
					if( v[s]!=0 ) rows[count] = g[s] , values[count++] = v[s];
				}
				return count;
			}

			// In: the ColumnCells, the cells and the number of ranked functions. Out:
			// the starts of their columns, one more for the total, fatal beyond
			// 32-bit indices.
			inline std::vector< size_t > ColumnStarts( const int *around , const Cell *cells , size_t columns )
			{
				std::vector< size_t > start( columns+1 );
				start[0] = 0;
				Loop( columns , 27*columns , 128 , [&]( unsigned int , size_t r )
				{
					int rows[27];
					double values[27];
					start[r+1] = Column( around+8*r , cells , rows , values );
				} );
				for( size_t r=0 ; r<columns ; r++ ) start[r+1] += start[r];
				if( start[columns]>(size_t)std::numeric_limits< int >::max() ) ERROR_OUT( "Too many matrix entries for 32-bit indices: " , start[columns] );
				return start;
			}

			// In: M, its column starts holding the ranks of RankMarks, the starts of
			// the ranked columns and RankMarks' before. Out: M's column starts: a
			// column starts after the ranked columns before it.
			inline void RanksToColumnStarts( SparseMatrix &M , const std::vector< size_t > &start , const std::vector< size_t > &before )
			{
				size_t N = (size_t)M.cols() , columns = start.size()-1;
				int *outer = M.outerIndexPtr();
				Loop( before.size()-1 , N/8 , 1 , [&]( unsigned int , size_t b )
				{
					size_t r = before[b];
					for( size_t f=b*RankBlock ; f<std::min( N , (b+1)*RankBlock ) ; f++ )
					{
						bool ranked = outer[f]>=0;
						outer[f] = (int)start[r];
						r += ranked;
					}
				} );
				outer[N] = (int)start[columns];
			}

			// In: M (N x N, its column starts holding the ranks of RankMarks), the
			// ColumnCells, the cells, the number of ranked functions and RankMarks'
			// before. Out: M holds the columns of the ranked functions.
			inline void Fill( SparseMatrix &M , const int *around , const Cell *cells , size_t columns , const std::vector< size_t > &before )
			{
				const std::vector< size_t > start = ColumnStarts( around , cells , columns );
				M.resizeNonZeros( (Eigen::Index)start[columns] );
				int *inner = M.innerIndexPtr();
				double *values = M.valuePtr();
				AdviseLargePages( values , sizeof( double ) * start[columns] );
				AdviseLargePages( inner , sizeof( int ) * start[columns] );
				Loop( columns , 27*columns , 128 , [&]( unsigned int , size_t r )
				{
					int rows[27] , filled = 0;
					double v[27];
					unsigned int k = Column( around+8*r , cells , rows , v );
					SparseAssembly::ColumnWriter writer{ inner + start[r] , values + start[r] , &filled , (int)k };
					for( unsigned int i=0 ; i<k ; i++ ) writer.insert( (size_t)rows[i] , v[i] );
				} );
				RanksToColumnStarts( M , start , before );
			}

			// In: the indexer at resolution res, the samples (position, sampler and
			// weigh( i , p , thread ) the weight of sample i at p) and the
			// refinement n of the sampler. Out: the mass matrix.
			template< typename Indexer , typename PositionFunctor , typename Weigh >
			SparseMatrix Assemble( const Indexer &indexer , unsigned int res , PositionFunctor &position , const OrderedSampler< 3 > &sampler , Weigh &weigh , unsigned int n )
			{
				size_t N = indexer.functionNum();
				if( N>(size_t)std::numeric_limits< int >::max() ) ERROR_OUT( "Too many functions for 32-bit indices: " , N );
				SamplerCells groups = GroupSamplerCells( sampler , n , res );
				if( groups.size()>(size_t)std::numeric_limits< int >::max()-1 ) ERROR_OUT( "Too many sample cells for 32-bit indices: " , groups.size() );

				// Only the columns of the functions some cell touches hold entries. Until
				// the fill, the matrix's column starts mark those functions, then hold
				// their ranks among them.
				SparseMatrix M( (Eigen::Index)N , (Eigen::Index)N );
				int *outer = M.outerIndexPtr();
				std::unique_ptr< Cell[] > cells = Cells( indexer , res , position , sampler , weigh , groups , n , outer );
				std::vector< size_t > before;
				size_t columns = RankMarks( outer , N , before );
				ZeroInts around = ColumnCells( cells.get() , groups.size() , outer , columns );
				Fill( M , around.get() , cells.get() , columns , before );
				return M;
			}
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor , typename WeightFunctor >
		SparseMatrix ScalarFunctions< D >::deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , WeightFunctor weight ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			unsigned int n = DeltaMassAssembly::Refinement( _res , sampler.resolution() );
			auto weigh = [&]( size_t , Point< double , 3 > p , unsigned int t ){ return weight( p , t ); };
			return DeltaMassAssembly::Assemble( indexer , _res , position , sampler , weigh , n );
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor >
		SparseMatrix ScalarFunctions< D >::deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const
		{
			if( weights.size()!=sampler.sampleCount() ) ERROR_OUT( "Sample weights do not match the samples: " , weights.size() , " != " , sampler.sampleCount() );
			return indexedDeltaMass( indexer , position , sampler , [&]( size_t i ){ return weights[i]; } );
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor , typename IndexWeight >
		SparseMatrix ScalarFunctions< D >::indexedDeltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , IndexWeight weight ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			unsigned int n = DeltaMassAssembly::Refinement( _res , sampler.resolution() );
			auto weigh = [&]( size_t i , Point< double , 3 > , unsigned int ){ return weight( i ); };
			return DeltaMassAssembly::Assemble( indexer , _res , position , sampler , weigh , n );
		}
	}
}

#endif // HAT_DELTA_MASS_INCLUDED
