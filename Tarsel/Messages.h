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
#include <mutex>
#include <sstream>
#include <string>

namespace Tarsel
{
	// Turns a compiler signature (__PRETTY_FUNCTION__) into the plain qualified
	// name: return type, parameter list and template-argument notes removed.
	std::string QualifiedFunctionName( const char *prettyFunction );

	// Composes the three-line message text (no trailing newline).
	template< typename ... Parts >
	std::string MakeMessageString( const std::string &header , const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		std::stringstream stream;
		std::string indent( header.size()+1 , ' ' );
		stream << header << " " << file << " (Line " << line << ")" << std::endl;
		stream << indent << function << std::endl;
		stream << indent;
		( void )std::initializer_list< int >{ ( stream << parts , 0 ) ... };
		return stream.str();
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

	// Ends the process with the failure status once a fatal message is written.
	[[noreturn]] void ExitWithFailure( void );

	// Writes a warning to standard error; the run continues.
	template< typename ... Parts >
	void Warn( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		static std::mutex warnMutex;
		std::lock_guard< std::mutex > lock( warnMutex );
		std::string message = MakeMessageString( "[WARNING]" , file , line , function , parts ... );
		fprintf( stderr , "%s\n" , message.c_str() );
		fflush( stderr );
	}

	// Writes a fatal error to standard error and ends the process (status 1).
	template< typename ... Parts >
	[[noreturn]] void ErrorOut( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		static std::mutex errorMutex;
		errorMutex.lock();
		std::string message = MakeMessageString( "[ERROR]" , file , line , function , parts ... );
		fprintf( stderr , "%s\n" , message.c_str() );
		fflush( stderr );
		ExitWithFailure();
	}

	// Fixed one-line fatal messages written printf-style, without file or line.
	[[noreturn]] void ErrorOutPlain( const char *format , ... ) __attribute__ (( format( printf , 1 , 2 ) ));

	// Wall-clock seconds since the epoch, millisecond resolution.
	double Time( void );

	// Peak resident memory of the process in bytes.
	size_t PeakMemoryUsage( void );

	// Times one stage and formats its progress lines.
	// Formatting a line restarts the timer, so successive lines of one timer
	// report the time of each stage rather than a running total.
	struct StageTimer
	{
		static int NestingLevel;   // nesting of the next timer to be constructed
		static int LabelWidth;     // labels are right-aligned in this many columns

		StageTimer( char fill='.' );
		~StageTimer( void );
		StageTimer( const StageTimer & ) = delete;
		StageTimer &operator = ( const StageTimer & ) = delete;

		void restart( void );
		double elapsed( void ) const;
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
