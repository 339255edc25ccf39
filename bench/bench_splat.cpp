// Cost of the two splatting stages the program runs before the solve: the
// density estimator's tree (TreeEstimator<3,1,0>, every depth) and the tensor
// field (TreeSplatter::splat with the program's depth weights), each timed on
// its own, with a digest of every node (depth, offsets and payload bytes, in
// depth-first order) so that two builds, or two thread counts, can be compared
// bit for bit.
//
//   bench_splat [--in points.ply] [--count n] [--depth d] [--dRadius r] [--tRadius r]
//               [--threads t] [--repeat n] [--compare]
//
// Without --in the points are a torus (radii 0.3, 0.1) about the cube centre.
// A PLY is moved into the unit cube as the program does (box scale 1.25).
// The tensors are n n^T of the analytic torus normal (a PLY gets the unit
// tensor per sample): any tensor times the same, the digest is what matters.
// --threads sets ThreadPool::DefaultThreadCount before anything is built.
// --compare also builds both trees with one thread and checks that the digests
// agree with the threaded ones.
// Times are the fastest of --repeat runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Include/GridSamples.h"
#include "Include/OrderedSampler.h"
#include "Include/Samples.h"
#include "Orvane/Orvane.UnitCube.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;
typedef Hat::SquareMatrix< double , 3 , 1 > Tensor;

namespace
{
	struct Options
	{
		std::string in;
		size_t count = 1000000;
		unsigned int depth = 9 , dRadius = 1 , tRadius = 1 , threads = ThreadPool::DefaultThreadCount , repeat = 1;
		bool compare = false;
	};

	Options Parse( int argc , char **argv )
	{
		Options o;
		for( int i=1 ; i<argc ; i++ )
		{
			auto next = [&]( void ){ if( i+1>=argc ){ fprintf( stderr , "Missing value for %s\n" , argv[i] ) ; exit( 1 ); } return argv[++i]; };
			if( !strcmp( argv[i] , "--in" ) ) o.in = next();
			else if( !strcmp( argv[i] , "--count" ) ) o.count = (size_t)atoll( next() );
			else if( !strcmp( argv[i] , "--depth" ) ) o.depth = (unsigned int)atoi( next() );
			else if( !strcmp( argv[i] , "--dRadius" ) ) o.dRadius = (unsigned int)atoi( next() );
			else if( !strcmp( argv[i] , "--tRadius" ) ) o.tRadius = (unsigned int)atoi( next() );
			else if( !strcmp( argv[i] , "--threads" ) ) o.threads = (unsigned int)atoi( next() );
			else if( !strcmp( argv[i] , "--repeat" ) ) o.repeat = (unsigned int)std::max( 1 , atoi( next() ) );
			else if( !strcmp( argv[i] , "--compare" ) ) o.compare = true;
			else { fprintf( stderr , "Unknown argument: %s\n" , argv[i] ) ; exit( 1 ); }
		}
		return o;
	}

	std::vector< Sample > Torus( size_t n )
	{
		const double R = 0.3 , r = 0.1;
		std::mt19937_64 gen( 1234 + n );
		std::uniform_real_distribution< double > u( 0. , 2 * M_PI ) , accept( 0. , 1. );
		std::vector< Sample > s;
		s.reserve( n );
		while( s.size()<n )
		{
			double a = u( gen ) , b = u( gen );
			if( accept( gen )*( R + r )>R + r * std::cos( b ) ) continue;
			P3 normal( std::cos( b ) * std::cos( a ) , std::cos( b ) * std::sin( a ) , std::sin( b ) );
			Sample sample;
			sample.first = P3( 0.5 , 0.5 , 0.5 ) + P3( R * std::cos( a ) , R * std::sin( a ) , 0. ) + normal * r;
			for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) sample.second( j , k ) = normal[j] * normal[k];
			s.push_back( sample );
		}
		return s;
	}

	std::vector< Sample > FromFile( const std::string &name )
	{
		std::vector< P3 > positions = Samples::ReadSamples( name );
		XForm< double , 4 > toUnitCube = Orv::ToUnitCube( [&]( size_t i ){ return positions[i]; } , positions.size() , 1.25 );
		std::vector< Sample > s( positions.size() );
		for( size_t i=0 ; i<s.size() ; i++ )
		{
			s[i].first = toUnitCube.apply( positions[i] );
			for( unsigned int j=0 ; j<3 ; j++ ) s[i].second( j , j ) = 1.;
		}
		return s;
	}

	// FNV-1a over the bytes of every node's depth, offsets and payload, depth first.
	template< typename Node >
	unsigned long long Digest( const Node &root , size_t &nodes )
	{
		unsigned long long h = 1469598103934665603ull;
		auto eat = [&]( const void *p , size_t n ){ const unsigned char *c = (const unsigned char *)p ; for( size_t i=0 ; i<n ; i++ ) h = ( h ^ c[i] ) * 1099511628211ull; };
		nodes = 0;
		root.processNodes( [&]( const Node *n )
		{
			int key[4] = { n->depth() , n->offset( 0 ) , n->offset( 1 ) , n->offset( 2 ) };
			eat( key , sizeof( key ) );
			eat( &n->nodeData , sizeof( n->nodeData ) );
			nodes++;
		} );
		return h;
	}

	struct Result { double estimator = 1e300 , splat = 1e300 ; unsigned long long estimatorDigest = 0 , splatDigest = 0 ; size_t estimatorNodes = 0 , splatNodes = 0; };

	Result Run( const Options &o , const std::vector< Sample > &samples , const OrderedSampler< 3 > &sampler , unsigned int threads )
	{
		ThreadPool::DefaultThreadCount = threads;
		Result r;
		auto position = [&]( size_t i ){ return samples[i].first; };
		for( unsigned int rep=0 ; rep<o.repeat ; rep++ )
		{
			double t0 = Time();
			GridSamples::TreeEstimator< 3 , 1 , 0 > estimator( o.dRadius , o.depth , position , sampler , 2. );
			r.estimator = std::min( r.estimator , Time() - t0 );
			t0 = Time();
			GridSamples::TreeSplatter< 3 , Tensor > splatter( o.depth );
			auto get = [&]( size_t i ) -> const Sample & { return samples[i]; };
			auto weight = []( unsigned int k ){ return std::pow( 2.0 , 3*k + 0.5*k ); };
			switch( o.tRadius )
			{
				case 0: splatter.splat< 0 >( get , sampler , estimator , weight ) ; break;
				case 1: splatter.splat< 1 >( get , sampler , estimator , weight ) ; break;
				case 2: splatter.splat< 2 >( get , sampler , estimator , weight ) ; break;
				case 3: splatter.splat< 3 >( get , sampler , estimator , weight ) ; break;
				default: splatter.splat< 4 >( get , sampler , estimator , weight ) ; break;
			}
			r.splat = std::min( r.splat , Time() - t0 );
			if( !rep )
			{
				r.estimatorDigest = Digest( estimator.root() , r.estimatorNodes );
				r.splatDigest = Digest( splatter.root() , r.splatNodes );
			}
		}
		return r;
	}
}

int main( int argc , char **argv )
{
	Options o = Parse( argc , argv );
	std::vector< Sample > samples = o.in.empty() ? Torus( o.count ) : FromFile( o.in );
	double t0 = Time();
	OrderedSampler< 3 > sampler( [&]( size_t i ){ return samples[i].first; } , samples.size() , 1u<<o.depth );
	printf( "%zu samples, %zu cells at depth %u, sampler %.3fs, dRadius %u, tRadius %u\n" , samples.size() , sampler.size() , o.depth , Time() - t0 , o.dRadius , o.tRadius );
	Result r = Run( o , samples , sampler , o.threads );
	printf( "threads %2u  estimator %7.3fs  (%zu nodes, digest %016llx)  splat %7.3fs  (%zu nodes, digest %016llx)  peak %.0f MB\n" , o.threads ,
		r.estimator , r.estimatorNodes , r.estimatorDigest , r.splat , r.splatNodes , r.splatDigest , PeakMemoryUsage() / ( 1024. * 1024. ) );
	if( o.compare )
	{
		Result s = Run( o , samples , sampler , 1 );
		printf( "threads  1  estimator %7.3fs  (%zu nodes, digest %016llx)  splat %7.3fs  (%zu nodes, digest %016llx)\n" ,
			s.estimator , s.estimatorNodes , s.estimatorDigest , s.splat , s.splatNodes , s.splatDigest );
		bool same = s.estimatorDigest==r.estimatorDigest && s.splatDigest==r.splatDigest;
		printf( "%s\n" , same ? "same digests" : "DIGESTS DIFFER" );
		return same ? 0 : 1;
	}
	return 0;
}
