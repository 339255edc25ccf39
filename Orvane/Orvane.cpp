// Orvane: sign-free surface reconstruction from unoriented points.
#include <cstdio>
#include <iostream>
#include <string>
#include "Tarsel/CmdLineParser.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;

CmdLineParameter< std::string > In( "in" ) , Out( "out" );
CmdLineParameter< unsigned int > Depth( "depth" , 7 ) , SolveDepth( "solveDepth" , 0 ) , ExtractDepth( "extractDepth" , 0 ) , KernelDepth( "kDepth" , 0 );
CmdLineParameter< unsigned int > DensityRadius( "dRadius" , 1 ) , TensorRadius( "tRadius" , 1 );
CmdLineParameter< unsigned int > CoarseIters( "coarseIters" , 512 ) , Iters( "iters" , 10 ) , Verbose( "verbose" , 0 );
CmdLineParameter< double > ScreeningWeight( "sWeight" , 50000. ) , StiffnessWeight( "dWeight" , 100. );
CmdLineReadable SingleLevel( "singleLevel" );
CmdLineParameter< double > Scale( "scale" , 1.25 ) , IterationMultiplier( "iMult" , 2. );
CmdLineParameter< unsigned int > MinDepth( "minDepth" , 3 );
CmdLineReadable Triangulate( "triangulate" );
CmdLineParameter< unsigned int > NearestNeighbors( "nn" , 20 ) , DilationRadius( "dilationRadius" , 3 );
CmdLineReadable NoSign( "noSign" ) , FirstOrder( "firstOrder" );
CmdLineParameter< double > SamplesPerNode( "samplesPerNode" , 2. );

// The parse order; it is also the order of the listing printed after an unknown option.
CmdLineReadable *Parameters[] =
{
	&In , &Out , &Depth , &SolveDepth , &ExtractDepth , &KernelDepth , &DensityRadius , &TensorRadius ,
	&CoarseIters , &Iters , &Verbose , &ScreeningWeight , &StiffnessWeight , &SingleLevel , &Scale ,
	&IterationMultiplier , &MinDepth , &Triangulate , &NearestNeighbors , &DilationRadius , &NoSign ,
	&FirstOrder , &SamplesPerNode , nullptr
};

// Prints the usage text with the options' current values.
static void ShowUsage( const char *executable )
{
	printf( "Usage %s:\n" , executable );
	printf( "\t --%s <oriented input points>\n" , In.name.c_str() );
	printf( "\t[--%s <output grid/mesh>]\n" , Out.name.c_str() );
	printf( "\t[--%s <grid depth>=%d]\n" , Depth.name.c_str() , (int)Depth.value );
	printf( "\t[--%s <solver depth>]\n" , SolveDepth.name.c_str() );
	printf( "\t[--%s <extraction depth>]\n" , ExtractDepth.name.c_str() );
	printf( "\t[--%s <kernel depth>=depth]\n" , KernelDepth.name.c_str() );
	printf( "\t[--%s <minimum hierarchy solver depth>=%d]\n" , MinDepth.name.c_str() , (int)MinDepth.value );
	printf( "\t[--%s <density kernel radius>=%d]\n" , DensityRadius.name.c_str() , (int)DensityRadius.value );
	printf( "\t[--%s <tensor kernel radius>=%d]\n" , TensorRadius.name.c_str() , (int)TensorRadius.value );
	printf( "\t[--%s <coarse solver iterations>=%d]\n" , CoarseIters.name.c_str() , (int)CoarseIters.value );
	printf( "\t[--%s <solver iterations>=%d]\n" , Iters.name.c_str() , (int)Iters.value );
	printf( "\t[--%s <screening weight>=%g]\n" , ScreeningWeight.name.c_str() , ScreeningWeight.value );
	printf( "\t[--%s <boundary stiffness weight>=%g]\n" , StiffnessWeight.name.c_str() , StiffnessWeight.value );
	printf( "\t[--%s <bounding box scale>=%f]\n" , Scale.name.c_str() , Scale.value );
	printf( "\t[--%s <iteration multiplier>=%f]\n" , IterationMultiplier.name.c_str() , IterationMultiplier.value );
	printf( "\t[--%s <nearest neighbors for normal fitting>=%d]\n" , NearestNeighbors.name.c_str() , (int)NearestNeighbors.value );
	printf( "\t[--%s <adaptive dilation radius>=%d]\n" , DilationRadius.name.c_str() , (int)DilationRadius.value );
	printf( "\t[--%s <number of samples per node>=%f]\n" , SamplesPerNode.name.c_str() , SamplesPerNode.value );
	printf( "\t[--%s]\n" , SingleLevel.name.c_str() );
	printf( "\t[--%s]\n" , NoSign.name.c_str() );
	printf( "\t[--%s]\n" , Triangulate.name.c_str() );
	printf( "\t[--%s]\n" , FirstOrder.name.c_str() );
	printf( "\t[--%s <verbosity>=%d]\n" , Verbose.name.c_str() , (int)Verbose.value );
}

// PLACEHOLDER: does nothing yet. Reading the samples and reconstructing from
// them is still to be written; until then a run only prints its timing line.
static void ExecuteFile( const std::string &fileName )
{
}

int main( int argc , char *argv[] )
{
	return RunReportingExceptions( [&]( void )
	{
		CmdLineParse( argc-1 , argv+1 , Parameters );
		if( !In.isSet ){ ShowUsage( argv[0] ) ; return 0; }

		if( KernelDepth.isSet && KernelDepth.value>Depth.value )
		{
			WARN( "Kernel depth exceeds depth: " , KernelDepth.value , " <- " , Depth.value );
			KernelDepth.value = Depth.value;
		}
		else if( !KernelDepth.isSet ) KernelDepth.value = Depth.value;

		StageTimer::LabelWidth = 18;
		StageTimer timer( '.' );
		ExecuteFile( In.value );
		std::cout << timer( "Performance" ) << std::endl;
		return 0;
	} );
}
