/*
 * Runs the built program as a child process on a generated point file and checks its exit status,
 * standard output and standard error. The fixture writes the points into a scratch folder before
 * each test, and each test passes a command line to run() and inspects the returned Outcome. Usage
 * text is compared whole against a template, while warnings are first folded into one string per
 * message. Runs that get past the usage text are also checked for a closing timing line.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include "tests/TestSupport.h"

namespace
{
	// A scratch folder with a small point set (points on a sphere, as text).
	class ProgramTest : public ScratchFolderTest
	{
	protected:
		std::string points;

		void SetUp( void ) override
		{
			// A fatal failure in the base SetUp only leaves that function, so the macro is needed
			// to stop here too, before path() is used.
			ASSERT_NO_FATAL_FAILURE( ScratchFolderTest::SetUp() );
			points = path( "sphere.txt" );
			std::ofstream f( points );
			// One point per line, three coordinates. The count 400 is repeated in the "Read 400
			// points" label of ProgressLinesFollowTheVerbosity, so change both together. The
			// stream closes when SetUp returns, so the file is complete before a run reads it.
			for( const P3 &p : SpiralSpherePoints( 400 , P3( 0. , 0. , 0. ) , 1. ) ) f << p[0] << " " << p[1] << " " << p[2] << "\n";
		}

		// Runs the program with the given arguments (single-quoted for the shell).
		Outcome run( const std::string &arguments ){ return RunProgram( arguments , dir ); }
	};

	// The usage text with the default values, compared character for character.
	// UsageShowsParsedValues searches it for fragments such as "<grid depth>=7]", so a changed
	// default must be changed there as well.
	std::string Usage( const std::string &program )
	{
		return "Usage " + program + ":\n"
			"\t --in <oriented input points>\n"
			"\t[--out <output grid/mesh>]\n"
			"\t[--depth <grid depth>=7]\n"
			"\t[--solveDepth <solver depth>]\n"
			"\t[--extractDepth <extraction depth>]\n"
			"\t[--kDepth <kernel depth>=depth]\n"
			"\t[--minDepth <minimum hierarchy solver depth>=3]\n"
			"\t[--dRadius <density kernel radius>=1]\n"
			"\t[--tRadius <tensor kernel radius>=1]\n"
			"\t[--coarseIters <coarse solver iterations>=512]\n"
			"\t[--iters <solver iterations>=10]\n"
			"\t[--sWeight <screening weight>=78125]\n"
			"\t[--dWeight <boundary stiffness weight>=156.25]\n"
			"\t[--scale <bounding box scale>=1.250000]\n"
			"\t[--iMult <iteration multiplier>=2.000000]\n"
			"\t[--iterTol <sweeps stop below this share of the first sweep's largest step, 0 for all>=0.0001]\n"
			"\t[--nn <nearest neighbors for normal fitting>=20]\n"
			"\t[--dilationRadius <adaptive dilation radius>=3]\n"
			"\t[--samplesPerNode <number of samples per node>=2.000000]\n"
			"\t[--singleLevel]\n"
			"\t[--noSign]\n"
			"\t[--triangulate]\n"
			"\t[--firstOrder]\n"
			"\t[--keepSmall]\n"
			"\t[--keepOutliers]\n"
			"\t[--verbose <verbosity>=0]\n";
	}

	// The "[WARNING]" messages of standard error as "function: text".
	std::vector< std::string > Warnings( const std::string &err )
	{
		std::vector< std::string > lines , warnings;
		std::stringstream s( err );
		for( std::string line ; std::getline( s , line ) ; ) lines.push_back( line );
		// A message spans three lines: the tag line, the function, the text. The tag "[WARNING] "
		// is ten characters wide, and the same ten columns are cut from the next two lines.
		// Writing i+2<size rather than i<size-2 keeps the unsigned bound from wrapping when there
		// are fewer than two lines.
		for( size_t i=0 ; i+2<lines.size() ; i++ ) if( lines[i].rfind( "[WARNING] " , 0 )==0 )
			warnings.push_back( lines[i+1].substr( 10 ) + ": " + lines[i+2].substr( 10 ) );
		return warnings;
	}

	// Matches a whole message, not a part of one.
	bool Contains( const std::vector< std::string > &v , const std::string &s ){ return std::find( v.begin() , v.end() , s )!=v.end(); }

	// The leading alternative lets the line stand alone or follow other output. With regex_search
	// earlier progress lines are allowed; with regex_match the timing line must be all there is.
	const std::regex PerformanceLine( "(^|\n)\\.\\.\\.\\.\\.\\.\\.Performance: [0-9]+\\.[0-9]{2} \\(s\\), [0-9]+ \\(MB\\)\n$" );
}

TEST_F( ProgramTest , WithoutInputOrWithHelpPrintsUsageOnly )
{
	// --help and -h are no options to warn about, even beside an input.
	for( const char *arguments : { "" , "--help" , "-h" , "--in missing.ply --help" } )
	{
		SCOPED_TRACE( arguments );
		Outcome o = run( arguments );
		EXPECT_EQ( o.status , 0 );
		// Equality of the whole output also rules out a timing line. In the last case the empty
		// standard error shows that help wins before missing.ply is missed.
		EXPECT_EQ( o.out , Usage( ORVANE_BINARY ) );
		EXPECT_EQ( o.err , "" );
	}
}

TEST_F( ProgramTest , UsageShowsParsedValues )
{
	// Without --in the program prints its usage after parsing, which exposes the parsed values.
	// The weights print in short form (1e7 as 1e+07), the scale and multiplier with six decimals
	// (1.5 as 1.500000). The -1 must be taken as a value, not as an option, and --noSign leaves
	// the text unchanged.
	Outcome o = run( "--depth 9 --minDepth 2 --sWeight 2.5 --dWeight 1e7 --scale 1.5 --iMult 3 --dilationRadius -1 --samplesPerNode 1.5 --verbose 2 --noSign" );
	std::string expected = Usage( ORVANE_BINARY );
	struct Change { std::string from , to; };
	const Change changes[] =
	{
		{ "<grid depth>=7]" , "<grid depth>=9]" } ,
		{ "solver depth>=3]" , "solver depth>=2]" } ,
		{ "<screening weight>=78125]" , "<screening weight>=2.5]" } ,
		{ "<boundary stiffness weight>=156.25]" , "<boundary stiffness weight>=1e+07]" } ,
		{ "<bounding box scale>=1.250000]" , "<bounding box scale>=1.500000]" } ,
		{ "<iteration multiplier>=2.000000]" , "<iteration multiplier>=3.000000]" } ,
		{ "<adaptive dilation radius>=3]" , "<adaptive dilation radius>=-1]" } ,
		{ "<number of samples per node>=2.000000]" , "<number of samples per node>=1.500000]" } ,
		{ "<verbosity>=0]" , "<verbosity>=2]" } ,
	};
	for( const Change &c : changes )
	{
		size_t at = expected.find( c.from );
		// Must be fatal: replace() at npos would throw.
		ASSERT_NE( at , std::string::npos ) << c.from;
		expected.replace( at , c.from.size() , c.to );
	}
	EXPECT_EQ( o.status , 0 );
	EXPECT_EQ( o.out , expected );
	EXPECT_EQ( o.err , "" );
}

TEST_F( ProgramTest , KernelDepthIsClampedToDepth )
{
	struct Case { std::string arguments; bool warned; };
	// Depth 4 with kernel depths 5, 4 and 2 covers above, equal and below; only the first may
	// warn.
	const Case cases[] =
	{
		{ "--depth 4 --kDepth 5" , true } ,
		{ "--depth 4 --kDepth 4" , false } ,
		{ "--depth 4 --kDepth 2" , false } ,
		{ "--depth 4" , false } ,
	};
	for( const Case &c : cases )
	{
		Outcome o = run( "--in '" + points + "' " + c.arguments );
		EXPECT_EQ( o.status , 0 ) << c.arguments << "\n" << o.err;
		EXPECT_EQ( Contains( Warnings( o.err ) , "Orvane::Pipeline::Run: Kernel depth exceeds depth: 5 <- 4" ) , c.warned ) << c.arguments << "\n" << o.err;
		// Looks for the text anywhere, so a warning in another layout cannot slip through the
		// cases that expect none.
		EXPECT_EQ( o.err.find( "Kernel depth exceeds" )!=std::string::npos , c.warned ) << c.arguments;
		EXPECT_TRUE( std::regex_search( o.out , PerformanceLine ) ) << c.arguments << "\n" << o.out;
	}
}

// Warnings never change the status, and the run still ends with its timing line.
TEST_F( ProgramTest , WarningsKeepStatusZero )
{
	// Option names are case-sensitive, so --Depth is rejected and its value 3 is then read as a
	// misplaced name: two warnings from one mistake. The malformed 4x gives the third.
	Outcome o = run( "--in '" + points + "' --depth 4 --Depth 3 --depth 4x" );
	EXPECT_EQ( o.status , 0 ) << o.err;
	std::vector< std::string > warnings = Warnings( o.err );
	EXPECT_TRUE( Contains( warnings , "Tarsel::CmdLineParse: Invalid option: --Depth" ) ) << o.err;
	EXPECT_TRUE( Contains( warnings , "Tarsel::CmdLineParse: Parameter name should be of the form --<name>: 3" ) ) << o.err;
	EXPECT_TRUE( Contains( warnings , "Tarsel::CmdLineParameter<T>::read: Value of --depth is not a number: \"4x\", using 4" ) ) << o.err;
	EXPECT_TRUE( std::regex_search( o.out , PerformanceLine ) ) << o.out;
}

// With verbose 0 nothing but the closing line reaches standard output, with an
// output file or without; with verbose 1 every stage's line comes in order, the
// pipeline's one level below the run's closing line, which comes last.
TEST_F( ProgramTest , ProgressLinesFollowTheVerbosity )
{
	const std::string quiet[] = { "--depth 4" , "--out '" + path( "quiet.ply" ) + "' --depth 5" };
	for( const std::string &arguments : quiet )
	{
		Outcome o = run( "--in '" + points + "' " + arguments );
		EXPECT_EQ( o.status , 0 ) << arguments << "\n" << o.err;
		EXPECT_TRUE( std::regex_match( o.out , std::regex( "\\.{7}Performance: [0-9]+\\.[0-9]{2} \\(s\\), [0-9]+ \\(MB\\)\n" ) ) ) << arguments << "\n" << o.out;
	}

	Outcome o = run( "--in '" + points + "' --out '" + path( "verbose.ply" ) + "' --depth 5 --verbose 1" );
	ASSERT_EQ( o.status , 0 ) << o.err;
	// Listed in the order of printing. Error[32] carries the resolution of --depth 5, 2^5 = 32, so
	// it changes with the depth.
	const char *labels[] =
	{
		"Read 400 points: " , "Got normals: " , "Read samples: " , "Indexer: " , "Got density: " , "MC indices: " ,
		"Set regularizer: " , "Splatted: " , "Got energy: " , "Restricted: " , "Got regularizers: " , "Boundary stiffness: " ,
		"Set constraints: " , "Initialized: " , "Init solution: " , "Updated: " , "Error[32]: " , "Solved: " , "Iso-tree: " , "Dilated: " ,
		"Level-set nodes: " , "Level-set polygons: " , "Output mesh: " , "Performance: "
	};
	size_t at = 0;
	for( const char *label : labels )
	{
		size_t next = o.out.find( label , at );
		EXPECT_NE( next , std::string::npos ) << "missing or out of order: " << label << "\n" << o.out;
		// After a miss the position stays put, so one absent label does not fail all those after
		// it.
		if( next!=std::string::npos ) at = next;
	}
	// Nesting: the pipeline's lines at level 2, the run's closing line at level 1.
	EXPECT_NE( o.out.find( "\n" + std::string( 18 , ' ' ) + std::string( 7 , '.' ) + "Got density: " ) , std::string::npos );
	// The output ends in a newline, so the search starts at size-2 to skip it and finds the one
	// before the last line; one further is where that line begins. The first timing line must
	// start exactly there.
	EXPECT_EQ( o.out.find( std::string( 7 , '.' ) + "Performance: " ) , o.out.rfind( '\n' , o.out.size()-2 ) + 1 );
}

// An output no writer takes is refused before the input is read: its warning
// alone, no progress and no file, and the run still ends with its timing line.
TEST_F( ProgramTest , UnsupportedOutputIsRefusedBeforeAnyWork )
{
	struct Case { std::string input , output; };
	// An unknown extension, no extension, and a missing input. The last shows the order of the
	// checks: had the input been read first, an error about it would appear.
	const Case cases[] =
	{
		{ points , dir + "/mesh.xyz" } ,
		{ points , dir + "/mesh" } ,
		{ dir + "/missing.txt" , dir + "/mesh.obj" } ,
	};
	for( const Case &c : cases )
	{
		Outcome o = run( "--in '" + c.input + "' --out '" + c.output + "' --depth 4 --verbose 1" );
		EXPECT_EQ( o.status , 0 ) << c.output << "\n" << o.err;
		EXPECT_EQ( Warnings( o.err ) , std::vector< std::string >{ "Reconstruct: Unsupported file type: " + c.output } ) << o.err;
		EXPECT_EQ( o.err.find( "[ERROR]" ) , std::string::npos ) << o.err;
		// A full match, so even with verbose 1 no progress line may precede the timing line.
		EXPECT_TRUE( std::regex_match( o.out , PerformanceLine ) ) << o.out;
		EXPECT_FALSE( std::ifstream( c.output ).good() ) << c.output;
	}
}
