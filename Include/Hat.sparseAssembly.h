// Column-by-column assembly of the sparse operators of the hat spaces.
//
// Every column is written by one worker into room reserved for it in the
// final storage, so columns fill in parallel without locks; room that goes
// unused is closed up in place at the end.
#ifndef HAT_SPARSE_ASSEMBLY_INCLUDED
#define HAT_SPARSE_ASSEMBLY_INCLUDED

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <Eigen/Sparse>

#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Tarsel/LargePages.h"

namespace Tarsel
{
	namespace Hat
	{
		typedef Eigen::SparseMatrix< double , 0 , int > SparseMatrix;

		namespace SparseAssembly
		{
			// Appends entries to one column of a matrix under assembly, keeping the
			// rows sorted. It writes only into that column's reserved room, so
			// writers of distinct columns can run concurrently.
			struct ColumnWriter
			{
				int *rows;
				double *values;
				int *count;
				int capacity;

				// In: a row not yet in the column and its value. Out: the entry is
				// placed among the column's entries by row; more entries than the
				// capacity is fatal.
				void insert( size_t row , double value )
				{
					if( *count>=capacity ) ERROR_OUT( "Column capacity exceeded: " , capacity );
					int p = (*count)++ , r = (int)row;
					for( ; p>0 && rows[p-1]>r ; p-- ) rows[p] = rows[p-1] , values[p] = values[p-1];
					rows[p] = r , values[p] = value;
				}
			};

			// The storage of a rows x cols matrix under assembly, in three steps:
			// setRoom for every column (concurrently for distinct columns), then
			// allocate, then the writers of column( c ) (concurrently for distinct
			// columns), then finish.
			class ColumnStorage
			{
			public:
				// In: the size of the matrix. Out: storage without room in any column.
				ColumnStorage( size_t rows , size_t cols ) : _rows( rows ) , _cols( cols ) , _start( cols+1 , 0 ) {}

				// In: a column and the most entries it will take. Out: that much room
				// is reserved for it by allocate.
				void setRoom( size_t c , size_t room ){ _start[c+1] = room; }

				// Out: the storage holds the room of every column, fatal beyond
				// 32-bit indices.
				void allocate( void )
				{
					for( size_t c=0 ; c<_cols ; c++ ) _start[c+1] += _start[c];
					if( _start[_cols]>(size_t)std::numeric_limits< int >::max() ) ERROR_OUT( "Too many matrix entries for 32-bit indices: " , _start[_cols] );
					_matrix.resize( (Eigen::Index)_rows , (Eigen::Index)_cols );
					_matrix.resizeNonZeros( (Eigen::Index)_start[_cols] );
					AdviseLargePages( _matrix.valuePtr() , sizeof( double ) * _start[_cols] );
					AdviseLargePages( _matrix.innerIndexPtr() , sizeof( int ) * _start[_cols] );
					_filled.assign( _cols , 0 );
				}

				// In: a column, after allocate. Out: the writer of its room.
				ColumnWriter column( size_t c ){ return ColumnWriter{ _matrix.innerIndexPtr() + _start[c] , _matrix.valuePtr() + _start[c] , &_filled[c] , (int)( _start[c+1]-_start[c] ) }; }

				// Out: the compressed matrix of the entries written; the storage is
				// left empty.
				SparseMatrix finish( void )
				{
					_compress();
					SparseMatrix M;
					M.swap( _matrix );
					return M;
				}

			protected:
				size_t _rows , _cols;
				// Column c owns the room [_start[c], _start[c+1]) of the storage.
				std::vector< size_t > _start;
				std::vector< int > _filled;
				SparseMatrix _matrix;

				// Sets the column starts to the filled entries. If some room went
				// unused, the columns are moved down in place; the storage keeps its size.
				void _compress( void )
				{
					int *outer = _matrix.outerIndexPtr();
					outer[0] = 0;
					for( size_t c=0 ; c<_cols ; c++ ) outer[c+1] = outer[c] + _filled[c];
					// Without gaps the columns already sit where they belong.
					if( (size_t)outer[_cols]==_start[_cols] ) return;

					// Closing the gaps in place: a compressed copy would hold the largest
					// matrix of the run twice at its memory peak. Columns only move towards
					// the front, so moving them in order never overwrites one still to be
					// moved. The unused room stays allocated at the end.
					int *inner = _matrix.innerIndexPtr();
					double *values = _matrix.valuePtr();
					for( size_t c=0 ; c<_cols ; c++ ) if( _start[c]!=(size_t)outer[c] && _filled[c] )
					{
						std::memmove( inner + outer[c] , inner + _start[c] , sizeof( int ) * (size_t)_filled[c] );
						std::memmove( values + outer[c] , values + _start[c] , sizeof( double ) * (size_t)_filled[c] );
					}
					_matrix.resizeNonZeros( outer[_cols] );
				}
			};

			// In: the size, count( thread , column ) the most entries of a column and
			// fill( thread , column , writer ) writing them (both called in parallel,
			// no column shared). Out: the compressed matrix, without the unused room.
			template< typename ColumnCount , typename ColumnFill >
			SparseMatrix BuildByColumns( size_t rows , size_t cols , ColumnCount count , ColumnFill fill )
			{
				ColumnStorage storage( rows , cols );
				ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c ){ storage.setRoom( c , count( t , c ) ); } );
				storage.allocate();
				ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c )
				{
					ColumnWriter writer = storage.column( c );
					fill( t , c , writer );
				} );
				return storage.finish();
			}

			// The same for a bound( thread , column ) far above the entries fill
			// writes (entries that come out zero are not stored): each column is
			// filled twice, first into per-thread scratch to learn its exact size.
			// The storage is then allocated once at its final size; filling into the
			// bound and shrinking afterwards would hold the matrix twice.
			template< typename ColumnBound , typename ColumnFill >
			SparseMatrix BuildByColumnsExact( size_t rows , size_t cols , ColumnBound bound , ColumnFill fill )
			{
				std::vector< int > capacity( cols );
				ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c ){ capacity[c] = (int)bound( t , c ); } );
				int most = 0;
				for( int k : capacity ) most = std::max( most , k );
				std::vector< std::vector< int > > scratchRows( ThreadPool::DefaultThreadCount , std::vector< int >( (size_t)most ) );
				std::vector< std::vector< double > > scratchValues( ThreadPool::DefaultThreadCount , std::vector< double >( (size_t)most ) );
				// The bounds give way to the exact sizes in place.
				ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c )
				{
					int filled = 0;
					ColumnWriter writer{ scratchRows[t].data() , scratchValues[t].data() , &filled , capacity[c] };
					fill( t , c , writer );
					capacity[c] = filled;
				} );
				scratchRows.clear() , scratchValues.clear();
				return BuildByColumns( rows , cols , [&]( unsigned int , size_t c ){ return (size_t)capacity[c]; } , fill );
			}
		}
	}
}

#endif // HAT_SPARSE_ASSEMBLY_INCLUDED
