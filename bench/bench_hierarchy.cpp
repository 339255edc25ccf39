// Build time, size and peak memory of the adapted hierarchy on generated surface
// samples (sphere and torus, 100k and 1M points) at depths 7 to 9.
//
//   bench_hierarchy                      every case, each in its own process
//   bench_hierarchy SHAPE COUNT DEPTH [RADIUS]   one case (SHAPE: sphere | torus)
//
// Each case runs in a child process so that its peak resident memory is its own.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Include/Hat.adaptedHierarchy.h"
#include "Tarsel/Messages.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;

namespace
{
	// Points spread evenly (by area) over a sphere or a torus inside the unit cube.
	std::vector< P3 > SurfaceSamples( const std::string &shape , size_t count )
	{
		std::mt19937_64 gen( 12345 );
		std::uniform_real_distribution< double > u( 0. , 1. );
		std::normal_distribution< double > normal;
		std::vector< P3 > samples;
		samples.reserve( count );
		const double pi = 3.14159265358979323846;
		while( samples.size()<count )
		{
			if( shape=="sphere" )
			{
				P3 n( normal( gen ) , normal( gen ) , normal( gen ) );
				samples.push_back( P3( 0.5 , 0.5 , 0.5 ) + n * ( 0.4 / std::sqrt( P3::SquareNorm( n ) ) ) );
			}
			else
			{
				const double R = 0.3 , r = 0.12;
				double a = 2*pi*u( gen ) , b = 2*pi*u( gen );
				if( u( gen )*( R+r )>R + r*std::cos( b ) ) continue;   // area weighting
				double rho = R + r*std::cos( b );
				samples.push_back( P3( 0.5 + rho*std::cos( a ) , 0.5 + rho*std::sin( a ) , 0.5 + r*std::sin( b ) ) );
			}
		}
		return samples;
	}

	// The figure of /proc/self/status line field (e.g. "VmRSS:"), in MB; 0 if unreadable.
	double ResidentMB( const char *field )
	{
		FILE *f = fopen( "/proc/self/status" , "r" );
		if( !f ) return 0;
		char line[256];
		double kb = 0;
		size_t len = strlen( field );
		while( fgets( line , sizeof( line ) , f ) ) if( !strncmp( line , field , len ) ) kb = atof( line+len );
		fclose( f );
		return kb / 1024.;
	}

	struct Result { double seconds , peakMB , growthMB; size_t nodes , functions; };

	// Builds the hierarchy of one case, prints its figures and returns them.
	Result RunCase( const std::string &shape , size_t count , unsigned int depth , unsigned int radius )
	{
		std::vector< P3 > samples = SurfaceSamples( shape , count );
		double before = ResidentMB( "VmRSS:" );
		double start = Time();
		Hat::HierarchicalAdaptedIndexer< 3 > h( samples.size() , [&]( size_t i ){ return samples[i]; } , radius , depth );
		double seconds = Time() - start;
		Result result{ seconds , ResidentMB( "VmHWM:" ) , 0 , h.nodeCount() , 0 };
		result.growthMB = result.peakMB - before;
		printf( "%s, %zu samples, depth %u, radius %u: build %.3f s, %zu nodes, peak %.1f MB (%.1f MB above the samples)\n" ,
			shape.c_str() , count , depth , radius , seconds , h.nodeCount() , result.peakMB , result.growthMB );
		printf( "  %5s %12s %12s %12s %12s\n" , "depth" , "nodes" , "dofs" , "functions" , "elements" );
		for( unsigned int d=0 ; d<=depth ; d++ )
		{
			printf( "  %5u %12zu %12zu %12zu %12zu\n" , d , h.nodeCount( d ) , h.dofNum( d ) , h.functionNum( d ) , h.elementNum( d ) );
			result.functions += h.functionNum( d );
		}
		fflush( stdout );
		return result;
	}

	// Runs one case in a child process; its result comes back through a pipe.
	bool RunCaseApart( const std::string &shape , size_t count , unsigned int depth , unsigned int radius , Result &result )
	{
		int fd[2];
		if( pipe( fd ) ) return false;
		fflush( stdout );
		pid_t pid = fork();
		if( pid<0 ) return false;
		if( !pid )
		{
			close( fd[0] );
			Result r = RunCase( shape , count , depth , radius );
			ssize_t written = write( fd[1] , &r , sizeof( r ) );
			_exit( written==(ssize_t)sizeof( r ) ? 0 : 1 );
		}
		close( fd[1] );
		ssize_t got = read( fd[0] , &result , sizeof( result ) );
		close( fd[0] );
		int status = 0;
		waitpid( pid , &status , 0 );
		return got==(ssize_t)sizeof( result ) && WIFEXITED( status ) && !WEXITSTATUS( status );
	}
}

int main( int argc , char **argv )
{
	const unsigned int defaultRadius = 3;
	if( argc>=4 )
	{
		RunCase( argv[1] , (size_t)atoll( argv[2] ) , (unsigned int)atoi( argv[3] ) , argc>4 ? (unsigned int)atoi( argv[4] ) : defaultRadius );
		return 0;
	}
	const size_t small = 100000 , large = 1000000;
	std::map< std::string , Result > results;
	for( const char *shape : { "sphere" , "torus" } ) for( unsigned int depth=7 ; depth<=9 ; depth++ ) for( size_t count : { small , large } )
	{
		Result r;
		if( !RunCaseApart( shape , count , depth , defaultRadius , r ) ){ fprintf( stderr , "case %s %zu %u failed\n" , shape , count , depth ); return 1; }
		results[ std::string( shape ) + " " + std::to_string( depth ) + " " + std::to_string( count ) ] = r;
	}
	double nLogN = ( large * std::log( (double)large ) ) / ( small * std::log( (double)small ) );
	printf( "\n1M / 100k ratios (n log n would be %.1f):\n" , nLogN );
	printf( "  %-7s %5s %10s %10s %10s %14s\n" , "shape" , "depth" , "time" , "nodes" , "functions" , "peak growth" );
	for( const char *shape : { "sphere" , "torus" } ) for( unsigned int depth=7 ; depth<=9 ; depth++ )
	{
		const Result &a = results[ std::string( shape ) + " " + std::to_string( depth ) + " " + std::to_string( small ) ];
		const Result &b = results[ std::string( shape ) + " " + std::to_string( depth ) + " " + std::to_string( large ) ];
		printf( "  %-7s %5u %10.2f %10.2f %10.2f %14.2f\n" , shape , depth , b.seconds / a.seconds , (double)b.nodes / a.nodes , (double)b.functions / a.functions , b.growthMB / a.growthMB );
	}
	return 0;
}
