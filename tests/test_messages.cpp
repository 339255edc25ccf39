/*
 * Checks the text that the message macros and the stage timer produce, down to the exact indent
 * and line break. The Probe functions capture TARSEL_FUNCTION_NAME inside bodies of differing
 * signature, and the first test compares what they captured with plain qualified names. The other
 * message tests follow a message from its composition to its end: standard error, an exception's
 * what(), an installed sink, or the exit status from RunReportingExceptions. The StageTimerTest
 * cases share the static LabelWidth and NestingLevel, so each starts from a nesting of 1 set by
 * the fixture.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "tests/TestSupport.h"

using namespace Tarsel;

namespace Probe
{
	std::string Plain( int ){ return TARSEL_FUNCTION_NAME; }
	template< typename T > std::string TemplatedName( T ){ return TARSEL_FUNCTION_NAME; }
	// The return type is what is under test here, so the name has to leave through the reference
	// parameter instead.
	const char *ReturnsPointer( std::string &name ){ name = TARSEL_FUNCTION_NAME ; return nullptr; }
	// The lambda runs at once, and the name expected from inside it is that of the enclosing
	// function, without any lambda suffix.
	std::string FromLambda( void ){ return []( int ){ return TARSEL_FUNCTION_NAME; }( 1 ); }
	// Carries the name out of ReturnsFunctionPointer, whose declarator wraps around the function
	// name and whose result cannot be a string.
	std::string Returned;
	void ( *ReturnsFunctionPointer( int ) )( int ){ Returned = TARSEL_FUNCTION_NAME ; return nullptr; }

	// Operators have symbols, spaces or parentheses in their names, which a search for the first
	// parenthesis or the last space would cut wrongly. Each one stores its name in last,
	// overwriting the one before, so a caller must copy last after each use.
	struct Widget
	{
		std::string last;
		operator bool( void ){ last = TARSEL_FUNCTION_NAME ; return true; }
		bool operator < ( const Widget & ){ last = TARSEL_FUNCTION_NAME ; return false; }
		void operator()( void ){ last = TARSEL_FUNCTION_NAME; }
	};
	std::ostream &operator << ( std::ostream &os , Widget &w ){ w.last = TARSEL_FUNCTION_NAME ; return os; }

	// The expected name keeps the parameter as written, Holder<T>, although the test instantiates
	// it with unsigned int.
	template< typename T > struct Holder { std::string read( char ** , int ){ return TARSEL_FUNCTION_NAME; } };

	// Emits a warning from a known function and line.
	int EmitWarning( void ){ int line = __LINE__ ; WARN( "parts " , 1 , ' ' , 2.5 ) ; return line; }
}

TEST( Messages , FunctionNamesArePlainQualified )
{
	Probe::Widget w;
	std::string name;
	// The initialization calls operator bool, which fills w.last; the cast to void only keeps the
	// compiler from warning about b.
	bool b = w; (void)b;
	std::string conversion = w.last;
	(void)( w<w );
	std::string less = w.last;
	w();
	std::string call = w.last;
	std::ostringstream os; os << w;
	std::string shift = w.last;
	Probe::ReturnsPointer( name );
	Probe::ReturnsFunctionPointer( 0 );

	struct Case { std::string got , expected; };
	// The cases that call QualifiedFunctionName directly feed it fixed signatures, so they test
	// the same spellings whichever compiler builds the test. For example, "std::vector<T>
	// N::S::f(T) [with T = double]" must lose its return type, parameter list and bracketed suffix
	// to leave N::S::f, while the <T> in N::P<T>::~P belongs to the name and stays.
	const Case cases[] =
	{
		{ Probe::Plain( 0 ) , "Probe::Plain" } ,
		{ Probe::TemplatedName( 2.0 ) , "Probe::TemplatedName" } ,
		{ Probe::Holder< unsigned int >().read( nullptr , 0 ) , "Probe::Holder<T>::read" } ,
		{ name , "Probe::ReturnsPointer" } ,
		{ Probe::FromLambda() , "Probe::FromLambda" } ,
		{ Probe::Returned , "Probe::ReturnsFunctionPointer" } ,
		{ conversion , "Probe::Widget::operator bool" } ,
		{ less , "Probe::Widget::operator<" } ,
		{ call , "Probe::Widget::operator()" } ,
		{ shift , "Probe::operator<<" } ,
		{ QualifiedFunctionName( "int main(int, char**)" ) , "main" } ,
		{ QualifiedFunctionName( "main(int, char**)::<lambda()>" ) , "main" } ,
		{ QualifiedFunctionName( "std::vector<T> N::S::f(T) [with T = double]" ) , "N::S::f" } ,
		{ QualifiedFunctionName( "N::P<T>::~P() [with T = unsigned int]" ) , "N::P<T>::~P" } ,
		{ QualifiedFunctionName( "void Orvane::Pipeline::{anonymous}::CheckOptions(const Orvane::Options&)" ) , "Orvane::Pipeline::CheckOptions" } ,
		{ QualifiedFunctionName( "void Tarsel::CmdLineParse(int, char**, Tarsel::CmdLineReadable**)" ) , "Tarsel::CmdLineParse" } ,
	};
	for( const Case &c : cases ) EXPECT_EQ( c.got , c.expected );
}

TEST( Messages , ComposedLayoutPerHeader )
{
	// The indent is one space wider than the header, so later lines start below the path:
	// "[WARNING]" has 9 characters and gets 10 spaces.
	struct Case { const char *header , *indent; };
	const Case cases[] = { { "[WARNING]" , "          " } , { "[ERROR]" , "        " } , { "[EXCEPTION]" , "            " } };
	for( const Case &c : cases )
	{
		std::string head = std::string( c.header ) + " Orvane/Orvane.cpp (Line 42)\n" + c.indent + "main\n" + c.indent;
		// With no message arguments the third line still exists and holds just the indent.
		EXPECT_EQ( MakeMessageString( c.header , "Orvane/Orvane.cpp" , 42 , "main" ) , head );
		EXPECT_EQ( MakeMessageString( c.header , "Orvane/Orvane.cpp" , 42 , "main" , "Kernel depth exceeds depth: " , 9 , " <- " , 8u ) , head + "Kernel depth exceeds depth: 9 <- 8" );
		// Arguments are joined without separators and numbers take the default stream format of
		// six significant digits, so 1./3 becomes 0.333333 and the 'c' follows it directly.
		EXPECT_EQ( MakeMessageString( c.header , "Orvane/Orvane.cpp" , 42 , "main" , 1./3 , 'c' , std::string( "s" ) , 1e20 , -0.5f ) , head + "0.333333cs1e+20-0.5" );
	}
}

TEST( Messages , WarningGoesToStandardErrorWithRelativePath )
{
	testing::internal::CaptureStderr();
	int line = Probe::EmitWarning();
	std::string err = testing::internal::GetCapturedStderr();
	// A printed warning ends in a newline, unlike the what() text of a thrown message, and its
	// path starts at tests/ whatever directory the build ran in.
	EXPECT_EQ( err , "[WARNING] tests/test_messages.cpp (Line " + std::to_string( line ) + ")\n          Probe::EmitWarning\n          parts 1 2.5\n" );
}

TEST( Messages , ThrowCarriesComposedMessage )
{
	int line = 0;
	// The assignment and THROW share one source line so that both see the same __LINE__; splitting
	// them would make the expected text wrong.
	try{ line = __LINE__ ; THROW( "bad value: " , 3 ); }
	catch( const Exception &e )
	{
		// TEST builds a class named Messages_ThrowCarriesComposedMessage_Test and puts the body in
		// its TestBody method, so renaming the test changes this string.
		EXPECT_EQ( std::string( e.what() ) , "[EXCEPTION] tests/test_messages.cpp (Line " + std::to_string( line ) + ")\n            Messages_ThrowCarriesComposedMessage_Test::TestBody\n            bad value: 3" );
		return;
	}
	FAIL() << "nothing thrown";
}

TEST( Messages , FatalErrorsThrowTheMessageTheProgramPrints )
{
	EXPECT_ERROR( ERROR_OUT( "Failed to open: " , "x.ply" ) ,
		"^\\[ERROR\\] tests/test_messages.cpp \\(Line [0-9]+\\)\n        Messages_FatalErrorsThrowTheMessageTheProgramPrints_Test::TestBody\n        Failed to open: x.ply$" );
	EXPECT_ERROR( ErrorOutPlain( "[ERROR] Expected positive radius: %g\n" , -2.5 ) , "^\\[ERROR\\] Expected positive radius: -2.5$" );
	// Only argument faults are InvalidArgument: callers tell bad input from failed work by the type.
	EXPECT_THROW( ARGUMENT_ERROR( "bad --depth" ) , InvalidArgument );
	// Handlers are tried in order, so the specific InvalidArgument handler stands before the
	// general one.
	try{ ERROR_OUT( "work failed" ); }
	catch( const InvalidArgument & ){ ADD_FAILURE() << "a failure of the work is not an argument fault"; }
	catch( const Exception & ){}

	// The program prints the message and a newline, and ends with status 1.
	testing::internal::CaptureStderr();
	// The lambda has no return statement, so its int result must be spelled out; otherwise it
	// would be deduced as void.
	int status = RunReportingExceptions( []( void ) -> int { ErrorOutPlain( "[ERROR] Expected positive radius: %g\n" , 0. ); } );
	// Exactly one newline is expected although the format string ends in one and the reporter adds
	// its own, so the exception's message must not keep the one from the format.
	EXPECT_EQ( testing::internal::GetCapturedStderr() , "[ERROR] Expected positive radius: 0\n" );
	EXPECT_EQ( status , 1 );
}

TEST( Messages , AnInstalledSinkTakesProgressAndWarningsFromTheWorkersToo )
{
	std::ostringstream progress;
	std::vector< std::string > warnings;
	MessageSink sink;
	sink.progress = &progress;
	sink.warning = [&]( const std::string &message ){ warnings.push_back( message ); };   // WARN holds its lock
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	{
		// The sink holds a pointer to progress and a reference to warnings, so all three are
		// declared outside this block and outlive the scope. Leaving the block puts the default
		// output back, which the "after" warning below checks.
		ScopedMessageSink scope( &sink );
		Progress() << "line" << std::endl;
		// Of the indices 0 to 63, the multiples of 8 warn, which makes 8 warnings. Asking for at
		// least 2 threads keeps the loop parallel on a machine with a single core.
		ThreadPool::ParallelFor( 64 , []( unsigned int , size_t i ){ if( i%8==0 ) WARN( "worker " , i ); } , std::max( 2u , ThreadPool::HardwareThreadCount() ) , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		WarnPlain( "[WARNING] plain" );
	}
	WarnPlain( "[WARNING] after" );
	EXPECT_EQ( testing::internal::GetCapturedStdout() , "" );
	EXPECT_EQ( testing::internal::GetCapturedStderr() , "[WARNING] after\n" );
	EXPECT_EQ( progress.str() , "line\n" );
	// Eight from the loop and one from WarnPlain. This must stop the test on failure, because
	// warnings[1] is read below.
	ASSERT_EQ( warnings.size() , 9u );
	// The workers' warnings arrive in no fixed order. After sorting, "[WARNING] plain" comes first
	// because the others go on with "tests/", and 'p' sorts before 't'; among those, "worker 0"
	// comes before "worker 16" and the rest.
	std::sort( warnings.begin() , warnings.end() );
	EXPECT_EQ( warnings.front() , "[WARNING] plain" );
	EXPECT_NE( warnings[1].find( "worker 0" ) , std::string::npos );
	EXPECT_EQ( CurrentMessageSink() , nullptr );
}

TEST( Messages , EscapingExceptionsBecomeStatusOne )
{
	struct Case { std::function< int ( void ) > run; int status; std::string err; };
	// Returned values pass through unchanged. An Exception already begins with its header and is
	// printed as it is, while a std::exception gets the "[EXCEPTION]" prefix and a thrown int,
	// having no text, a fixed one.
	const Case cases[] =
	{
		{ []( void ){ return 0; } , 0 , "" } ,
		{ []( void ){ return 3; } , 3 , "" } ,
		{ []( void ) -> int { throw Exception( "f.cpp" , 7 , "g" , "bad " , 1 ); } , 1 , "[EXCEPTION] f.cpp (Line 7)\n            g\n            bad 1\n" } ,
		{ []( void ) -> int { throw std::runtime_error( "boom" ); } , 1 , "[EXCEPTION] boom\n" } ,
		{ []( void ) -> int { throw 5; } , 1 , "[EXCEPTION] unknown exception\n" } ,
	};
	for( const Case &c : cases )
	{
		testing::internal::CaptureStderr();
		int status = RunReportingExceptions( c.run );
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ( status , c.status );
		EXPECT_EQ( err , c.err );
	}
}

// Timer tests change the process-wide width and nesting; put them back.
class StageTimerTest : public testing::Test
{
protected:
	int savedWidth , savedNesting;
	// Expected nestings in the tests count from 1 for the outermost timer, which holds only if no
	// earlier level is left over.
	void SetUp( void ) override { savedWidth = StageTimer::LabelWidth , savedNesting = StageTimer::NestingLevel ; StageTimer::NestingLevel = 1; }
	void TearDown( void ) override { StageTimer::LabelWidth = savedWidth , StageTimer::NestingLevel = savedNesting; }

	// Splits a progress line after its label into (prefix, seconds, megabytes).
	static bool Split( const std::string &line , const std::string &label , std::string &prefix , double &seconds , size_t &mb )
	{
		std::smatch m;
		// Anchored at the end and strict about two decimals, so a change in the number format or
		// any trailing text makes Split return false.
		std::regex tail( ": ([0-9]+\\.[0-9]{2}) \\(s\\), ([0-9]+) \\(MB\\)$" );
		if( !std::regex_search( line , m , tail ) ) return false;
		// Everything before the colon is the prefix, label included: ".......Performance: 0.01
		// (s), 12 (MB)" gives ".......Performance".
		prefix = line.substr( 0 , m.position( 0 ) );
		seconds = std::stod( m[1] ) , mb = std::stoul( m[2] );
		return true;
	}
};

TEST_F( StageTimerTest , ProgressLineLayout )
{
	const std::string label18 = "ABCDEFGHIJKLMNOPQR" , label20 = "ABCDEFGHIJKLMNOPQRST";
	struct Case { int width , nesting; char fill; std::string label , prefix; };
	// The prefix is (nesting-1)*width spaces, then fill up to the width, then the label:
	// "Performance" has 11 letters, so width 18 adds 7 dots and width 30 adds 19. A label as long
	// as the width or longer is neither filled nor cut; at nesting 2 it also stands without
	// indent, but at nesting 3 it keeps its 36 spaces.
	const Case cases[] =
	{
		{ 18 , 1 , '.' , "Performance" , "......." "Performance" } ,
		{ 30 , 1 , '.' , "Performance" , std::string( 19 , '.' ) + "Performance" } ,
		{ 18 , 2 , '.' , "Got density" , std::string( 18 , ' ' ) + "......." "Got density" } ,
		{ 18 , 2 , '.' , label18 , label18 } ,
		{ 18 , 2 , '.' , label20 , label20 } ,
		{ 18 , 3 , ' ' , "Read" , std::string( 36+14 , ' ' ) + "Read" } ,
		{ 18 , 3 , '.' , label20 , std::string( 36 , ' ' ) + label20 } ,
		{ 18 , 1 , '.' , label20 , label20 } ,
	};
	for( const Case &c : cases )
	{
		StageTimer::LabelWidth = c.width;
		// The timers are popped from the back below so that the innermost ends first; the vector's
		// own destructor promises no such order.
		std::vector< std::unique_ptr< StageTimer > > timers;
		for( int n=0 ; n<c.nesting ; n++ ) timers.emplace_back( new StageTimer( c.fill ) );
		ASSERT_EQ( timers.back()->nesting() , c.nesting );

		// The peak is read before and after the line is made, since it may grow in between; the
		// printed value must lie within the two. The shift turns bytes into whole megabytes.
		size_t before = PeakMemoryUsage() >> 20;
		std::string line = ( *timers.back() )( c.label );
		size_t after = PeakMemoryUsage() >> 20;

		std::string prefix; double seconds; size_t mb;
		ASSERT_TRUE( Split( line , c.label , prefix , seconds , mb ) ) << line;
		EXPECT_EQ( prefix , c.prefix ) << c.label << " at nesting " << c.nesting;
		EXPECT_GE( mb , before );
		EXPECT_LE( mb , after );
		while( !timers.empty() ) timers.pop_back();
		EXPECT_EQ( +StageTimer::NestingLevel , 1 );   // a copy: UBSan mistakes a reference to a thread-local for a null one
	}
}

TEST_F( StageTimerTest , NestingFollowsLifetimesAlsoWhenUnwinding )
{
	{
		StageTimer run;
		EXPECT_EQ( run.nesting() , 1 );
		{
			StageTimer stage;
			EXPECT_EQ( stage.nesting() , 2 );
			StageTimer inner( ' ' );
			EXPECT_EQ( inner.nesting() , 3 );
		}
		// The exception leaves while thrown is alive, so unwinding has to lower the level again;
		// otherwise the next timer would read 3 instead of 2.
		try{ StageTimer thrown ; EXPECT_EQ( thrown.nesting() , 2 ) ; throw 1; }
		catch( int ){}
		StageTimer again;
		EXPECT_EQ( again.nesting() , 2 );
	}
	EXPECT_EQ( +StageTimer::NestingLevel , 1 );   // a copy: UBSan mistakes a reference to a thread-local for a null one
}

TEST_F( StageTimerTest , SuccessiveLinesReportTimeSinceThePreviousLine )
{
	StageTimer::LabelWidth = 18;
	// In seconds, to match the 150 ms sleeps. The slack covers rounding to two decimals, up to
	// 0.005 per line, and small differences between clocks.
	const double pause = 0.15 , slack = 0.02;
	// Read before the timer is built and again after the second line, so this span encloses both
	// stages. If the timer did not restart, the lines would read about 0.15 and 0.30, and their
	// sum of 0.45 would exceed the span of about 0.30.
	double outsideStart = Time();
	StageTimer timer;
	std::this_thread::sleep_for( std::chrono::milliseconds( 150 ) );
	std::string first = timer( "First" );
	std::this_thread::sleep_for( std::chrono::milliseconds( 150 ) );
	std::string second = timer( "Second" );
	double outside = Time() - outsideStart;

	std::string prefix; double s1 , s2; size_t mb;
	ASSERT_TRUE( Split( first , "First" , prefix , s1 , mb ) ) << first;
	ASSERT_TRUE( Split( second , "Second" , prefix , s2 , mb ) ) << second;
	EXPECT_GE( s1 , pause-slack );
	EXPECT_GE( s2 , pause-slack );
	// Without the restart the second line would also hold the first stage's time.
	EXPECT_LE( s1+s2 , outside+slack );
}
