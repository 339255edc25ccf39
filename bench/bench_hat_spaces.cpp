// Assembly times of the scalar hat-space operators, with one thread and with
// all threads, on the regular hierarchy at depths 5 to 7 and on the adapted
// hierarchy of a 100k-point sphere (dilation radius 3) at depths 7 and 8.
//
//   bench_hat_spaces            every case
//   bench_hat_spaces regular D  one regular case
//   bench_hat_spaces adapted D  one adapted case
//
// Every figure is the best of a few repetitions (wall clock).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Include/Hat.scalars.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
using namespace Tarsel::Hat;
typedef Point< double , 3 > P3;
typedef SquareMatrix< double , 3 , 1 > Tensor;

namespace
{
	// Each table row runs its operation this many times per thread count, so six times in all.
	const int Repetitions = 3;

	// Keeps the minimum, since interference from other processes usually only adds time. The
	// steady clock is immune to adjustments of the system time.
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
		// The fixed seed makes every call return the same points for the same count, so cases at
		// different depths measure the same input.
		std::mt19937_64 gen( 12345 );
		std::normal_distribution< double > normal;
		std::vector< P3 > samples( count );
		for( P3 &p : samples )
		{
			// A normalized Gaussian vector has a uniformly distributed direction. Scaling it to
			// length 0.4 around the centre keeps each coordinate between 0.1 and 0.9, inside the
			// unit cube.
			P3 n( normal( gen ) , normal( gen ) , normal( gen ) );
			p = P3( 0.5 , 0.5 , 0.5 ) + n * ( 0.4 / std::sqrt( P3::SquareNorm( n ) ) );
		}
		return samples;
	}

	// n n^T for the radial direction: smooth, non-zero away from the centre.
	Tensor RadialTensor( const Offset &o , double res , double shift )
	{
		double n[3] , l = 0;
		// A shift of 0 evaluates at the grid vertex and 0.5 at the cell centre. At res 32, index
		// 16 gives 0 for a vertex and 16.5/32 - 0.5 = 0.015625 for a cell.
		for( int k=0 ; k<3 ; k++ ) n[k] = ( o[k] + shift ) / res - 0.5 , l += n[k]*n[k];
		Tensor t;
		// At the exact centre there is no radial direction and the division below would be 0/0, so
		// the default-constructed tensor is returned.
		if( l==0 ) return t;
		// Only entries with k<=j are written, as the tensor is symmetric.
		for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<=j ; k++ ) t(j,k) = n[j]*n[k] / l;
		return t;
	}

	struct Row { std::string name; double serial , parallel; };

	template< typename H >
	void RunCase( const char *label , const H &hierarchy , unsigned int depth , const std::vector< P3 > &samples )
	{
		// The coarse level exists for the two prolongation rows, which map from depth-1 to depth.
		// The depth must therefore be at least 1.
		Indexer< 3 , H > fine( hierarchy , depth ) , coarse( hierarchy , depth-1 );
		unsigned int res = fine.resolution();
		ScalarFunctions< 3 > sf( res ) , sfCoarse( coarse.resolution() );
		auto position = [&]( size_t i ){ return samples[i]; };
		OrderedSampler< 3 > sampler( position , samples.size() , res );
		auto stencil = ScalarFunctions< 3 >::StiffnessStencil( res );
		Eigen::VectorXd x = Eigen::VectorXd::Random( fine.functionNum() ) , y = Eigen::VectorXd::Random( fine.functionNum() );
		// Sized for the coarse level, because the vector prolongation takes coarse coefficients
		// and returns fine ones.
		Eigen::VectorXd xc = Eigen::VectorXd::Random( coarse.functionNum() );
		auto vertexField = [&]( const Offset &o , unsigned int ){ return RadialTensor( o , res , 0 ); };
		auto cellField = [&]( const Offset &o , unsigned int ){ return RadialTensor( o , res , 0.5 ); };
		auto unitWeight = []( P3 , unsigned int ){ return 1.; };

		printf( "%s depth %u (res %u): %zu functions, %zu elements, %zu samples\n" , label , depth , res , fine.functionNum() , fine.elementNum() , samples.size() );
		// One build is too short to time well, so each repetition does 100 and the result is
		// divided back to a single build.
		double stencilTime = Seconds( [&](){ for( int i=0 ; i<100 ; i++ ) ScalarFunctions< 3 >::StiffnessStencil( res ); } ) / 100;
		printf( "  stiffness stencil build: %.3f ms\n" , stencilTime*1e3 );

		// The closures capture the locals above by reference and must run within this function.
		// Results are built and destroyed inside them, so both costs are part of the timing; the
		// volatile keeps the scalar result from being optimized away.
		std::vector< std::pair< std::string , std::function< void ( void ) > > > work =
		{
			{ "systemMatrix" , [&](){ SparseMatrix M = sf.systemMatrix( fine , stencil ); } } ,
			{ "operator()" , [&](){ volatile double v = sf( fine , stencil , x , y ); (void)v; } } ,
			{ "stiffness (cell field)" , [&](){ SparseMatrix K = sf.stiffness( fine , cellField , false ); } } ,
			{ "stiffness (vertex field)" , [&](){ SparseMatrix K = sf.stiffness( fine , vertexField , true ); } } ,
			{ "deltaMass" , [&](){ SparseMatrix D = sf.deltaMass( fine , position , sampler , unitWeight ); } } ,
			{ "prolongation (matrix)" , [&](){ SparseMatrix P = sfCoarse.prolongation( coarse , fine.functionNum() ); } } ,
			{ "prolongation (vector)" , [&](){ Eigen::VectorXd v = sfCoarse.prolongation( xc , coarse , fine.functionNum() ); } } ,
		};
		unsigned int all = ThreadPool::HardwareThreadCount();
		printf( "  %-26s %12s %12s %9s\n" , "operation" , "1 thread (s)" , "all (s)" , "speedup" );
		for( auto &w : work )
		{
			// Loops that leave their thread argument out read this global at each call, so setting
			// it here switches the operators between serial and parallel without passing a count
			// through them.
			ThreadPool::DefaultThreadCount = 1;
			double serial = Seconds( w.second );
			ThreadPool::DefaultThreadCount = all;
			double parallel = Seconds( w.second );
			char threads[32];
			// The column heading only says "all", so each row ends with the actual thread count.
			snprintf( threads , sizeof( threads ) , "%u thr (s)" , all );
			printf( "  %-26s %12.4f %12.4f %8.2fx   (%s)\n" , w.first.c_str() , serial , parallel , serial/parallel , threads );
		}
		// Shows a finished case at once even when the output goes to a pipe or file, where it
		// would otherwise stay buffered.
		fflush( stdout );
	}

	void Regular( unsigned int depth )
	{
		HierarchicalRegularIndexer< 3 > h( depth );
		RunCase( "regular" , h , depth , SphereSamples( 100000 ) );
	}

	void Adapted( unsigned int depth )
	{
		std::vector< P3 > samples = SphereSamples( 100000 );
		// Set before the hierarchy is built, so that this untimed step does not depend on the
		// count an earlier case left behind.
		ThreadPool::DefaultThreadCount = ThreadPool::HardwareThreadCount();
		HierarchicalAdaptedIndexer< 3 > h( samples.size() , [&]( size_t i ){ return samples[i]; } , 3 , depth );
		RunCase( "adapted sphere" , h , depth , samples );
	}
}

int main( int argc , char **argv )
{
	printf( "hardware threads: %u\n" , ThreadPool::HardwareThreadCount() );
	// Any other number of arguments falls through to the full series below.
	if( argc==3 )
	{
		unsigned int depth = (unsigned int)atoi( argv[2] );
		if( !strcmp( argv[1] , "regular" ) ) Regular( depth );
		else if( !strcmp( argv[1] , "adapted" ) ) Adapted( depth );
		else{ fprintf( stderr , "usage: %s [regular|adapted DEPTH]\n" , argv[0] ) ; return 1; }
		return 0;
	}
	for( unsigned int d=5 ; d<=7 ; d++ ) Regular( d );
	for( unsigned int d=7 ; d<=8 ; d++ ) Adapted( d );
	return 0;
}
