// Command-line options: each option is an object that knows its name, whether
// it was given, and (for valued options) its value. CmdLineParse walks the
// arguments once and hands each "--name" to the matching object.
#ifndef TARSEL_CMD_LINE_PARSER_INCLUDED
#define TARSEL_CMD_LINE_PARSER_INCLUDED

#include <sstream>
#include <string>
#include "Tarsel/Messages.h"

namespace Tarsel
{
	// An option without a value (a flag), and the base of all options.
	struct CmdLineReadable
	{
		std::string name;   // as typed after the two dashes
		bool isSet;         // whether the option was seen on the command line

		// An option called name (without the dashes), not yet seen.
		CmdLineReadable( const std::string &name ) : name( name ) , isSet( false ) {}
		virtual ~CmdLineReadable( void ) {}

		// Given the arguments that follow the option name (argv[0..argc) ),
		// takes what the option needs and returns how many it consumed.
		// A flag just marks itself as set and consumes nothing.
		virtual int read( char **argv , int argc ){ isSet = true ; return 0; }
	};

	// Converts the option text into a value with one formatted stream
	// extraction; the value keeps what the extraction leaves. Returns false when
	// the text is not entirely a number (failed extraction or trailing characters).
	template< typename T >
	bool ReadOptionValue( const std::string &text , T &value )
	{
		std::stringstream stream( text );
		stream >> value;
		if( stream.fail() ) return false;
		stream >> std::ws;
		return stream.eof();
	}
	// A text option takes the text as it stands.
	inline bool ReadOptionValue( const std::string &text , std::string &value ){ value = text ; return true; }

	// An option followed by one value argument. T is std::string, unsigned int or double.
	template< typename T >
	struct CmdLineParameter : public CmdLineReadable
	{
		T value;

		// An option called name, not yet seen, whose value is T() or defaultValue until read.
		CmdLineParameter( const std::string &name ) : CmdLineReadable( name ) , value() {}
		CmdLineParameter( const std::string &name , T defaultValue ) : CmdLineReadable( name ) , value( defaultValue ) {}

		// Takes the next argument whatever it looks like (also "--..."). With no
		// argument left the option stays unset. Text that is not a number still
		// sets the option, to what the extraction left, and draws a warning.
		int read( char **argv , int argc ) override
		{
			if( argc<=0 ) return 0;
			if( !ReadOptionValue( std::string( argv[0] ) , value ) )
				WARN( "Value of --" , name , " is not a number: \"" , argv[0] , "\", using " , value );
			isSet = true;
			return 1;
		}
	};

	// Parses the arguments after the program name (pass argc-1 and argv+1)
	// against the null-terminated option list. Unknown or malformed arguments
	// draw a warning and are skipped; parsing never stops early. An option
	// given twice keeps its last value.
	void CmdLineParse( int argc , char **argv , CmdLineReadable **options );
}

#endif // TARSEL_CMD_LINE_PARSER_INCLUDED
