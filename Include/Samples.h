// Reading the input point set: sample positions from a PLY file or a text file.
#ifndef TARSEL_SAMPLES_INCLUDED
#define TARSEL_SAMPLES_INCLUDED

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/Ply.h"
#include "Tarsel/PlyVertexData.h"

namespace Tarsel
{
	namespace Samples
	{
		// The text after the last '.' in upper case (ASCII letters only); empty without a '.'.
		inline std::string UpperCaseExtension( const std::string &fileName )
		{
			size_t dot = fileName.find_last_of( '.' );
			if( dot==std::string::npos ) return std::string();
			std::string extension = fileName.substr( dot+1 );
			for( char &c : extension ) if( c>='a' && c<='z' ) c = c - 'a' + 'A';
			return extension;
		}

		// Positions of the "vertex" element of a PLY file (x, y and z only; a
		// missing coordinate reads as 0).
		inline std::vector< Point< double , 3 > > _ReadPlyPositions( const std::string &fileName )
		{
			std::vector< Point< double , 3 > > positions;
			VertexFactory::PositionFactory< double , 3 > factory( VertexFactory::DOUBLE );
			bool flags[3];
			PLY::Read( fileName , factory , positions , flags );
			return positions;
		}

		// The numbers of one line of a text file, appended to numbers: separated by
		// white space, commas or semicolons, up to the end of the line or to the
		// first text that is not a number. Returns false on such text. A line whose
		// first characters are '#' or "//" is a comment and holds none.
		inline bool _AppendLineNumbers( const char *line , std::vector< double > &numbers )
		{
			auto isSeparator = []( char c ){ return c==' ' || c=='\t' || c=='\r' || c=='\n' || c=='\v' || c=='\f' || c==',' || c==';'; };
			const char *c = line;
			while( *c==' ' || *c=='\t' ) c++;
			if( c[0]=='#' || ( c[0]=='/' && c[1]=='/' ) ) return true;
			for( ;; )
			{
				while( *c && isSeparator( *c ) ) c++;
				if( !*c ) return true;
				char *end;
				double v = std::strtod( c , &end );
				if( end==c ) return false;
				numbers.push_back( v );
				c = end;
			}
		}

		// Points of a text file, at double precision (scans in metres with survey
		// offsets need more than a float's 7 digits). A file whose lines all hold
		// the same count of numbers, more than three, is a table of one point a line
		// whose first three columns are x, y and z (normals, colours or an intensity
		// may follow); read three at a time it would turn the other columns into
		// points. A first line of one number over such lines (of three numbers or
		// more) is the point count some scanners write, and is skipped. Any other
		// layout is read as numbers taken three at a time across lines, an
		// incomplete last triple dropped.
		inline std::vector< Point< double , 3 > > _ReadTextPositions( const std::string &fileName )
		{
			FILE *fp = fopen( fileName.c_str() , "r" );
			if( !fp ) ERROR_OUT( "Failed to open file for readings: " , fileName );
			std::vector< double > numbers;
			// The count of numbers on the first line, the count on each later one
			// while they agree, and whether they do.
			size_t firstColumns = 0 , columns = 0 , lines = 0;
			bool sameColumns = true , stopped = false;
			char *line = nullptr;
			size_t capacity = 0;
			while( !stopped && getline( &line , &capacity , fp )!=-1 )
			{
				size_t before = numbers.size();
				stopped = !_AppendLineNumbers( line , numbers );
				size_t count = numbers.size() - before;
				// A line cut short by text says nothing of the layout.
				if( !count || stopped ) continue;
				if( !lines ) firstColumns = count;
				else if( lines==1 ) columns = count;
				else if( count!=columns ) sameColumns = false;
				lines++;
			}
			free( line );
			fclose( fp );

			size_t first = 0 , stride = 3;
			if( lines>1 && sameColumns )
			{
				if( firstColumns==1 && columns>=3 ) first = 1 , stride = columns;
				else if( firstColumns==columns && columns>3 ) stride = columns;
			}
			std::vector< Point< double , 3 > > positions;
			positions.reserve( numbers.size() / stride );
			for( size_t i=first ; i+3<=numbers.size() ; i+=stride ) positions.emplace_back( numbers[i] , numbers[i+1] , numbers[i+2] );
			// Text that is not a number ends the input early; say so rather than drop the rest quietly.
			if( stopped ) WARN( "Stopped reading " , fileName , " at text that is not a number, after " , positions.size() , " points" );
			return positions;
		}

		// Reads the sample positions named by fileName, in file order. A name whose
		// extension is "ply" in any letter case is read as a PLY file, any other
		// name as text. Points with a coordinate that is not a finite number are
		// skipped with a warning: depth sensors write NaN for the pixels they did
		// not measure, and a frame of them is still a scan.
		inline std::vector< Point< double , 3 > > ReadSamples( const std::string &fileName )
		{
			std::vector< Point< double , 3 > > positions = UpperCaseExtension( fileName )=="PLY" ? _ReadPlyPositions( fileName ) : _ReadTextPositions( fileName );
			auto finite = []( const Point< double , 3 > &p ){ return std::isfinite( p[0] ) && std::isfinite( p[1] ) && std::isfinite( p[2] ); };
			size_t kept = 0 , first = positions.size();   // first: the first point skipped
			for( size_t i=0 ; i<positions.size() ; i++ )
			{
				if( finite( positions[i] ) ) positions[ kept++ ] = positions[i];
				else if( first==positions.size() ) first = i;
			}
			if( kept<positions.size() )
			{
				const size_t skipped = positions.size() - kept;
				WARN( "Skipped " , skipped , " of the " , positions.size() , " points of " , fileName , ": a coordinate is not a finite number (the first: point " , first , ")" );
				positions.resize( kept );
			}
			return positions;
		}
	}
}

#endif // TARSEL_SAMPLES_INCLUDED
