/*
 * Walks the arguments once, looks each name up in the option list and lets the option found
 * consume its own value.
 */
#include "Tarsel/CmdLineParser.h"

#include <cstdio>
#include <cstring>

namespace Tarsel
{
	namespace
	{
		CmdLineReadable *FindOption( CmdLineReadable **options , const char *name )
		{
			// The whole name must match, case included; if two options share a name, the first one
			// listed wins.
			for( CmdLineReadable **o=options ; *o ; o++ ) if( (*o)->name==name ) return *o;
			return nullptr;
		}

		void ListOptions( CmdLineReadable **options )
		{
			for( CmdLineReadable **o=options ; *o ; o++ ) fprintf( stderr , "\t--%s\n" , (*o)->name.c_str() );
			fflush( stderr );
		}
	}

	void CmdLineParse( int argc , char **argv , CmdLineReadable **options )
	{
		for( int a=0 ; a<argc ; )
		{
			const char *argument = argv[a++];
			if( std::strncmp( argument , "--" , 2 )!=0 )
			{
				WARN( "Parameter name should be of the form --<name>: " , argument );
				continue;
			}
			CmdLineReadable *option = FindOption( options , argument+2 );
			if( !option )
			{
				WARN( "Invalid option: " , argument );
				ListOptions( options );
				// Only the name is skipped: after an unknown "--foo 3", the 3 draws its own
				// warning.
				continue;
			}
			// Adding the returned count keeps a consumed value from being parsed as a name.
			a += option->read( argv+a , argc-a );
		}
	}
}
