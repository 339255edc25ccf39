// A level's colour lists cut into cubes of the grid, for sweeps that finish one
// part of the level before moving on (see PoissonSolvers::_BlockSweep).
#ifndef ORVANE_SWEEP_BLOCKS_INCLUDED
#define ORVANE_SWEEP_BLOCKS_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Include/Hat.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	namespace PoissonSolvers
	{
		// The functions of a level by cube of 2^side vertices a side and by colour,
		// with each cube's neighbouring cubes. The indexers number a level's
		// functions depth first, so an aligned cube's functions are consecutive and
		// each colour list, increasing, runs through the cubes in the same order:
		// the cubes are numbered in that order, and colour c's functions in cube b
		// are the run lists[c][begin( c , b ) .. begin( c , b+1 )) of its own list.
		struct SweepBlocks
		{
			size_t blocks = 0;                                  // 0: the level is not cut
			std::array< std::vector< size_t > , 8 > starts;     // blocks+1 positions in colour c's list
			std::vector< size_t > neighborStarts;               // blocks+1 positions in neighbors
			std::vector< uint32_t > neighbors;                  // the cubes sharing a face, edge or corner with each cube

			size_t begin( unsigned int c , size_t b ) const { return starts[c][b]; }
		};

		// The cubes of 2^side vertices a side over the level of indexer, from its
		// colour lists (each increasing); none (blocks = 0) should a cube's
		// functions not be consecutive.
		template< typename Indexer , typename ColourLists >
		SweepBlocks MakeSweepBlocks( const ColourLists &mcIndices , const Indexer &indexer , unsigned int side )
		{
			typedef std::array< int , 3 > Cube;
			auto cubeOf = [&]( size_t i ){ Hat::Offset o = indexer.functionOffset( i ) ; return Cube{ { o[0]>>side , o[1]>>side , o[2]>>side } }; };

			// The runs of functions in one cube, each as (its first function, the
			// cube), found by stretches in parallel and joined where a run crosses
			// from one stretch into the next.
			typedef std::pair< size_t , Cube > Run;
			const size_t count = indexer.dofNum() , Stretch = (size_t)1<<14;
			std::vector< std::vector< Run > > stretchRuns( ( count + Stretch - 1 ) / Stretch );
			ThreadPool::ParallelFor( stretchRuns.size() , [&]( unsigned int , size_t s )
			{
				for( size_t i=s*Stretch ; i<std::min( count , (s+1)*Stretch ) ; i++ )
				{
					Cube c = cubeOf( i );
					if( stretchRuns[s].empty() || stretchRuns[s].back().second!=c ) stretchRuns[s].emplace_back( i , c );
				}
			} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
			std::vector< Run > runs;
			for( const std::vector< Run > &stretch : stretchRuns ) for( const Run &r : stretch )
				if( runs.empty() || runs.back().second!=r.second ) runs.push_back( r );

			// Cube b is the b-th run; a cube met twice is not consecutive.
			std::vector< std::pair< Cube , uint32_t > > cubes( runs.size() );
			for( size_t b=0 ; b<runs.size() ; b++ ) cubes[b] = std::make_pair( runs[b].second , (uint32_t)b );
			std::vector< std::pair< Cube , uint32_t > > sorted = cubes;
			std::sort( sorted.begin() , sorted.end() );
			for( size_t k=1 ; k<sorted.size() ; k++ ) if( sorted[k].first==sorted[k-1].first ) return SweepBlocks();

			// Each colour list increases, so cube b's run in it starts at the first
			// entry not below the cube's first function.
			SweepBlocks blocks;
			blocks.blocks = cubes.size();
			for( unsigned int c=0 ; c<8 ; c++ )
			{
				const auto &list = mcIndices[c];
				std::vector< size_t > &start = blocks.starts[c];
				start.resize( blocks.blocks+1 );
				ThreadPool::ParallelFor( blocks.blocks , [&]( unsigned int , size_t b ){ start[b] = (size_t)( std::lower_bound( list.begin() , list.end() , runs[b].first ) - list.begin() ); } );
				start[ blocks.blocks ] = list.size();
			}

			blocks.neighborStarts.assign( 1 , 0 );
			for( const std::pair< Cube , uint32_t > &cube : cubes )
			{
				for( int dz=-1 ; dz<=1 ; dz++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dx=-1 ; dx<=1 ; dx++ )
				{
					if( !dx && !dy && !dz ) continue;
					Cube n = { { cube.first[0]+dx , cube.first[1]+dy , cube.first[2]+dz } };
					auto found = std::lower_bound( sorted.begin() , sorted.end() , std::make_pair( n , (uint32_t)0 ) );
					if( found!=sorted.end() && found->first==n ) blocks.neighbors.push_back( found->second );
				}
				blocks.neighborStarts.push_back( blocks.neighbors.size() );
			}
			return blocks;
		}
	}
}

#endif // ORVANE_SWEEP_BLOCKS_INCLUDED
