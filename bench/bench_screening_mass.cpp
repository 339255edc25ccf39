// Assembly time of the sample mass matrix (ScalarFunctions<3>::deltaMass) as
// the reconstructor uses it: one ordered sampler at the finest resolution 2^D,
// the matrix built at depths D, D-1, ..., D-4 of the adapted hierarchy of a
// sampled sphere (dilation radius 3), with one thread and with all threads.
//
//   bench_screening_mass [samples=1000000] [depth=9]
//
// Every figure is the best of a few repetitions (wall clock).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.scalars.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
using namespace Tarsel::Hat;
typedef Point< double , 3 > P3;

namespace
{
	const int Repetitions = 3;

	double Seconds( const std::function< void ( void ) > &work )
	{
		double best = 1e300;
		for( int r=0 ; r<Repetitions ; r++ )
		{
			auto start = std::chrono::steady_clock::now();
			work();
			best = std::min( best , std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count() );
		}
		return best;
	}

	std::vector< P3 > SphereSamples( size_t count )
	{
		std::mt19937_64 gen( 12345 );
		std::normal_distribution< double > normal;
		std::vector< P3 > samples( count );
		for( P3 &p : samples )
		{
			P3 n( normal( gen ) , normal( gen ) , normal( gen ) );
			p = P3( 0.5 , 0.5 , 0.5 ) + n * ( 0.4 / std::sqrt( P3::SquareNorm( n ) ) );
		}
		return samples;
	}
}

int main( int argc , char **argv )
{
	size_t count = argc>1 ? (size_t)atoll( argv[1] ) : 1000000;
	unsigned int depth = argc>2 ? (unsigned int)atoi( argv[2] ) : 9;
	unsigned int all = ThreadPool::HardwareThreadCount();
	ThreadPool::DefaultThreadCount = all;

	std::vector< P3 > samples = SphereSamples( count );
	auto position = [&]( size_t i ){ return samples[i]; };
	HierarchicalAdaptedIndexer< 3 > h( samples.size() , position , 3 , depth );
	OrderedSampler< 3 > sampler( position , samples.size() , 1u<<depth );
	// Varies smoothly so that no pair sum is trivially constant.
	auto weight = []( P3 p , unsigned int ){ return 0.5 + 0.5*p[2]; };

	printf( "hardware threads: %u, %zu samples in %zu cells at resolution %u\n" , all , samples.size() , sampler.size() , sampler.resolution() );
	printf( "  %5s %10s %12s %12s %12s %9s\n" , "depth" , "functions" , "non-zeros" , "1 thread (s)" , "all (s)" , "speedup" );
	for( unsigned int d=depth ; d+4>=depth && d<=depth ; d-- )
	{
		Indexer< 3 , HierarchicalAdaptedIndexer< 3 > > view( h , d );
		ScalarFunctions< 3 > sf( view.resolution() );
		size_t nonZeros = 0;
		auto work = [&](){ SparseMatrix D = sf.deltaMass( view , position , sampler , weight ) ; nonZeros = (size_t)D.nonZeros(); };
		ThreadPool::DefaultThreadCount = 1;
		double serial = Seconds( work );
		ThreadPool::DefaultThreadCount = all;
		double parallel = Seconds( work );
		printf( "  %5u %10zu %12zu %12.4f %12.4f %8.2fx\n" , d , view.functionNum() , nonZeros , serial , parallel , serial/parallel );
		fflush( stdout );
	}
	return 0;
}
