// Buckets samples by the cell of a regular grid over the unit cube that holds
// them and lists the occupied cells in lexicographic order (x most significant).
#ifndef ORDERED_SAMPLER_INCLUDED
#define ORDERED_SAMPLER_INCLUDED

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ParallelSort.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	// Cell of the grid of the given resolution holding p, clamped into the grid.
	template< unsigned int Dim >
	std::array< int , Dim > SamplerCell( const Point< double , Dim > &p , unsigned int resolution )
	{
		std::array< int , Dim > c;
		for( unsigned int d=0 ; d<Dim ; d++ )
		{
			// Written so that a NaN coordinate lands in cell 0 instead of an undefined conversion.
			double v = std::floor( resolution * p[d] );
			c[d] = v>=(double)resolution ? (int)resolution-1 : ( v>=0 ? (int)v : 0 );
		}
		return c;
	}

	template< unsigned int Dim >
	struct OrderedSampler
	{
		// The indices of one cell's samples, increasing.
		struct IndexRange
		{
			const uint32_t *first , *last;
			const uint32_t *begin( void ) const { return first; }
			const uint32_t *end( void ) const { return last; }
			size_t size( void ) const { return (size_t)( last-first ); }
			bool empty( void ) const { return first==last; }
			size_t operator[]( size_t j ) const { return first[j]; }
		};

		// An occupied cell and its samples: a view into the sampler.
		struct Entry
		{
			std::array< int , Dim > cell;
			IndexRange sampleIndices;
		};

		// positions( i ) returns the position of sample i, for i < count; it is
		// called from several threads at once. Within a cell the samples are in
		// increasing index, so that the order, and every sum taken in it, is the
		// same for any thread count: ( cell , index ) pairs are sorted whole,
		// packed into integers whose order is the lexicographic one where they fit,
		// and then sorted on all threads.
		template< typename PositionFunctor >
		OrderedSampler( PositionFunctor positions , size_t count , unsigned int resolution ) : _resolution( resolution ) , _sampleCount( count )
		{
			_CheckCount( count );
			unsigned int cellBits = 0;
			while( cellBits<32 && ( 1ull<<cellBits )<(unsigned long long)resolution ) cellBits++;
			unsigned int indexBits = 0;
			while( indexBits<64 && ( 1ull<<indexBits )<(unsigned long long)count ) indexBits++;
			if( Dim*cellBits+indexBits<=64 ) _packedSort( positions , cellBits , indexBits );
			else if( Dim*cellBits<=64 ) _packedSort( positions , cellBits , 64 );
			else _pairSort( positions );
		}

		// The number of cells per axis of the grid.
		unsigned int resolution( void ) const { return _resolution; }
		// The number of samples bucketed (count at construction).
		size_t sampleCount( void ) const { return _sampleCount; }
		// The number of occupied cells, one entry each.
		size_t size( void ) const { return _cells.size(); }
		// Entry i: an occupied cell and its samples; entries in lexicographic cell order.
		Entry operator[]( size_t i ) const { return Entry{ _cells[i] , IndexRange{ _indices.data() + _starts[i] , _indices.data() + _starts[i+1] } }; }
		// The cell of entry i.
		const std::array< int , Dim > &cell( size_t i ) const { return _cells[i]; }

		// The sampler's order of the samples: entries in order, an entry's samples
		// in order. Out: starts[e], the place in that order of entry e's first
		// sample, for e = 0 .. size(); starts[size()] is the number of samples.
		std::vector< size_t > sampleStarts( void ) const { return std::vector< size_t >( _starts.begin() , _starts.end() ); }

		// In: starts = sampleStarts(), f( thread , n , i ), the loop's thread count,
		// schedule and block size (of entries). Calls f for every sample index i,
		// n its place in the sampler's order; the entries are handed out by one
		// ThreadPool::ParallelFor, an entry's samples in order on one thread.
		template< typename SampleFunctor >
		void forEachSample( const std::vector< size_t > &starts , SampleFunctor f , unsigned int threads , ThreadPool::ScheduleType schedule , size_t blockSize ) const
		{
			ThreadPool::ParallelFor( _cells.size() , [&]( unsigned int t , size_t e )
			{
				size_t n = starts[e];
				for( uint32_t j=_starts[e] ; j<_starts[e+1] ; j++ ) f( t , n++ , (size_t)_indices[j] );
			} , threads , ThreadPool::OPEN_MP , schedule , blockSize );
		}
	protected:
		unsigned int _resolution;
		size_t _sampleCount;
		// Entry e: cell _cells[e], samples _indices[ _starts[e] .. _starts[e+1] ).
		// 32-bit indices halve the largest part; no input comes near 2^32 points.
		std::vector< std::array< int , Dim > > _cells;
		std::vector< uint32_t > _starts , _indices;

		static void _CheckCount( size_t count ){ if( count>(size_t)std::numeric_limits< uint32_t >::max() ) ERROR_OUT( "Too many samples to bucket: " , count ); }

		// A cell packed into Dim*cellBits bits, dimension 0 most significant.
		static unsigned long long _Pack( const std::array< int , Dim > &cell , unsigned int cellBits )
		{
			unsigned long long key = 0;
			for( unsigned int d=0 ; d<Dim ; d++ ) key = ( key<<cellBits ) | (unsigned long long)(unsigned int)cell[d];
			return key;
		}
		static std::array< int , Dim > _Unpack( unsigned long long key , unsigned int cellBits )
		{
			std::array< int , Dim > cell;
			unsigned long long mask = cellBits<64 ? ( 1ull<<cellBits )-1 : ~0ull;
			for( int d=(int)Dim-1 ; d>=0 ; d-- ){ cell[d] = (int)( key & mask ) ; key = cellBits<64 ? key>>cellBits : 0; }
			return cell;
		}

		// indexBits<64: one word per sample, the packed cell above the index;
		// otherwise a ( packed cell , index ) pair. Either way the comparisons are
		// those of the cells.
		template< typename PositionFunctor >
		void _packedSort( PositionFunctor &positions , unsigned int cellBits , unsigned int indexBits )
		{
			size_t count = _sampleCount;
			if( indexBits<64 )
			{
				std::vector< unsigned long long > keys( count );
				ThreadPool::ParallelFor( count , [&]( unsigned int , size_t i ){ keys[i] = ( _Pack( SamplerCell< Dim >( positions( i ) , _resolution ) , cellBits )<<indexBits ) | (unsigned long long)i; } , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::STATIC , 4096 );
				ParallelSort( keys );
				unsigned long long mask = indexBits ? ( 1ull<<indexBits )-1 : 0;
				_group( count , [&]( size_t i ){ return keys[i]>>indexBits; } , [&]( size_t i ){ return (size_t)( keys[i] & mask ); } , cellBits );
			}
			else
			{
				std::vector< std::pair< unsigned long long , size_t > > pairs( count );
				ThreadPool::ParallelFor( count , [&]( unsigned int , size_t i ){ pairs[i] = std::make_pair( _Pack( SamplerCell< Dim >( positions( i ) , _resolution ) , cellBits ) , i ); } , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::STATIC , 4096 );
				std::sort( pairs.begin() , pairs.end() );
				_group( count , [&]( size_t i ){ return pairs[i].first; } , [&]( size_t i ){ return pairs[i].second; } , cellBits );
			}
		}

		// The entries from the sorted keys: one per run of equal cells.
		template< typename KeyFunctor , typename IndexFunctor >
		void _group( size_t count , KeyFunctor key , IndexFunctor index , unsigned int cellBits )
		{
			for( size_t i=0 ; i<count ; i++ ) if( !i || key( i )!=key( i-1 ) ) _starts.push_back( (uint32_t)i );
			_starts.push_back( (uint32_t)count );
			_cells.resize( _starts.size()-1 );
			_indices.resize( count );
			ThreadPool::ParallelFor( _cells.size() , [&]( unsigned int , size_t e )
			{
				_cells[e] = _Unpack( key( _starts[e] ) , cellBits );
				for( size_t i=_starts[e] ; i<_starts[e+1] ; i++ ) _indices[i] = (uint32_t)index( i );
			} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::STATIC , 1024 );
		}

		// Cells too fine to pack: the plain pairs.
		template< typename PositionFunctor >
		void _pairSort( PositionFunctor &positions )
		{
			size_t count = _sampleCount;
			std::vector< std::pair< std::array< int , Dim > , size_t > > pairs( count );
			for( size_t i=0 ; i<count ; i++ ) pairs[i] = std::make_pair( SamplerCell< Dim >( positions( i ) , _resolution ) , i );
			std::sort( pairs.begin() , pairs.end() );
			_indices.resize( count );
			for( size_t i=0 ; i<count ; i++ )
			{
				if( !i || pairs[i].first!=pairs[i-1].first ) _cells.push_back( pairs[i].first ) , _starts.push_back( (uint32_t)i );
				_indices[i] = (uint32_t)pairs[i].second;
			}
			_starts.push_back( (uint32_t)count );
		}
	};

	// The variant that keeps the positions of each cell's samples instead of their indices.
	template< unsigned int Dim >
	struct OrderedPositionSampler
	{
		struct Entry
		{
			std::array< int , Dim > cell;
			std::vector< Point< double , Dim > > positions;
		};

		// The entries of OrderedSampler( positions , count , resolution ), each with
		// the positions of its samples in the same order.
		template< typename PositionFunctor >
		OrderedPositionSampler( PositionFunctor positions , size_t count , unsigned int resolution ) : _resolution( resolution )
		{
			OrderedSampler< Dim > sampler( positions , count , resolution );
			_entries.resize( sampler.size() );
			for( size_t i=0 ; i<sampler.size() ; i++ )
			{
				_entries[i].cell = sampler.cell( i );
				_entries[i].positions.reserve( sampler[i].sampleIndices.size() );
				for( size_t j : sampler[i].sampleIndices ) _entries[i].positions.push_back( positions( j ) );
			}
		}

		// As for OrderedSampler: the grid's resolution, the occupied cells and entry i.
		unsigned int resolution( void ) const { return _resolution; }
		size_t size( void ) const { return _entries.size(); }
		const Entry &operator[]( size_t i ) const { return _entries[i]; }
	protected:
		unsigned int _resolution;
		std::vector< Entry > _entries;
	};
}

#endif // ORDERED_SAMPLER_INCLUDED
