// Times the iso-tree stages (construction, dilation, level-set nodes, corner
// values) on the adapted hierarchy of generated torus samples, with level
// coefficients taken from the torus's signed distance.
//
//   bench_isotree [COUNT [DEPTH [REPEATS]]]     defaults: 1000000 9 3
//
// The corner values are timed twice: looked up vertex by vertex through a hash
// map (as a serial caller would) and, where the tree offers it, all at once.
// Pin the process (taskset) to compare thread counts.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include "Include/Hat.adaptedHierarchy.h"
#include "Include/IsoTree.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
typedef Point< double , 3 > P3;
typedef IsoTree< 3 , 1 > Tree;

namespace
{
	// The example torus (R 1, r 0.4) in the unit cube the program would map it to.
	const double MajorRadius = 1. / 3.5 , MinorRadius = 0.4 / 3.5;

	double TorusDistance( P3 p )
	{
		P3 q = p - P3( 0.5 , 0.5 , 0.5 );
		double ring = std::sqrt( q[0]*q[0] + q[1]*q[1] ) - MajorRadius;
		return std::sqrt( ring*ring + q[2]*q[2] ) - MinorRadius;
	}

	std::vector< P3 > TorusSamples( size_t count )
	{
		std::mt19937_64 gen( 12345 );
		std::uniform_real_distribution< double > u( 0. , 1. );
		const double pi = 3.14159265358979323846;
		std::vector< P3 > samples;
		samples.reserve( count );
		while( samples.size()<count )
		{
			double a = 2*pi*u( gen ) , b = 2*pi*u( gen );
			if( u( gen )*( MajorRadius+MinorRadius )>MajorRadius + MinorRadius*std::cos( b ) ) continue;   // area weighting
			double rho = MajorRadius + MinorRadius*std::cos( b );
			samples.push_back( P3( 0.5 + rho*std::cos( a ) , 0.5 + rho*std::sin( a ) , 0.5 + MinorRadius*std::sin( b ) ) );
		}
		return samples;
	}

	// Level d holds, at each of its functions, the distance minus its trilinear
	// interpolation from the full grid one depth coarser: the levels sum to the
	// distance wherever the hierarchy is complete.
	std::vector< Eigen::VectorXd > DistanceLevels( const Hat::HierarchicalAdaptedIndexer< 3 > &h )
	{
		std::vector< Eigen::VectorXd > levels( h.depth()+1 );
		for( unsigned int d=0 ; d<=h.depth() ; d++ )
		{
			levels[d].resize( (Eigen::Index)h.functionNum( d ) );
			double width = 1. / (double)( 1<<d );
			ThreadPool::ParallelFor( h.functionNum( d ) , [&]( unsigned int , size_t f )
			{
				Hat::Offset v = h.functionOffset( d , f );
				double value = TorusDistance( P3( v[0] , v[1] , v[2] ) * width );
				if( d ) for( int c=0 ; c<8 ; c++ )
				{
					double w = 1;
					P3 p;
					for( int k=0 ; k<3 ; k++ )
					{
						int lo = v[k]/2 , hi = ( v[k]+1 )/2 , u = ( c>>k ) & 1 ? hi : lo;
						if( !( v[k] & 1 ) && ( ( c>>k ) & 1 ) ) w = 0;
						w *= ( v[k] & 1 ) ? 0.5 : 1.;
						p[k] = u * 2 * width;
					}
					if( w ) value -= w * TorusDistance( p );
				}
				levels[d][ (Eigen::Index)f ] = value;
			} );
		}
		return levels;
	}

	// Corner values by vertex, each vertex looked up once.
	double HashedCornerValues( const Tree &tree , const std::vector< const Tree::Node * > &nodes )
	{
		std::unordered_map< uint64_t , double > cache;
		cache.reserve( nodes.size()*2 );
		double sum = 0;
		for( const Tree::Node *node : nodes )
		{
			Hat::Offset cell = Tree::CellOffset( node );
			for( int c=0 ; c<8 ; c++ )
			{
				Hat::Offset v{ { cell[0] + ( c&1 ) , cell[1] + ( ( c>>1 )&1 ) , cell[2] + ( ( c>>2 )&1 ) } };
				uint64_t key = Tree::VertexKey( v );
				auto it = cache.find( key );
				if( it==cache.end() ) it = cache.emplace( key , tree.vertexValue( v ) ).first;
				sum += it->second;
			}
		}
		return sum;
	}

	// Calls tree.levelSetValues( nodes ) when the tree has it.
	template< typename T >
	auto AllCornerValues( const T &tree , const std::vector< const Tree::Node * > &nodes , int ) -> decltype( tree.levelSetValues( nodes ) , double() )
	{
		double sum = 0;
		for( const auto &values : tree.levelSetValues( nodes ) ) for( double v : values ) sum += v;
		return sum;
	}
	template< typename T >
	double AllCornerValues( const T & , const std::vector< const Tree::Node * > & , long ){ return std::nan( "" ); }
}

int main( int argc , char **argv )
{
	size_t count = argc>1 ? (size_t)atoll( argv[1] ) : 1000000;
	unsigned int depth = argc>2 ? (unsigned int)atoi( argv[2] ) : 9;
	int repeats = argc>3 ? atoi( argv[3] ) : 3;

	std::vector< P3 > samples = TorusSamples( count );
	Hat::HierarchicalAdaptedIndexer< 3 > hierarchy( samples.size() , [&]( size_t i ){ return samples[i]; } , 3 , depth );
	std::vector< Eigen::VectorXd > levels = DistanceLevels( hierarchy );
	size_t functions = 0 , elements = 0;
	for( unsigned int d=0 ; d<=depth ; d++ ) functions += hierarchy.functionNum( d ) , elements += hierarchy.elementNum( d );
	printf( "torus, %zu samples, depth %u, %u threads: %zu functions, %zu elements (%zu at the finest depth)\n" ,
		count , depth , ThreadPool::DefaultThreadCount , functions , elements , hierarchy.elementNum( depth ) );
	printf( "%10s %10s %10s %10s %10s %12s\n" , "iso-tree" , "dilate" , "level-set" , "hashed" , "all" , "cells" );
	for( int r=0 ; r<repeats ; r++ )
	{
		double t0 = Time();
		Tree tree( hierarchy , levels , depth );
		double t1 = Time();
		tree.dilate();
		double t2 = Time();
		std::vector< const Tree::Node * > nodes = tree.levelSetNodes();
		double t3 = Time();
		double hashed = HashedCornerValues( tree , nodes );
		double t4 = Time();
		double all = AllCornerValues( tree , nodes , 0 );
		double t5 = Time();
		if( r==0 ){ size_t n=0; tree.root().processNodes( [&]( const Tree::Node * ){ n++; } ); fprintf( stderr , "nodes %zu\n" , n ); }
		if( all==all && all!=hashed ) fprintf( stderr , "corner values differ: %.17g != %.17g\n" , all , hashed );
		printf( "%10.3f %10.3f %10.3f %10.3f %10.3f %12zu\n" , t1-t0 , t2-t1 , t3-t2 , t4-t3 , all==all ? t5-t4 : 0. , nodes.size() );
		fflush( stdout );
	}
	return 0;
}
