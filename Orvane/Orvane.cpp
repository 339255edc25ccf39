// Orvane: sign-free surface reconstruction from unoriented points.
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "Include/GridSamples.h"
#include "Include/Hat.adaptive.h"
#include "Include/Hat.scalars.h"
#include "Include/IsoTree.h"
#include "Include/OrderedSampler.h"
#include "Include/Samples.h"
#include "Include/SystemEnergy.Products.h"
#include "Include/UnsignedNormals.h"
#include "Orvane/Orvane.Reconstructor.h"
#include "Orvane/Orvane.UnitCube.h"
#include "Tarsel/CmdLineParser.h"
#include "Tarsel/Messages.h"
#include "Tarsel/MinimalAreaTriangulation.h"
#include "Tarsel/Ply.h"
#include "Tarsel/RegularGrid.h"
#include "Tarsel/ThreadPool.h"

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

////////////////////////////////////////////////////////////////////////////
// The run: sample preparation, the reconstruction pipeline, the output stage.
////////////////////////////////////////////////////////////////////////////

typedef Hat::HierarchicalRegularIndexer< 3 > RegularHierarchy;
typedef Hat::HierarchicalAdaptedIndexer< 3 > AdaptedHierarchy;

// Footprint of one function of the single-level hierarchy over a whole run
// (coefficients, matrix columns, energies of all levels): measured at about
// 700 bytes at depths 6 and 7. Used to refuse, before any work, depths whose
// full grids the machine cannot hold.
static const double BytesPerRegularFunction = 800.;

static bool UseSingleLevel( void ){ return DilationRadius.value==(unsigned int)-1 || SingleLevel.isSet; }

static size_t PhysicalMemory( void )
{
	long pages = sysconf( _SC_PHYS_PAGES ) , pageSize = sysconf( _SC_PAGE_SIZE );
	return ( pages>0 && pageSize>0 ) ? (size_t)pages * (size_t)pageSize : 0;
}

// Rejects option values that cannot work, before the input is read.
static void CheckOptions( void )
{
	if( !Orv::ValidScale( Scale.value ) ) ERROR_OUT( "Bounding box scale must be a positive finite number: --scale " , Scale.value );
	if( Depth.value>AdaptedHierarchy::MaxDepth ) ERROR_OUT( "Depth exceeds the supported maximum: --depth " , Depth.value , " > " , AdaptedHierarchy::MaxDepth );
	if( UseSingleLevel() )
	{
		double functions = 0;
		for( unsigned int d=0 ; d<=Depth.value ; d++ ) functions += std::pow( (double)( ( 1u<<d ) + 1 ) , 3. );
		double bytes = functions * BytesPerRegularFunction;
		size_t memory = PhysicalMemory();
		if( memory && bytes>(double)memory )
			ERROR_OUT( "Depth " , Depth.value , " needs about " , (size_t)std::ceil( bytes/(double)( 1<<30 ) ) , " GiB with the single-level hierarchy, more than the " , memory>>30 , " GiB of this machine; use a smaller --depth or the adapted hierarchy" );
	}
}

// The full grid's transform: depth-e grid units to input coordinates.
static XForm< double , 4 > GridToWorld( const XForm< double , 4 > &unitCubeToWorld , unsigned int e )
{
	XForm< double , 4 > scale = XForm< double , 4 >::Identity();
	for( unsigned int d=0 ; d<3 ; d++ ) scale( d , d ) = 1. / (double)( 1u<<e );
	return XForm< double , 4 >( unitCubeToWorld * scale );
}

// Values of the solved function at the vertices of the full depth-e grid (x fastest).
// Levels up to e are summed by prolongation; a finer level adds its coefficient
// at the vertices it shares with depth e, where every other hat of its depth vanishes.
template< typename H >
static Eigen::VectorXd GridValues( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int e )
{
	RegularHierarchy regular( e );
	auto scatter = [&]( unsigned int d , Eigen::VectorXd &values , unsigned int shift )
	{
		for( size_t f=0 ; f<hierarchy.functionNum( d ) ; f++ )
		{
			Hat::Offset o = hierarchy.functionOffset( d , f );
			bool onGrid = true;
			for( int k=0 ; k<3 ; k++ ) if( o[k] & ( ( 1<<shift )-1 ) ) onGrid = false;
			if( onGrid ) values[ RegularHierarchy::FunctionIndex( d-shift , o[0]>>shift , o[1]>>shift , o[2]>>shift ) ] += levels[d][f];
		}
	};
	Eigen::VectorXd values = Eigen::VectorXd::Zero( regular.functionNum( 0 ) );
	scatter( 0 , values , 0 );
	for( unsigned int d=1 ; d<=e ; d++ )
	{
		Hat::Indexer< 3 , RegularHierarchy > coarse( regular , d-1 );
		values = Hat::ScalarFunctions< 3 >( 1u<<( d-1 ) ).prolongation( values , coarse , regular.functionNum( d ) );
		if( d<levels.size() ) scatter( d , values , 0 );
	}
	for( unsigned int d=e+1 ; d<levels.size() ; d++ ) scatter( d , values , d-e );
	return values;
}

// The extension of a file name (text after the last '.', the whole name without one), lower-cased.
static std::string LowerExtension( const std::string &fileName )
{
	size_t dot = fileName.rfind( '.' );
	std::string ext = dot==std::string::npos ? fileName : fileName.substr( dot+1 );
	for( char &c : ext ) if( c>='A' && c<='Z' ) c = (char)( c - 'A' + 'a' );
	return ext;
}

// The zero level set as polygons: vertices in grid units of the extraction depth.
static void ExtractLevelSet( const IsoTree< 3 , 1 > &isoTree , StageTimer &timer , std::vector< Point< double , 3 > > &vertices , std::vector< std::vector< unsigned int > > &polygons )
{
	std::vector< const IsoTree< 3 , 1 >::Node * > nodes = isoTree.levelSetNodes();
	if( Verbose.value ) std::cout << timer( "Level-set nodes" ) << std::endl;

	// Corner values are shared by up to eight cells: look each vertex up once.
	std::unordered_map< uint64_t , double > cornerValues;
	cornerValues.reserve( nodes.size()*2 );
	IsoTree< 3 , 1 >::Polygonizer polygonizer;
	for( const IsoTree< 3 , 1 >::Node *node : nodes )
	{
		Hat::Offset cell = IsoTree< 3 , 1 >::CellOffset( node );
		double values[8];
		for( int c=0 ; c<8 ; c++ )
		{
			Hat::Offset v{ { cell[0] + ( c&1 ) , cell[1] + ( ( c>>1 )&1 ) , cell[2] + ( ( c>>2 )&1 ) } };
			uint64_t key = ( (uint64_t)v[0]<<42 ) | ( (uint64_t)v[1]<<21 ) | (uint64_t)v[2];
			auto it = cornerValues.find( key );
			if( it==cornerValues.end() ) it = cornerValues.emplace( key , isoTree.vertexValue( v ) ).first;
			values[c] = it->second;
		}
		polygonizer.addCell( cell , values , 0. , vertices , polygons );
	}
	if( Verbose.value ) std::cout << timer( "Level-set polygons" ) << std::endl;
}

// Writes the mesh, each polygon replaced by its minimal-area triangulation when asked.
static void WriteMesh( const std::string &fileName , const std::vector< Point< double , 3 > > &vertices , const std::vector< std::vector< unsigned int > > &polygons )
{
	VertexFactory::PositionFactory< double , 3 > factory( VertexFactory::DOUBLE );
	if( !Triangulate.isSet ){ PLY::WritePolygons( fileName , factory , vertices , polygons ) ; return; }

	std::vector< std::array< unsigned int , 3 > > triangles , local;
	std::vector< Point< double , 3 > > corners;
	for( const std::vector< unsigned int > &polygon : polygons )
	{
		corners.resize( polygon.size() );
		for( size_t i=0 ; i<polygon.size() ; i++ ) corners[i] = vertices[ polygon[i] ];
		MinimalAreaTriangulation::GetTriangulation( corners , local );
		for( const std::array< unsigned int , 3 > &t : local ) triangles.push_back( { { polygon[ t[0] ] , polygon[ t[1] ] , polygon[ t[2] ] } } );
	}
	PLY::WriteTriangles( fileName , factory , vertices , triangles );
}

// A script must be able to tell an empty result from a surface.
static void WarnEmptyLevelSet( void )
{
	WARN( "The zero level set is empty: the output holds no surface; try another --depth, or other --sWeight and --dWeight" );
}

// Writes the file named by --out: a grid of function values or the zero level set.
template< typename H >
static void WriteOutput( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int e , const XForm< double , 4 > &unitCubeToWorld , StageTimer &runTimer )
{
	XForm< double , 4 > gridToWorld = GridToWorld( unitCubeToWorld , e );
	StageTimer timer( '.' );
	IsoTree< 3 , 1 > isoTree( hierarchy , levels , e );
	if( Verbose.value ) std::cout << timer( "Iso-tree" ) << std::endl;
	isoTree.dilate();
	if( Verbose.value ) std::cout << timer( "Dilated" ) << std::endl;

	std::string kind = LowerExtension( Out.value );
	if( kind=="grid" )
	{
		Eigen::VectorXd values = GridValues( hierarchy , levels , e );
		if( !( values.minCoeff()<0 && values.maxCoeff()>0 ) ) WarnEmptyLevelSet();
		unsigned int res[] = { ( 1u<<e )+1 , ( 1u<<e )+1 , ( 1u<<e )+1 };
		RegularGrid< 3 , double >::Write( Out.value , res , values.data() , gridToWorld );
		if( Verbose.value ) std::cout << runTimer( "Output grid" ) << std::endl;
	}
	else if( kind=="ply" )
	{
		timer.restart();
		std::vector< Point< double , 3 > > vertices;
		std::vector< std::vector< unsigned int > > polygons;
		ExtractLevelSet( isoTree , timer , vertices , polygons );
		if( polygons.empty() ) WarnEmptyLevelSet();
		for( Point< double , 3 > &v : vertices ) v = gridToWorld.apply( v );
		WriteMesh( Out.value , vertices , polygons );
		if( Verbose.value ) std::cout << runTimer( "Output mesh" ) << std::endl;
	}
	else
	{
		static bool firstTime = true;
		if( firstTime ) WARN( "Unsupported file type: " , Out.value );
		firstTime = false;
	}
}

// Sum of the solved function's values at the eight corners of the unit cube.
// Every hat of a depth vanishes at a cube corner except the one centred there.
template< typename H >
static double CubeCornerSum( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels )
{
	double sum = 0;
	for( unsigned int d=0 ; d<levels.size() ; d++ )
	{
		int r = 1<<d;
		for( size_t f=0 ; f<hierarchy.functionNum( d ) ; f++ )
		{
			Hat::Offset o = hierarchy.functionOffset( d , f );
			if( ( o[0]==0 || o[0]==r ) && ( o[1]==0 || o[1]==r ) && ( o[2]==0 || o[2]==r ) ) sum += levels[d][f];
		}
	}
	return sum;
}

// Clamps a depth option into [low, high] with the warnings the run reports.
static void ClampDepth( CmdLineParameter< unsigned int > &option , const char *lowMessage , const char *highMessage , unsigned int low , unsigned int high )
{
	if( option.value<low ){ WARN( lowMessage , option.value , " -> " , low ) ; option.value = low; }
	if( option.value>high ){ WARN( highMessage , option.value , " -> " , high ) ; option.value = high; }
}

// The body of a run once the samples are in the unit cube and the hierarchy exists.
template< typename H >
static void Execute( const std::vector< Sample > &samples , const H &hierarchy , const XForm< double , 4 > &unitCubeToWorld , double noise )
{
	typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , Hat::Indexer< 3 , H > > Energy;
	StageTimer timer( '.' );

	MinDepth.value = std::min( MinDepth.value , Depth.value );
	if( SolveDepth.isSet ) ClampDepth( SolveDepth , "Solve depth less than min depth: " , "Solve depth greater than depth: " , MinDepth.value , Depth.value );
	else SolveDepth.value = Depth.value;
	if( ExtractDepth.isSet ) ClampDepth( ExtractDepth , "Extraction depth less than min depth: " , "Extraction depth greater than depth: " , MinDepth.value , Depth.value );
	else ExtractDepth.value = SolveDepth.value;

	// Initial guess: squared distance, in grid units, from each vertex to the cube centre.
	Hat::Indexer< 3 , H > coarse( hierarchy , MinDepth.value );
	Eigen::VectorXd x0( coarse.functionNum() );
	double half = (double)( 1u<<MinDepth.value ) / 2.;
	for( size_t f=0 ; f<coarse.functionNum() ; f++ )
	{
		Hat::Offset o = coarse.functionOffset( f );
		x0[f] = ( o[0]-half )*( o[0]-half ) + ( o[1]-half )*( o[1]-half ) + ( o[2]-half )*( o[2]-half );
	}

	auto position = [&]( size_t i ){ return samples[i].first; };
	OrderedSampler< 3 > sampler( position , samples.size() , 1u<<Depth.value );
	GridSamples::TreeEstimator< 3 , 1 , 0 > estimator( DensityRadius.value , KernelDepth.value , position , sampler , SamplesPerNode.value );
	if( Verbose.value ) std::cout << timer( "Got density" ) << std::endl;

	double finestCell = 1. / (double)( 1u<<Depth.value );
	Orv::ScreeningSchedule screening = Orv::ScreeningSchedule::ForNoise( ScreeningWeight.value , noise , finestCell );
	if( Verbose.value>1 ) std::cout << "Screening: " << screening.base << " -> " << screening.finest << " at noise " << noise / finestCell << " cells" << std::endl;

	std::vector< Eigen::VectorXd > levels;
	{
		Orv::Reconstructor< 3 , 1 , Energy > reconstructor( hierarchy , Depth.value , MinDepth.value , [&]( size_t i ) -> const Sample & { return samples[i]; } , samples.size() , sampler , estimator ,
			(int)DilationRadius.value , FirstOrder.isSet , StiffnessWeight.value , screening , true , TensorRadius.value , Verbose.value );
		if( Verbose.value ) std::cout << timer( "Initialized" ) << std::endl;
		levels = reconstructor.solve( SolveDepth.value , hierarchy , x0 , true , false , IterationMultiplier.value , CoarseIters.value , Iters.value , 0 , 1 , (int)Verbose.value );
		if( Verbose.value ) std::cout << timer( "Solved" ) << std::endl;
	}

	// The energy does not see the sign of f. Fix it so that f is positive far
	// from the data (the cube corners lie outside the scaled bounding box):
	// grids are then positive outside, and mesh polygons face outward.
	if( !NoSign.isSet && CubeCornerSum( hierarchy , levels )<0 ) for( Eigen::VectorXd &level : levels ) level = -level;

	if( !Out.isSet ) return;
	WriteOutput( hierarchy , levels , ExtractDepth.value , unitCubeToWorld , timer );
}

// Reads the points and gives each the n n^T of a plane fitted to its nearest neighbours.
// More neighbours on noisy data (see GetNoiseAdaptedNormalCovariances).
// noise: the median distance of the points from their fitted planes, in input units.
static std::vector< Sample > ReadSampleTensors( const std::string &fileName , bool verbose , double &noise )
{
	StageTimer timer( '.' );
	std::vector< Point< double , 3 > > positions = Samples::ReadSamples( fileName );
	if( verbose ) std::cout << timer( "Read " + std::to_string( positions.size() ) + " points" ) << std::endl;

	std::vector< Sample > samples( positions.size() );
	for( size_t i=0 ; i<positions.size() ; i++ ) samples[i].first = positions[i];
	unsigned int usedK;
	std::vector< Matrix< double , 3 , 3 > > covariances = UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( positions , NearestNeighbors.value , noise , usedK );
	if( verbose && usedK!=NearestNeighbors.value ) std::cout << "Neighbors for the noise: " << usedK << std::endl;
	for( size_t i=0 ; i<samples.size() ; i++ )
		for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ )
			samples[i].second( j , k ) = ( covariances[i]( k , j ) + covariances[i]( j , k ) ) / 2;
	if( verbose ) std::cout << timer( "Got normals" ) << std::endl;
	return samples;
}

// Moves the samples into the unit cube, builds the hierarchy and runs the pipeline.
// noise: the samples' typical distance from their fitted planes, in input units.
static void Execute( std::vector< Sample > samples , double noise )
{
	StageTimer *timer = new StageTimer( ' ' );
	XForm< double , 4 > toUnitCube = Orv::ToUnitCube( [&]( size_t i ){ return samples[i].first; } , samples.size() , Scale.value );
	// The tensors stay the unit n n^T of the fitted planes. Scaling them with the
	// transform would weigh the data term against the screening and the face
	// stiffness by the input's unit, and the same shape in millimetres and in
	// metres would give different surfaces.
	for( Sample &s : samples ) s.first = toUnitCube.apply( s.first );
	noise *= std::cbrt( toUnitCube.determinant() );
	XForm< double , 4 > unitCubeToWorld;
	if( !toUnitCube.inverse( unitCubeToWorld ) ) fprintf( stderr , "[WARNING] Failed to invert matrix\n" );

	auto indexerBuilt = [&]( void )
	{
		if( Verbose.value && Verbose.value!=(unsigned int)-1 ) std::cout << (*timer)( "Indexer" ) << std::endl;
		delete timer;
		timer = nullptr;
	};
	if( UseSingleLevel() )
	{
		RegularHierarchy hierarchy( Depth.value );
		indexerBuilt();
		Execute( samples , hierarchy , unitCubeToWorld , noise );
	}
	else
	{
		AdaptedHierarchy hierarchy( samples.size() , [&]( size_t i ){ return samples[i].first; } , DilationRadius.value , Depth.value );
		indexerBuilt();
		Execute( samples , hierarchy , unitCubeToWorld , noise );
	}
}

// Reads the samples and runs the reconstruction.
static void ExecuteFile( const std::string &fileName )
{
	CheckOptions();
	std::vector< Sample > samples;
	double noise;
	{
		StageTimer timer( '.' );
		samples = ReadSampleTensors( fileName , Verbose.value!=0 , noise );
		if( Verbose.value ) std::cout << timer( "Read samples" ) << std::endl;
	}
	Execute( std::move( samples ) , noise );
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
