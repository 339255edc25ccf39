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

	// The one exception type; carries the composed "[EXCEPTION]" message.
	class Exception : public std::exception
	{
	public:
		template< typename ... Parts >
		Exception( const char *file , int line , const std::string &function , const Parts & ... parts )
			: _message( MakeMessageString( "[EXCEPTION]" , file , line , function , parts ... ) ) {}
		~Exception( void ) noexcept override {}
		const char *what( void ) const noexcept override { return _message.c_str(); }
	private:
		std::string _message;
	};

	// Ends the process with the failure status (1), flushing the standard streams.
	[[noreturn]] void ExitWithFailure( void );

	// Writes a "[WARNING]" message and a newline to standard error. One lock for
	// all warnings keeps concurrent messages whole.
	void WriteWarning( const char *file , int line , const std::string &function , const std::string &text );

	// Writes an "[ERROR]" message and a newline to standard error and ends the
	// process while still holding the error lock, so no other error interleaves.
	[[noreturn]] void WriteErrorAndExit( const char *file , int line , const std::string &function , const std::string &text );

	// Writes a warning to standard error; the run continues.
	template< typename ... Parts >
	void Warn( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		WriteWarning( file , line , function , JoinParts( parts ... ) );
	}

	// Writes a fatal error to standard error and ends the process (status 1).
	template< typename ... Parts >
	[[noreturn]] void ErrorOut( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		WriteErrorAndExit( file , line , function , JoinParts( parts ... ) );
	}

	// Fixed one-line fatal messages written printf-style, without file or line;
	// the format carries its own header and newline. Ends the process (status 1).
	[[noreturn]] void ErrorOutPlain( const char *format , ... ) __attribute__ (( format( printf , 1 , 2 ) ));

	// Runs the program body and returns its status. An exception escaping it is
	// reported on standard error (a Tarsel::Exception by its composed message,
	// anything else under an "[EXCEPTION]" header) and turns into status 1.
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
		static int NestingLevel;   // nesting of the next timer to be constructed
		static int LabelWidth;     // labels are right-aligned in this many columns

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
#define THROW( ... ) throw Tarsel::Exception( __FILE__ , __LINE__ , TARSEL_FUNCTION_NAME , ##__VA_ARGS__ )

#endif // TARSEL_MESSAGES_INCLUDED
