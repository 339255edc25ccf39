#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include "Include/Samples.h"
#include "tests/TestSupport.h"

using namespace Tarsel;

namespace
{
	class SamplesTest : public ScratchFolderTest {};

	// Copies the value's memory as it stands, in the host's byte order, so the
	// binary_little_endian case relies on a little-endian machine.
	template< typename T >
	std::string Bytes( T t ){ return std::string( (const char *)&t , sizeof( T ) ); }
}

struct TextCase { const char *name , *text; std::vector< P3 > points; };
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. It makes failures show the case name in place of a dump of the struct.
void PrintTo( const TextCase &c , std::ostream *os ){ *os << c.name; }

class SamplesText : public SamplesTest , public ::testing::WithParamInterface< TextCase > {};

TEST_P( SamplesText , ReadsPointsAtDoublePrecision )
{
	const TextCase &c = GetParam();
	EXPECT_EQ( Samples::ReadSamples( writeBytes( "points.xyz" , c.text ) ) , c.points );
}

INSTANTIATE_TEST_SUITE_P( Cases , SamplesText , ::testing::Values(
	TextCase{ "SevenNumbers" , "1 2 3 4 5 6 7" , { P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) } } ,
	// x y z and a normal or a colour on each line: one point a line, not two.
	TextCase{ "SixPerLine" , "1 2 3 4 5 6\n-7 8e1 9\t10 11 12\n" , { P3( 1 , 2 , 3 ) , P3( -7 , 80 , 9 ) } } ,
	TextCase{ "CountLineThenColumns" , "2\n1 2 3 0.5 255 0 0\n4 5 6 0.5 0 255 0\n" , { P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) } } ,
	TextCase{ "CountLineThenTriples" , "2\n1 2 3\n4 5 6\n" , { P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) } } ,
	TextCase{ "CommasAndComments" , "# x,y,z,nx,ny,nz\n1,2,3,0,0,1\r\n// scan 2\n4;5;6;0;1;0\n" , { P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) } } ,
	TextCase{ "UnevenLinesAreTriples" , "1 2 3 4\n5 6\n7 8 9 10 11\n" , { P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) , P3( 7 , 8 , 9 ) } } ,
	TextCase{ "ColumnsCutShortByText" , "1 2 3 4\n5 6 7 8\n9 10 x\n" , { P3( 1 , 2 , 3 ) , P3( 5 , 6 , 7 ) } } ,
	TextCase{ "SplitOverLines" , "1\n2\n\n3 4\r\n5 6\n" , { P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) } } ,
	TextCase{ "DoublePrecision" , "0.1 0.2 1e-3" , { P3( 0.1 , 0.2 , 1e-3 ) } } ,
	TextCase{ "StopsAtText" , "1 2 3 4 5 x 7 8 9" , { P3( 1 , 2 , 3 ) } } ,
	TextCase{ "Empty" , "" , {} } ) ,
	[]( const ::testing::TestParamInfo< TextCase > &info ){ return std::string( info.param.name ); } );

TEST_F( SamplesTest , LargeOffsetsKeepTheirDigits )
{
	// A survey offset of 5e5 m with millimetre detail needs more than a float.
	std::vector< P3 > points = Samples::ReadSamples( writeBytes( "p.txt" , "512345.678 4000001.001 0.1" ) );
	ASSERT_EQ( points.size() , 1u );
	// Near 512345 neighbouring floats are 0.03125 apart and near 4000001 they are 0.25 apart, so a
	// pass through float would lose the millimetres.
	EXPECT_EQ( points[0] , P3( 512345.678 , 4000001.001 , 0.1 ) );
}

// Depth sensors write NaN for the pixels they did not measure: those points
// are skipped, the others kept in order, and the run is told how many went.
TEST_F( SamplesTest , PointsThatAreNotFiniteAreSkippedWithAWarning )
{
	struct Case { const char *fileName , *bytes; std::vector< P3 > points; const char *warning; };
	const Case cases[] =
	{
		{ "nan.txt" , "1 2 3\nnan nan nan\n4 5 6\n7 inf 9\n" , { P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) } , "Skipped 2 of the 4 points of " } ,
		{ "inf.ply" , "ply\nformat ascii 1.0\nelement vertex 2\nproperty double x\nproperty double y\nproperty double z\nend_header\n-inf 0 0\n1 1 1\n" , { P3( 1 , 1 , 1 ) } , "Skipped 1 of the 2 points of " } ,
		{ "fine.txt" , "1 2 3\n" , { P3( 1 , 2 , 3 ) } , nullptr } ,
	};
	for( const Case &c : cases )
	{
		std::vector< std::string > warnings;
		MessageSink sink;
		sink.warning = [&]( const std::string &w ){ warnings.push_back( w ); };
		ScopedMessageSink scope( &sink );
		EXPECT_EQ( Samples::ReadSamples( writeBytes( c.fileName , c.bytes ) ) , c.points ) << c.fileName;
		if( !c.warning ){ EXPECT_TRUE( warnings.empty() ) << c.fileName; continue; }
		ASSERT_EQ( warnings.size() , 1u ) << c.fileName;
		EXPECT_NE( warnings[0].find( c.warning ) , std::string::npos ) << warnings[0];
	}
}

TEST_F( SamplesTest , NameWithoutDotIsText )
{
	EXPECT_EQ( Samples::ReadSamples( writeBytes( "points" , "1 2 3" ) ) , std::vector< P3 >( { P3( 1 , 2 , 3 ) } ) );
}

// Only x, y and z of the vertex element are read, whatever else the file holds.
struct PlyCase { const char *name , *fileName; std::string bytes; std::vector< P3 > points; };
void PrintTo( const PlyCase &c , std::ostream *os ){ *os << c.name; }

class SamplesPly : public SamplesTest , public ::testing::WithParamInterface< PlyCase > {};

TEST_P( SamplesPly , ReadsPositionsOnly )
{
	const PlyCase &c = GetParam();
	EXPECT_EQ( Samples::ReadSamples( writeBytes( c.fileName , c.bytes ) ) , c.points );
}

// Columns are matched by property name: in the first case x is the second column, so "9 1 2 3 9 9"
// gives (1,2,3). A missing z reads as 0. In the binary case the camera record, a count byte of 2
// and two floats, takes 9 bytes that must be stepped over before the vertex, whose z, y, x order
// is then undone. The contents are a std::string because float bytes include zeros, which would
// end a C string.
INSTANTIATE_TEST_SUITE_P( Cases , SamplesPly , ::testing::Values(
	PlyCase{ "WithNormals" , "n.ply" ,
		"ply\nformat ascii 1.0\nelement vertex 2\nproperty float nx\nproperty float x\nproperty float y\nproperty float z\nproperty float ny\nproperty float nz\n"
		"element face 1\nproperty list uchar int vertex_indices\nend_header\n9 1 2 3 9 9\n9 4.5 5 6 9 9\n3 0 1 1\n" ,
		{ P3( 1 , 2 , 3 ) , P3( 4.5 , 5 , 6 ) } } ,
	PlyCase{ "OnlyXAndY" , "xy.ply" , "ply\nformat ascii 1.0\nelement vertex 2\nproperty double x\nproperty double y\nend_header\n1 2\n3 4\n" ,
		{ P3( 1 , 2 , 0 ) , P3( 3 , 4 , 0 ) } } ,
	PlyCase{ "ElementBeforeVertex" , "b.ply" ,
		"ply\nformat binary_little_endian 1.0\nelement camera 1\nproperty list uchar float k\nelement vertex 1\nproperty float z\nproperty float y\nproperty float x\nend_header\n"
		+ std::string( 1 , (char)2 ) + Bytes( 7.f ) + Bytes( 8.f ) + Bytes( 3.f ) + Bytes( 2.f ) + Bytes( 1.f ) ,
		{ P3( 1 , 2 , 3 ) } } ,
	PlyCase{ "UpperCaseExtension" , "u.PLY" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty int x\nproperty int y\nproperty int z\nend_header\n-1 0 1\n" ,
		{ P3( -1 , 0 , 1 ) } } ,
	PlyCase{ "MixedCaseExtension" , "m.Ply" , "ply\nformat ascii 1.0\nelement vertex 0\nproperty int x\nend_header\n" , {} } ) ,
	[]( const ::testing::TestParamInfo< PlyCase > &info ){ return std::string( info.param.name ); } );

TEST_F( SamplesTest , PlyExtensionOnOtherDataThrows )
{
	// The same bytes would be a valid text file; the extension alone commits the reader to PLY.
	EXPECT_THROW( Samples::ReadSamples( writeBytes( "fake.ply" , "1 2 3\n" ) ) , Tarsel::Exception );
}

TEST_F( SamplesTest , ElementWithRecordsButNoPropertiesThrows )
{
	EXPECT_THROW( Samples::ReadSamples( writeBytes( "e.ply" , "ply\nformat ascii 1.0\nelement vertex 1\nend_header\n1\n" ) ) , Tarsel::Exception );
}

struct FailureCase { const char *name , *fileName , *text , *error; };
void PrintTo( const FailureCase &c , std::ostream *os ){ *os << c.name; }

class SamplesFailure : public SamplesTest , public ::testing::WithParamInterface< FailureCase > {};

TEST_P( SamplesFailure , IsFatal )
{
	const FailureCase &c = GetParam();
	// A null text means the file is never written, so path() only supplies a name that does not
	// exist.
	std::string file = c.text ? writeBytes( c.fileName , c.text ) : path( c.fileName );
	EXPECT_ERROR( Samples::ReadSamples( file )  , c.error );
}

INSTANTIATE_TEST_SUITE_P( Cases , SamplesFailure , ::testing::Values(
	FailureCase{ "MissingText" , "missing.txt" , nullptr , "Failed to open file for readings: .*missing\\.txt" } ,
	FailureCase{ "MissingPly" , "missing.ply" , nullptr , "Failed to open file for reading: .*missing\\.ply" } ) ,
	[]( const ::testing::TestParamInfo< FailureCase > &info ){ return std::string( info.param.name ); } );
