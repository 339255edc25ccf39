// Vertex and cell offsets as the messages of the hat spaces print them.
#ifndef HAT_OFFSET_STRING_INCLUDED
#define HAT_OFFSET_STRING_INCLUDED

#include <sstream>
#include <string>

namespace Tarsel
{
	namespace Hat
	{
		// In: Dim coordinates. Out: "( x , y , z )".
		template< unsigned int Dim >
		std::string OffsetString( const int *v )
		{
			std::stringstream stream;
			stream << "( ";
			for( unsigned int i=0 ; i<Dim ; i++ ) stream << ( i ? " , " : "" ) << v[i];
			stream << " )";
			return stream.str();
		}
	}
}

#endif // HAT_OFFSET_STRING_INCLUDED
