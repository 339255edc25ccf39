// Orvane: sign-free surface reconstruction from unoriented points.
#include <cstdio>
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

int main( int argc , char *argv[] )
{
	printf( "Usage %s:\n" , argv[0] );
	return 0;
}
