// What the tests share: error checks, the types the numerical tests name, thread
// counts, scratch folders, runs of the program and generated inputs.
#ifndef ORVANE_TEST_SUPPORT_INCLUDED
#define ORVANE_TEST_SUPPORT_INCLUDED

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <gtest/gtest.h>

#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Tarsel/Geometry.h"
#include "Tarsel/ThreadPool.h"

// Expects the statement to throw an exception whose message (what()) contains
// a match of the pattern, in the regular-expression syntax of gtest's death tests.
#define EXPECT_ERROR( statement , pattern ) \
	do \
	{ \
		bool thrown_ = false; \
		try{ statement; } \
		catch( const std::exception &error_ ) \
		{ \
			thrown_ = true; \
			EXPECT_TRUE( ::testing::internal::RE::PartialMatch( error_.what() , ::testing::internal::RE( pattern ) ) ) << "message: " << error_.what() << "\npattern: " << ( pattern ); \
		} \
		EXPECT_TRUE( thrown_ ) << "nothing thrown by: " #statement; \
	} \
	while( 0 )

// ---------------------------------------------------------------------------
// Types

typedef Tarsel::Point< double , 3 > P3;
typedef Eigen::VectorXd Vector;
// The sparse matrix the library assembles its systems in.
typedef Eigen::SparseMatrix< double , 0 , int > SparseMatrix;
typedef Tarsel::Hat::HierarchicalRegularIndexer< 3 > Regular;
typedef Tarsel::Hat::HierarchicalAdaptedIndexer< 3 > Adapted;

// ---------------------------------------------------------------------------
// Threads

// Sets the default thread count of the parallel loops for one scope and puts
// the previous count back at its end.
struct ThreadCount
{
	unsigned int saved;
	ThreadCount( unsigned int threads ) : saved( Tarsel::ThreadPool::DefaultThreadCount ) { Tarsel::ThreadPool::DefaultThreadCount = threads; }
	~ThreadCount( void ){ Tarsel::ThreadPool::DefaultThreadCount = saved; }
};

// A few workers keep the many small parallel loops of a test program cheap on a
// loaded machine; register it with ::testing::AddGlobalTestEnvironment where the
// results do not depend on the count.
struct FewThreads : public ::testing::Environment
{
	void SetUp( void ) override { Tarsel::ThreadPool::DefaultThreadCount = std::min( 4u , Tarsel::ThreadPool::HardwareThreadCount() ); }
};

// ---------------------------------------------------------------------------
// Files

// The bytes of the named file; empty when it cannot be read.
inline std::string ReadFile( const std::string &name )
{
	std::ifstream in( name , std::ios::binary );
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// A fresh folder under /tmp for each test, removed with everything in it afterwards.
class ScratchFolderTest : public ::testing::Test
{
protected:
	std::string dir;

	void SetUp( void ) override
	{
		char pattern[] = "/tmp/orvane_test_XXXXXX";
		ASSERT_NE( mkdtemp( pattern ) , nullptr );
		dir = pattern;
	}
	void TearDown( void ) override { std::string command = "rm -rf '" + dir + "'" ; ASSERT_EQ( std::system( command.c_str() ) , 0 ); }

	// The path of the named file in the folder.
	std::string path( const std::string &name ) const { return dir + "/" + name; }

	// The bytes of the named file in the folder.
	std::string readBytes( const std::string &name ) const { return ReadFile( path( name ) ); }

	// Writes the bytes as the named file in the folder and returns its path.
	std::string writeBytes( const std::string &name , const std::string &bytes ) const
	{
		std::ofstream( path( name ) , std::ios::binary ) << bytes;
		return path( name );
	}
};

// ---------------------------------------------------------------------------
// The program

// What a run of the program gave: its exit status (-1 when it did not exit) and
// the text of its two streams.
struct Outcome { int status; std::string out , err; };

// Runs the program with the arguments, as the shell reads them (quote the paths),
// with nothing on standard input; its two streams go through files in folder.
inline Outcome RunProgram( const std::string &arguments , const std::string &folder )
{
	std::string out = folder + "/stdout" , err = folder + "/stderr";
	std::string command = std::string( "'" ) + ORVANE_BINARY + "' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
	int raw = std::system( command.c_str() );
	Outcome o;
	o.status = WIFEXITED( raw ) ? WEXITSTATUS( raw ) : -1;
	o.out = ReadFile( out ) , o.err = ReadFile( err );
	return o;
}

// ---------------------------------------------------------------------------
// Generated inputs: a seed always gives the same values.

// n values uniform in [-scale,scale], drawn by std::mt19937( seed ) in index order.
inline Vector RandomVector( size_t n , unsigned int seed , double scale=1. )
{
	std::mt19937 rng( seed );
	std::uniform_real_distribution< double > u( -scale , scale );
	Vector x( (Eigen::Index)n );
	for( Eigen::Index i=0 ; i<x.size() ; i++ ) x[i] = u( rng );
	return x;
}

// Points are drawn one after the other, each z first, then y, then x: the order
// in which the tests' inputs were first made, so that their seeds keep their points.

// count points uniform in the cube [lo,hi]^3, drawn by rng.
template< typename Rng >
std::vector< P3 > UniformPoints( Rng &rng , size_t count , double lo=0. , double hi=1. )
{
	std::uniform_real_distribution< double > u( lo , hi );
	std::vector< P3 > points( count );
	for( P3 &p : points ){ double z = u( rng ) , y = u( rng ) , x = u( rng ) ; p = P3( x , y , z ); }
	return points;
}

// The same, drawn by std::mt19937( seed ).
inline std::vector< P3 > UniformPoints( size_t count , unsigned int seed , double lo=0. , double hi=1. )
{
	std::mt19937 rng( seed );
	return UniformPoints( rng , count , lo , hi );
}

// count points of three standard normal draws by rng each: their directions are
// uniform over the sphere.
template< typename Rng >
std::vector< P3 > NormalPoints( Rng &rng , size_t count )
{
	std::normal_distribution< double > normal;
	std::vector< P3 > points( count );
	for( P3 &p : points ){ double z = normal( rng ) , y = normal( rng ) , x = normal( rng ) ; p = P3( x , y , z ); }
	return points;
}

// count points uniform on the sphere of the centre and radius: centre + n * ( radius / |n| )
// for the normal points n of rng.
template< typename Rng >
std::vector< P3 > SpherePoints( Rng &rng , size_t count , P3 centre , double radius )
{
	std::vector< P3 > points = NormalPoints( rng , count );
	for( P3 &p : points ) p = centre + p * ( radius / P3::Length( p ) );
	return points;
}

// The same, drawn by std::mt19937( seed ).
inline std::vector< P3 > SpherePoints( size_t count , P3 centre , double radius , unsigned int seed )
{
	std::mt19937 rng( seed );
	return SpherePoints( rng , count , centre , radius );
}

// count points spread evenly over the sphere of the centre and radius along a
// spiral from the pole at +z; no randomness.
inline std::vector< P3 > SpiralSpherePoints( size_t count , P3 centre , double radius )
{
	std::vector< P3 > points;
	for( size_t i=0 ; i<count ; i++ )
	{
		double z = 1 - 2*( i+0.5 )/count , r = std::sqrt( 1-z*z ) , phi = i * M_PI * ( 3-std::sqrt( 5. ) );
		points.push_back( centre + P3( r*std::cos( phi ) , r*std::sin( phi ) , z ) * radius );
	}
	return points;
}

#endif // ORVANE_TEST_SUPPORT_INCLUDED
