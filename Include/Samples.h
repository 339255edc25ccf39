// Reading the input point set: sample positions from a PLY file or a text file.
#ifndef TARSEL_SAMPLES_INCLUDED
#define TARSEL_SAMPLES_INCLUDED

#include <cmath>
#include <cstdio>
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

		// Whitespace-separated numbers taken three at a time, at double precision
		// (scans in metres with survey offsets need more than a float's 7 digits);
		// an incomplete last triple is dropped.
		inline std::vector< Point< double , 3 > > _ReadTextPositions( const std::string &fileName )
		{
			std::vector< Point< double , 3 > > positions;
			FILE *fp = fopen( fileName.c_str() , "r" );
			if( !fp ) ERROR_OUT( "Failed to open file for readings: " , fileName );
			double v[3];
			int result = 1;
			for( ;; )
			{
				int d = 0;
				while( d<3 && ( result=fscanf( fp , " %lf" , v+d ) )==1 ) d++;
				if( d<3 ) break;
				positions.emplace_back( v[0] , v[1] , v[2] );
			}
			fclose( fp );
			// Text that is not a number ends the input early; say so rather than drop the rest quietly.
			if( result==0 ) WARN( "Stopped reading " , fileName , " at text that is not a number, after " , positions.size() , " points" );
			return positions;
		}

		// Reads the sample positions named by fileName, in file order. A name whose
		// extension is "ply" in any letter case is read as a PLY file, any other
		// name as text. A coordinate that is not a finite number is a fatal error.
		inline std::vector< Point< double , 3 > > ReadSamples( const std::string &fileName )
		{
			std::vector< Point< double , 3 > > positions = UpperCaseExtension( fileName )=="PLY" ? _ReadPlyPositions( fileName ) : _ReadTextPositions( fileName );
			for( size_t i=0 ; i<positions.size() ; i++ )
				for( unsigned int d=0 ; d<3 ; d++ ) if( !std::isfinite( positions[i][d] ) )
					ERROR_OUT( "Sample " , i , " of " , fileName , " has a coordinate that is not a finite number: " , positions[i] );
			return positions;
		}
	}
}

#endif // TARSEL_SAMPLES_INCLUDED
