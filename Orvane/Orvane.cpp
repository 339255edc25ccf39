// Orvane: sign-free surface reconstruction from unoriented points.
// The command line over the library's pipeline: options in, files out.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

#include "Include/Samples.h"
#include "Orvane/Orvane.Pipeline.h"
#include "Tarsel/CmdLineParser.h"
#include "Tarsel/Messages.h"
#include "Tarsel/Ply.h"
#include "Tarsel/RegularGrid.h"

using namespace Tarsel;

CmdLineParameter< std::string > In( "in" ) , Out( "out" );
CmdLineParameter< unsigned int > Depth( "depth" , 7 ) , SolveDepth( "solveDepth" , 0 ) , ExtractDepth( "extractDepth" , 0 ) , KernelDepth( "kDepth" , 0 );
CmdLineParameter< unsigned int > DensityRadius( "dRadius" , 1 ) , TensorRadius( "tRadius" , 1 );
CmdLineParameter< unsigned int > CoarseIters( "coarseIters" , 512 ) , Iters( "iters" , 10 ) , Verbose( "verbose" , 0 );
// The weights hold for unit tensors in the unit cube, whatever the input's unit;
// the defaults give the surfaces that 5e4 and 1e2 gave to an input whose
// bounding cube is the unit cube when the tensors were scaled by the square of
// the unit-cube scale (1/1.25^2).
CmdLineParameter< double > ScreeningWeight( "sWeight" , 78125. ) , StiffnessWeight( "dWeight" , 156.25 );
CmdLineReadable SingleLevel( "singleLevel" );
CmdLineParameter< double > Scale( "scale" , 1.25 ) , IterationMultiplier( "iMult" , 2. ) , IterationTolerance( "iterTol" , 1e-4 );
CmdLineParameter< unsigned int > MinDepth( "minDepth" , 3 );
CmdLineReadable Triangulate( "triangulate" );
CmdLineParameter< unsigned int > NearestNeighbors( "nn" , 20 ) , DilationRadius( "dilationRadius" , 3 );
CmdLineReadable NoSign( "noSign" ) , FirstOrder( "firstOrder" ) , KeepSmall( "keepSmall" ) , KeepOutliers( "keepOutliers" );
CmdLineParameter< double > SamplesPerNode( "samplesPerNode" , 2. );

// The parse order; it is also the order of the listing printed after an unknown option.
CmdLineReadable *Parameters[] =
{
	&In , &Out , &Depth , &SolveDepth , &ExtractDepth , &KernelDepth , &DensityRadius , &TensorRadius ,
	&CoarseIters , &Iters , &Verbose , &ScreeningWeight , &StiffnessWeight , &SingleLevel , &Scale ,
	&IterationMultiplier , &MinDepth , &Triangulate , &NearestNeighbors , &DilationRadius , &NoSign ,
	&FirstOrder , &SamplesPerNode , &KeepSmall , &IterationTolerance , &KeepOutliers , nullptr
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
	printf( "\t[--%s <sweeps stop below this share of the first sweep's largest step, 0 for all>=%g]\n" , IterationTolerance.name.c_str() , IterationTolerance.value );
	printf( "\t[--%s <nearest neighbors for normal fitting>=%d]\n" , NearestNeighbors.name.c_str() , (int)NearestNeighbors.value );
	printf( "\t[--%s <adaptive dilation radius>=%d]\n" , DilationRadius.name.c_str() , (int)DilationRadius.value );
	printf( "\t[--%s <number of samples per node>=%f]\n" , SamplesPerNode.name.c_str() , SamplesPerNode.value );
	printf( "\t[--%s]\n" , SingleLevel.name.c_str() );
	printf( "\t[--%s]\n" , NoSign.name.c_str() );
	printf( "\t[--%s]\n" , Triangulate.name.c_str() );
	printf( "\t[--%s]\n" , FirstOrder.name.c_str() );
	printf( "\t[--%s]\n" , KeepSmall.name.c_str() );
	printf( "\t[--%s]\n" , KeepOutliers.name.c_str() );
	printf( "\t[--%s <verbosity>=%d]\n" , Verbose.name.c_str() , (int)Verbose.value );
}

// The options as the library takes them.
static Orvane::Options ParsedOptions( void )
{
	Orvane::Options o;
	o.depth = Depth.value , o.minDepth = MinDepth.value;
	if( SolveDepth.isSet ) o.solveDepth = SolveDepth.value;
	if( ExtractDepth.isSet ) o.extractDepth = ExtractDepth.value;
	if( KernelDepth.isSet ) o.kDepth = KernelDepth.value;
	o.dRadius = DensityRadius.value , o.tRadius = TensorRadius.value;
	o.coarseIters = CoarseIters.value , o.iters = Iters.value , o.verbose = Verbose.value;
	o.sWeight = ScreeningWeight.value , o.dWeight = StiffnessWeight.value;
	o.singleLevel = SingleLevel.isSet , o.scale = Scale.value , o.iMult = IterationMultiplier.value , o.iterTol = IterationTolerance.value;
	o.triangulate = Triangulate.isSet , o.nn = NearestNeighbors.value , o.dilationRadius = DilationRadius.value;
	o.noSign = NoSign.isSet , o.firstOrder = FirstOrder.isSet , o.samplesPerNode = SamplesPerNode.value;
	o.keepSmall = KeepSmall.isSet , o.keepOutliers = KeepOutliers.isSet;
	return o;
}

// The extension of a file name (text after the last '.', the whole name without one), lower-cased.
static std::string LowerExtension( const std::string &fileName )
{
	size_t dot = fileName.rfind( '.' );
	std::string ext = dot==std::string::npos ? fileName : fileName.substr( dot+1 );
	for( char &c : ext ) if( c>='A' && c<='Z' ) c = (char)( c - 'A' + 'a' );
	return ext;
}

// What --out asks the run for, from its extension; false for a file type no writer takes.
static bool RequestedOutput( Orvane::Pipeline::Output &output )
{
	using Orvane::Pipeline::Output;
	std::string kind = Out.isSet ? LowerExtension( Out.value ) : std::string();
	if( !Out.isSet ) output = Output::None;
	else if( kind=="grid" ) output = Output::Grid;
	else if( kind=="ply" ) output = Output::Mesh;
	else return false;
	return true;
}

// The run's ends: --in is read, the grid or the level set is written to --out.
static Orvane::Pipeline::Hooks FileHooks( void )
{
	using namespace Orvane::Pipeline;
	Hooks hooks;
	hooks.readPoints = [&]( void ){ return Samples::ReadSamples( In.value ); };
	hooks.grid = [&]( GridValues &&grid ){ RegularGrid< 3 , double >::Write( Out.value , grid.resolution , grid.values.data() , grid.gridToWorld ); };
	hooks.levelSet = [&]( LevelSet &&mesh )
	{
		VertexFactory::PositionFactory< double , 3 > factory( VertexFactory::DOUBLE );
		PLY::WritePolygons( Out.value , factory , mesh.vertices , mesh.polygons );
	};
	return hooks;
}

// Reads --in, reconstructs and writes --out: a grid of function values or the
// zero level set. The options and the output's file type are settled first, so
// that a run that could not write its result does no work.
static void Reconstruct( void )
{
	using namespace Orvane::Pipeline;
	Settings settings = Settle( ParsedOptions() );
	Output output;
	if( !RequestedOutput( output ) ){ WARN( "Unsupported file type: " , Out.value ) ; return; }
	Run( settings , output , FileHooks() );
}

// The OpenMP runtime lets a waiting thread spin 300000 rounds before it sleeps.
// On a machine shared with other work those spins take the CPU from the very
// thread the others wait for: a run of 1.2 s took 6.4 s beside four busy
// processes on 15 cores, and 1.9 s with 10000 rounds, which costs nothing on an
// idle machine. The runtime reads the setting once, when it loads, so the
// program starts itself again with it, unless the user has set the waiting
// policy or the spin count; if that fails the run goes on as it is.
static void RestartWithShortSpins( char *argv[] )
{
	if( getenv( "GOMP_SPINCOUNT" ) || getenv( "OMP_WAIT_POLICY" ) ) return;
	if( setenv( "GOMP_SPINCOUNT" , "10000" , 1 ) ) return;
	execv( "/proc/self/exe" , argv );
	unsetenv( "GOMP_SPINCOUNT" );
}

int main( int argc , char *argv[] )
{
	RestartWithShortSpins( argv );
	return RunReportingExceptions( [&]( void )
	{
		// Asked for help: the usage, with the defaults, and nothing else.
		for( int i=1 ; i<argc ; i++ ) if( std::string( argv[i] )=="--help" || std::string( argv[i] )=="-h" ){ ShowUsage( argv[0] ) ; return 0; }
		CmdLineParse( argc-1 , argv+1 , Parameters );
		if( !In.isSet ){ ShowUsage( argv[0] ) ; return 0; }

		StageTimer::LabelWidth = 18;
		StageTimer timer( '.' );
		Reconstruct();
		std::cout << timer( "Performance" ) << std::endl;
		return 0;
	} );
}
