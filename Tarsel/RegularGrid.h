// Writing a scalar field sampled on a regular grid.
//
// File layout: "G<dim>", "1 <TYPE>", the resolution, the grid-to-world
// transform one row per line (single precision, "%f"), then the values as raw
// doubles in the machine's byte order, x fastest, right after the last newline.
#ifndef TARSEL_REGULAR_GRID_INCLUDED
#define TARSEL_REGULAR_GRID_INCLUDED

#include <cstdio>
#include <string>
#include "Tarsel/AtomicFile.h"
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"

namespace Tarsel
{
	template< unsigned int Dim , typename Real > struct RegularGrid;

	template<>
	struct RegularGrid< 3 , double >
	{
		// In: file name (used as it stands), resolution per axis, res[0]*res[1]*res[2]
		// values with x fastest, the transform taking vertex (i,j,k) to world space.
		// Out: the file, which appears only once it is complete; failing to
		// create or write it is a fatal error.
		static void Write( const std::string &fileName , const unsigned int res[3] , const double *values , const XForm< double , 4 > &gridToWorld )
		{
			AtomicFile file( fileName );
			if( !file.isOpen() ) ERROR_OUT( "Failed to open grid file for writing: " , fileName );
			FILE *fp = file.file();
			fprintf( fp , "G%d\n" , 3 );
			fprintf( fp , "%d %s\n" , 1 , "DOUBLE" );
			fprintf( fp , "%d %d %d\n" , (int)res[0] , (int)res[1] , (int)res[2] );
			for( unsigned int r=0 ; r<4 ; r++ )
				fprintf( fp , "%f %f %f %f\n" , (double)(float)gridToWorld(0,r) , (double)(float)gridToWorld(1,r) , (double)(float)gridToWorld(2,r) , (double)(float)gridToWorld(3,r) );
			size_t count = (size_t)res[0] * res[1] * res[2];
			bool written = count==0 || fwrite( values , sizeof( double ) , count , fp )==count;
			if( !written ){ file.abandon() ; ERROR_OUT( "Failed to write grid file: " , fileName ); }
			if( !file.commit() ) ERROR_OUT( "Failed to write grid file: " , fileName );
		}
	};
}

#endif // TARSEL_REGULAR_GRID_INCLUDED
