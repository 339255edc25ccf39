/*
 * Builds the three-line diagnostics and sends them on: warnings to the calling thread's sink or
 * standard error, errors out as exceptions that RunReportingExceptions prints and turns into a
 * failure status. A compiler signature is cut down to a qualified name by a small scanner, and
 * ComposeMessage then lays out header, place and text. The installed sink and the stage timer's
 * nesting level are thread-local and restored by destructors, so scopes and timers must end on the
 * thread that made them, innermost first.
 */
#include "Tarsel/Messages.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <sys/resource.h>
#include <sys/time.h>

namespace Tarsel
{
	namespace
	{
		bool IsIdentifierChar( char c ){ return std::isalnum( (unsigned char)c ) || c=='_'; }

		// True when the word "operator" starts at position i of s.
		bool IsOperatorKeyword( const std::string &s , size_t i )
		{
			static const size_t Length = 8;
			if( s.compare( i , Length , "operator" )!=0 ) return false;
			// An identifier character on either side means a longer name, such as "myoperator" or
			// "operators", and not the keyword.
			if( i>0 && IsIdentifierChar( s[i-1] ) ) return false;
			return i+Length>=s.size() || !IsIdentifierChar( s[i+Length] );
		}

		// Skips the operator's own token ("()", "<<", "->", " bool", " new[]", ...)
		// starting just after the keyword; returns the position that follows it.
		size_t SkipOperatorToken( const std::string &s , size_t i )
		{
			// These two come first because the parenthesis of "()" would otherwise be taken for
			// the start of the parameter list.
			if( s.compare( i , 2 , "()" )==0 || s.compare( i , 2 , "[]" )==0 ) return i+2;
			if( i<s.size() && std::strchr( "+-*/%^&|~!=<>," , s[i] ) )
			{
				while( i<s.size() && s[i]!='(' ) i++;
				return i;
			}
			// Conversion and allocation operators: a type or keyword up to the parameter list.
			int angle = 0;
			for( ; i<s.size() ; i++ )
			{
				if( s[i]=='<' ) angle++;
				else if( s[i]=='>' ) angle--;
				else if( s[i]=='(' && angle<=0 ) break;
			}
			return i;
		}

		// Drops leading pointer and reference marks and the "{anonymous}::" of
		// unnamed namespaces, which tell a reader nothing.
		std::string StripPointerMarks( std::string name )
		{
			static const std::string Anonymous = "{anonymous}::";
			for( size_t at=name.find( Anonymous ) ; at!=std::string::npos ; at=name.find( Anonymous ) ) name.erase( at , Anonymous.size() );
			// A signature such as "char *Name()" leaves "*Name" after its last space, hence the
			// trimming.
			size_t first = name.find_first_not_of( "*& " );
			return first==std::string::npos ? std::string() : name.substr( first );
		}
	}

	std::string QualifiedFunctionName( const char *prettyFunction )
	{
		std::string s( prettyFunction );
		size_t with = s.find( " [with " );
		if( with!=std::string::npos ) s.resize( with );

		// The name runs from just after the last top-level space before the
		// parameter list (skipping the return type) up to that list.
		int angle = 0;
		// For "void A::f(int)" the space at 4 sets nameStart to 5 and the parenthesis at 9 ends
		// the scan, giving "A::f".
		size_t nameStart = 0;
		for( size_t i=0 ; i<s.size() ; i++ )
		{
			// Jumping over the token keeps its brackets out of angle and the blank of "operator
			// bool" from becoming a name start; the -1 balances the loop's i++.
			if( IsOperatorKeyword( s , i ) ){ i = SkipOperatorToken( s , i+8 ) - 1 ; continue; }
			char c = s[i];
			if( c=='<' ) angle++;
			else if( c=='>' ) angle--;
			else if( angle==0 && c==' ' ) nameStart = i+1;
			else if( angle==0 && c=='(' )
			{
				// "(*" opens the declarator of a returned function pointer, not the parameter list.
				if( i+1<s.size() && ( s[i+1]=='*' || s[i+1]=='&' ) ) continue;
				return StripPointerMarks( s.substr( nameStart , i-nameStart ) );
			}
		}
		return StripPointerMarks( s.substr( nameStart ) );
	}

	std::string ComposeMessage( const std::string &header , const char *file , int line , const std::string &function , const std::string &text )
	{
		std::string indent( header.size()+1 , ' ' );
		std::stringstream stream;
		stream << header << " " << file << " (Line " << line << ")" << "\n";
		stream << indent << function << "\n";
		stream << indent << text;
		return stream.str();
	}

	void ExitWithFailure( void )
	{
		// _Exit runs no destructors or atexit handlers and need not write buffered output, so the
		// flushes have to come first.
		std::cout.flush();
		std::cerr.flush();
		fflush( stdout );
		fflush( stderr );
		std::_Exit( EXIT_FAILURE );
	}

	namespace
	{
		thread_local const MessageSink *InstalledSink = nullptr;
		// One lock for all warnings keeps concurrent messages whole.
		std::mutex WarningMutex;

		void DeliverWarning( const std::string &message )
		{
			// Held while the sink's callback runs, so a callback must not raise a warning itself:
			// the mutex is not recursive.
			std::lock_guard< std::mutex > lock( WarningMutex );
			if( InstalledSink && InstalledSink->warning ){ InstalledSink->warning( message ) ; return; }
			fprintf( stderr , "%s\n" , message.c_str() );
			fflush( stderr );
		}
	}

	// _previous takes the old sink before the body replaces it, which lets nested scopes unwind.
	ScopedMessageSink::ScopedMessageSink( const MessageSink *sink ) : _previous( InstalledSink ){ InstalledSink = sink; }

	ScopedMessageSink::~ScopedMessageSink( void ){ InstalledSink = _previous; }

	const MessageSink *CurrentMessageSink( void ){ return InstalledSink; }

	std::ostream &Progress( void ){ return InstalledSink && InstalledSink->progress ? *InstalledSink->progress : std::cout; }

	void WriteWarning( const char *file , int line , const std::string &function , const std::string &text )
	{
		DeliverWarning( ComposeMessage( "[WARNING]" , file , line , function , text ) );
	}

	void WarnPlain( const std::string &message ){ DeliverWarning( message ); }

	void ThrowError( const char *file , int line , const std::string &function , const std::string &text , bool argumentFault )
	{
		Exception::Composed message{ ComposeMessage( "[ERROR]" , file , line , function , text ) };
		if( argumentFault ) throw InvalidArgument( std::move( message ) );
		throw Exception( std::move( message ) );
	}

	void ErrorOutPlain( const char *format , ... )
	{
		va_list args , copy;
		va_start( args , format );
		// The measuring pass uses up its argument list, so it works on a copy and args stays fresh
		// for the second pass.
		va_copy( copy , args );
		int length = vsnprintf( nullptr , 0 , format , copy );
		va_end( copy );
		std::string text( length>0 ? (size_t)length : 0 , '\0' );
		if( length>0 ) vsnprintf( &text[0] , text.size()+1 , format , args );
		va_end( args );
		if( !text.empty() && text.back()=='\n' ) text.pop_back();
		throw Exception( Exception::Composed{ text } );
	}

	int RunReportingExceptions( const std::function< int ( void ) > &run )
	{
		// Exception derives from std::exception and must be caught first, or its finished message
		// would gain a second header.
		try{ return run(); }
		catch( const Exception &e ){ fprintf( stderr , "%s\n" , e.what() ); }
		catch( const std::exception &e ){ fprintf( stderr , "[EXCEPTION] %s\n" , e.what() ); }
		catch( ... ){ fprintf( stderr , "[EXCEPTION] unknown exception\n" ); }
		std::cout.flush();
		fflush( stderr );
		return EXIT_FAILURE;
	}

	double Time( void )
	{
		struct timeval t;
		gettimeofday( &t , nullptr );
		// Integer division drops the microseconds: 123999 becomes 123, that is 0.123 seconds.
		return (double)t.tv_sec + (double)( t.tv_usec/1000 ) / 1000.;
	}

	size_t PeakMemoryUsage( void )
	{
		struct rusage usage;
		if( getrusage( RUSAGE_SELF , &usage ) ) return 0;
		return (size_t)usage.ru_maxrss * 1024;   // Linux reports kilobytes
	}

	thread_local int StageTimer::NestingLevel = 1;
	thread_local int StageTimer::LabelWidth = 30;

	StageTimer::StageTimer( char fill ) : _start( Time() ) , _accumulated( 0 ) , _fill( fill ) , _nesting( NestingLevel++ ) , _precision( 2 ) {}

	StageTimer::~StageTimer( void ){ NestingLevel--; }

	void StageTimer::restart( void ){ _start = Time() , _accumulated = 0; }

	double StageTimer::elapsed( void ) const
	{
		if( _start==std::numeric_limits< double >::infinity() ) return _accumulated;
		return Time() - _start + _accumulated;
	}

	std::string StageTimer::operator()( const std::string &label )
	{
		std::stringstream stream;
		int length = (int)label.size();
		// At the default width a timer at nesting 2 indents by 30 columns, and the label "Solve"
		// then gets 25 fill characters to reach the full width.
		int pad = ( _nesting-1 ) * LabelWidth;
		if( length<pad ) stream << std::string( pad , ' ' );
		if( length<LabelWidth ) stream << std::string( LabelWidth-length , _fill );
		stream << label << ": ";
		stream << std::fixed << std::setprecision( _precision ) << elapsed();
		stream << " (s), " << ( PeakMemoryUsage() >> 20 ) << " (MB)";
		restart();
		return stream.str();
	}
}
