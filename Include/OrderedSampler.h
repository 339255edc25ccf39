// Buckets samples by the cell of a regular grid over the unit cube that holds
// them and lists the occupied cells in lexicographic order (x most significant).
#ifndef ORDERED_SAMPLER_INCLUDED
#define ORDERED_SAMPLER_INCLUDED

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Tarsel/Geometry.h"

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

		// positions( i ) returns the position of sample i, for i < count.
		template< typename PositionFunctor >
		OrderedSampler( PositionFunctor positions , size_t count , unsigned int resolution ) : _resolution( resolution ) , _sampleCount( count )
		{
			std::vector< std::pair< std::array< int , Dim > , size_t > > pairs( count );
			for( size_t i=0 ; i<count ; i++ ) pairs[i] = std::make_pair( SamplerCell< Dim >( positions( i ) , resolution ) , i );
			std::sort( pairs.begin() , pairs.end() , []( const auto &a , const auto &b ){ return a.first<b.first; } );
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

		unsigned int resolution( void ) const { return _resolution; }
		size_t sampleCount( void ) const { return _sampleCount; }
		size_t size( void ) const { return _entries.size(); }
		const Entry &operator[]( size_t i ) const { return _entries[i]; }
		const std::vector< Entry > &entries( void ) const { return _entries; }
	protected:
		unsigned int _resolution;
		size_t _sampleCount;
		std::vector< Entry > _entries;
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

		unsigned int resolution( void ) const { return _resolution; }
		size_t size( void ) const { return _entries.size(); }
		const Entry &operator[]( size_t i ) const { return _entries[i]; }
	protected:
		unsigned int _resolution;
		std::vector< Entry > _entries;
	};
}

#endif // ORDERED_SAMPLER_INCLUDED
