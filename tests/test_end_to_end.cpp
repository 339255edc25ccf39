// End-to-end runs of the program on generated point sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "examples/Shapes.h"
#include "tests/TestSupport.h"

namespace
{
	struct P { double x , y , z; };

	struct Mesh
	{
		std::vector< P > vertices;
		std::vector< std::vector< unsigned int > > faces;
	};

	bool FileExists( const std::string &name ){ return access( name.c_str() , F_OK )==0; }

	// v rounded to the nearest float. Through memory: at -O3 this compiler was
	// seen to drop a plain (double)(float) round trip inside the loop below.
	double ToFloat( double v ){ volatile float f = (float)v; return f; }

	// Points on the unit sphere or on a torus (R = 1, r = 0.4), rounded to floats
	// so that every file format carries exactly the same values.
	std::vector< P > Shape( const std::string &shape , size_t count , unsigned int seed=7 )
	{
		std::mt19937_64 rng( seed );
		std::normal_distribution< double > n( 0 , 1 );
		std::uniform_real_distribution< double > u( 0 , 2*M_PI ) , w( 0 , 1 );
		std::vector< P > points;
		while( points.size()<count )
		{
			P p;
			if( shape=="sphere" )
			{
				double x = n( rng ) , y = n( rng ) , z = n( rng ) , l = std::sqrt( x*x+y*y+z*z );
				p = P{ x/l , y/l , z/l };
			}
			else
			{
				double a = u( rng ) , b = u( rng );
				if( w( rng )*1.4>1 + 0.4*std::cos( b ) ) continue;
				p = P{ ( 1+0.4*std::cos( b ) )*std::cos( a ) , ( 1+0.4*std::cos( b ) )*std::sin( a ) , 0.4*std::sin( b ) };
			}
			p = P{ ToFloat( p.x ) , ToFloat( p.y ) , ToFloat( p.z ) };
			points.push_back( p );
		}
		return points;
	}

	// Analytic normal used only to give the PLY-with-normals file realistic extra data.
	P Normal( const P &p ){ double l = std::sqrt( p.x*p.x+p.y*p.y+p.z*p.z ) ; return P{ p.x/l , p.y/l , p.z/l }; }

	void WriteText( const std::string &name , const std::vector< P > &points )
	{
		FILE *fp = fopen( name.c_str() , "w" );
		for( const P &p : points ) fprintf( fp , "%.17g %.17g\n%.17g\n" , p.x , p.y , p.z );
		fclose( fp );
	}

	void WritePly( const std::string &name , const std::vector< P > &points , bool withNormals )
	{
		FILE *fp = fopen( name.c_str() , "wb" );
		fprintf( fp , "ply\nformat binary_little_endian 1.0\nelement vertex %zu\nproperty float x\nproperty float y\nproperty float z\n" , points.size() );
		if( withNormals ) fprintf( fp , "property float nx\nproperty float ny\nproperty float nz\n" );
		fprintf( fp , "element face 0\nproperty list uchar int vertex_indices\nend_header\n" );
		for( const P &p : points )
		{
			float v[6] = { (float)p.x , (float)p.y , (float)p.z };
			P nn = Normal( p );
			v[3] = (float)nn.x , v[4] = (float)nn.y , v[5] = (float)nn.z;
			fwrite( v , sizeof( float ) , withNormals ? 6 : 3 , fp );
		}
		fclose( fp );
	}

	// Reads the binary mesh layout the program writes (double x y z; int-counted uint lists).
	Mesh ReadMesh( const std::string &name )
	{
		Mesh mesh;
		std::string data = ReadFile( name );
		size_t headerEnd = data.find( "end_header\n" );
		EXPECT_NE( headerEnd , std::string::npos ) << name;
		if( headerEnd==std::string::npos ) return mesh;
		std::string header = data.substr( 0 , headerEnd );
		EXPECT_NE( header.find( "format binary_little_endian 1.0" ) , std::string::npos );
		size_t vCount = 0 , fCount = 0;
		std::istringstream lines( header );
		std::string line;
		while( std::getline( lines , line ) )
		{
			if( sscanf( line.c_str() , "element vertex %zu" , &vCount )==1 ) continue;
			if( sscanf( line.c_str() , "element face %zu" , &fCount )==1 ) continue;
		}
		const char *p = data.data() + headerEnd + strlen( "end_header\n" ) , *end = data.data() + data.size();
		mesh.vertices.resize( vCount );
		for( size_t i=0 ; i<vCount ; i++ ){ memcpy( &mesh.vertices[i] , p , 24 ) ; p += 24; }
		for( size_t i=0 ; i<fCount && p+4<=end ; i++ )
		{
			int n;
			memcpy( &n , p , 4 ) , p += 4;
			std::vector< unsigned int > f( n );
			memcpy( f.data() , p , 4*n ) , p += 4*n;
			mesh.faces.push_back( f );
		}
		EXPECT_EQ( mesh.faces.size() , fCount );
		EXPECT_EQ( p , end ) << "trailing bytes in " << name;
		return mesh;
	}

	struct Topology { bool closedManifold; size_t components; long euler; double signedVolume; };

	Topology Analyse( const Mesh &mesh )
	{
		Topology t{ true , 0 , 0 , 0 };
		std::map< std::pair< unsigned int , unsigned int > , int > directed;
		for( const auto &f : mesh.faces ) for( size_t i=0 ; i<f.size() ; i++ ) directed[ std::make_pair( f[i] , f[(i+1)%f.size()] ) ]++;
		size_t edges = 0;
		for( const auto &e : directed )
		{
			auto twin = directed.find( std::make_pair( e.first.second , e.first.first ) );
			// Closed and consistently oriented: every directed edge once, its twin once.
			if( e.second!=1 || twin==directed.end() || twin->second!=1 ) t.closedManifold = false;
			if( e.first.first<e.first.second ) edges++;
		}
		std::vector< unsigned int > parent( mesh.vertices.size() );
		std::iota( parent.begin() , parent.end() , 0 );
		auto find = [&]( unsigned int v ){ while( parent[v]!=v ) v = parent[v] = parent[ parent[v] ] ; return v; };
		std::vector< bool > used( mesh.vertices.size() , false );
		for( const auto &f : mesh.faces ) for( size_t i=0 ; i<f.size() ; i++ ){ used[ f[i] ] = true ; parent[ find( f[i] ) ] = find( f[(i+1)%f.size()] ); }
		std::set< unsigned int > roots;
		size_t usedCount = 0;
		for( unsigned int v=0 ; v<mesh.vertices.size() ; v++ ) if( used[v] ) roots.insert( find( v ) ) , usedCount++;
		t.components = roots.size();
		t.euler = (long)usedCount - (long)edges + (long)mesh.faces.size();
		for( const auto &f : mesh.faces ) for( size_t i=1 ; i+1<f.size() ; i++ )
		{
			const P &a = mesh.vertices[ f[0] ] , &b = mesh.vertices[ f[i] ] , &c = mesh.vertices[ f[i+1] ];
			t.signedVolume += ( a.x*( b.y*c.z-b.z*c.y ) - a.y*( b.x*c.z-b.z*c.x ) + a.z*( b.x*c.y-b.y*c.x ) ) / 6.;
		}
		return t;
	}

	double SurfaceDistance( const std::string &shape , const P &p )
	{
		if( shape=="sphere" ) return std::fabs( std::sqrt( p.x*p.x+p.y*p.y+p.z*p.z ) - 1. );
		double q = std::sqrt( p.x*p.x+p.y*p.y ) - 1.;
		return std::fabs( std::sqrt( q*q + p.z*p.z ) - 0.4 );
	}
}

namespace
{
	struct Box { P min , max; double extent( void ) const { return std::max( { max.x-min.x , max.y-min.y , max.z-min.z } ); } };

	Box BoundingBox( const std::vector< P > &points )
	{
		Box b{ points[0] , points[0] };
		for( const P &p : points )
		{
			b.min = P{ std::min( b.min.x , p.x ) , std::min( b.min.y , p.y ) , std::min( b.min.z , p.z ) };
			b.max = P{ std::max( b.max.x , p.x ) , std::max( b.max.y , p.y ) , std::max( b.max.z , p.z ) };
		}
		return b;
	}

	// count points drawn on a shape of examples/Shapes.h (seed 1, as SampleShapes draws them).
	std::vector< P > SampledPoints( const Shapes::ShapePtr &shape , size_t count , const Shapes::SampleOptions &options=Shapes::SampleOptions() )
	{
		std::vector< P > points;
		for( const Shapes::P &p : Shapes::Sample( shape , count , 1 , options ) ) points.push_back( P{ p[0] , p[1] , p[2] } );
		return points;
	}

	// Side of a finest grid cell in input units (the default bounding-box scale is 1.25).
	double CellSize( const std::vector< P > &points , unsigned int depth ){ return BoundingBox( points ).extent() * 1.25 / (double)( 1u<<depth ); }

	// Largest distance between corresponding vertices, or infinity when the meshes differ in size.
	double MaxVertexDifference( const Mesh &a , const Mesh &b )
	{
		if( a.vertices.size()!=b.vertices.size() || a.faces.size()!=b.faces.size() ) return INFINITY;
		double d = 0;
		for( size_t i=0 ; i<a.vertices.size() ; i++ )
		{
			const P &p = a.vertices[i] , &q = b.vertices[i];
			d = std::max( d , std::sqrt( ( p.x-q.x )*( p.x-q.x ) + ( p.y-q.y )*( p.y-q.y ) + ( p.z-q.z )*( p.z-q.z ) ) );
		}
		return d;
	}

#ifdef ORVANE_SANITIZED
	const unsigned int TestDepth = 5;
	const size_t TestPoints = 1500;
#else
	const unsigned int TestDepth = 6;
	const size_t TestPoints = 4000;
#endif
	// Measured worst vertex distances are about 0.3 cells (sphere and torus, 4000
	// points at depth 6 and 1500 at depth 5): marching cubes on trilinear data puts
	// vertices well inside a cell of the surface; half a cell leaves little slack.
	const double MaxDistanceInCells = 0.5;
}

// Each test runs the program in a scratch folder of its own.
class EndToEnd : public ScratchFolderTest
{
protected:
	// Runs the program with the given arguments.
	Outcome run( const std::string &arguments ){ return RunProgram( arguments , dir ); }

	// Reconstructs the points of the file input at the test depth into output, a
	// mesh file, expecting a quiet success, and returns the mesh.
	Mesh reconstruct( const std::string &input , const std::string &output , const std::string &extra="" )
	{
		Outcome r = run( "--in " + input + " --out " + output + " --depth " + std::to_string( TestDepth ) + " " + extra );
		EXPECT_EQ( r.status , 0 ) << r.err;
		EXPECT_EQ( r.err , "" );
		return ReadMesh( output );
	}

	// Samples count points of shape with Gaussian noise along the normal of
	// noiseCells finest cells of depth 8 (of its box), reconstructs them at
	// depth, expecting success, and returns the mesh's topology.
	Topology NoisyReconstruction( const Shapes::ShapePtr &shape , size_t count , double noiseCells , unsigned int depth )
	{
		Shapes::SampleOptions options;
		options.sigma = noiseCells * shape->bounds.Extent() * 1.25 / 256;
		std::string input = dir + "/noisy.ply" , output = dir + "/noisy_mesh.ply";
		WritePly( input , SampledPoints( shape , count , options ) , false );
		Outcome r = run( "--in " + input + " --out " + output + " --depth " + std::to_string( depth ) );
		EXPECT_EQ( r.status , 0 ) << r.err;
		return Analyse( ReadMesh( output ) );
	}

	// Expects the mesh to be the shape as one closed, edge-manifold solid: its
	// Euler characteristic, and its volume within volumeShare.
	static void ExpectOneSolid( const Topology &t , const Shapes::ShapePtr &shape , double volumeShare )
	{
		EXPECT_TRUE( t.closedManifold );
		EXPECT_EQ( t.components , 1u );
		EXPECT_EQ( t.euler , shape->euler );
		EXPECT_NEAR( t.signedVolume , shape->Volume() , volumeShare * shape->Volume() );
	}
};

TEST_F( EndToEnd , SphereAndTorusAreClosedOutwardAndClose )
{
	struct Case { const char *shape; long euler; double volume; } cases[] =
	{
		{ "sphere" , 2 , 4. / 3. * M_PI } ,
		{ "torus" , 0 , 2. * M_PI * M_PI * 1. * 0.4 * 0.4 } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.shape );
		std::vector< P > points = Shape( c.shape , TestPoints );
		std::string input = dir + "/" + c.shape + ".ply";
		WritePly( input , points , false );
		Mesh mesh = reconstruct( input , dir + "/" + c.shape + "_mesh.ply" );
		ASSERT_FALSE( mesh.faces.empty() );
		Topology t = Analyse( mesh );
		EXPECT_TRUE( t.closedManifold );
		EXPECT_EQ( t.components , 1u );
		EXPECT_EQ( t.euler , c.euler );
		EXPECT_GT( t.signedVolume , 0 );
		EXPECT_NEAR( t.signedVolume , c.volume , 0.05 * c.volume );

		double cell = CellSize( points , TestDepth ) , worst = 0;
		for( const P &v : mesh.vertices ) worst = std::max( worst , SurfaceDistance( c.shape , v ) );
		EXPECT_LT( worst , MaxDistanceInCells * cell ) << "worst distance " << worst/cell << " cells";
	}
}

TEST_F( EndToEnd , FileFormatsAndPointOrderGiveTheSameSurface )
{
	std::vector< P > points = Shape( "sphere" , TestPoints , 11 );
	WritePly( dir + "/plain.ply" , points , false );
	WritePly( dir + "/normals.ply" , points , true );
	WriteText( dir + "/points.txt" , points );
	std::vector< P > shuffled = points;
	std::shuffle( shuffled.begin() , shuffled.end() , std::mt19937( 3 ) );
	WritePly( dir + "/shuffled.ply" , shuffled , false );

	Mesh reference = reconstruct( dir + "/plain.ply" , dir + "/plain_mesh.ply" );
	ASSERT_FALSE( reference.faces.empty() );
	// Another order of the points only rounds the sums differently; the solver's
	// single-precision cell sums carry that to a few millionths of a cell.
	double tolerance = 1e-4 * CellSize( points , TestDepth );
	for( const char *name : { "normals.ply" , "points.txt" , "shuffled.ply" } )
	{
		SCOPED_TRACE( name );
		Mesh mesh = reconstruct( dir + "/" + name , dir + "/" + name + "_mesh.ply" );
		EXPECT_LE( MaxVertexDifference( reference , mesh ) , tolerance );
	}
}

// Every parallel sum runs in a fixed order, so the thread count changes nothing.
TEST_F( EndToEnd , OneThreadAndAllThreadsWriteTheSameMesh )
{
	cpu_set_t allowed;
	CPU_ZERO( &allowed );
	if( sched_getaffinity( 0 , sizeof( allowed ) , &allowed )!=0 || CPU_COUNT( &allowed )<2 ) GTEST_SKIP() << "needs two CPUs";
	if( std::system( "command -v taskset >/dev/null 2>&1" )!=0 ) GTEST_SKIP() << "needs taskset";
	int first = 0;
	while( !CPU_ISSET( first , &allowed ) ) first++;
	WritePly( dir + "/threads.ply" , Shape( "torus" , TestPoints , 5 ) , false );
	std::string arguments = " --in " + dir + "/threads.ply --depth " + std::to_string( TestDepth );
	ASSERT_EQ( run( arguments + " --out " + dir + "/all.ply" ).status , 0 );
	std::string one = "taskset -c " + std::to_string( first ) + " " + std::string( ORVANE_BINARY ) + arguments + " --out " + dir + "/one.ply >/dev/null";
	ASSERT_EQ( std::system( one.c_str() ) , 0 );
	std::string a = ReadFile( dir + "/all.ply" ) , b = ReadFile( dir + "/one.ply" );
	ASSERT_FALSE( a.empty() );
	EXPECT_TRUE( a==b ) << "the meshes differ";
}

TEST_F( EndToEnd , TriangulationKeepsTheSurface )
{
	std::vector< P > points = Shape( "torus" , TestPoints , 5 );
	WritePly( dir + "/tri.ply" , points , false );
	Mesh polygons = reconstruct( dir + "/tri.ply" , dir + "/tri_polygons.ply" );
	Mesh triangles = reconstruct( dir + "/tri.ply" , dir + "/tri_triangles.ply" , "--triangulate" );

	size_t expected = 0;
	for( const auto &f : polygons.faces ) expected += f.size()-2;
	EXPECT_EQ( triangles.faces.size() , expected );
	for( const auto &f : triangles.faces ) ASSERT_EQ( f.size() , 3u );
	ASSERT_EQ( triangles.vertices.size() , polygons.vertices.size() );
	EXPECT_LE( MaxVertexDifference( Mesh{ polygons.vertices , {} } , Mesh{ triangles.vertices , {} } ) , 1e-6 * CellSize( points , TestDepth ) );
	Topology t = Analyse( triangles ) , p = Analyse( polygons );
	EXPECT_TRUE( t.closedManifold );
	EXPECT_EQ( t.euler , p.euler );
	EXPECT_NEAR( t.signedVolume , p.signedVolume , 0.01 * p.signedVolume );
}

TEST_F( EndToEnd , GridOutputIsNegativeInsideAndPositiveOutside )
{
	std::vector< P > points = Shape( "sphere" , TestPoints , 13 );
	std::string grid = dir + "/sphere.grid";
	WritePly( dir + "/grid_in.ply" , points , false );
	Outcome r = run( "--in " + dir + "/grid_in.ply --out " + grid + " --depth 5" );
	ASSERT_EQ( r.status , 0 ) << r.err;

	std::string data = ReadFile( grid );
	std::istringstream header( data );
	std::string line;
	const char *lines[] = { "G3" , "1 DOUBLE" , "33 33 33" };
	for( const char *expected : lines ){ std::getline( header , line ) ; EXPECT_EQ( line , expected ); }
	double xf[4][4];
	for( int row=0 ; row<4 ; row++ ) for( int col=0 ; col<4 ; col++ ) header >> xf[row][col];
	header.get();   // the newline ending the last transform line
	size_t offset = (size_t)header.tellg();
	ASSERT_EQ( data.size() - offset , 33u*33u*33u*sizeof( double ) );
	const double *values = reinterpret_cast< const double * >( data.data() + offset );
	auto value = [&]( int i , int j , int k ){ return values[ i + 33*( j + 33*k ) ]; };
	EXPECT_LT( value( 16 , 16 , 16 ) , 0 );
	EXPECT_GT( value( 0 , 0 , 0 ) , 0 );
	EXPECT_GT( value( 32 , 32 , 32 ) , 0 );
	// Vertex (16,16,16) maps onto the centre of the sphere's bounding box.
	Box b = BoundingBox( points );
	EXPECT_NEAR( xf[0][0]*16 + xf[0][3] , ( b.min.x+b.max.x )/2 , 1e-5 );
	EXPECT_NEAR( xf[0][0]*32 , b.extent()*1.25 , 1e-5 );
}

// A grid at a coarser extraction depth holds the full function at its vertices,
// the same values as the finest grid at the vertices the two share.
TEST_F( EndToEnd , CoarseGridSamplesTheFullFunction )
{
	std::vector< P > points = Shape( "sphere" , TestPoints , 29 );
	WritePly( dir + "/coarse_in.ply" , points , false );
	ASSERT_EQ( run( "--in " + dir + "/coarse_in.ply --out " + dir + "/fine.grid --depth 5" ).status , 0 );
	ASSERT_EQ( run( "--in " + dir + "/coarse_in.ply --out " + dir + "/coarse.grid --depth 5 --extractDepth 3" ).status , 0 );
	auto values = []( const std::string &name , int res )
	{
		std::string data = ReadFile( name );
		size_t offset = 0;
		for( int line=0 ; line<7 ; line++ ) offset = data.find( '\n' , offset ) + 1;
		EXPECT_EQ( data.size()-offset , (size_t)res*res*res*sizeof( double ) );
		std::vector< double > v( (size_t)res*res*res );
		memcpy( v.data() , data.data()+offset , std::min( data.size()-offset , v.size()*sizeof( double ) ) );
		return v;
	};
	std::vector< double > fine = values( dir + "/fine.grid" , 33 ) , coarse = values( dir + "/coarse.grid" , 9 );
	double worst = 0 , scale = 0;
	for( int k=0 ; k<9 ; k++ ) for( int j=0 ; j<9 ; j++ ) for( int i=0 ; i<9 ; i++ )
	{
		double c = coarse[ i + 9*( j + 9*k ) ] , f = fine[ 4*i + 33*( 4*j + 33*4*k ) ];
		worst = std::max( worst , std::fabs( c-f ) ) , scale = std::max( scale , std::fabs( f ) );
	}
	EXPECT_GT( scale , 0 );
	EXPECT_LE( worst , 1e-9 * scale );
}

// --singleLevel selects the full-grid hierarchy, as a dilation radius of -1 does:
// every vertex of every depth is a degree of freedom.
TEST_F( EndToEnd , SingleLevelUsesTheFullGrid )
{
	std::vector< P > points = Shape( "sphere" , 1000 , 31 );
	WritePly( dir + "/single.ply" , points , false );
	for( const char *option : { "--singleLevel" , "--dilationRadius -1" , "" } )
	{
		SCOPED_TRACE( option );
		Outcome r = run( "--in " + dir + "/single.ply --depth 4 --verbose 3 " + option );
		ASSERT_EQ( r.status , 0 ) << r.err;
		bool full = r.out.find( "DoFs[ 4 ] 4913 / 4913" )!=std::string::npos;
		EXPECT_EQ( full , std::string( option )!="" ) << r.out;
	}
}

TEST_F( EndToEnd , FailuresWriteNothing )
{
	std::vector< P > points = Shape( "sphere" , 1000 , 23 );
	WritePly( dir + "/fail.ply" , points , false );
	struct Case { std::string arguments , output , stderrText; int status; } cases[] =
	{
		{ "--in " + dir + "/missing.txt --out " + dir + "/missing_mesh.ply" , dir + "/missing_mesh.ply" , "[ERROR]" , 1 } ,
		{ "--in " + dir + "/fail.ply --out " + dir + "/fail.obj --depth 4" , dir + "/fail.obj" , "Unsupported file type: " , 0 } ,
		{ "--in " + dir + "/fail.ply --out " + dir + "/scale.ply --scale 0" , dir + "/scale.ply" , "--scale 0" , 1 } ,
		{ "--in " + dir + "/fail.ply --out " + dir + "/radius.ply --tRadius 5 --depth 4" , dir + "/radius.ply" , "Kernel radius must be in range [0,4]: 5" , 1 } ,
		{ "--in " + dir + "/fail.ply --out " + dir + "/deep.ply --depth 16" , dir + "/deep.ply" , "Depth exceeds the supported maximum" , 1 } ,
		{ "--in " + dir + "/fail.ply --out " + dir + "/full.ply --depth 11 --singleLevel" , dir + "/full.ply" , "with the single-level hierarchy" , 1 } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.arguments );
		Outcome r = run( c.arguments );
		EXPECT_EQ( r.status , c.status );
		EXPECT_NE( r.err.find( c.stderrText ) , std::string::npos ) << r.err;
		EXPECT_FALSE( FileExists( c.output ) );
	}
}

namespace
{
	// A rounded plate with a grid of through-holes (genus holes*holes), sampled by
	// projecting points of a thin band onto the zero set of its distance bound.
	struct HolePlate
	{
		int holes = 4;
		double halfSide = 1 , halfThickness = 0.15 , holeRadius = 0.12 , round = 0.05;

		double distance( double x , double y , double z ) const
		{
			double q[3] = { std::fabs( x ) - halfSide + round , std::fabs( y ) - halfSide + round , std::fabs( z ) - halfThickness + round } , out = 0;
			for( double v : q ) out += std::max( v , 0. ) * std::max( v , 0. );
			double box = std::sqrt( out ) + std::min( std::max( q[0] , std::max( q[1] , q[2] ) ) , 0. ) - round;
			double hole = 1e9 , spacing = 2*halfSide / holes;
			for( int i=0 ; i<holes ; i++ ) for( int j=0 ; j<holes ; j++ )
				hole = std::min( hole , std::hypot( x + halfSide - spacing*( i+0.5 ) , y + halfSide - spacing*( j+0.5 ) ) - holeRadius );
			// Smooth maximum of the plate and the outside of the holes: rounded rims.
			double k = 0.05 , h = std::max( k - std::fabs( box + hole ) , 0. ) / k;
			return std::max( box , -hole ) + h*h*k/4;
		}

		std::vector< P > sample( size_t count , double scale , unsigned int seed=9 ) const
		{
			std::mt19937_64 rng( seed );
			std::uniform_real_distribution< double > u( -1.1 , 1.1 ) , uz( -0.25 , 0.25 );
			std::vector< P > points;
			while( points.size()<count )
			{
				double p[3] = { u( rng ) , u( rng ) , uz( rng ) };
				if( std::fabs( distance( p[0] , p[1] , p[2] ) )>0.01 ) continue;
				for( int step=0 ; step<8 ; step++ )
				{
					const double e = 1e-6;
					double f = distance( p[0] , p[1] , p[2] ) , g[3] , g2 = 0;
					for( int a=0 ; a<3 ; a++ )
					{
						double hi[3] = { p[0] , p[1] , p[2] } , lo[3] = { p[0] , p[1] , p[2] };
						hi[a] += e , lo[a] -= e;
						g[a] = ( distance( hi[0] , hi[1] , hi[2] ) - distance( lo[0] , lo[1] , lo[2] ) ) / ( 2*e );
						g2 += g[a]*g[a];
					}
					for( int a=0 ; a<3 ; a++ ) p[a] -= f * g[a] / g2;
				}
				points.push_back( P{ p[0]*scale , p[1]*scale , p[2]*scale } );
			}
			return points;
		}
	};

	void WriteTextExact( const std::string &name , const std::vector< P > &points )
	{
		FILE *fp = fopen( name.c_str() , "w" );
		for( const P &p : points ) fprintf( fp , "%.17g %.17g %.17g\n" , p.x , p.y , p.z );
		fclose( fp );
	}

	double Diagonal( const std::vector< P > &points )
	{
		Box b = BoundingBox( points );
		return std::sqrt( ( b.max.x-b.min.x )*( b.max.x-b.min.x ) + ( b.max.y-b.min.y )*( b.max.y-b.min.y ) + ( b.max.z-b.min.z )*( b.max.z-b.min.z ) );
	}

	// The (before, after) energies of the solvers' report lines, level by level,
	// and the closing "Error[" line's energy of f = 0 and of the solution.
	struct Cascade { std::vector< std::pair< double , double > > levels; double zero = NAN , final = NAN; };

	Cascade ParseCascade( const std::string &out )
	{
		Cascade c;
		std::istringstream lines( out );
		std::string line;
		while( std::getline( lines , line ) )
		{
			int res;
			double a , b;
			// (A blank in a scanf format matches any white space, even none.)
			if( line[0]=='\t' && sscanf( line.c_str() , "\tError[%d]: %lf -> %lf" , &res , &a , &b )==3 ) c.levels.emplace_back( a , b );
			else if( sscanf( line.c_str() , "Error[%d]: %lf -> %lf" , &res , &a , &b )==3 ) c.zero = a , c.final = b;
		}
		return c;
	}
}

TEST_F( EndToEnd , UnitAndOffsetDoNotChangeTheSurface )
{
	std::vector< P > points = Shape( "torus" , TestPoints , 29 );
	WriteTextExact( dir + "/unit.txt" , points );
	Mesh reference = reconstruct( dir + "/unit.txt" , dir + "/unit_mesh.ply" );
	ASSERT_FALSE( reference.faces.empty() );
	const double tolerance = 1e-6 * Diagonal( points );

	struct Case { double scale; P offset; } cases[] =
	{
		{ 1e-4 , P{ 3e-4 , -1e-4 , 2e-4 } } , { 1e-2 , P{ 0 , 0 , 0 } } , { 0.37 , P{ 12.5 , -3 , 7 } } , { 1e4 , P{ -2e4 , 5e3 , 1e4 } } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( "scale " + std::to_string( c.scale ) );
		std::vector< P > moved( points.size() );
		for( size_t i=0 ; i<points.size() ; i++ ) moved[i] = P{ points[i].x*c.scale + c.offset.x , points[i].y*c.scale + c.offset.y , points[i].z*c.scale + c.offset.z };
		WriteTextExact( dir + "/moved.txt" , moved );
		Mesh mesh = reconstruct( dir + "/moved.txt" , dir + "/moved_mesh.ply" );
		for( P &v : mesh.vertices ) v = P{ ( v.x - c.offset.x ) / c.scale , ( v.y - c.offset.y ) / c.scale , ( v.z - c.offset.z ) / c.scale };
		EXPECT_EQ( mesh.vertices.size() , reference.vertices.size() );
		EXPECT_EQ( mesh.faces , reference.faces );
		EXPECT_LE( MaxVertexDifference( reference , mesh ) , tolerance );
	}

	// One worker gives the same surface as all of them.
	if( std::system( "taskset -c 0 true >/dev/null 2>&1" )==0 )
	{
		Outcome r = run( "--in " + dir + "/unit.txt --out " + dir + "/one_thread.ply --depth " + std::to_string( TestDepth ) );
		std::string command = "taskset -c 0 " + std::string( ORVANE_BINARY ) + " --in " + dir + "/unit.txt --out " + dir + "/one_thread.ply --depth " + std::to_string( TestDepth ) + " >/dev/null 2>&1";
		ASSERT_EQ( r.status , 0 );
		ASSERT_EQ( std::system( command.c_str() ) , 0 );
		Mesh single = ReadMesh( dir + "/one_thread.ply" );
		EXPECT_EQ( single.faces , reference.faces );
		EXPECT_LE( MaxVertexDifference( reference , single ) , tolerance );
	}
}

TEST_F( EndToEnd , CascadeEnergiesNeverRise )
{
	// The solvers' energies: each level's sweeps never raise it, and a level
	// starts from no more than the coarser level ended with (the finer level's
	// screening counts each sample at most as much). Small and large
	// coordinates, and a plate with many holes of diagonal 0.17.
	HolePlate plate;
	std::vector< P > sphere = Shape( "sphere" , TestPoints , 31 ) , large = sphere , small = sphere;
	for( P &p : large ) p = P{ p.x*1e4 + 3e4 , p.y*1e4 , p.z*1e4 - 1e4 };
	for( P &p : small ) p = P{ p.x*1e-4 , p.y*1e-4 + 1e-3 , p.z*1e-4 };
	std::vector< P > holes = plate.sample( 2*TestPoints , 0.17 / 2.87 );
	ASSERT_NEAR( Diagonal( holes ) , 0.17 , 0.01 );
	struct Case { const char *name; std::vector< P > points; } cases[] = { { "large" , large } , { "small" , small } , { "holes" , holes } };
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		WriteTextExact( dir + "/cascade.txt" , c.points );
		Outcome r = run( "--in " + dir + "/cascade.txt --out " + dir + "/cascade_mesh.ply --verbose 2 --depth " + std::to_string( TestDepth ) );
		ASSERT_EQ( r.status , 0 ) << r.err;
		EXPECT_EQ( r.err , "" );
		// Clean samplings: the faces' stiffness whole on the coarsest level only.
		if( std::string( c.name )!="holes" ){ EXPECT_NE( r.out.find( "Face stiffness: 156.25 on the coarsest level, 4.6875 where a finer level holds the faces whole, 0 where it holds part of them" ) , std::string::npos ) << r.out; }
		Cascade cascade = ParseCascade( r.out );
		ASSERT_EQ( cascade.levels.size() , TestDepth - 3 + 1 ) << r.out;
		for( size_t l=0 ; l<cascade.levels.size() ; l++ )
		{
			double before = cascade.levels[l].first , after = cascade.levels[l].second;
			EXPECT_TRUE( std::isfinite( after ) ) << "level " << l;
			EXPECT_LE( after , before * ( 1 + 1e-9 ) ) << "level " << l;
			if( l ){ EXPECT_LE( before , cascade.levels[l-1].second * ( 1 + 1e-6 ) ) << "level " << l; }
		}
		// The solution fits the field better than f = 0 does.
		EXPECT_LT( cascade.final , cascade.zero );
		Mesh mesh = ReadMesh( dir + "/cascade_mesh.ply" );
		ASSERT_FALSE( mesh.faces.empty() );
		EXPECT_TRUE( Analyse( mesh ).closedManifold );
	}
}

TEST_F( EndToEnd , EmptyLevelSetIsSaid )
{
	// Without a single sweep the squared-distance guess is positive everywhere.
	std::vector< P > points = Shape( "sphere" , 1000 , 37 );
	WritePly( dir + "/empty.ply" , points , false );
	for( const char *out : { "empty_mesh.ply" , "empty.grid" } )
	{
		Outcome r = run( "--in " + dir + "/empty.ply --out " + dir + "/" + out + " --depth 4 --iters 0 --coarseIters 0" );
		EXPECT_EQ( r.status , 0 );
		EXPECT_NE( r.err.find( "The zero level set is empty" ) , std::string::npos ) << out << ": " << r.err;
		EXPECT_NE( r.err.find( "--depth" ) , std::string::npos ) << r.err;
	}
}

TEST_F( EndToEnd , AdaptedHierarchySolvesLikeTheFullGrid )
{
	// Near the samples the adapted levels hold the same functions as the full
	// grid, so the solved energy over the finest level's elements and the
	// enclosed volume come out close to the single-level hierarchy's. Without
	// the stiffness on the faces, which the full grid holds whole at every depth
	// and the adapted levels only on the coarse ones: the two differ in their
	// functions alone.
	std::vector< P > points = Shape( "sphere" , TestPoints , 41 );
	WritePly( dir + "/levels.ply" , points , false );
	Cascade cascade[2];
	double volume[2];
	for( int single=0 ; single<2 ; single++ )
	{
		Outcome r = run( "--in " + dir + "/levels.ply --out " + dir + "/levels_mesh.ply --verbose 1 --dWeight 0 --depth " + std::to_string( TestDepth ) + ( single ? " --singleLevel" : "" ) );
		ASSERT_EQ( r.status , 0 ) << r.err;
		cascade[single] = ParseCascade( r.out );
		ASSERT_TRUE( std::isfinite( cascade[single].final ) ) << r.out;
		volume[single] = Analyse( ReadMesh( dir + "/levels_mesh.ply" ) ).signedVolume;
	}
	// The energy of f = 0 is printed to six digits.
	EXPECT_NEAR( cascade[0].zero , cascade[1].zero , 1e-5 * cascade[1].zero );
	// The ring keeps the coarser level's values where the full grid is free to
	// move, so the two solutions differ a little; a level that counted the drop
	// to absent functions at its band's edge would be off by orders of magnitude.
	EXPECT_NEAR( cascade[0].final , cascade[1].final , 0.15 * cascade[1].final );
	EXPECT_NEAR( volume[0] , volume[1] , 1e-3 * volume[1] );
}

namespace
{
	// A closed shape with its outward normal, sampled uniformly by rejection.
	struct TestShape
	{
		const char *name;
		double R , r;          // torus radii; a sphere when r is 0 (radius R)
		double capAbove;       // no samples with z above this (partial scans)

		P point( std::mt19937_64 &rng , P &normal ) const
		{
			std::normal_distribution< double > n( 0 , 1 );
			std::uniform_real_distribution< double > u( 0 , 2*M_PI ) , w( 0 , 1 );
			for( ;; )
			{
				if( r==0 )
				{
					double x = n( rng ) , y = n( rng ) , z = n( rng ) , l = std::sqrt( x*x+y*y+z*z );
					normal = P{ x/l , y/l , z/l };
					return P{ R*x/l , R*y/l , R*z/l };
				}
				double a = u( rng ) , b = u( rng );
				if( w( rng )*( R+r )>R + r*std::cos( b ) ) continue;
				normal = P{ std::cos( b )*std::cos( a ) , std::cos( b )*std::sin( a ) , std::sin( b ) };
				return P{ ( R+r*std::cos( b ) )*std::cos( a ) , ( R+r*std::cos( b ) )*std::sin( a ) , r*std::sin( b ) };
			}
		}
		double volume( void ) const { return r==0 ? 4./3.*M_PI*R*R*R : 2.*M_PI*M_PI*R*r*r; }
		P outward( const P &p ) const
		{
			if( r==0 ){ double l = std::sqrt( p.x*p.x+p.y*p.y+p.z*p.z ) ; return P{ p.x/l , p.y/l , p.z/l }; }
			double q = std::sqrt( p.x*p.x+p.y*p.y );
			P c{ R*p.x/q , R*p.y/q , 0 } , d{ p.x-c.x , p.y-c.y , p.z };
			double l = std::sqrt( d.x*d.x+d.y*d.y+d.z*d.z );
			return P{ d.x/l , d.y/l , d.z/l };
		}
	};

	// count points of the shape displaced along the normal by Gaussian noise of deviation sigma.
	std::vector< P > NoisySamples( const TestShape &shape , size_t count , double sigma , unsigned int seed )
	{
		std::mt19937_64 rng( seed );
		std::normal_distribution< double > g( 0 , 1 );
		std::vector< P > points;
		while( points.size()<count )
		{
			P n , p = shape.point( rng , n );
			if( p.z>shape.capAbove ) continue;
			double e = sigma * g( rng );
			points.push_back( P{ p.x + e*n.x , p.y + e*n.y , p.z + e*n.z } );
		}
		return points;
	}

	// Fraction of the mesh area near the sampled part (z below the cap) whose
	// polygons face the way the true outward normal points.
	double OutwardAreaFraction( const Mesh &mesh , const TestShape &shape )
	{
		double agree = 0 , total = 0;
		for( const auto &f : mesh.faces ) for( size_t i=1 ; i+1<f.size() ; i++ )
		{
			const P &a = mesh.vertices[ f[0] ] , &b = mesh.vertices[ f[i] ] , &c = mesh.vertices[ f[i+1] ];
			P u{ b.x-a.x , b.y-a.y , b.z-a.z } , v{ c.x-a.x , c.y-a.y , c.z-a.z };
			P n{ u.y*v.z-u.z*v.y , u.z*v.x-u.x*v.z , u.x*v.y-u.y*v.x };
			P m{ ( a.x+b.x+c.x )/3 , ( a.y+b.y+c.y )/3 , ( a.z+b.z+c.z )/3 };
			if( m.z>shape.capAbove - 0.1*shape.R ) continue;
			P o = shape.outward( m );
			double area = std::sqrt( n.x*n.x+n.y*n.y+n.z*n.z ) / 2;
			total += area;
			if( n.x*o.x+n.y*o.y+n.z*o.z>0 ) agree += area;
		}
		return total>0 ? agree / total : 0;
	}

	// The height of the mesh over the axis of an open shape's cap: the highest
	// vertex within a fifth of the radius of the z axis.
	double HeightOverTheAxis( const Mesh &mesh , double R )
	{
		double top = -std::numeric_limits< double >::infinity();
		for( const P &v : mesh.vertices ) if( v.x*v.x+v.y*v.y<0.04*R*R ) top = std::max( top , v.z );
		return top;
	}
}

TEST_F( EndToEnd , NoisyThinAndPartialInputsKeepOneOutwardSurface )
{
	// At depth 6 with 4000 points in every build: these shapes are only just
	// resolved there. Noise in cells; the noisy torus, whose tube is about 10
	// times the noise, broke into several components facing both ways before the
	// plane fits and the screening followed the noise.
	const double unlimited = 1e9;
	struct Case { TestShape shape; double noiseCells , volumeError; bool closedVolume; };
	const Case cases[] =
	{
		{ { "noisy torus" , 1. , 0.4 , unlimited } , 0.75 , 0.05 , true } ,
		{ { "thin noisy torus" , 1. , 0.15 , unlimited } , 0.25 , 0.05 , true } ,
		{ { "tube 2.4 cells wide" , 1. , 0.05 , unlimited } , 0. , 0.05 , true } ,
		// The hole is closed, but not where the cap was: the sampled part is checked
		// for orientation, the closing surface for where it lies.
		{ { "sphere without its cap" , 1. , 0. , 0.7 } , 0.25 , 0.15 , false } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.shape.name );
		const unsigned int depth = 6;
		double cell = ( 2*( c.shape.R + c.shape.r ) ) * 1.25 / (double)( 1u<<depth );
		std::vector< P > points = NoisySamples( c.shape , 4000 , c.noiseCells * cell , 19 );
		std::string input = dir + "/failure_class.ply" , output = dir + "/failure_class_mesh.ply";
		WritePly( input , points , false );
		Outcome r = run( "--in " + input + " --out " + output + " --depth " + std::to_string( depth ) );
		ASSERT_EQ( r.status , 0 ) << r.err;
		Mesh mesh = ReadMesh( output );
		ASSERT_FALSE( mesh.faces.empty() );
		Topology t = Analyse( mesh );
		EXPECT_TRUE( t.closedManifold );
		EXPECT_EQ( t.components , 1u );
		EXPECT_EQ( t.euler , c.shape.r==0 ? 2 : 0 );
		EXPECT_NEAR( t.signedVolume , c.shape.volume() , c.volumeError * c.shape.volume() );
		EXPECT_GE( OutwardAreaFraction( mesh , c.shape ) , c.closedVolume ? 0.99 : 0.9 );
		if( !c.closedVolume )
		{
			// The closing surface stays near the hole: not sunk into the shape as a
			// bowl (3.3 cells below the rim when the finer levels held the cube's
			// faces as stiffly as the coarsest), nor out past the missing cap.
			double height = HeightOverTheAxis( mesh , c.shape.R );
			EXPECT_GE( height , c.shape.capAbove - 1.5 * cell );
			EXPECT_LE( height , c.shape.R );
		}
	}
}

TEST_F( EndToEnd , ANoisierPartKeepsTheSurfaceWhole )
{
	// A torus sampled cleanly for x < 0.5 (about two thirds of the points) and
	// with noise of 4 depth-8 cells (two at depth 7) beyond, as a scan whose far
	// side is noisier. Fitted and screened as the clean median part, the noisy
	// part grew hundreds of handles, faced inward in places and lost 13 % of the
	// volume; followed by its own noise it stays whole.
	const TestShape torus{ "torus" , 1. , 0.35 , 1e9 };
	const double sigma = 4 * ( 2*( torus.R + torus.r ) ) * 1.25 / 256;
	std::vector< P > points;
	for( const P &p : NoisySamples( torus , 20000 , 0. , 21 ) ) if( p.x<0.5 ) points.push_back( p );
	for( const P &p : NoisySamples( torus , 20000 , sigma , 22 ) ) if( p.x>=0.5 ) points.push_back( p );
	std::string input = dir + "/noisier_half.ply" , output = dir + "/noisier_half_mesh.ply";
	WritePly( input , points , false );
	Outcome r = run( "--in " + input + " --out " + output + " --depth 7 --verbose 2" );
	ASSERT_EQ( r.status , 0 ) << r.err;
	// The noisy third counts as noisy data for the faces' stiffness too.
	EXPECT_NE( r.out.find( "Face stiffness: 156.25 on the coarsest level, 156.25 where a finer level holds the faces whole, 156.25 where it holds part of them" ) , std::string::npos ) << r.out;
	Mesh mesh = ReadMesh( output );
	Topology t = Analyse( mesh );
	EXPECT_TRUE( t.closedManifold );
	EXPECT_EQ( t.components , 1u );
	EXPECT_EQ( t.euler , 0 );
	EXPECT_NEAR( t.signedVolume , torus.volume() , 0.02 * torus.volume() );
	EXPECT_GE( OutwardAreaFraction( mesh , torus ) , 0.99 );
}

TEST_F( EndToEnd , PlateWithManyHolesKeepsItsGenus )
{
	// 16 through-holes 5.6 cells wide in a plate 7 cells thick, at depth 6.
	HolePlate plate;
	std::vector< P > points = plate.sample( 4000 , 1. , 23 );
	std::string input = dir + "/holes.ply" , output = dir + "/holes_mesh.ply";
	WritePly( input , points , false );
	Outcome r = run( "--in " + input + " --out " + output + " --depth 6" );
	ASSERT_EQ( r.status , 0 ) << r.err;
	Topology t = Analyse( ReadMesh( output ) );
	EXPECT_TRUE( t.closedManifold );
	EXPECT_EQ( t.components , 1u );
	EXPECT_EQ( t.euler , 2 - 2*plate.holes*plate.holes );
	EXPECT_GT( t.signedVolume , 0 );

	// 12 holes 12 cells wide, their rims sampled sparsely (10k points, depth 7):
	// screening the coarse levels as hard as the fine ones left sheets across the
	// holes (Euler -52, 13 % too much volume).
	Shapes::ShapePtr sparse = Shapes::Named( "plate" );
	std::vector< P > rims = SampledPoints( sparse , 10000 );
	std::string sparseInput = dir + "/sparse_holes.ply" , sparseOutput = dir + "/sparse_holes_mesh.ply";
	WritePly( sparseInput , rims , false );
	r = run( "--in " + sparseInput + " --out " + sparseOutput + " --depth 7" );
	ASSERT_EQ( r.status , 0 ) << r.err;
	ExpectOneSolid( Analyse( ReadMesh( sparseOutput ) ) , sparse , 0.01 );
}

TEST_F( EndToEnd , NoisyThinTubesStayOneSolidOfTheirVolume )
{
	// A torus whose tube is 5 cells across at depth 7, with noise along the
	// normal in finest cells of depth 8.
	// - 20k points, noise 1: more of them land inside the tube, and the zero of f
	//   lay inside the points: 1.9 % of the volume lost. Through the samples'
	//   median it keeps the volume within 1 %.
	// - 70k points, noise 2: the plane fits over a patch of the run's count no
	//   longer reached across the band of noise, read half of it, and the tube
	//   came out hollow (an outer sheet and five pieces inside it, facing in).
	//   Fitted over a thinning of the points it is one solid again.
	struct Case { size_t count; double noiseCells , volumeShare; };
	const Case cases[] = { { 20000 , 1 , 0.01 } , { 70000 , 2 , 0.03 } };
	Shapes::ShapePtr shape = Shapes::Named( "thin_torus" );
	for( const Case &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.count ) + " points, noise " + std::to_string( c.noiseCells ) );
		ExpectOneSolid( NoisyReconstruction( shape , c.count , c.noiseCells , 7 ) , shape , c.volumeShare );
	}
}

TEST_F( EndToEnd , NoisyThinLimbsKeepTheirSize )
{
	// A figure whose limbs are 2-4 cells thick at depth 8, 20k points with noise
	// of half a cell: over patches 8 times as wide as the noise the fits wrapped
	// the limbs, and the surface grew a web between them (12 % too much volume).
	Shapes::ShapePtr shape = Shapes::Named( "figure" );
	ExpectOneSolid( NoisyReconstruction( shape , 20000 , 0.5 , 8 ) , shape , 0.015 );
}

TEST_F( EndToEnd , VeryNoisySamplesKeepOneSurface )
{
	// Noise of 8 depth-8 cells along the normal, 20k points at depth 7, as a
	// noisy scan that its user reconstructs finer than the noise: with the
	// screening held at a sixteenth of the weight from 4 cells of noise on, the
	// sphere came out with a second, inward piece and the torus (tube 26 cells
	// across) in two pieces with a fifth of its volume gone.
	for( const char *name : { "sphere" , "torus35" } )
	{
		SCOPED_TRACE( name );
		Shapes::ShapePtr shape = Shapes::Named( name );
		ExpectOneSolid( NoisyReconstruction( shape , 20000 , 8 , 7 ) , shape , 0.03 );
	}
}

TEST_F( EndToEnd , StrayPointsAndNoiseCrumbsGoAndSeparateObjectsStay )
{
	// Each clean-up goes unless its option keeps it, and the run says so:
	// - 5 % of the points scattered through the sphere's box, as the stray
	//   returns of a scan: kept, they are screened for their own spread and
	//   leave the sphere whole (they once grew a second shell out of empty
	//   space);
	// - noise of two thirds of a cell on limbs two cells thick leaves closed
	//   crumbs a cell across near the limbs, which stay when kept.
	struct Case { const char *name , *shape; size_t count; double sigma , outliers; const char *keep , *said; double volumeError; bool keptLeavesPieces; };
	const Case cases[] =
	{
		{ "stray points" , "sphere" , 10000 , 0. , 0.05 , "--keepOutliers" , "Removed outliers: " , 0.01 , false } ,
		{ "noise crumbs" , "figure" , 30000 , 0.02 , 0. , "--keepSmall" , "Removed crumbs: " , 0.05 , true } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Shapes::SampleOptions options;
		options.sigma = c.sigma , options.outliers = c.outliers;
		Shapes::ShapePtr shape = Shapes::Named( c.shape );
		std::vector< P > points = SampledPoints( shape , c.count , options );
		std::string input = dir + "/cleanup.ply" , output = dir + "/cleanup_mesh.ply" , kept = dir + "/cleanup_kept.ply";
		WritePly( input , points , false );
		Outcome r = run( "--in " + input + " --out " + output + " --depth 6 --verbose 1" );
		ASSERT_EQ( r.status , 0 ) << r.err;
		EXPECT_NE( r.out.find( c.said ) , std::string::npos ) << r.out;
		ExpectOneSolid( Analyse( ReadMesh( output ) ) , shape , c.volumeError );

		r = run( "--in " + input + " --out " + kept + " --depth 6 --verbose 1 " + c.keep );
		ASSERT_EQ( r.status , 0 ) << r.err;
		EXPECT_EQ( r.out.find( c.said ) , std::string::npos ) << r.out;
		if( c.keptLeavesPieces ) EXPECT_GT( Analyse( ReadMesh( kept ) ).components , 1u );
		else EXPECT_EQ( Analyse( ReadMesh( kept ) ).components , 1u );
	}
	// Three stray points far out (metres from a unit sphere) go, and the box the
	// surface is solved in is the sphere's: they once made it 500 times wider,
	// and the mesh a blob 2000 times the sphere's volume. The two beyond a gap
	// of many sizes go before the fits, the one nearer by the fits' test.
	{
		Shapes::ShapePtr shape = Shapes::Named( "sphere" );
		std::vector< P > points = SampledPoints( shape , 4000 );
		for( P p : { P{ 1000. , 0. , 0. } , P{ 0. , -800. , 300. } , P{ 5. , 5. , 5. } } ) points.push_back( p );
		std::string input = dir + "/far_strays.ply" , output = dir + "/far_strays_mesh.ply";
		WritePly( input , points , false );
		Outcome r = run( "--in " + input + " --out " + output + " --depth 6 --verbose 1" );
		ASSERT_EQ( r.status , 0 ) << r.err;
		EXPECT_NE( r.err.find( "Left out 2 points far from the other 4001" ) , std::string::npos ) << r.err;
		EXPECT_NE( r.out.find( "Removed outliers: 1 " ) , std::string::npos ) << r.out;
		ExpectOneSolid( Analyse( ReadMesh( output ) ) , shape , 0.01 );
	}
	// A clump of 30 stray points 50 radii out, which the stray-point test keeps
	// (their neighbours are one another), is left out with a warning; it once
	// widened the box 25 times and left the sphere a few cells across.
	{
		Shapes::ShapePtr shape = Shapes::Named( "sphere" );
		std::vector< P > points = SampledPoints( shape , 4000 );
		for( int i=0 ; i<30 ; i++ ) points.push_back( P{ 50. + 0.01*( i%3 ) , 0.01*( (i/3)%3 ) , 0.01*( i/9 ) } );
		std::string input = dir + "/far_clump.ply" , output = dir + "/far_clump_mesh.ply";
		WritePly( input , points , false );
		Outcome r = run( "--in " + input + " --out " + output + " --depth 6" );
		ASSERT_EQ( r.status , 0 ) << r.err;
		EXPECT_NE( r.err.find( "Left out 30 points far from the other 4000" ) , std::string::npos ) << r.err;
		ExpectOneSolid( Analyse( ReadMesh( output ) ) , shape , 0.01 );
	}
	// A second object an eighth the size of the first, far from it, is no crumb.
	{
		TestShape big{ "sphere" , 1. , 0. , 1e9 } , small{ "small sphere" , 0.125 , 0. , 1e9 };
		std::vector< P > points = NoisySamples( big , 4000 , 0. , 5 );
		for( P p : NoisySamples( small , 400 , 0. , 6 ) ) points.push_back( P{ p.x + 2. , p.y , p.z } );
		std::string input = dir + "/two_objects.ply" , output = dir + "/two_objects_mesh.ply";
		WritePly( input , points , false );
		ASSERT_EQ( run( "--in " + input + " --out " + output + " --depth 6" ).status , 0 );
		Topology t = Analyse( ReadMesh( output ) );
		EXPECT_TRUE( t.closedManifold );
		EXPECT_EQ( t.components , 2u );
	}
}

TEST_F( EndToEnd , AnOpenSheetThatReachesTheBoxComesOutClosed )
{
	// A single open sheet, a trough as from a one-sided scan: the surface that
	// closes it runs out to the bounding box, where the mesh was once left open.
	std::mt19937 random( 3 );
	std::uniform_real_distribution< double > uniform( -1. , 1. );
	std::vector< P > points;
	for( int i=0 ; i<4000 ; i++ )
	{
		double x = uniform( random ) , y = uniform( random );
		points.push_back( P{ x , y , 0.3 * x * x } );
	}
	std::string input = dir + "/sheet.ply" , output = dir + "/sheet_mesh.ply";
	WritePly( input , points , false );
	Outcome r = run( "--in " + input + " --out " + output + " --depth " + std::to_string( TestDepth ) + " --verbose 1" );
	ASSERT_EQ( r.status , 0 ) << r.err;
	EXPECT_NE( r.out.find( "Closed at the bounding box: " ) , std::string::npos ) << r.out;
	EXPECT_EQ( r.err.find( "The surface passes near only" ) , std::string::npos ) << r.err;
	Topology t = Analyse( ReadMesh( output ) );
	EXPECT_TRUE( t.closedManifold );
	EXPECT_EQ( t.components , 1u );
	EXPECT_GT( t.signedVolume , 0 );
}

TEST_F( EndToEnd , AFlatSheetThatComesOutWithoutItsSurfaceIsReported )
{
	// Across a plane of clean points f of one sign on both sides, touching 0 at
	// the points, is as good a minimum as a step, and the solve finds it: the
	// mesh holds scraps of the sheet (5 % of the points near it at depth 7, 14 %
	// at depth 6). The run must not look like a success.
	std::mt19937 random( 5 );
	std::uniform_real_distribution< double > uniform( -1. , 1. );
	std::vector< P > points;
	for( int i=0 ; i<100000 ; i++ ) points.push_back( P{ uniform( random ) , uniform( random ) , 0.1 } );
	std::string input = dir + "/flat.ply" , output = dir + "/flat_mesh.ply";
	WritePly( input , points , false );
	Outcome r = run( "--in " + input + " --out " + output + " --depth " + std::to_string( TestDepth+1 ) );
	ASSERT_EQ( r.status , 0 ) << r.err;
	EXPECT_NE( r.err.find( "The surface passes near only" ) , std::string::npos ) << r.err;
}
