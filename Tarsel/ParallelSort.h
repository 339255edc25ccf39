// Sorting a large array on all threads.
//
// A sample sort: splitters drawn from the array cut it into buckets, every
// block of the array is dealt into the buckets on its own thread, and the
// buckets are sorted one a worker. The result is the sorted sequence, so
// for values that operator< orders totally (no two equal values that
// differ) it is the same for every thread count, and the same as std::sort.
#ifndef TARSEL_PARALLEL_SORT_INCLUDED
#define TARSEL_PARALLEL_SORT_INCLUDED

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	// In: values, and the threads to use. Out: values sorted by operator<.
	// Takes one more array of the values and two bytes a value while it runs.
	template< typename T >
	void ParallelSort( std::vector< T > &values , unsigned int threads=ThreadPool::DefaultThreadCount )
	{
		// Below this many values one thread sorts as fast as the dealing costs.
		static constexpr size_t SerialCount = 1<<16;
		// Samples drawn per bucket: enough that no bucket is much above its share.
		static constexpr size_t SamplesPerBucket = 32;
		const size_t n = values.size();
		if( threads<=1 || n<SerialCount ){ std::sort( values.begin() , values.end() ) ; return; }

		const size_t buckets = std::min< size_t >( 4 * (size_t)threads , UINT16_MAX );
		std::vector< T > splitters;
		{
			std::vector< T > sample( buckets * SamplesPerBucket );
			for( size_t i=0 ; i<sample.size() ; i++ ) sample[i] = values[ i * ( n / sample.size() ) ];
			std::sort( sample.begin() , sample.end() );
			for( size_t b=1 ; b<buckets ; b++ ) splitters.push_back( sample[ b * SamplesPerBucket ] );
		}

		// Each block counts its values per bucket, then deals them out in order.
		const size_t blocks = buckets;
		auto blockBegin = [&]( size_t k ){ return k * n / blocks; };
		std::vector< uint16_t > bucketOf( n );
		std::vector< size_t > offsets( blocks * buckets , 0 );
		ThreadPool::ParallelFor( blocks , [&]( unsigned int , size_t k )
		{
			size_t *count = offsets.data() + k * buckets;
			for( size_t i=blockBegin( k ) ; i<blockBegin( k+1 ) ; i++ )
			{
				size_t b = std::upper_bound( splitters.begin() , splitters.end() , values[i] ) - splitters.begin();
				bucketOf[i] = (uint16_t)b;
				count[b]++;
			}
		} , threads , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		std::vector< size_t > bucketStarts( buckets+1 , 0 );
		for( size_t b=0 , start=0 ; b<buckets ; b++ )
		{
			bucketStarts[b] = start;
			for( size_t k=0 ; k<blocks ; k++ ){ size_t count = offsets[ k*buckets + b ] ; offsets[ k*buckets + b ] = start ; start += count; }
		}
		bucketStarts[buckets] = n;

		std::vector< T > dealt( n );
		ThreadPool::ParallelFor( blocks , [&]( unsigned int , size_t k )
		{
			size_t *next = offsets.data() + k * buckets;
			for( size_t i=blockBegin( k ) ; i<blockBegin( k+1 ) ; i++ ) dealt[ next[ bucketOf[i] ]++ ] = values[i];
		} , threads , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		std::vector< uint16_t >().swap( bucketOf );
		ThreadPool::ParallelFor( buckets , [&]( unsigned int , size_t b ){ std::sort( dealt.begin() + bucketStarts[b] , dealt.begin() + bucketStarts[b+1] ); } ,
			threads , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		values.swap( dealt );
	}
}

#endif // TARSEL_PARALLEL_SORT_INCLUDED
