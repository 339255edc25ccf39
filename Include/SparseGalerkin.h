// Parallel Galerkin product P^T A P of sparse matrices.
//
// The coarse operators of the hierarchy are the fine ones seen through the
// prolongation. Eigen forms such a product serially and through the large
// intermediate P^T A; here every column of the result is formed on its own,
// from P's column, A's columns and P's rows, by one worker. The per-thread
// accumulators are sized once, from bounds on a column's entries; the columns
// a worker produces go to its own lists and are gathered at the end, so the
// result is held twice for a moment, and nothing else of its size.
#ifndef SPARSE_GALERKIN_INCLUDED
#define SPARSE_GALERKIN_INCLUDED

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Sparse>

#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	// P^T A P for an n x n matrix A and an n x m matrix P: the m x m matrix in
	// compressed column-major storage with rows sorted in every column. Its
	// pattern is the structural one, the same Eigen's product gives: an entry
	// is stored wherever some P_ki A_kl P_lj is stored, even if the sum
	// cancels to zero. Each column is summed in a fixed order, so the result
	// does not depend on the thread count. Inputs need not be compressed.
	inline Eigen::SparseMatrix< double , 0 , int > GalerkinProduct( const Eigen::SparseMatrix< double , 0 , int > &P , const Eigen::SparseMatrix< double , 0 , int > &A );

	namespace SparseGalerkin
	{
		typedef Eigen::SparseMatrix< double , 0 , int > Matrix;   // compressed column-major, 32-bit indices

		// In: a matrix, compressed or not, and a column c. Out: the stored entries
		// of column c, [begin,end) into the inner and value arrays.
		inline std::pair< Eigen::Index , Eigen::Index > ColumnRange( const Matrix &M , Eigen::Index c )
		{
			Eigen::Index begin = M.outerIndexPtr()[c];
			return std::make_pair( begin , M.innerNonZeroPtr() ? begin + M.innerNonZeroPtr()[c] : M.outerIndexPtr()[c+1] );
		}

		// Sums values by non-negative integer key in a table of fixed capacity
		// (open addressing, linear probing). Clearing costs the keys inserted,
		// not the table size. Keys come back in the order of first insertion.
		class Accumulator
		{
		public:
			// In: the most distinct keys maxKeys (< 2^31). Out: an empty table with
			// room for them at load factor <= 1/2.
			void reserve( size_t maxKeys )
			{
				unsigned int bits = 4;
				while( ( (size_t)1<<bits ) < 2*maxKeys ) bits++;
				_shift = 32 - bits;
				_mask = ( (size_t)1<<bits ) - 1;
				_keys.assign( _mask+1 , -1 );
				_values.assign( _mask+1 , 0. );
				_slots.assign( maxKeys , 0 );
				_count = 0;
			}

			// In: a key and a value. Out: the value added to the key's sum (a new
			// key starts at the value).
			void add( int key , double value )
			{
				size_t h = (size_t)( ( (uint32_t)key * 2654435769u ) >> _shift );
				for( ;; h = ( h+1 ) & _mask )
				{
					if( _keys[h]==key ){ _values[h] += value ; return; }
					if( _keys[h]<0 ){ _keys[h] = key , _values[h] = value , _slots[ _count++ ] = (int)h ; return; }
				}
			}

			// Out: the number of distinct keys added.
			size_t size( void ) const { return _count; }
			// In: n < size(). Out: the n-th key added.
			int key( size_t n ) const { return _keys[ _slots[n] ]; }
			// In: n < size(). Out: the sum of the n-th key added.
			double value( size_t n ) const { return _values[ _slots[n] ]; }
			// Out: the table empty again, its room kept.
			void clear( void ){ for( size_t n=0 ; n<_count ; n++ ) _keys[ _slots[n] ] = -1 ; _count = 0; }

		private:
			std::vector< int > _keys;
			std::vector< double > _values;
			std::vector< int > _slots;
			size_t _count = 0 , _mask = 0;
			unsigned int _shift = 28;
		};

		// One worker's scratch: the column of A P (fine rows), the column of
		// P^T A P (coarse rows), the latter sorted, and the columns it produced.
		struct Workspace
		{
			Accumulator fine , coarse;
			std::vector< std::pair< int , double > > sorted;
			std::vector< int > rows;
			std::vector< double > values;
		};

		// In: P. Out: its transpose, compressed, rows ascending in every column: P
		// stored by rows. Entries are counted and placed in parallel through
		// atomic cursors, then each column is put in order.
		inline Matrix Transposed( const Matrix &P )
		{
			std::vector< int > cursor( (size_t)P.rows() , 0 );
			auto forEachEntry = [&]( auto visit )
			{
				ThreadPool::ParallelFor( (size_t)P.cols() , [&]( unsigned int , size_t j )
				{
					std::pair< Eigen::Index , Eigen::Index > r = ColumnRange( P , (Eigen::Index)j );
					for( Eigen::Index p=r.first ; p<r.second ; p++ ) visit( (int)j , P.innerIndexPtr()[p] , P.valuePtr()[p] );
				} );
			};
			forEachEntry( [&]( int , int i , double ){ __atomic_fetch_add( &cursor[(size_t)i] , 1 , __ATOMIC_RELAXED ); } );

			Matrix T( P.cols() , P.rows() );
			int *outer = T.outerIndexPtr();
			outer[0] = 0;
			for( size_t i=0 ; i<cursor.size() ; i++ ) outer[i+1] = outer[i] + cursor[i] , cursor[i] = outer[i];
			T.resizeNonZeros( outer[ cursor.size() ] );
			int *inner = T.innerIndexPtr();
			double *values = T.valuePtr();
			forEachEntry( [&]( int j , int i , double v ){ int at = __atomic_fetch_add( &cursor[(size_t)i] , 1 , __ATOMIC_RELAXED ) ; inner[at] = j , values[at] = v; } );

			// Columns are short (P has few entries per row): insertion sort.
			ThreadPool::ParallelFor( (size_t)P.rows() , [&]( unsigned int , size_t i )
			{
				for( int a=outer[i]+1 ; a<outer[i+1] ; a++ )
				{
					int j = inner[a] , b = a;
					double v = values[a];
					for( ; b>outer[i] && inner[b-1]>j ; b-- ) inner[b] = inner[b-1] , values[b] = values[b-1];
					inner[b] = j , values[b] = v;
				}
			} );
			return T;
		}

		// In: a compressed matrix. Out: the largest number of entries in a column.
		inline size_t MaxColumnSize( const Matrix &M )
		{
			size_t m = 0;
			for( Eigen::Index c=0 ; c<M.outerSize() ; c++ ) m = std::max( m , (size_t)( M.outerIndexPtr()[c+1] - M.outerIndexPtr()[c] ) );
			return m;
		}

		// In: P and A. Out: a bound on the distinct rows of a column of A P, the
		// largest sum over the entries k of a column of P of the entry count of
		// A's column k.
		inline size_t MaxProductColumnSize( const Matrix &P , const Matrix &A )
		{
			std::vector< size_t > partial( ThreadPool::DefaultThreadCount , 0 );
			ThreadPool::ParallelFor( (size_t)P.cols() , [&]( unsigned int t , size_t j )
			{
				std::pair< Eigen::Index , Eigen::Index > r = ColumnRange( P , (Eigen::Index)j );
				size_t s = 0;
				for( Eigen::Index p=r.first ; p<r.second ; p++ ){ std::pair< Eigen::Index , Eigen::Index > a = ColumnRange( A , P.innerIndexPtr()[p] ) ; s += (size_t)( a.second-a.first ); }
				partial[t] = std::max( partial[t] , s );
			} );
			return *std::max_element( partial.begin() , partial.end() );
		}

		// In: P, A, Pt = P^T, a column j and a worker's scratch w. Out: column j of
		// P^T A P in w.sorted (rows ascending).
		inline void Column( const Matrix &P , const Matrix &A , const Matrix &Pt , Eigen::Index j , Workspace &w )
		{
			const int *pRows = P.innerIndexPtr() , *aRows = A.innerIndexPtr() , *tRows = Pt.innerIndexPtr();
			const double *pValues = P.valuePtr() , *aValues = A.valuePtr() , *tValues = Pt.valuePtr();

			// (A P)_ij = sum_k A_ik P_kj
			std::pair< Eigen::Index , Eigen::Index > r = ColumnRange( P , j );
			for( Eigen::Index p=r.first ; p<r.second ; p++ )
			{
				double pkj = pValues[p];
				std::pair< Eigen::Index , Eigen::Index > a = ColumnRange( A , pRows[p] );
				for( Eigen::Index q=a.first ; q<a.second ; q++ ) w.fine.add( aRows[q] , aValues[q] * pkj );
			}
			// (P^T A P)_lj = sum_i P_il (A P)_ij
			for( size_t n=0 ; n<w.fine.size() ; n++ )
			{
				double y = w.fine.value( n );
				std::pair< Eigen::Index , Eigen::Index > t = ColumnRange( Pt , w.fine.key( n ) );
				for( Eigen::Index s=t.first ; s<t.second ; s++ ) w.coarse.add( tRows[s] , tValues[s] * y );
			}
			w.fine.clear();

			w.sorted.resize( w.coarse.size() );
			for( size_t n=0 ; n<w.coarse.size() ; n++ ) w.sorted[n] = std::make_pair( w.coarse.key( n ) , w.coarse.value( n ) );
			w.coarse.clear();
			std::sort( w.sorted.begin() , w.sorted.end() , []( const std::pair< int , double > &a , const std::pair< int , double > &b ){ return a.first<b.first; } );
		}
	}

	inline Eigen::SparseMatrix< double , 0 , int > GalerkinProduct( const Eigen::SparseMatrix< double , 0 , int > &P , const Eigen::SparseMatrix< double , 0 , int > &A )
	{
		using namespace SparseGalerkin;
		typedef SparseGalerkin::Matrix Matrix;
		if( A.rows()!=P.rows() || A.cols()!=P.rows() ) ERROR_OUT( "Galerkin product of a " , A.rows() , " x " , A.cols() , " matrix by a " , P.rows() , " x " , P.cols() , " prolongation" );
		const Eigen::Index m = P.cols();
		Matrix Pt = Transposed( P );

		// Scratch sized once from bounds on the distinct rows of the columns of A P and P^T A P.
		size_t fineBound = std::min( MaxProductColumnSize( P , A ) , (size_t)P.rows() );
		size_t coarseBound = std::min( fineBound * MaxColumnSize( Pt ) , (size_t)m );
		std::vector< Workspace > workspaces( ThreadPool::DefaultThreadCount );
		for( Workspace &w : workspaces )
		{
			w.fine.reserve( fineBound ) , w.coarse.reserve( coarseBound );
			w.sorted.reserve( coarseBound );
		}

		// Each column goes to the end of its worker's lists; then they are gathered in column order.
		std::vector< unsigned int > owner( (size_t)m );
		std::vector< size_t > start( (size_t)m );
		std::vector< int > count( (size_t)m );
		ThreadPool::ParallelFor( (size_t)m , [&]( unsigned int t , size_t j )
		{
			Workspace &w = workspaces[t];
			Column( P , A , Pt , (Eigen::Index)j , w );
			owner[j] = t , start[j] = w.rows.size() , count[j] = (int)w.sorted.size();
			for( const std::pair< int , double > &e : w.sorted ) w.rows.push_back( e.first ) , w.values.push_back( e.second );
		} );
		Pt = Matrix();
		for( Workspace &w : workspaces ) w.fine = w.coarse = Accumulator();

		size_t nonZeros = 0;
		for( int c : count ) nonZeros += (size_t)c;
		if( nonZeros>(size_t)std::numeric_limits< int >::max() ) ERROR_OUT( "Too many matrix entries for 32-bit indices: " , nonZeros );
		Matrix G( m , m );
		G.resizeNonZeros( (Eigen::Index)nonZeros );
		G.outerIndexPtr()[0] = 0;
		for( Eigen::Index j=0 ; j<m ; j++ ) G.outerIndexPtr()[j+1] = G.outerIndexPtr()[j] + count[(size_t)j];
		ThreadPool::ParallelFor( (size_t)m , [&]( unsigned int , size_t j )
		{
			const Workspace &w = workspaces[ owner[j] ];
			int to = G.outerIndexPtr()[j];
			std::copy( w.rows.begin() + start[j] , w.rows.begin() + start[j] + count[j] , G.innerIndexPtr() + to );
			std::copy( w.values.begin() + start[j] , w.values.begin() + start[j] + count[j] , G.valuePtr() + to );
		} );
		return G;
	}
}

#endif // SPARSE_GALERKIN_INCLUDED
