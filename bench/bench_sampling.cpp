// Cost of the sampling stages on synthetic surfaces: normal tensors from
// nearest neighbours (one thread, then all threads) and the density estimator
// (ordered sampler plus estimator tree) at several depths.
//
//   bench_sampling [--counts n1,n2,...] [--nn k] [--threads t] [--depths d1,d2,...] [--radius r] [--repeat n]
//
// With --repeat the normal-tensor times are the fastest of n runs, which
// filters out interference from other work on the machine.
//
// Each (shape, count) row runs in its own child process so that its peak
// memory is its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Include/GridSamples.h"
#include "Include/OrderedSampler.h"
#include "Include/UnsignedNormals.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;

namespace
{
	struct Options
	{
		std::vector< size_t > counts = { 100000 , 1000000 };
		std::vector< unsigned int > depths = { 7 , 8 , 9 };
		unsigned int nn = 20 , threads = ThreadPool::HardwareThreadCount() , radius = 1 , repeat = 1;
	};

	template< typename T >
	std::vector< T > ParseList( const char *s )
	{
		std::vector< T > v;
		std::stringstream stream( s );
		std::string item;
		while( std::getline( stream , item , ',' ) ) v.push_back( (T)std::stod( item ) );
		return v;
	}

	Options Parse( int argc , char **argv )
	{
		Options o;
		for( int i=1 ; i+1<argc ; i+=2 )
		{
			if( !strcmp( argv[i] , "--counts" ) ) o.counts = ParseList< size_t >( argv[i+1] );
			else if( !strcmp( argv[i] , "--depths" ) ) o.depths = ParseList< unsigned int >( argv[i+1] );
			else if( !strcmp( argv[i] , "--nn" ) ) o.nn = (unsigned int)atoi( argv[i+1] );
			else if( !strcmp( argv[i] , "--threads" ) ) o.threads = (unsigned int)atoi( argv[i+1] );
			else if( !strcmp( argv[i] , "--radius" ) ) o.radius = (unsigned int)atoi( argv[i+1] );
			else if( !strcmp( argv[i] , "--repeat" ) ) o.repeat = std::max( 1 , atoi( argv[i+1] ) );
			else { fprintf( stderr , "Unknown argument: %s\n" , argv[i] ) ; exit( 1 ); }
		}
		return o;
	}

	// Area-uniform samples of a sphere of radius 0.4 about the cube centre.
	std::vector< P3 > Sphere( size_t n , std::mt19937_64 &gen )
	{
		std::normal_distribution< double > g;
		std::vector< P3 > p( n );
		for( P3 &q : p )
		{
			P3 d( g( gen ) , g( gen ) , g( gen ) );
			q = P3( 0.5 , 0.5 , 0.5 ) + d * ( 0.4 / P3::Length( d ) );
		}
		return p;
	}

	// Area-uniform samples of a torus (radii 0.3 and 0.1) about the cube centre.
	std::vector< P3 > Torus( size_t n , std::mt19937_64 &gen )
	{
		const double R = 0.3 , r = 0.1;
		std::uniform_real_distribution< double > u( 0. , 2 * M_PI ) , accept( 0. , 1. );
		std::vector< P3 > p;
		p.reserve( n );
		while( p.size()<n )
		{
			double a = u( gen ) , b = u( gen );
			if( accept( gen )*( R + r )>R + r * std::cos( b ) ) continue;
			p.push_back( P3( 0.5 + ( R + r * std::cos( b ) ) * std::cos( a ) , 0.5 + ( R + r * std::cos( b ) ) * std::sin( a ) , 0.5 + r * std::sin( b ) ) );
		}
		return p;
	}

	// Mean of (n . n_true)^2 over the sphere, from the tensors: n_true^T (n n^T) n_true.
	double SphereAlignment( const std::vector< P3 > &p , const std::vector< Matrix< double , 3 , 3 > > &m )
	{
		double sum = 0;
		for( size_t i=0 ; i<p.size() ; i++ )
		{
			P3 t = p[i] - P3( 0.5 , 0.5 , 0.5 );
			t /= P3::Length( t );
			sum += P3::Dot( t , m[i] * t );
		}
		return sum / p.size();
	}

	double Seconds( void ){ return Time(); }

	// The figures of one row that the summary compares across counts.
	struct RowTimes { double serial = 0 , parallel = 0 , estimator[3] = { 0 , 0 , 0 } , splat[3] = { 0 , 0 , 0 }; };

	RowTimes RunRow( const Options &o , const char *shape , size_t n )
	{
		RowTimes times;
		std::mt19937_64 gen( 1234 + n );
		std::vector< P3 > points = !strcmp( shape , "sphere" ) ? Sphere( n , gen ) : Torus( n , gen );

		// The tree build (and the output allocation) stay serial; time them alone
		// to tell the scaling of the per-point loop.
		// Fastest of o.repeat runs of f.
		auto fastest = [&]( auto f ){ double best = 1e300 ; for( unsigned int r=0 ; r<o.repeat ; r++ ){ double t0 = Seconds() ; f() ; best = std::min( best , Seconds() - t0 ); } return best; };
		// The tree build (and the output allocation) stay serial; time them alone
		// to tell the scaling of the per-point loop.
		double serialPart = fastest( [&]( void ){ UnsignedNormals::KdTree< double , 3 > tree( points ) ; std::vector< Matrix< double , 3 , 3 > > output( n ); } );

		std::vector< Matrix< double , 3 , 3 > > serial , parallel;
		ThreadPool::DefaultThreadCount = 1;
		double serialTime = fastest( [&]( void ){ serial = UnsignedNormals::GetNormalCovariances( points , o.nn ); } );
		ThreadPool::DefaultThreadCount = o.threads;
		double parallelTime = fastest( [&]( void ){ parallel = UnsignedNormals::GetNormalCovariances( points , o.nn ); } );
		bool same = true;
		for( size_t i=0 ; i<n && same ; i++ ) for( unsigned int j=0 ; j<9 ; j++ ) if( serial[i].coords[j]!=parallel[i].coords[j] ) same = false;

		double loopSpeedup = ( serialTime - serialPart ) / ( parallelTime - serialPart );
		printf( "%-6s %9zu  normals 1t %7.2fs  %ut %6.2fs  speedup %5.2f (%.2f x cores)  serial build %.2fs  loop speedup %5.2f (%.2f x cores)%s" , shape , n , serialTime , o.threads , parallelTime ,
			serialTime / parallelTime , serialTime / parallelTime / o.threads , serialPart , loopSpeedup , loopSpeedup / o.threads , same ? "" : "  [thread results differ]" );
		if( !strcmp( shape , "sphere" ) ) printf( "  alignment %.6f" , SphereAlignment( points , parallel ) );
		printf( "\n" );
		serial.clear() , serial.shrink_to_fit();
		times.serial = serialTime , times.parallel = parallelTime;

		std::vector< Sample > samples( n );
		for( size_t i=0 ; i<n ; i++ )
		{
			samples[i].first = points[i];
			for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) samples[i].second( j , k ) = parallel[i]( j , k );
		}
		parallel.clear() , parallel.shrink_to_fit();
		unsigned int row = 0;

		for( unsigned int depth : o.depths )
		{
			double t0 = Seconds();
			OrderedSampler< 3 > sampler( [&]( size_t i ){ return points[i]; } , n , 1u<<depth );
			double samplerTime = Seconds() - t0;
			t0 = Seconds();
			GridSamples::TreeEstimator< 3 , 1 , 0 > estimator( o.radius , depth , [&]( size_t i ){ return points[i]; } , sampler , 2. );
			double estimatorTime = Seconds() - t0;
			size_t nodes = 0;
			estimator.root().processNodes( [&]( const GridSamples::TreeEstimator< 3 , 1 , 0 >::Node * ){ nodes++; } );
			// Queries as splatting makes them: depth and measure at every sample.
			t0 = Seconds();
			double sum = 0;
			for( size_t i=0 ; i<n ; i++ ) sum += estimator.depth( points[i] , 0 ) + estimator.sampleMeasure( points[i] , 0 );
			double queryTime = Seconds() - t0;
			// The tensor field as the reconstructor fills it (radius 1, w(k) = 2^(3.5 k)).
			t0 = Seconds();
			GridSamples::TreeSplatter< 3 , Hat::SquareMatrix< double , 3 , 1 > > splatter( depth );
			splatter.splat< 1 >( [&]( size_t i ) -> const Sample & { return samples[i]; } , sampler , estimator , []( unsigned int k ){ return std::pow( 2. , 3.5 * k ); } );
			double splatTime = Seconds() - t0;
			printf( "%-6s %9zu  density depth %u  sampler %6.3fs  estimator %6.3fs  (%zu nodes)  queries 1t %6.3fs  splat %6.3fs  [checksum %.6g]\n" ,
				shape , n , depth , samplerTime , estimatorTime , nodes , queryTime , splatTime , sum );
			if( row<3 ) times.estimator[row] = estimatorTime , times.splat[row] = splatTime;
			row++;
		}
		printf( "%-6s %9zu  peak memory %.1f MB\n" , shape , n , PeakMemoryUsage() / ( 1024. * 1024. ) );
		fflush( stdout );
		return times;
	}
}

int main( int argc , char **argv )
{
	Options o = Parse( argc , argv );
	printf( "threads %u (hardware %u), nn %u, density radius %u\n" , o.threads , ThreadPool::HardwareThreadCount() , o.nn , o.radius );
	fflush( stdout );
	for( const char *shape : { "sphere" , "torus" } )
	{
		std::vector< RowTimes > rows;
		for( size_t n : o.counts )
		{
			int fd[2];
			if( pipe( fd ) ){ perror( "pipe" ) ; return 1; }
			fflush( stdout );   // or the child would repeat what is still buffered
			pid_t pid = fork();
			if( pid==0 )
			{
				close( fd[0] );
				RowTimes t = RunRow( o , shape , n );
				if( write( fd[1] , &t , sizeof( t ) )!=(ssize_t)sizeof( t ) ) _exit( 1 );
				_exit( 0 );
			}
			close( fd[1] );
			RowTimes t;
			bool got = read( fd[0] , &t , sizeof( t ) )==(ssize_t)sizeof( t );
			close( fd[0] );
			int status = 0;
			waitpid( pid , &status , 0 );
			if( !got || !WIFEXITED( status ) || WEXITSTATUS( status ) ){ fprintf( stderr , "Row %s %zu failed\n" , shape , n ) ; continue; }
			rows.push_back( t );
		}
		// Time growth from the first count to each larger one (10x points: linear cost gives 10).
		for( size_t r=1 ; r<rows.size() ; r++ )
		{
			printf( "%-6s ratio %zu/%zu  normals 1t %.2f  %ut %.2f" , shape , o.counts[r] , o.counts[0] , rows[r].serial / rows[0].serial , o.threads , rows[r].parallel / rows[0].parallel );
			for( size_t d=0 ; d<o.depths.size() && d<3 ; d++ ) printf( "  estimator@%u %.2f  splat@%u %.2f" , o.depths[d] , rows[r].estimator[d] / rows[0].estimator[d] , o.depths[d] , rows[r].splat[d] / rows[0].splat[d] );
			printf( "\n" );
		}
	}
	return 0;
}
