// Reconstructor construction and Gauss-Seidel sweeps on a generated sphere.
//
// For a 100k-point sphere on the adapted hierarchy at depths 7 and 8: the
// construction phases (progress lines), the degrees of freedom per depth, the
// time of one colour-parallel sweep per depth with one thread and with all
// threads, coordinate updates per second, the cascadic solve with the default
// settings, and the peak memory.
//
// Usage: bench_solver [points=100000] [depths=7,8]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Orvane/Orvane.Reconstructor.h"
#include "Include/GridSamples.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/OrderedSampler.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
typedef Hat::HierarchicalAdaptedIndexer< 3 > Adapted;
typedef Hat::Indexer< 3 , Adapted > View;
typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , View > Energy;
typedef Orv::Reconstructor< 3 , 1 , Energy > Reconstructor;
typedef Point< double , 3 > P3;

static std::vector< Sample > Sphere( size_t count )
{
	std::mt19937 rng( 1 );
	std::normal_distribution< double > normal;
	std::vector< Sample > samples( count );
	for( Sample &s : samples )
	{
		P3 n( normal( rng ) , normal( rng ) , normal( rng ) );
		n /= P3::Length( n );
		s.first = P3( 0.5 , 0.5 , 0.5 ) + n * 0.4;
		for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) s.second(j,k) = n[j] * n[k];
	}
	return samples;
}

// Seconds per sweep of the parallel solver at depth d over the given number of sweeps.
static double SweepSeconds( const Reconstructor &R , unsigned int d , const Eigen::VectorXd &x , unsigned int sweeps , Eigen::VectorXd &result )
{
	result = x;
	double start = Time();
	PoissonSolvers::ParallelGaussSeidelSolve( d , R.mcIndices[d] , R.energies[ R.depth-d ] , result , sweeps , 0 );
	return ( Time() - start ) / sweeps;
}

static void Run( unsigned int D , size_t count , unsigned int allThreads )
{
	const unsigned int minDepth = 3;
	double load[3] = { 0 , 0 , 0 };
	if( FILE *f = fopen( "/proc/loadavg" , "r" ) ){ if( fscanf( f , "%lf %lf %lf" , load , load+1 , load+2 )!=3 ) load[0] = -1 ; fclose( f ); }
	printf( "load average before the run: %.2f\n" , load[0] );
	std::cout << "== sphere of " << count << " points, adapted hierarchy, depth " << D << " , " << allThreads << " threads" << std::endl;
	ThreadPool::DefaultThreadCount = allThreads;
	std::vector< Sample > samples = Sphere( count );
	auto position = [&]( size_t i ){ return samples[i].first; };

	double t0 = Time();
	Adapted hierarchy( samples.size() , position , 3 , D );
	OrderedSampler< 3 > sampler( position , samples.size() , 1u<<D );
	GridSamples::TreeEstimator< 3 , 1 , 0 > estimator( 1 , D , position , sampler , 2. );
	printf( "hierarchy, sampler and density: %.2f (s)\n" , Time()-t0 );

	// verbose 3: the construction's progress lines and the DoFs per depth.
	t0 = Time();
	auto sample = [&]( size_t i ) -> const Sample & { return samples[i]; };
	Orv::ReconstructorParameters parameters;
	parameters.depth = D , parameters.minDepth = minDepth , parameters.dWeight = 100. , parameters.sWeight = 50000. , parameters.tRadius = 1 , parameters.verbose = 3;
	Reconstructor R( hierarchy , sample , sampler , estimator , parameters );
	printf( "construction: %.2f (s), peak %zu (MB)\n" , Time()-t0 , PeakMemoryUsage()>>20 );

	// The default cascadic solve (512 serial sweeps at minDepth, then 2^(D-d) * 10).
	Eigen::VectorXd guess = Reconstructor::InitialGuess( View( hierarchy , minDepth ) , minDepth );
	Orv::SolveParameters solve;
	solve.solveDepth = D , solve.iMult = 2. , solve.coarseIters = 512 , solve.iters = 10 , solve.verbose = 1;
	t0 = Time();
	std::vector< Eigen::VectorXd > levels = R.solve( guess , solve );
	printf( "default solve: %.2f (s), peak %zu (MB)\n" , Time()-t0 , PeakMemoryUsage()>>20 );

	// Sweeps from the solved state of each depth (full, not hierarchical, coefficients).
	printf( "%5s %10s %12s %12s %14s %14s %8s %s\n" , "depth" , "dofs" , "1 thread" , "all threads" , "updates/s (1)" , "updates/s (all)" , "speedup" , "same x" );
	Eigen::VectorXd full = levels[minDepth];
	for( unsigned int d=minDepth ; d<=D ; d++ )
	{
		if( d>minDepth ) full = R.energies[D-d+1].prolong( full ) + levels[d];
		size_t dofs = hierarchy.dofNum( d );
		Eigen::VectorXd one , all;
		ThreadPool::DefaultThreadCount = 1;
		// Enough sweeps for about half a second with one thread.
		unsigned int sweeps = (unsigned int)std::max( 1. , std::ceil( 0.5 / SweepSeconds( R , d , full , 1 , one ) ) );
		double serial = SweepSeconds( R , d , full , sweeps , one );
		ThreadPool::DefaultThreadCount = allThreads;
		double parallel = SweepSeconds( R , d , full , sweeps , all );
		bool same = std::memcmp( one.data() , all.data() , sizeof( double ) * (size_t)one.size() )==0;
		printf( "%5u %10zu %10.4f s %10.4f s %14.3g %14.3g %8.2f %s (%u sweeps)\n" , d , dofs , serial , parallel , dofs / serial , dofs / parallel , serial / parallel , same ? "yes" : "NO" , sweeps );
	}

	// Scaling at the finest depth over thread counts (other load on the machine shows here).
	{
		Eigen::VectorXd result;
		ThreadPool::DefaultThreadCount = 1;
		double serial = SweepSeconds( R , D , full , 2 , result );
		printf( "finest depth %u, seconds per sweep by threads:" , D );
		for( unsigned int t=1 ; t<=allThreads ; t = t<allThreads && 2*t>allThreads ? allThreads : 2*t )
		{
			ThreadPool::DefaultThreadCount = t;
			double seconds = SweepSeconds( R , D , full , 2 , result );
			printf( "  %u: %.4f (x%.2f)" , t , seconds , serial / seconds );
		}
		printf( "\n" );
		ThreadPool::DefaultThreadCount = allThreads;
	}
	printf( "peak memory: %zu (MB)\n\n" , PeakMemoryUsage()>>20 );
}

int main( int argc , char *argv[] )
{
	size_t count = argc>1 ? (size_t)atol( argv[1] ) : 100000;
	std::vector< unsigned int > depths = { 7 , 8 };
	if( argc>2 )
	{
		depths.clear();
		for( char *s=strtok( argv[2] , "," ) ; s ; s=strtok( nullptr , "," ) ) depths.push_back( (unsigned int)atoi( s ) );
	}
	StageTimer::LabelWidth = 18;
	unsigned int threads = ThreadPool::HardwareThreadCount();
	for( unsigned int D : depths ) Run( D , count , threads );
	return 0;
}
