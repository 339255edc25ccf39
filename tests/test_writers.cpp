#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "Tarsel/Ply.h"
#include "Tarsel/PlyFile.h"
#include "Tarsel/RegularGrid.h"
#include "tests/TestSupport.h"

using namespace Tarsel;

namespace
{
	class WritersTest : public ScratchFolderTest
	{
	protected:
		// Every name in the folder, hidden ones included.
		std::set< std::string > files( void ) const
		{
			// Directory iteration has no specified order, so a set makes the comparison
			// independent of it. Subfolders appear by name but are not entered.
			std::set< std::string > names;
			for( const auto &entry : std::filesystem::directory_iterator( dir ) ) names.insert( entry.path().filename().string() );
			return names;
		}
	};

	// Copies the value's memory in host byte order, so the expected strings are little-endian only
	// on a little-endian machine. The argument's type decides the width, so callers must pass
	// exactly the type stored on disk.
	template< typename T >
	std::string Bytes( T t ){ return std::string( (const char *)&t , sizeof( T ) ); }

	// The published binary little-endian layout of the mesh written here.
	std::string MeshHeader( size_t vertices , size_t faces )
	{
		// The list property fixes the face record as a 4-byte int count followed by 4-byte
		// unsigned indices; FaceBytes has to stay in step with it.
		return "ply\nformat binary_little_endian 1.0\n"
			"element vertex " + std::to_string( vertices ) + "\nproperty double x\nproperty double y\nproperty double z\n"
			"element face " + std::to_string( faces ) + "\nproperty list int uint vertex_indices\nend_header\n";
	}

	std::string VertexBytes( const std::vector< P3 > &vertices )
	{
		std::string bytes;
		for( const P3 &v : vertices ) bytes += Bytes( v[0] ) + Bytes( v[1] ) + Bytes( v[2] );
		return bytes;
	}

	std::string FaceBytes( const std::vector< unsigned int > &face )
	{
		// The cast matters: size() itself would usually contribute eight bytes instead of four. A
		// triangle comes to 4 + 3*4 = 16 bytes.
		std::string bytes = Bytes( (int)face.size() );
		for( unsigned int i : face ) bytes += Bytes( i );
		return bytes;
	}

	const VertexFactory::PositionFactory< double , 3 > Factory( VertexFactory::DOUBLE );
	const std::vector< P3 > Triangle = { P3( 0.5 , -1 , 2 ) , P3( 1e-300 , 3 , 1./3 ) , P3( -0. , 1e10 , 7 ) };

	// A PLY file of count positions as its one "vertex" element, the header
	// written and the element current.
	std::unique_ptr< Haldor::PlyFile > PositionFile( const std::string &name , unsigned long long count )
	{
		float version;
		std::unique_ptr< Haldor::PlyFile > ply = Haldor::PlyFile::Write( name , { "vertex" } , version );
		ply->element_count( "vertex" , count );
		ply->describe_property( "vertex" , Factory.plyStaticWriteProperty( 0 ) );
		ply->header_complete();
		ply->put_element_setup( "vertex" );
		return ply;
	}
	const std::vector< P3 > Pentagon = { P3( 1 , 0 , 0 ) , P3( 0.3 , 0.95 , 0 ) , P3( -0.8 , 0.6 , 0 ) , P3( -0.8 , -0.6 , 0 ) , P3( 0.3 , -0.95 , 0 ) };
}

TEST_F( WritersTest , GridFileBytes )
{
	XForm< double , 4 > gridToWorld = XForm< double , 4 >::Identity();
	// The first index is the column and the second the row, so element (3,0) ends the first
	// printed row as -1.500000.
	gridToWorld( 0 , 0 ) = 0.1 , gridToWorld( 1 , 1 ) = 1./3 , gridToWorld( 2 , 2 ) = 2;
	gridToWorld( 1 , 0 ) = 0.5;                                   // column 1 of row 0
	gridToWorld( 3 , 0 ) = -1.5 , gridToWorld( 3 , 1 ) = 16777217 , gridToWorld( 3 , 2 ) = 10;
	const unsigned int res[3] = { 2 , 2 , 2 };
	double values[8];
	for( int i=0 ; i<8 ; i++ ) values[i] = i*0.5 - 1 + ( i==3 ? 1e-17 : 0 );
	RegularGrid< 3 , double >::Write( path( "f.grid" ) , res , values , gridToWorld );

	std::string expected =
		"G3\n1 DOUBLE\n2 2 2\n"
		"0.100000 0.500000 0.000000 -1.500000\n"
		"0.000000 0.333333 0.000000 16777216.000000\n"   // single precision: 16777217 is not a float
		"0.000000 0.000000 2.000000 10.000000\n"
		"0.000000 0.000000 0.000000 1.000000\n";
	// Only the transform is rounded to text; the samples follow the header as raw 8-byte doubles.
	for( double v : values ) expected += Bytes( v );
	EXPECT_EQ( readBytes( "f.grid" ) , expected );
	EXPECT_EQ( files() , std::set< std::string >( { "f.grid" } ) );
}

TEST_F( WritersTest , GridNameIsUsedAsItStands )
{
	const unsigned int res[3] = { 1 , 1 , 1 };
	double value = 4;
	// Unlike a mesh name, a grid name without an extension gains none.
	RegularGrid< 3 , double >::Write( path( "values" ) , res , &value , XForm< double , 4 >::Identity() );
	EXPECT_EQ( files() , std::set< std::string >( { "values" } ) );
}

// The name becomes part of the test name, so it must be unique and alphanumeric. Setting
// asTriangles requires three indices in every polygon.
struct MeshCase
{
	const char *name;
	std::vector< P3 > vertices;
	std::vector< std::vector< unsigned int > > polygons;
	bool asTriangles;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MeshCase.
void PrintTo( const MeshCase &c , std::ostream *os ){ *os << c.name; }

class MeshBytes : public WritersTest , public ::testing::WithParamInterface< MeshCase > {};

TEST_P( MeshBytes , MatchTheBinaryLayout )
{
	const MeshCase &c = GetParam();
	if( c.asTriangles )
	{
		std::vector< std::array< unsigned int , 3 > > triangles;
		for( const std::vector< unsigned int > &p : c.polygons ) triangles.push_back( { p[0] , p[1] , p[2] } );
		PLY::WriteTriangles( path( "mesh.ply" ) , Factory , c.vertices , triangles );
	}
	else PLY::WritePolygons( path( "mesh.ply" ) , Factory , c.vertices , c.polygons );

	// Both writers are held to the same expectation, so triangles too must carry their count of 3
	// before the indices.
	std::string expected = MeshHeader( c.vertices.size() , c.polygons.size() ) + VertexBytes( c.vertices );
	for( const std::vector< unsigned int > &p : c.polygons ) expected += FaceBytes( p );
	EXPECT_EQ( readBytes( "mesh.ply" ) , expected );
	EXPECT_EQ( files() , std::set< std::string >( { "mesh.ply" } ) );
}

// MixedPolygons has faces of 4, 3 and 5 indices, or 20 + 16 + 24 = 60 bytes, which catches a
// writer that assumes one record size.
INSTANTIATE_TEST_SUITE_P( Cases , MeshBytes , ::testing::Values(
	MeshCase{ "Triangle" , Triangle , { { 0 , 1 , 2 } } , false } ,
	MeshCase{ "TriangleList" , Triangle , { { 0 , 1 , 2 } , { 2 , 1 , 0 } } , true } ,
	MeshCase{ "Pentagon" , Pentagon , { { 0 , 1 , 2 , 3 , 4 } } , false } ,
	MeshCase{ "MixedPolygons" , Pentagon , { { 4 , 3 , 2 , 1 } , { 0 , 1 , 2 } , { 3 , 4 , 0 , 1 , 2 } } , false } ,
	MeshCase{ "NoPolygons" , Triangle , {} , false } ,
	MeshCase{ "NoTriangles" , Triangle , {} , true } ,
	MeshCase{ "Empty" , {} , {} , false } ) ,
	[]( const ::testing::TestParamInfo< MeshCase > &info ){ return std::string( info.param.name ); } );

TEST_F( WritersTest , MeshReadsBackThroughThePlyReader )
{
	// The writer adds .ply to this bare name, so the read below also requires the reader to find
	// the file from the same bare name.
	PLY::WritePolygons( path( "round" ) , Factory , Pentagon , { { 0 , 1 , 2 , 3 , 4 } } );
	std::vector< P3 > vertices;
	bool flags[3] = { false , false , false };
	EXPECT_EQ( PLY::Read( path( "round" ) , Factory , vertices , flags ) , Haldor::PLY_BINARY_LE );
	// Exact equality is fair because the doubles are stored in binary, without rounding.
	EXPECT_EQ( vertices , Pentagon );
	EXPECT_TRUE( Factory.plyValidReadFlags( flags ) );
}

TEST_F( WritersTest , MeshNameGetsALowerCaseExtension )
{
	// The extension check is case-sensitive: .PLY does not count and gets a second extension.
	for( const char *name : { "a.PLY" , "b" , "c.ply" } ) PLY::WritePolygons( path( name ) , Factory , Triangle , {} );
	EXPECT_EQ( files() , std::set< std::string >( { "a.PLY.ply" , "b.ply" , "c.ply" } ) );
}

TEST_F( WritersTest , RewritingReplacesTheFileWhole )
{
	// The old content is far longer than the new file, so any tail left from it would show.
	writeBytes( "mesh.ply" , std::string( 100000 , 'x' ) );
	PLY::WritePolygons( path( "mesh.ply" ) , Factory , Triangle , {} );
	EXPECT_EQ( readBytes( "mesh.ply" ) , MeshHeader( 3 , 0 ) + VertexBytes( Triangle ) );
	EXPECT_EQ( files() , std::set< std::string >( { "mesh.ply" } ) );
}

// A write that fails leaves the destination as it was and no temporary file.
struct FailedWriteCase { const char *name; std::function< void ( const std::string & ) > write; const char *error; };
void PrintTo( const FailedWriteCase &c , std::ostream *os ){ *os << c.name; }

class FailedWrite : public WritersTest , public ::testing::WithParamInterface< FailedWriteCase > {};

TEST_P( FailedWrite , LeavesNothingBehind )
{
	const FailedWriteCase &c = GetParam();
	// Known old content reveals both an overwritten and a deleted destination.
	writeBytes( "out.ply" , "old" );
	std::string destination = path( "out.ply" );
	EXPECT_ERROR( c.write( destination )  , c.error );
	EXPECT_EQ( readBytes( "out.ply" ) , "old" );
	EXPECT_EQ( files() , std::set< std::string >( { "out.ply" } ) );
}

INSTANTIATE_TEST_SUITE_P( Cases , FailedWrite , ::testing::Values(
	FailedWriteCase{ "IndexOutOfRange" ,
		[]( const std::string &name ){ PLY::WritePolygons( name , Factory , Triangle , { { 0 , 1 , 2 } , { 0 , 3 , 1 } } ); } ,
		"Polygon 1 refers to vertex 3 of only 3" } ,
	FailedWriteCase{ "TooFewRecords" ,
		[]( const std::string &name )
		{
			std::unique_ptr< Haldor::PlyFile > ply = PositionFile( name , 2 );
			ply->put_element( &Triangle[0] );
			ply->close();
		} ,
		"Element 'vertex' of .*out\\.ply has 1 of its 2 records" } ,
	FailedWriteCase{ "TooManyRecords" ,
		[]( const std::string &name )
		{
			std::unique_ptr< Haldor::PlyFile > ply = PositionFile( name , 1 );
			ply->put_element( &Triangle[0] );
			ply->put_element( &Triangle[1] );
		} ,
		"declared with 1 records; one more was written" } ,
	FailedWriteCase{ "TooManyRecordsAtOnce" ,
		[]( const std::string &name )
		{
			std::unique_ptr< Haldor::PlyFile > ply = PositionFile( name , 2 );
			ply->put_elements( 3 , 0 , []( size_t i , char * ){ return (const void *)&Triangle[i]; } );
		} ,
		"declared with 2 records; 3 were written" } ,
	FailedWriteCase{ "NegativeListCountAmongManyRecords" ,
		[]( const std::string &name )
		{
			struct Face { int count ; const unsigned int *indices; };
			const unsigned int indices[3] = { 0 , 1 , 2 };
			float version;
			std::unique_ptr< Haldor::PlyFile > ply = Haldor::PlyFile::Write( name , { "face" } , version );
			ply->element_count( "face" , 100000 );
			ply->describe_property( "face" , Haldor::PlyProperty( "vertex_indices" , Haldor::PLY_UINT , Haldor::PLY_UINT , (int)offsetof( Face , indices ) , 1 , Haldor::PLY_INT , Haldor::PLY_INT , (int)offsetof( Face , count ) ) );
			ply->header_complete();
			ply->put_element_setup( "face" );
			ply->put_elements( 100000 , sizeof( Face ) , [&]( size_t i , char *scratch ){ return (const void *)new( scratch ) Face{ i==54321 ? -1 : 3 , indices }; } );
			ply->close();
		} ,
		"Negative list count -1 in property 'vertex_indices' of element 'face'" } ,
	FailedWriteCase{ "UnknownElement" ,
		[]( const std::string &name )
		{
			float version;
			std::unique_ptr< Haldor::PlyFile > ply = Haldor::PlyFile::Write( name , { "vertex" } , version );
			ply->element_count( "face" , 1 );
		} ,
		"Can't find element 'face'" } ,
	FailedWriteCase{ "BadTypeCode" ,
		[]( const std::string &name )
		{
			float version;
			std::unique_ptr< Haldor::PlyFile > ply = Haldor::PlyFile::Write( name , { "vertex" } , version );
			ply->describe_property( "vertex" , Haldor::PlyProperty( "x" , 42 , Haldor::PLY_DOUBLE , 0 ) );
			ply->header_complete();
		} ,
		"Bad data code: 42" } ) ,
	[]( const ::testing::TestParamInfo< FailedWriteCase > &info ){ return std::string( info.param.name ); } );

TEST_F( WritersTest , UnopenableDestinationsAreFatal )
{
	const unsigned int res[3] = { 1 , 1 , 1 };
	double value = 0;
	const XForm< double , 4 > identity = XForm< double , 4 >::Identity();
	std::string missing = path( "no/such/folder/f.grid" );
	// The alias keeps the template's comma out of the macro call, where angle brackets would not
	// stop it from splitting the argument.
	typedef RegularGrid< 3 , double > Grid;
	EXPECT_ERROR( Grid::Write( missing , res , &value , identity )  ,
		"Failed to open grid file for writing: .*no/such/folder/f\\.grid" );
	std::string mesh = path( "no/such/folder/m" );
	// The expected message ends in m.ply, so the extension is added before the open is attempted.
	EXPECT_ERROR( PLY::WritePolygons( mesh , Factory , Triangle , {} )  , "Failed to open file for writing: .*no/such/folder/m\\.ply" );
}
