#include "Tarsel/Messages.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sys/resource.h>
#include <sys/time.h>

namespace Tarsel
{
	std::string QualifiedFunctionName( const char *prettyFunction )
	{
		std::string s( prettyFunction );
		size_t with = s.find( " [with " );
		if( with!=std::string::npos ) s = s.substr( 0 , with );

		// Find the opening parenthesis of the parameter list: the first '(' outside
		// template brackets that does not belong to "operator()".
		int angle = 0;
		size_t open = std::string::npos;
		for( size_t i=0 ; i<s.size() ; i++ )
		{
			char c = s[i];
			if( c=='<' ) angle++;
			else if( c=='>' && angle>0 ) angle--;
			else if( c=='(' && angle==0 )
			{
				if( i>=8 && s.compare( i-8 , 8 , "operator" )==0 && i+1<s.size() && s[i+1]==')' ){ i++ ; continue; }
				open = i;
				break;
			}
		}
		if( open!=std::string::npos ) s = s.substr( 0 , open );

		// Drop the return type: everything up to the last space outside template brackets.
		angle = 0;
		size_t lastSpace = std::string::npos;
		for( size_t i=0 ; i<s.size() ; i++ )
		{
			char c = s[i];
			if( c=='<' ) angle++;
			else if( c=='>' && angle>0 ) angle--;
			else if( c==' ' && angle==0 ) lastSpace = i;
		}
		if( lastSpace!=std::string::npos ) s = s.substr( lastSpace+1 );
		// Pointer or reference return types leave their marker glued to the name.
		while( !s.empty() && ( s[0]=='*' || s[0]=='&' ) ) s = s.substr( 1 );
		return s;
	}

	void ExitWithFailure( void )
	{
		std::cout.flush();
		fflush( stdout );
		fflush( stderr );
		std::_Exit( EXIT_FAILURE );
	}

	void ErrorOutPlain( const char *format , ... )
	{
		static std::mutex plainMutex;
		plainMutex.lock();
		va_list args;
		va_start( args , format );
		vfprintf( stderr , format , args );
		va_end( args );
		ExitWithFailure();
	}

	double Time( void )
	{
		struct timeval t;
		gettimeofday( &t , nullptr );
		return (double)t.tv_sec + (double)( t.tv_usec/1000 ) / 1000.;
	}

	size_t PeakMemoryUsage( void )
	{
		struct rusage usage;
		if( getrusage( RUSAGE_SELF , &usage ) ) return 0;
		return (size_t)usage.ru_maxrss * 1024;   // Linux reports kilobytes
	}

	int StageTimer::NestingLevel = 1;
	int StageTimer::LabelWidth = 30;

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
		int pad = ( _nesting-1 ) * LabelWidth;
		if( (int)label.size()<pad ) stream << std::string( pad , ' ' );
		if( (int)label.size()<LabelWidth ) stream << std::string( LabelWidth-label.size() , _fill );
		stream << label << ": ";
		stream << std::fixed << std::setprecision( _precision ) << elapsed();
		stream << " (s), " << ( PeakMemoryUsage() >> 20 ) << " (MB)";
		restart();
		return stream.str();
	}
}
