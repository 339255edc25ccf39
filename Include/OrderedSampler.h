// Buckets samples by the cell of a regular grid over the unit cube that holds
// them and lists the occupied cells in lexicographic order (x most significant).
#ifndef ORDERED_SAMPLER_INCLUDED
#define ORDERED_SAMPLER_INCLUDED

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Tarsel/Geometry.h"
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
		struct Entry
		{
			std::array< int , Dim > cell;
			std::vector< size_t > sampleIndices;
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
		size_t size( void ) const { return _entries.size(); }
		// Entry i: an occupied cell and its samples; entries in lexicographic cell order.
		const Entry &operator[]( size_t i ) const { return _entries[i]; }
		const std::vector< Entry > &entries( void ) const { return _entries; }

		// The sampler's order of the samples: entries in order, an entry's samples
		// in order. Out: starts[e], the place in that order of entry e's first
		// sample, for e = 0 .. size(); starts[size()] is the number of samples.
		std::vector< size_t > sampleStarts( void ) const
		{
			std::vector< size_t > starts( _entries.size()+1 , 0 );
			for( size_t e=0 ; e<_entries.size() ; e++ ) starts[e+1] = starts[e] + _entries[e].sampleIndices.size();
			return starts;
		}

		// In: starts = sampleStarts(), f( thread , n , i ), the loop's thread count,
		// schedule and block size (of entries). Calls f for every sample index i,
		// n its place in the sampler's order; the entries are handed out by one
		// ThreadPool::ParallelFor, an entry's samples in order on one thread.
		template< typename SampleFunctor >
		void forEachSample( const std::vector< size_t > &starts , SampleFunctor f , unsigned int threads , ThreadPool::ScheduleType schedule , size_t blockSize ) const
		{
			ThreadPool::ParallelFor( _entries.size() , [&]( unsigned int t , size_t e )
			{
				size_t n = starts[e];
				for( size_t i : _entries[e].sampleIndices ) f( t , n++ , i );
			} , threads , ThreadPool::OPEN_MP , schedule , blockSize );
		}
	protected:
		unsigned int _resolution;
		size_t _sampleCount;
		std::vector< Entry > _entries;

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
			std::vector< size_t > starts;
			for( size_t i=0 ; i<count ; i++ ) if( !i || key( i )!=key( i-1 ) ) starts.push_back( i );
			starts.push_back( count );
			_entries.resize( starts.size()-1 );
			ThreadPool::ParallelFor( _entries.size() , [&]( unsigned int , size_t e )
			{
				_entries[e].cell = _Unpack( key( starts[e] ) , cellBits );
				_entries[e].sampleIndices.resize( starts[e+1]-starts[e] );
				for( size_t i=starts[e] ; i<starts[e+1] ; i++ ) _entries[e].sampleIndices[i-starts[e]] = index( i );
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
			for( size_t i=0 ; i<pairs.size() ; )
			{
				size_t j = i;
				Entry e;
				e.cell = pairs[i].first;
				while( j<pairs.size() && pairs[j].first==pairs[i].first ) e.sampleIndices.push_back( pairs[j++].second );
				_entries.push_back( std::move( e ) );
				i = j;
			}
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
				_entries[i].cell = sampler[i].cell;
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
