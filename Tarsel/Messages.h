// Warnings, fatal errors, the exception type and the stage timer.
//
// Every diagnostic has the three-line layout
//   <header> <file> (Line <n>)
//   <indent><qualified function>
//   <indent><parts...>
// where the indent is one space wider than the header.
#ifndef TARSEL_MESSAGES_INCLUDED
#define TARSEL_MESSAGES_INCLUDED

#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>

namespace Tarsel
{
	// Turns a compiler signature (__PRETTY_FUNCTION__) into the plain qualified
	// name: return type, parameter list and template-argument notes removed.
	// Inside a lambda the enclosing function's name is returned.
	std::string QualifiedFunctionName( const char *prettyFunction );

	// Writes the parts one after another, no separator, default stream format.
	template< typename ... Parts >
	std::string JoinParts( const Parts & ... parts )
	{
		std::stringstream stream;
		( void )std::initializer_list< int >{ ( stream << parts , 0 ) ... };
		return stream.str();
	}

	// Composes the three-line message text from already joined parts (no trailing newline).
	std::string ComposeMessage( const std::string &header , const char *file , int line , const std::string &function , const std::string &text );

	// Composes the three-line message text (no trailing newline).
	template< typename ... Parts >
	std::string MakeMessageString( const std::string &header , const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		return ComposeMessage( header , file , line , function , JoinParts( parts ... ) );
	}

	// The exception of every failure; what() is the composed message, the text
	// the program prints on standard error before it ends with status 1.
	// Thrown directly (THROW) it carries an "[EXCEPTION]" header; raised by
	// ERROR_OUT it carries "[ERROR]".
	class Exception : public std::exception
	{
	public:
		// The "[EXCEPTION]" message of the parts, raised at file, line, in function.
		template< typename ... Parts >
		Exception( const char *file , int line , const std::string &function , const Parts & ... parts )
			: _message( MakeMessageString( "[EXCEPTION]" , file , line , function , parts ... ) ) {}
		// An exception whose message is already composed.
		struct Composed { std::string text; };
		explicit Exception( Composed message ) : _message( std::move( message.text ) ) {}
		~Exception( void ) noexcept override {}
		const char *what( void ) const noexcept override { return _message.c_str(); }
	private:
		std::string _message;
	};

	// A failure caused by what the caller passed (an option value, the points),
	// as opposed to one met while working on valid input.
	class InvalidArgument : public Exception
	{
	public:
		// The argument fault with the composed message.
		explicit InvalidArgument( Composed message ) : Exception( std::move( message ) ) {}
	};

	// Where the messages of the work on one thread go. With no sink installed,
	// progress lines go to standard output and warnings to standard error.
	struct MessageSink
	{
		std::ostream *progress = nullptr;                          // null: standard output
		std::function< void ( const std::string & ) > warning;   // the composed warning; empty: standard error
	};

	// Installs a sink for the calling thread while it lives (null: the defaults);
	// the workers of the ThreadPool loops this thread starts use it too.
	class ScopedMessageSink
	{
	public:
		explicit ScopedMessageSink( const MessageSink *sink );
		~ScopedMessageSink( void );
		ScopedMessageSink( const ScopedMessageSink & ) = delete;
		ScopedMessageSink &operator = ( const ScopedMessageSink & ) = delete;
	private:
		const MessageSink *_previous;
	};

	// The sink installed on the calling thread, or null.
	const MessageSink *CurrentMessageSink( void );

	// The stream for progress lines of the work on the calling thread.
	std::ostream &Progress( void );

	// Ends the process with the failure status (1), flushing the standard streams.
	[[noreturn]] void ExitWithFailure( void );

	// Hands a "[WARNING]" message to the calling thread's sink, or writes it and a
	// newline to standard error. One lock for all warnings keeps concurrent messages whole.
	void WriteWarning( const char *file , int line , const std::string &function , const std::string &text );

	// Hands a fixed one-line warning (its own header, no file or line) to the
	// calling thread's sink, or writes it and a newline to standard error.
	void WarnPlain( const std::string &message );

	// Throws the Exception (or, with an argument fault, the InvalidArgument) that
	// carries the "[ERROR]" message.
	[[noreturn]] void ThrowError( const char *file , int line , const std::string &function , const std::string &text , bool argumentFault );

	// Writes a warning; the run continues.
	template< typename ... Parts >
	void Warn( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		WriteWarning( file , line , function , JoinParts( parts ... ) );
	}

	// A fatal error: throws the "[ERROR]" Exception, which the program reports
	// on standard error before it ends with status 1.
	template< typename ... Parts >
	[[noreturn]] void ErrorOut( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		ThrowError( file , line , function , JoinParts( parts ... ) , false );
	}

	// A fatal error caused by the caller's input: throws the "[ERROR]" InvalidArgument.
	template< typename ... Parts >
	[[noreturn]] void ArgumentError( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		ThrowError( file , line , function , JoinParts( parts ... ) , true );
	}

	// Fixed one-line fatal messages written printf-style, without file or line;
	// the format carries its own header (its trailing newline is dropped from
	// the message). Throws the Exception.
	[[noreturn]] void ErrorOutPlain( const char *format , ... ) __attribute__ (( format( printf , 1 , 2 ) ));

	// Runs the program body and returns its status. An exception escaping it is
	// reported on standard error (a Tarsel::Exception by its composed message and
	// a newline, anything else under an "[EXCEPTION]" header) and turns into status 1.
	int RunReportingExceptions( const std::function< int ( void ) > &run );

	// Wall-clock seconds since the epoch, millisecond resolution.
	double Time( void );

	// Peak resident memory of the process in bytes.
	size_t PeakMemoryUsage( void );

	// Times one stage and formats its progress lines.
	// Formatting a line restarts the timer, so successive lines of one timer
	// report the time of each stage rather than a running total.
	// Timers nest: each one takes the current NestingLevel and raises it for the
	// timers made while it lives; its destructor lowers it again.
	struct StageTimer
	{
		// Per thread, so that runs on different threads keep their own layout.
		static thread_local int NestingLevel;   // nesting of the next timer to be constructed
		static thread_local int LabelWidth;     // labels are right-aligned in this many columns

		// A timer started now at the current nesting level; fill pads its labels.
		StageTimer( char fill='.' );
		~StageTimer( void );
		StageTimer( const StageTimer & ) = delete;
		StageTimer &operator = ( const StageTimer & ) = delete;

		// Starts timing afresh from now.
		void restart( void );

		// Seconds since the last (re)start plus what was accumulated before it.
		double elapsed( void ) const;

		// The progress line for a stage called label: indentation by nesting,
		// fill up to LabelWidth, "label: <seconds> (s), <peak MB> (MB)".
		// Restarts the timer. No newline.
		std::string operator()( const std::string &label );

		// The nesting level this timer took at construction.
		int nesting( void ) const { return _nesting; }
	private:
		double _start , _accumulated;
		char _fill;
		int _nesting;
		int _precision;
	};
}

#define TARSEL_FUNCTION_NAME Tarsel::QualifiedFunctionName( __PRETTY_FUNCTION__ )
#define WARN( ... ) Tarsel::Warn( __FILE__ , __LINE__ , TARSEL_FUNCTION_NAME , ##__VA_ARGS__ )
#define ERROR_OUT( ... ) Tarsel::ErrorOut( __FILE__ , __LINE__ , TARSEL_FUNCTION_NAME , ##__VA_ARGS__ )
#define ARGUMENT_ERROR( ... ) Tarsel::ArgumentError( __FILE__ , __LINE__ , TARSEL_FUNCTION_NAME , ##__VA_ARGS__ )
#define THROW( ... ) throw Tarsel::Exception( __FILE__ , __LINE__ , TARSEL_FUNCTION_NAME , ##__VA_ARGS__ )

#endif // TARSEL_MESSAGES_INCLUDED
