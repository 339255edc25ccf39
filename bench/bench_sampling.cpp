// Cost of the sampling stages on synthetic surfaces: normal tensors from
// nearest neighbours (one thread, then all threads) and the density estimator
// (ordered sampler plus estimator tree) at several depths.
//
//   bench_sampling [--counts n1,n2,...] [--nn k] [--threads t] [--depths d1,d2,...] [--radius r]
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
		unsigned int nn = 20 , threads = ThreadPool::HardwareThreadCount() , radius = 1;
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

	void RunRow( const Options &o , const char *shape , size_t n )
	{
		std::mt19937_64 gen( 1234 + n );
		std::vector< P3 > points = !strcmp( shape , "sphere" ) ? Sphere( n , gen ) : Torus( n , gen );

		ThreadPool::DefaultThreadCount = 1;
		double t0 = Seconds();
		std::vector< Matrix< double , 3 , 3 > > serial = UnsignedNormals::GetNormalCovariances( points , o.nn );
		double serialTime = Seconds() - t0;

		ThreadPool::DefaultThreadCount = o.threads;
		t0 = Seconds();
		std::vector< Matrix< double , 3 , 3 > > parallel = UnsignedNormals::GetNormalCovariances( points , o.nn );
		double parallelTime = Seconds() - t0;
		bool same = true;
		for( size_t i=0 ; i<n && same ; i++ ) for( unsigned int j=0 ; j<9 ; j++ ) if( serial[i].coords[j]!=parallel[i].coords[j] ) same = false;

		printf( "%-6s %9zu  normals 1t %7.2fs  %ut %6.2fs  speedup %5.2f (%.2f x cores)%s" , shape , n , serialTime , o.threads , parallelTime ,
			serialTime / parallelTime , serialTime / parallelTime / o.threads , same ? "" : "  [thread results differ]" );
		if( !strcmp( shape , "sphere" ) ) printf( "  alignment %.6f" , SphereAlignment( points , parallel ) );
		printf( "\n" );
		serial.clear() , serial.shrink_to_fit();

		for( unsigned int depth : o.depths )
		{
			t0 = Seconds();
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
			printf( "%-6s %9zu  density depth %u  sampler %6.3fs  estimator %6.3fs  (%zu nodes)  queries 1t %6.3fs  [checksum %.6g]\n" ,
				shape , n , depth , samplerTime , estimatorTime , nodes , queryTime , sum );
		}
		printf( "%-6s %9zu  peak memory %.1f MB\n" , shape , n , PeakMemoryUsage() / ( 1024. * 1024. ) );
		fflush( stdout );
	}
}

int main( int argc , char **argv )
{
	Options o = Parse( argc , argv );
	printf( "threads %u (hardware %u), nn %u, density radius %u\n" , o.threads , ThreadPool::HardwareThreadCount() , o.nn , o.radius );
	fflush( stdout );
	for( const char *shape : { "sphere" , "torus" } ) for( size_t n : o.counts )
	{
		pid_t pid = fork();
		if( pid==0 ){ RunRow( o , shape , n ) ; _exit( 0 ); }
		int status = 0;
		waitpid( pid , &status , 0 );
		if( !WIFEXITED( status ) || WEXITSTATUS( status ) ) fprintf( stderr , "Row %s %zu failed\n" , shape , n );
	}
	return 0;
}
