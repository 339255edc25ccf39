#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>
#include "Tarsel/PlyFile.h"
#include "Tarsel/ThreadPool.h"
#include "tests/TestSupport.h"

using namespace Haldor;

namespace
{
	// Passes file names through path, so that reads look in the same folder that writeBytes fills.
	class PlyTest : public ScratchFolderTest
	{
	protected:
		// Opens a file, expecting it to be a PLY file.
		std::unique_ptr< PlyFile > open( const std::string &name , std::vector< std::string > &elements ) const
		{
			// Both are output arguments that Read requires and these tests drop. The byte order
			// test asks the opened file for its type instead.
			int fileType;
			float version;
			return PlyFile::Read( path( name ) , elements , fileType , version );
		}
	};

	// Copies the value as it lies in memory and reverses it for big-endian, which gives the right
	// order on a little-endian host. For example (short)-300 is 0xFED4: the bytes are D4 FE as
	// they lie, and FE D4 when bigEndian is set.
	template< typename T >
	std::string Bytes( T t , bool bigEndian )
	{
		std::string s( (const char *)&t , sizeof( T ) );
		if( bigEndian ) std::reverse( s.begin() , s.end() );
		return s;
	}

	// The records of the round trip.
	struct Vertex { double x ; float y ; short s ; unsigned char c; };
	// One list property needs two members, the item count and the pointer to the items. When a
	// face is read, the block behind indices becomes the caller's to free.
	struct Face { unsigned char n ; int *indices; };

	// The values sit at the edges of their types: both limits of short, and 0 and 255 for the
	// unsigned char. 1e300 is lost if a double passes through a float, and 0.1 and the thirds have
	// no finite binary form, so text output must carry enough digits to restore them exactly.
	const Vertex Vertices[] = { { 0.1 , -2.5e-7f , -32768 , 255 } , { 1e300 , 3.f , 7 , 0 } , { -1./3 , 1.f/3 , 32767 , 17 } };
	// The empty list in the middle shows that a zero count does not shift the face after it. The
	// last face has a negative index and the largest 32-bit int.
	const std::vector< std::vector< int > > Faces = { { 0 , 1 , 2 } , {} , { 2 , 1 , 0 , -5 , 2147483647 } };

	// The type codes to be declared in the file, with floatName as the word the header must then
	// contain for the float property.
	struct Spelling { int doubleType , floatType , shortType , ucharType , intType; const char *floatName; };
	const Spelling Classic = { PLY_DOUBLE , PLY_FLOAT , PLY_SHORT , PLY_UCHAR , PLY_INT , "float" };
	const Spelling Sized = { PLY_FLOAT_64 , PLY_FLOAT_32 , PLY_INT_16 , PLY_UINT_8 , PLY_INT_32 , "float32" };

	// The second argument is the type in the file and varies with the spelling. The third is the
	// type in memory and stays fixed, because it has to match the members of Vertex, as the
	// offsets do.
	std::vector< PlyProperty > VertexProperties( const Spelling &s )
	{
		return
		{
			PlyProperty( "x" , s.doubleType , PLY_DOUBLE , offsetof( Vertex , x ) ) ,
			PlyProperty( "y" , s.floatType , PLY_FLOAT , offsetof( Vertex , y ) ) ,
			PlyProperty( "s" , s.shortType , PLY_SHORT , offsetof( Vertex , s ) ) ,
			PlyProperty( "c" , s.ucharType , PLY_UCHAR , offsetof( Vertex , c ) )
		};
	}

	// The 1 after the offset marks the property as a list. The three arguments behind it describe
	// the count in the same way as the items: type in the file, type in memory, offset in Face.
	PlyProperty FaceProperty( const Spelling &s )
	{
		return PlyProperty( "vertex_indices" , s.intType , PLY_INT , offsetof( Face , indices ) , 1 , s.ucharType , PLY_UCHAR , offsetof( Face , n ) );
	}

	// A mesh file of count vertices and count faces in the classic spelling, its
	// header written and the vertices current.
	std::unique_ptr< PlyFile > MeshFile( const std::string &name , int fileType , size_t count )
	{
		float version;
		std::unique_ptr< PlyFile > ply = PlyFile::Write( name , { "vertex" , "face" } , version , fileType );
		ply->element_count( "vertex" , count );
		for( const PlyProperty &p : VertexProperties( Classic ) ) ply->describe_property( "vertex" , p );
		ply->element_count( "face" , count );
		ply->describe_property( "face" , FaceProperty( Classic ) );
		ply->header_complete();
		ply->put_element_setup( "vertex" );
		return ply;
	}
}

struct RoundTripCase { const char *name ; int fileType ; Spelling spelling; };
// GoogleTest picks up this overload when it prints a parameter, so a failure shows the case name
// instead of a dump of the struct's bytes.
void PrintTo( const RoundTripCase &c , std::ostream *os ){ *os << c.name; }

class PlyRoundTrip : public PlyTest , public ::testing::WithParamInterface< RoundTripCase > {};

TEST_P( PlyRoundTrip , RecordsComeBackUnchanged )
{
	// The writer lives in its own scope, so it is closed and destroyed before the file is opened
	// again for reading.
	const RoundTripCase &c = GetParam();
	{
		float version;
		// The calls below follow the layout of the file: counts and properties first, then
		// header_complete, then the records of each element in the order listed here. Each
		// put_element_setup selects the element that the put_element calls after it write.
		std::unique_ptr< PlyFile > ply = PlyFile::Write( path( "mesh" ) , { "vertex" , "face" } , version , c.fileType );
		ply->put_comment( "made by a test" );
		// This literal must equal the number of entries in Vertices, since the loop below writes
		// one record for each. A new vertex also means changing the count expected after reading.
		ply->element_count( "vertex" , 3 );
		for( const PlyProperty &p : VertexProperties( c.spelling ) ) ply->describe_property( "vertex" , p );
		ply->element_count( "face" , Faces.size() );
		ply->describe_property( "face" , FaceProperty( c.spelling ) );
		ply->header_complete();
		ply->put_element_setup( "vertex" );
		for( const Vertex &v : Vertices ) ply->put_element( &v );
		ply->put_element_setup( "face" );
		// The count is narrowed to unsigned char, so a face in the table may have at most 255
		// indices. The cast only drops const, because Face holds a plain int pointer.
		for( const std::vector< int > &f : Faces ){ Face face = { (unsigned char)f.size() , const_cast< int * >( f.data() ) } ; ply->put_element( &face ); }
		ply->close();
	}
	// The header names the types with the spelling they were given.
	EXPECT_NE( readBytes( "mesh.ply" ).find( std::string( "property " ) + c.spelling.floatName + " y\n" ) , std::string::npos );

	std::vector< std::string > elements;
	int fileType;
	float version;
	std::unique_ptr< PlyFile > ply = PlyFile::Read( path( "mesh" ) , elements , fileType , version );
	ASSERT_TRUE( ply );
	EXPECT_EQ( elements , std::vector< std::string >( { "vertex" , "face" } ) );
	EXPECT_EQ( fileType , c.fileType );
	EXPECT_FLOAT_EQ( version , 1.f );
	ASSERT_EQ( ply->comments() , std::vector< std::string >( { "made by a test" } ) );

	// Set to 0 first, so the value 3 checked below can only come from the call that fills it.
	size_t count = 0;
	ASSERT_EQ( ply->get_element_description( "vertex" , count ).size() , 4u );
	ASSERT_EQ( count , 3u );
	// Read with the classic internal types whatever the file's spelling.
	for( const PlyProperty &p : VertexProperties( Classic ) ) ASSERT_EQ( ply->get_property( "vertex" , p ) , 1 );
	// Floating-point members are compared with EXPECT_EQ, without tolerance, in the ASCII cases
	// too. The record is zeroed each time, so a value left over from the previous vertex cannot
	// pass.
	for( const Vertex &expected : Vertices )
	{
		Vertex v = { 0 , 0 , 0 , 0 };
		ply->get_element( &v );
		EXPECT_EQ( v.x , expected.x );
		EXPECT_EQ( v.y , expected.y );
		EXPECT_EQ( v.s , expected.s );
		EXPECT_EQ( v.c , expected.c );
	}
	ply->get_element_description( "face" , count );
	ASSERT_EQ( count , Faces.size() );
	ASSERT_EQ( ply->get_property( "face" , FaceProperty( Classic ) ) , 1 );
	for( const std::vector< int > &expected : Faces )
	{
		// Starting from null makes the check for the empty face meaningful: its pointer has to be
		// null after the read, while a non-empty list must have been given a block.
		Face face = { 0 , nullptr };
		ply->get_element( &face );
		ASSERT_EQ( face.n , expected.size() );
		EXPECT_EQ( face.indices==nullptr , expected.empty() );
		for( size_t i=0 ; i<expected.size() ; i++ ) EXPECT_EQ( face.indices[i] , expected[i] );
		// Each non-empty list arrives in its own block, which has to be released with free and not
		// delete[]. For the empty face this is free of a null pointer, which does nothing.
		free( face.indices );
	}
}

// Three formats times two spellings. GoogleTest builds the test names from the case names, so they
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P( FormatsAndSpellings , PlyRoundTrip , ::testing::Values(
	RoundTripCase{ "AsciiClassic" , PLY_ASCII , Classic } , RoundTripCase{ "AsciiSized" , PLY_ASCII , Sized } ,
	RoundTripCase{ "BigEndianClassic" , PLY_BINARY_BE , Classic } , RoundTripCase{ "BigEndianSized" , PLY_BINARY_BE , Sized } ,
	RoundTripCase{ "LittleEndianClassic" , PLY_BINARY_LE , Classic } , RoundTripCase{ "LittleEndianSized" , PLY_BINARY_LE , Sized } ) ,
	[]( const ::testing::TestParamInfo< RoundTripCase > &info ){ return std::string( info.param.name ); } );

// Binary records are written in blocks: a file of many blocks, its last one
// partly filled, holds every record in order and nothing more.
TEST_F( PlyTest , RecordsOfManyWriteBlocksComeBackInOrder )
{
	const int count = 20001;
	auto vertex = []( int i ){ return Vertex{ i * 0.25 , -(float)i , (short)( i%30000 ) , (unsigned char)( i%251 ) }; };
	{
		std::unique_ptr< PlyFile > ply = MeshFile( path( "many" ) , PLY_BINARY_LE , count );
		for( int i=0 ; i<count ; i++ ){ Vertex v = vertex( i ) ; ply->put_element( &v ); }
		ply->put_element_setup( "face" );
		for( int i=0 ; i<count ; i++ ){ int indices[3] = { i , ( i+1 )%count , ( i+2 )%count } ; Face face = { 3 , indices } ; ply->put_element( &face ); }
		ply->close();
	}
	const std::string bytes = readBytes( "many.ply" );
	const size_t header = bytes.find( "end_header\n" ) + 11;
	EXPECT_EQ( bytes.size() , header + (size_t)count * ( 8+4+2+1 ) + (size_t)count * ( 1+3*4 ) );

	std::vector< std::string > elements;
	std::unique_ptr< PlyFile > ply = open( "many" , elements );
	ASSERT_TRUE( ply );
	size_t n = 0;
	ply->get_element_description( "vertex" , n );
	ASSERT_EQ( n , (size_t)count );
	for( const PlyProperty &p : VertexProperties( Classic ) ) ASSERT_EQ( ply->get_property( "vertex" , p ) , 1 );
	for( int i=0 ; i<count ; i++ )
	{
		Vertex v = { 0 , 0 , 0 , 0 } , want = vertex( i );
		ply->get_element( &v );
		ASSERT_TRUE( v.x==want.x && v.y==want.y && v.s==want.s && v.c==want.c ) << "vertex " << i;
	}
	ply->get_element_description( "face" , n );
	ASSERT_EQ( ply->get_property( "face" , FaceProperty( Classic ) ) , 1 );
	for( int i=0 ; i<count ; i++ )
	{
		Face face = { 0 , nullptr };
		ply->get_element( &face );
		ASSERT_EQ( face.n , 3 );
		bool same = face.indices[0]==i && face.indices[1]==( i+1 )%count && face.indices[2]==( i+2 )%count;
		free( face.indices );
		ASSERT_TRUE( same ) << "face " << i;
	}
}

// Writing a whole element at once gives the bytes of one put_element per
// record, for any thread count and across several rounds of blocks (with one
// thread a round is 4 blocks of 8192 records).
struct AtOnceCase { const char *name ; int fileType ; unsigned int threads; };
void PrintTo( const AtOnceCase &c , std::ostream *os ){ *os << c.name; }

class PlyAtOnce : public PlyTest , public ::testing::WithParamInterface< AtOnceCase > {};

TEST_P( PlyAtOnce , WritesWhatOneRecordAtATimeWrites )
{
	const AtOnceCase &c = GetParam();
	const size_t count = 70001;
	auto vertex = []( size_t i ){ return Vertex{ (double)i / 3 , -(float)i , (short)( i%30000 ) , (unsigned char)( i%251 ) }; };
	std::vector< std::vector< int > > faces( count );
	for( size_t i=0 ; i<count ; i++ ) for( size_t j=0 ; j<i%5 ; j++ ) faces[i].push_back( (int)( i+j ) - 2 );
	auto face = [&]( size_t i ){ return Face{ (unsigned char)faces[i].size() , faces[i].data() }; };
	auto write = [&]( const std::string &name , bool atOnce )
	{
		std::unique_ptr< PlyFile > ply = MeshFile( path( name ) , c.fileType , count );
		if( atOnce ) ply->put_elements( count , sizeof( Vertex ) , [&]( size_t i , char *scratch ){ return (const void *)new( scratch ) Vertex( vertex( i ) ); } );
		else for( size_t i=0 ; i<count ; i++ ){ Vertex v = vertex( i ) ; ply->put_element( &v ); }
		ply->put_element_setup( "face" );
		if( atOnce ) ply->put_elements( count , sizeof( Face ) , [&]( size_t i , char *scratch ){ return (const void *)new( scratch ) Face( face( i ) ); } );
		else for( size_t i=0 ; i<count ; i++ ){ Face f = face( i ) ; ply->put_element( &f ); }
		ply->close();
	};
	struct Threads
	{
		unsigned int kept = Tarsel::ThreadPool::DefaultThreadCount;
		Threads( unsigned int n ){ if( n ) Tarsel::ThreadPool::DefaultThreadCount = n; }
		~Threads( void ){ Tarsel::ThreadPool::DefaultThreadCount = kept; }
	};
	{
		Threads threads( c.threads );
		write( "atOnce" , true );
	}
	write( "oneByOne" , false );
	const std::string atOnce = readBytes( "atOnce.ply" ) , oneByOne = readBytes( "oneByOne.ply" );
	EXPECT_GT( oneByOne.size() , count*15 );
	EXPECT_TRUE( atOnce==oneByOne );
}

INSTANTIATE_TEST_SUITE_P( FormatsAndThreads , PlyAtOnce , ::testing::Values(
	AtOnceCase{ "Ascii" , PLY_ASCII , 0 } , AtOnceCase{ "LittleEndianOneThread" , PLY_BINARY_LE , 1 } ,
	AtOnceCase{ "BigEndianThreeThreads" , PLY_BINARY_BE , 3 } , AtOnceCase{ "LittleEndianAllThreads" , PLY_BINARY_LE , 0 } ) ,
	[]( const ::testing::TestParamInfo< AtOnceCase > &info ){ return std::string( info.param.name ); } );

// The same records by hand in both byte orders: every multi-byte item of the
// big-endian file must be reversed, those of the little-endian file not.
TEST_F( PlyTest , BinaryFilesOfBothByteOrdersReadAlike )
{
	// Both passes write the same logical values under the same file name, so the second file
	// replaces the first, and the expectations below do not depend on big except for the file
	// type.
	for( bool big : { true , false } )
	{
		std::string bytes = std::string( "ply\nformat " ) + ( big ? "binary_big_endian" : "binary_little_endian" ) + " 1.0\n"
			"element vertex 2\nproperty float x\nproperty double y\nproperty short z\nproperty uint w\n"
			"element face 1\nproperty list uchar int vertex_indices\nend_header\n";
		// Records are packed without padding: 4 + 8 + 2 + 4 = 18 bytes per vertex. 4000000000 is
		// above the signed 32-bit range, so reading the uint as an int would give -294967296.
		bytes += Bytes( 1.5f , big ) + Bytes( -2.25 , big ) + Bytes( (short)-300 , big ) + Bytes( 4000000000u , big );
		bytes += Bytes( 3e-3f , big ) + Bytes( 1e200 , big ) + Bytes( (short)12345 , big ) + Bytes( 1u , big );
		// The count is a single byte and has no byte order, so it is not passed through Bytes.
		// 70000 needs more than 16 bits, which exposes items read too narrowly.
		bytes += std::string( 1 , (char)2 ) + Bytes( 70000 , big ) + Bytes( -1 , big );
		writeBytes( "order.ply" , bytes );

		// All members are doubles, although the file holds float, double, short and uint, so each
		// value except y is also converted while it is read.
		struct Record { double x , y , z , w; } r[2];
		std::vector< std::string > elements;
		std::unique_ptr< PlyFile > ply = open( "order.ply" , elements );
		ASSERT_TRUE( ply );
		EXPECT_EQ( ply->file_type() , big ? PLY_BINARY_BE : PLY_BINARY_LE );
		const char *names[] = { "x" , "y" , "z" , "w" };
		// The file type is given as 0, since the type that counts is the one declared in the
		// header. The offset 8*i steps through the four doubles of Record.
		for( int i=0 ; i<4 ; i++ ) ply->get_property( "vertex" , PlyProperty( names[i] , 0 , PLY_DOUBLE , 8*i ) );
		// The comma operator runs the two reads from left to right. Both must happen before the
		// face is read, because the binary data has no separators and is consumed in file order.
		ply->get_element( r+0 ) , ply->get_element( r+1 );
		EXPECT_EQ( r[0].x , 1.5 );
		EXPECT_EQ( r[0].y , -2.25 );
		EXPECT_EQ( r[0].z , -300 );
		EXPECT_EQ( r[0].w , 4000000000. );
		// The expected value is the float nearest to 0.003, widened to double. Comparing with the
		// double 3e-3 would fail.
		EXPECT_EQ( r[1].x , (double)3e-3f );
		EXPECT_EQ( r[1].y , 1e200 );
		EXPECT_EQ( r[1].z , 12345 );
		EXPECT_EQ( r[1].w , 1 );

		// Loads the faces without a struct of the test's own. The layout of such a record is
		// chosen by the library, so the count and the item pointer are located through the offsets
		// stored in the property description.
		ply->get_other_element( "face" , 1 );
		const PlyOtherElement &faces = ply->other_elements().at( 0 );
		ASSERT_EQ( faces.desc.props.size() , 1u );
		const PlyProperty &list = faces.desc.props[0];
		unsigned char n;
		int *items;
		// memcpy is used because a record is raw bytes, and an offset in it need not be aligned
		// for the type read there.
		memcpy( &n , faces.record( 0 ) + list.count_offset , 1 );
		memcpy( &items , faces.record( 0 ) + list.offset , sizeof( items ) );
		ASSERT_EQ( n , 2 );
		EXPECT_EQ( items[0] , 70000 );
		EXPECT_EQ( items[1] , -1 );
	}
}

TEST_F( PlyTest , NamesFindTheSameFile )
{
	writeBytes( "plain.ply" , "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n" );
	writeBytes( "upper.PLY" , "ply\nformat ascii 1.0\nelement upper 0\nend_header\n" );
	// The same vector serves all three calls. The last check expects only "upper", so Read has to
	// replace the earlier names and not append to them.
	std::vector< std::string > elements;
	EXPECT_TRUE( open( "plain" , elements ) );
	EXPECT_TRUE( open( "plain.ply" , elements ) );
	// An upper-case extension names the file itself.
	ASSERT_TRUE( open( "upper.PLY" , elements ) );
	EXPECT_EQ( elements , std::vector< std::string >( { "upper" } ) );
}

// When readable is false, Read must return a null pointer, and elements is not compared.
struct HeaderCase { const char *name , *text; bool readable; std::vector< std::string > elements; };
void PrintTo( const HeaderCase &c , std::ostream *os ){ *os << c.name; }

class PlyHeader : public PlyTest , public ::testing::WithParamInterface< HeaderCase > {};

TEST_P( PlyHeader , Reads )
{
	const HeaderCase &c = GetParam();
	writeBytes( "h.ply" , c.text );
	std::vector< std::string > elements;
	std::unique_ptr< PlyFile > ply = open( "h.ply" , elements );
	ASSERT_EQ( (bool)ply , c.readable );
	if( ply ){ EXPECT_EQ( elements , c.elements ); }
}

// The rows fix how lenient the header parser is. Tabs separate words like spaces, and a carriage
// return must not stick to the last word of a line. A format line has exactly three words and must
// be present. A blank line ends the header, so "face" is missing from the expected list although
// its line follows.
INSTANTIATE_TEST_SUITE_P( Cases , PlyHeader , ::testing::Values(
	HeaderCase{ "Plain" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n" , true , { "vertex" } } ,
	HeaderCase{ "TabsAndCarriageReturns" , "ply\r\nformat\tbinary_little_endian 1.0\r\nelement\tvertex 0\r\nend_header\r\n" , true , { "vertex" } } ,
	HeaderCase{ "FourWordFormat" , "ply\nformat ascii 1.0 extra\nelement vertex 0\nend_header\n" , false , {} } ,
	HeaderCase{ "UnknownFormat" , "ply\nformat binary 1.0\nend_header\n" , false , {} } ,
	HeaderCase{ "NoFormat" , "ply\nelement vertex 0\nend_header\n" , false , {} } ,
	HeaderCase{ "NotPly" , "OFF\n3 1 0\n" , false , {} } ,
	HeaderCase{ "Empty" , "" , false , {} } ,
	HeaderCase{ "EmptyLineEndsHeader" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n\nelement face 1\nend_header\n" , true , { "vertex" } } ,
	HeaderCase{ "UnknownKeywordIgnored" , "ply\nformat ascii 1.0\nbogus line\nelement vertex 0\nend_header\n" , true , { "vertex" } } ) ,
	[]( const ::testing::TestParamInfo< HeaderCase > &info ){ return std::string( info.param.name ); } );

// The spaces after the keyword are dropped and the tab comes back as a space. A bare comment line
// still counts and yields an empty string, so there are two comments.
TEST_F( PlyTest , CommentAndObjInfoKeepTheirText )
{
	writeBytes( "c.ply" , "ply\nformat ascii 1.0\ncomment   made\tby hand\nobj_info scanner 7\ncomment\nend_header\n" );
	std::vector< std::string > elements;
	std::unique_ptr< PlyFile > ply = open( "c.ply" , elements );
	ASSERT_TRUE( ply );
	EXPECT_EQ( ply->comments() , std::vector< std::string >( { "made by hand" , "" } ) );
	EXPECT_EQ( ply->obj_info() , std::vector< std::string >( { "scanner 7" } ) );
}

// A line longer than the line buffer must neither overflow it nor spill its
// remainder into the next record.
TEST_F( PlyTest , OverlongDataLineIsCutAtAWordAndSkipped )
{
	// The first two words are the values the record should get, and the repeated 777 only adds
	// length. If the rest of the line leaked into the next record, 777 would show up in place of 3
	// and 4.
	std::string longLine = "1 2";
	while( longLine.size()<3*PlyFile::LineBufferSize ) longLine += " 777";
	// The long line is used twice, as a comment in the header and as the first data record, so
	// both ways of reading a line meet it.
	writeBytes( "long.ply" , "ply\nformat ascii 1.0\ncomment " + longLine + "\nelement vertex 2\nproperty int a\nproperty int b\nend_header\n" + longLine + "\n3 4\n" );
	std::vector< std::string > elements;
	std::unique_ptr< PlyFile > ply = open( "long.ply" , elements );
	ASSERT_TRUE( ply );
	ASSERT_EQ( ply->comments().size() , 1u );
	EXPECT_LT( ply->comments()[0].size() , (size_t)PlyFile::LineBufferSize );
	int r[2][2];
	ply->get_property( "vertex" , PlyProperty( "a" , 0 , PLY_INT , 0 ) );
	// Offset 4 relies on a four-byte int, so that a and b fill one row of r.
	ply->get_property( "vertex" , PlyProperty( "b" , 0 , PLY_INT , 4 ) );
	ply->get_element( r[0] ) , ply->get_element( r[1] );
	EXPECT_EQ( r[0][0] , 1 ); EXPECT_EQ( r[0][1] , 2 );
	EXPECT_EQ( r[1][0] , 3 ); EXPECT_EQ( r[1][1] , 4 );
}

// An unknown type name is harmless until data of that property is read.
struct UnknownTypeCase { const char *name , *format; std::string data; const char *error; };
void PrintTo( const UnknownTypeCase &c , std::ostream *os ){ *os << c.name; }

class PlyUnknownType : public PlyTest , public ::testing::WithParamInterface< UnknownTypeCase > {};

TEST_P( PlyUnknownType , FailsOnlyWhenItsDataIsRead )
{
	// Opening the file and describing its element must succeed, with the unknown word "real"
	// reported as type 0. Only the two calls inside EXPECT_ERROR touch the data.
	const UnknownTypeCase &c = GetParam();
	writeBytes( "u.ply" , std::string( "ply\nformat " ) + c.format + " 1.0\nelement vertex 1\nproperty real x\nend_header\n" + c.data );
	std::vector< std::string > elements;
	std::unique_ptr< PlyFile > ply = open( "u.ply" , elements );
	ASSERT_TRUE( ply );
	size_t count;
	std::vector< PlyProperty > props = ply->get_element_description( "vertex" , count );
	ASSERT_EQ( props.size() , 1u );
	EXPECT_EQ( props[0].external_type , 0 );
	EXPECT_ERROR( { ply->get_element_setup( "vertex" ); ply->get_element( nullptr ); }  , c.error );
}

// The binary case supplies 8 bytes, enough for the largest PLY scalar, so its read error is caused
// by the type and not by a short file. The messages are regular expressions, which is why the
// parentheses and the dot are escaped.
INSTANTIATE_TEST_SUITE_P( Formats , PlyUnknownType , ::testing::Values(
	UnknownTypeCase{ "Ascii" , "ascii" , "1.5\n" , "Bad type: 0" } ,
	UnknownTypeCase{ "Binary" , "binary_little_endian" , std::string( 8 , '\0' ) , "fread\\(\\) failed -- aborting\\." } ) ,
	[]( const ::testing::TestParamInfo< UnknownTypeCase > &info ){ return std::string( info.param.name ); } );

// Malformed files end in a clear error, naming the file where it can.
struct MalformedCase { const char *name; std::string text; const char *error; };
void PrintTo( const MalformedCase &c , std::ostream *os ){ *os << c.name; }

class PlyMalformed : public PlyTest , public ::testing::WithParamInterface< MalformedCase > {};

TEST_P( PlyMalformed , IsAClearFatalError )
{
	// Both kinds of fault are caught in one statement, those in the header by open and those in
	// the data by the loop over the records. Reaching exit( 0 ) means nothing was reported, which
	// fails the case. That includes a null ply, so these files must be recognised as PLY.
	const MalformedCase &c = GetParam();
	writeBytes( "bad.ply" , c.text );
	// Read every record, dropping the values.
	EXPECT_ERROR(
		{
			std::vector< std::string > elements;
			std::unique_ptr< PlyFile > ply = open( "bad.ply" , elements );
			if( ply ) for( const std::string &name : elements )
			{
				// The count comes from the file's own header, so the loop asks for as many records
				// as the file claims to hold, even when the data is shorter.
				size_t count = 0;
				ply->get_element_description( name , count );
				ply->get_element_setup( name );
				for( size_t i=0 ; i<count ; i++ ) ply->get_element( nullptr );
			}
			exit( 0 );
		}  , c.error );
}

INSTANTIATE_TEST_SUITE_P( Cases , PlyMalformed , ::testing::Values(
	MalformedCase{ "ElementWithoutCount" , "ply\nformat ascii 1.0\nelement vertex\nend_header\n" , "an element needs a name and a record count" } ,
	MalformedCase{ "ElementCountNotANumber" , "ply\nformat ascii 1.0\nelement vertex ten\nend_header\n" , "record count of element 'vertex' is not a number" } ,
	MalformedCase{ "ElementCountNegative" , "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n" , "is not a number that fits 64 bits: -1" } ,
	MalformedCase{ "ElementCountTooBig" , "ply\nformat ascii 1.0\nelement vertex 18446744073709551616\nend_header\n" , "is not a number that fits 64 bits" } ,
	MalformedCase{ "PropertyWithoutName" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty float\nend_header\n1\n" , "a property needs a type and a name" } ,
	MalformedCase{ "ShortListProperty" , "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int\nend_header\n0\n" , "a list property needs a count type, an item type and a name" } ,
	MalformedCase{ "PropertyBeforeElement" , "ply\nformat ascii 1.0\nproperty float x\nend_header\n" , "property declared before any element" } ,
	MalformedCase{ "ShortAsciiLine" , "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nend_header\n1 2\n3\n" , "Too few values, line 8 of .*bad\\.ply" } ,
	MalformedCase{ "ShortAsciiList" , "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int v\nend_header\n4 1 2 3\n" , "Too few values, line 6 of .*bad\\.ply: list 'v'" } ,
	MalformedCase{ "AsciiEndsEarly" , "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nend_header\n1\n2\n\n\n" , "Unexpected end of file" } ,
	MalformedCase{ "BadInt64Text" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 x\nend_header\nabc\n" , "'abc' is not a int64 value" } ,
	MalformedCase{ "Int64OutOfRange" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty longlong x\nend_header\n99999999999999999999\n" , "is not a longlong value" } ,
	MalformedCase{ "NegativeUint64" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty uint64 x\nend_header\n-1\n" , "'-1' is not a uint64 value" } ,
	MalformedCase{ "AsciiCountBeyondFile" , "ply\nformat ascii 1.0\nelement vertex 100\nproperty float x\nend_header\n1\n2\n" , "Element 'vertex' of .*bad\\.ply declares 100 records, more than the 4 bytes" } ,
	MalformedCase{ "BinaryCountBeyondFile" , "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty double x\nend_header\n" + std::string( 16 , '\0' ) , "declares 3 records, more than the 16 bytes" } ,
	MalformedCase{ "HugeBinaryCount" , "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000000000000\nproperty double x\nend_header\n" , "declares 4000000000000000000 records" } ,
	MalformedCase{ "BinaryListBeyondFile" , "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list int int v\nend_header\n" + Bytes( 1000000 , false ) + Bytes( 1 , false ) , "List 'v' of element 'face' in .*bad\\.ply has 1000000 items" } ,
	MalformedCase{ "TruncatedBinary" , "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty list uchar float a\nproperty double b\nend_header\n"
		+ std::string( 1 , (char)1 ) + Bytes( 1.f , false ) + Bytes( 2. , false ) + std::string( 1 , (char)0 ) + std::string( 4 , '\0' ) , "fread\\(\\) failed -- aborting\\." } ,
	MalformedCase{ "NegativeBinaryList" , "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list int int v\nend_header\n" + Bytes( -2 , false ) , "Negative list count -2" } ) ,
	[]( const ::testing::TestParamInfo< MalformedCase > &info ){ return std::string( info.param.name ); } );
