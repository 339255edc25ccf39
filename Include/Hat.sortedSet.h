// The distinct values of a list made in parallel, sorted in parallel.
#ifndef HAT_SORTED_SET_INCLUDED
#define HAT_SORTED_SET_INCLUDED

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace AdaptedBuild
		{
			// The distinct values, increasing, among the `width` values make( i , out ) writes for
			// each i in [0,count); ~0 marks an unused slot. A sample sort in two parallel passes
			// (chunks sorted, then buckets between splitters drawn from them). The cut changes the
			// work, not the result: one chunk on one thread, else one per 64 values up to 64.
			template< typename Make >
			std::vector< uint64_t > SortedSet( size_t count , unsigned int width , Make make )
			{
				const uint64_t unused = ~(uint64_t)0;
				const size_t n = count*width;
				const size_t chunks = ThreadPool::DefaultThreadCount<=1 ? 1 : std::min< size_t >( 64 , std::max< size_t >( 1 , n/64 ) ) , buckets = 4*chunks , samples = 64;
				std::vector< uint64_t > values( n );
				std::vector< size_t > start( chunks+1 ) , end( chunks );
				for( size_t c=0 ; c<=chunks ; c++ ) start[c] = ( count*c/chunks )*width;
				ThreadPool::ParallelFor( chunks , [&]( unsigned int , size_t c )
				{
					for( size_t i=start[c]/width ; i<start[c+1]/width ; i++ ) make( i , values.data()+i*width );
					std::sort( values.begin()+start[c] , values.begin()+start[c+1] );
					end[c] = (size_t)( std::unique( values.begin()+start[c] , values.begin()+start[c+1] ) - values.begin() );
					if( end[c]>start[c] && values[ end[c]-1 ]==unused ) end[c]--;
				} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				if( chunks==1 ){ values.resize( end[0] ) ; return values; }

				std::vector< uint64_t > splitters;
				for( size_t c=0 ; c<chunks ; c++ ) for( size_t s=0 ; s<samples && end[c]>start[c] ; s++ ) splitters.push_back( values[ start[c] + ( end[c]-start[c] )*s/samples ] );
				std::sort( splitters.begin() , splitters.end() );
				std::vector< uint64_t > bounds( buckets+1 , unused );   // bucket j holds [bounds[j], bounds[j+1])
				bounds[0] = 0;
				for( size_t j=1 ; j<buckets && !splitters.empty() ; j++ ) bounds[j] = splitters[ splitters.size()*j/buckets ];
				std::vector< std::vector< uint64_t > > sorted( buckets );
				ThreadPool::ParallelFor( buckets , [&]( unsigned int , size_t j )
				{
					if( j+1<buckets && bounds[j]==bounds[j+1] ) return;   // empty: a repeated splitter
					std::vector< std::pair< const uint64_t * , const uint64_t * > > parts( chunks );
					size_t size = 0;
					for( size_t c=0 ; c<chunks ; c++ )
					{
						const uint64_t *b = values.data()+start[c] , *e = values.data()+end[c];
						parts[c] = std::make_pair( std::lower_bound( b , e , bounds[j] ) , j+1<buckets ? std::lower_bound( b , e , bounds[j+1] ) : e );
						size += (size_t)( parts[c].second - parts[c].first );
					}
					std::vector< uint64_t > &out = sorted[j];
					out.reserve( size );
					for( const auto &part : parts ) out.insert( out.end() , part.first , part.second );
					std::sort( out.begin() , out.end() );
					out.erase( std::unique( out.begin() , out.end() ) , out.end() );
				} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				size_t size = 0;
				for( const std::vector< uint64_t > &s : sorted ) size += s.size();
				values.resize( size );
				size = 0;
				for( const std::vector< uint64_t > &s : sorted ) std::copy( s.begin() , s.end() , values.begin()+size ) , size += s.size();
				return values;
			}
		}
	}
}

#endif // HAT_SORTED_SET_INCLUDED
