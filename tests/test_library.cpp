// The library calls against the command: same surfaces, errors as exceptions,
// messages only where the caller sends them, independent calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Orvane/Reconstruct.h"
#include "Tarsel/Geometry.h"
#include "Tarsel/Ply.h"
#include "Tarsel/PlyVertexData.h"
#include "Tarsel/RegularGrid.h"
#include "tests/TestSupport.h"

using namespace Tarsel;

namespace
{
	// Points on a torus (radii 1 and 0.4) in metres, off the origin.
	Orvane::Points TorusPoints( size_t count , unsigned int seed )
	{
		// The fixed seed makes each call with the same arguments return the same points within a
		// build, so a result can be compared with a later run.
		std::mt19937 random( seed );
		std::uniform_real_distribution< double > angle( 0 , 2*M_PI );
		Orvane::Points points( (Eigen::Index)count , 3 );
		for( Eigen::Index i=0 ; i<points.rows() ; i++ )
		{
			// u and v are separate declarators, so u is drawn before v; inside one expression the
			// order of the two draws would be unspecified.
			double u = angle( random ) , v = angle( random );
			// u turns around the torus axis and v around the tube. The distance from the axis runs
			// from 0.6 to 1.4, so x stays within 8.6 to 11.4 and z within -0.4 to 0.4.
			points.row( i ) << 10 + ( 1 + 0.4*std::cos( v ) )*std::cos( u ) , -3 + ( 1 + 0.4*std::cos( v ) )*std::sin( u ) , 0.4*std::sin( v );
		}
		return points;
	}

	// Holds one point set twice, in memory for the library calls and in points.xyz for the
	// command, and turns library results into file bytes so that both sides can be compared
	// exactly.
	struct LibraryTest : public ScratchFolderTest
	{
		Orvane::Points points = TorusPoints( 3000 , 7 );

		void SetUp( void ) override
		{
			ASSERT_NO_FATAL_FAILURE( ScratchFolderTest::SetUp() );
			std::ofstream out( path( "points.xyz" ) );
			// 17 significant digits bring a double back unchanged from text. With the default 6
			// the command would read 10.1235 for 10.123456789 and the byte comparisons would fail.
			out.precision( 17 );
			for( Eigen::Index i=0 ; i<points.rows() ; i++ ) out << points( i , 0 ) << " " << points( i , 1 ) << " " << points( i , 2 ) << "\n";
		}

		// The bytes of the command's output file for these arguments.
		std::string commandOutput( const std::string &out , const std::string &arguments )
		{
			std::string command = "--in '" + path( "points.xyz" ) + "' --out '" + path( out ) + "' " + arguments;
			// EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
			// returns a value; after a failure the file is still read.
			EXPECT_EQ( RunProgram( command , dir ).status , 0 ) << command;
			return readBytes( out );
		}

		// The mesh as the command would write it.
		std::string meshBytes( const Orvane::Mesh &mesh )
		{
			std::vector< Point< double , 3 > > vertices( (size_t)mesh.vertices.rows() );
			for( size_t i=0 ; i<vertices.size() ; i++ ) for( int d=0 ; d<3 ; d++ ) vertices[i][d] = mesh.vertices( (Eigen::Index)i , d );
			// The coordinates are written as doubles, without rounding to float. The file name
			// differs from the command's outputs, so neither side overwrites the other, whichever
			// argument of a comparison is evaluated first.
			VertexFactory::PositionFactory< double , 3 > factory( VertexFactory::DOUBLE );
			PLY::WritePolygons( path( "library.ply" ) , factory , vertices , mesh.polygons );
			return readBytes( "library.ply" );
		}

		std::string gridBytes( const Orvane::Grid &grid )
		{
			XForm< double , 4 > gridToWorld;
			// The indices swap: the Eigen matrix is read as row, column, while XForm takes the
			// column first. The translation entry ( 0 , 3 ) thus lands in gridToWorld( 3 , 0 ).
			for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ ) gridToWorld( c , r ) = grid.gridToWorld( r , c );
			RegularGrid< 3 , double >::Write( path( "library.grid" ) , grid.resolution.data() , grid.values.data() , gridToWorld );
			return readBytes( "library.grid" );
		}
	};
}

TEST_F( LibraryTest , GivesTheCommandsMeshAndGrid )
{
	struct Case { std::string arguments; Orvane::Options options; };
	Orvane::Options plain , triangles , single;
	plain.depth = triangles.depth = single.depth = 5;
	triangles.triangulate = true , triangles.extractDepth = 4;
	single.singleLevel = true , single.sWeight = 3e4;
	// Each string and its Options must say the same thing; a change to one needs the same change
	// in the other.
	const Case cases[] = { { "--depth 5" , plain } , { "--depth 5 --triangulate --extractDepth 4" , triangles } , { "--depth 5 --singleLevel --sWeight 3e4" , single } };
	for( const Case &c : cases )
	{
		Orvane::Mesh mesh = Orvane::ReconstructMesh( points , c.options );
		// Guards against two empty or tiny meshes passing as equal bytes.
		EXPECT_GT( mesh.polygons.size() , 100u ) << c.arguments;
		EXPECT_EQ( meshBytes( mesh ) , commandOutput( "command.ply" , c.arguments ) ) << c.arguments;
	}
	Orvane::Grid grid = Orvane::ReconstructGrid( points , plain );
	// Depth 5 gives 2^5 = 32 cells along an axis and so 33 vertices, numbered 0 to 32, with 16 in
	// the middle.
	EXPECT_EQ( grid.resolution , ( std::array< unsigned int , 3 >{ { 33 , 33 , 33 } } ) );
	EXPECT_EQ( gridBytes( grid ) , commandOutput( "command.grid" , "--depth 5" ) );
	// The transform takes the grid's middle vertex near the points' centre (10, -3, 0).
	Eigen::Vector4d middle = grid.gridToWorld * Eigen::Vector4d( 16 , 16 , 16 , 1 );
	EXPECT_NEAR( middle[0] , 10 , 0.05 );
	EXPECT_NEAR( middle[1] , -3 , 0.05 );
}

TEST_F( LibraryTest , EveryPointLayoutGivesTheSameMesh )
{
	Orvane::Options options;
	options.depth = 5 , options.triangulate = true;
	Orvane::Mesh reference = Orvane::ReconstructMesh( points , options );

	// Row-major storage puts x, y, z of one point side by side for the pointer call, whose count
	// is in points (3000), not in doubles (9000).
	Eigen::Matrix< double , Eigen::Dynamic , 3 , Eigen::RowMajor > rows = points;
	Orvane::Mesh fromPointer = Orvane::ReconstructMesh( rows.data() , (size_t)rows.rows() , options );
	Orvane::Mesh fromRows = Orvane::ReconstructMesh( rows , options );
	// Passes a block of a larger matrix instead of a matrix of its own. The last two columns stay
	// uninitialised and must not influence the result.
	Eigen::MatrixXd wide( points.rows() , 5 );
	wide.leftCols( 3 ) = points;
	Orvane::Mesh fromBlock = Orvane::ReconstructMesh( wide.leftCols( 3 ) , options );
	for( const Orvane::Mesh *mesh : { &fromPointer , &fromRows , &fromBlock } )
	{
		EXPECT_EQ( mesh->vertices , reference.vertices );
		EXPECT_EQ( mesh->polygons , reference.polygons );
	}

	// Triangles() on the polygon mesh gives the triangulated mesh's triangles.
	options.triangulate = false;
	Eigen::Matrix< int , Eigen::Dynamic , 3 > T = Orvane::Triangles( Orvane::ReconstructMesh( points , options ) );
	// Fatal on a mismatch, because the loop below indexes reference.polygons by the rows of T.
	// Triangle order and corner order must both agree.
	ASSERT_EQ( (size_t)T.rows() , reference.polygons.size() );
	for( Eigen::Index t=0 ; t<T.rows() ; t++ ) for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( (unsigned int)T( t , k ) , reference.polygons[t][k] );
}

TEST_F( LibraryTest , CallsOneAfterTheOtherOrOnTwoThreadsAgree )
{
	Orvane::Options a , b;
	a.depth = 5 , b.depth = 6 , b.verbose = 2;
	Orvane::Mesh firstA = Orvane::ReconstructMesh( points , a ) , firstB = Orvane::ReconstructMesh( points , b );
	Orvane::Mesh secondA , secondB;
	std::vector< std::string > linesA , linesB;
	// Each thread has its own mesh, callbacks and line list, and shares just the points and
	// options it reads, so the test needs no lock. The results are read after both joins.
	Orvane::Callbacks callbacksA , callbacksB;
	callbacksA.progress = [&]( const std::string &line ){ linesA.push_back( line ); };
	callbacksB.progress = [&]( const std::string &line ){ linesB.push_back( line ); };
	std::thread ta( [&]( void ){ secondA = Orvane::ReconstructMesh( points , a , callbacksA ); } );
	std::thread tb( [&]( void ){ secondB = Orvane::ReconstructMesh( points , b , callbacksB ); } );
	ta.join() , tb.join();
	EXPECT_EQ( secondA.vertices , firstA.vertices );
	EXPECT_EQ( secondA.polygons , firstA.polygons );
	EXPECT_EQ( secondB.vertices , firstB.vertices );
	EXPECT_EQ( secondB.polygons , firstB.polygons );
	// b ran with verbose 2 while the command gets no such option, so this also shows that
	// reporting leaves the mesh unchanged.
	EXPECT_EQ( meshBytes( firstB ) , commandOutput( "command.ply" , "--depth 6" ) );

	// Each call reports its own lines in the command's layout: verbose 0 only the
	// closing timing line, verbose 2 the stages, nested as the command nests them.
	ASSERT_EQ( linesA.size() , 1u );
	EXPECT_EQ( linesA[0].rfind( ".......Performance: " , 0 ) , 0u ) << linesA[0];
	ASSERT_GT( linesB.size() , 10u );
	bool indexer = false , solved = false;
	for( const std::string &line : linesB )
	{
		// rfind with position 0 can match at the start of the line alone, so the leading spaces,
		// which carry the nesting, must match exactly.
		indexer |= line.rfind( "                             Indexer: " , 0 )==0;
		solved |= line.rfind( "                  ............Solved: " , 0 )==0;
	}
	EXPECT_TRUE( indexer && solved );
}

TEST_F( LibraryTest , FailuresAreExceptionsAndNothingIsPrinted )
{
	Orvane::Points nan = points;
	// Row 17, counted from zero, is the sample number expected in the message below.
	nan( 17 , 1 ) = std::nan( "" );
	Orvane::Options badScale , badRadius , tooDeep , clamped;
	// A radius of 7 lies outside the range [0,4] that goes with depth 4.
	badScale.scale = -1 , badRadius.depth = 4 , badRadius.tRadius = 7 , tooDeep.depth = 40;
	clamped.depth = 4 , clamped.kDepth = 6;
	// Each is the caller's fault: an InvalidArgument (an Orvane::Error too) with the command's message.
	struct Case { std::string name; Orvane::Points input; Orvane::Options options; std::string message; };
	// The messages are parts of a regular expression, hence the escaped brackets in the kernel
	// radius case.
	const Case cases[] =
	{
		{ "bad scale" , points , badScale , "Bounding box scale must be a positive finite number: --scale -1" } ,
		{ "too deep" , points , tooDeep , "Depth exceeds the supported maximum: --depth 40" } ,
		{ "not a number" , nan , Orvane::Options() , "Sample 17 has a coordinate that is not a finite number" } ,
		{ "no points" , Orvane::Points( 0 , 3 ) , Orvane::Options() , "Expected some samples: 0" } ,
		{ "kernel radius" , points , badRadius , "Kernel radius must be in range \\[0,4\\]: 7" } ,
	};
	// The capture spans the failing and the warning calls. A failed expectation inside it prints
	// to stdout as well, and so also trips the empty-output check below.
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	for( const Case &c : cases )
	{
		// The pattern wants the [ERROR] line first, then one line of any content, then the message
		// after optional spaces. The second call below checks the exception type.
		EXPECT_ERROR( Orvane::ReconstructMesh( c.input , c.options ) , "^\\[ERROR\\] [^\n]*\n[^\n]*\n *" + c.message );
		EXPECT_THROW( Orvane::ReconstructMesh( c.input , c.options ) , Orvane::InvalidArgument ) << c.name;
	}
	std::vector< std::string > warnings;
	Orvane::Callbacks callbacks;
	callbacks.warning = [&]( const std::string &message ){ warnings.push_back( message ); };
	Orvane::ReconstructMesh( points , clamped );   // the warning is dropped
	Orvane::ReconstructMesh( points , clamped , callbacks );
	EXPECT_EQ( testing::internal::GetCapturedStdout() , "" );
	EXPECT_EQ( testing::internal::GetCapturedStderr() , "" );
	// One warning from two clamped calls: the list is filled through the callbacks, which the
	// first call was not given.
	ASSERT_EQ( warnings.size() , 1u );
	EXPECT_NE( warnings[0].find( "[WARNING] " ) , std::string::npos );
	EXPECT_NE( warnings[0].find( "Kernel depth exceeds depth: 6 <- 4" ) , std::string::npos );

	Orvane::Mesh broken;
	broken.vertices = Eigen::MatrixX3d::Zero( 3 , 3 );
	// Three vertices allow indices 0 to 2, so 3 is the first one out of range.
	broken.polygons = { { 0 , 1 , 3 } };
	EXPECT_THROW( Orvane::Triangles( broken ) , Orvane::InvalidArgument );
}
