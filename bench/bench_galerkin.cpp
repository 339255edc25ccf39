// Coarse operators P^T A P and the memory of the level energies.
//
// Reads oriented-free points as the program does (plane-fit tensors, unit
// cube, adapted hierarchy, default weights), builds the reconstructor (its
// progress lines include "Restricted"), then prints
//  - per depth: functions and the bytes of R, C, P (stored entries * 12 plus
//    the column starts), of the per-level stencils and of the solver vectors
//    and colour lists, with totals and the resident memory at each step;
//  - per restriction step: the seconds of Eigen's serial P^T A P and of
//    GalerkinProduct with one thread and with all threads, for A = C and A = R
//    of the finer level, and whether the results agree.
//
// Usage: bench_galerkin <points.ply> [depth=9] [eigenLevels=2]
// eigenLevels: how many of the finest restriction steps also time Eigen's product.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Orvane/Orvane.Reconstructor.h"
#include "Orvane/Orvane.UnitCube.h"
#include "Include/GridSamples.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/OrderedSampler.h"
#include "Include/Samples.h"
#include "Include/SparseGalerkin.h"
#include "Include/UnsignedNormals.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
typedef Hat::HierarchicalAdaptedIndexer< 3 > Adapted;
typedef Hat::Indexer< 3 , Adapted > View;
typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , View > Energy;
typedef Orv::Reconstructor< 3 , 1 , Energy > Reconstructor;
typedef ProductSystem::SparseMatrix SparseMatrix;

static double MB( size_t bytes ){ return bytes / ( 1024. * 1024. ); }

static size_t ResidentBytes( void )
{
	std::ifstream statm( "/proc/self/statm" );
	size_t pages = 0 , resident = 0;
	statm >> pages >> resident;
	return resident * (size_t)sysconf( _SC_PAGESIZE );
}

static size_t MatrixBytes( const SparseMatrix &M )
{
	size_t bytes = (size_t)M.data().allocatedSize() * ( sizeof( double ) + sizeof( int ) ) + sizeof( int ) * (size_t)( M.outerSize()+1 );
	if( !M.isCompressed() ) bytes += sizeof( int ) * (size_t)M.outerSize();
	return bytes;
}

// The stencils one energy keeps: Gram entries, their folded copy, its packed layout and the stiffness.
static size_t StencilBytes( const Energy &e )
{
	size_t bytes = 0 , packed = 0;
	for( int c=0 ; c<27 ; c++ )
	{
		for( const auto &row : e.productStencil().rows[c] ) bytes += sizeof( row ) + row.entries.capacity() * sizeof( row.entries[0] );
		for( const auto &row : e.foldedProductStencil().rows[c] ) bytes += sizeof( row ) + row.entries.capacity() * sizeof( row.entries[0] ) , packed += 24 + 16 * row.entries.size();
		bytes += e.stiffnessStencil.rows[c].capacity() * sizeof( e.stiffnessStencil.rows[c][0] );
	}
	return bytes + packed;
}

static std::vector< Sample > ReadSamples( const std::string &fileName )
{
	std::vector< Point< double , 3 > > positions = Samples::ReadSamples( fileName );
	std::vector< Matrix< double , 3 , 3 > > covariances = UnsignedNormals::GetNormalCovariances< double , 3 >( positions , 20 );
	std::vector< Sample > samples( positions.size() );
	for( size_t i=0 ; i<positions.size() ; i++ )
	{
		samples[i].first = positions[i];
		for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) samples[i].second( j , k ) = ( covariances[i]( k , j ) + covariances[i]( j , k ) ) / 2;
	}
	XForm< double , 4 > toUnitCube = Orv::ToUnitCube( [&]( size_t i ){ return samples[i].first; } , samples.size() , 1.25 );
	double tensorScale = std::pow( std::pow( toUnitCube.determinant() , 1./3 ) , 2. );
	for( Sample &s : samples ){ s.first = toUnitCube.apply( s.first ) ; s.second *= tensorScale; }
	return samples;
}

// Largest |a-b| over the entries, with the patterns compared first.
static bool SamePattern( const SparseMatrix &a , const SparseMatrix &b )
{
	if( a.rows()!=b.rows() || a.cols()!=b.cols() || a.nonZeros()!=b.nonZeros() ) return false;
	for( Eigen::Index c=0 ; c<=a.outerSize() ; c++ ) if( a.outerIndexPtr()[c]!=b.outerIndexPtr()[c] ) return false;
	for( Eigen::Index n=0 ; n<a.nonZeros() ; n++ ) if( a.innerIndexPtr()[n]!=b.innerIndexPtr()[n] ) return false;
	return true;
}

static void TimeProduct( const char *name , const SparseMatrix &P , const SparseMatrix &A , bool withEigen , unsigned int allThreads )
{
	ThreadPool::DefaultThreadCount = 1;
	double t0 = Time();
	SparseMatrix one = GalerkinProduct( P , A );
	double serial = Time() - t0;
	ThreadPool::DefaultThreadCount = allThreads;
	t0 = Time();
	SparseMatrix all = GalerkinProduct( P , A );
	double parallel = Time() - t0;
	bool same = SamePattern( one , all ) && std::equal( one.valuePtr() , one.valuePtr()+one.nonZeros() , all.valuePtr() );
	printf( "  %s: %9zu nnz, Galerkin 1 thread %7.3f s, %u threads %7.3f s (x%.1f), thread counts agree bitwise: %s" , name , (size_t)all.nonZeros() , serial , allThreads , parallel , serial/parallel , same ? "yes" : "NO" );
	if( withEigen )
	{
		t0 = Time();
		SparseMatrix Pt = P.transpose();
		SparseMatrix eigen( Pt * A * P );
		double e = Time() - t0;
		double diff = 0 , scale = 0;
		for( Eigen::Index n=0 ; n<eigen.nonZeros() ; n++ ) scale = std::max( scale , std::fabs( eigen.valuePtr()[n] ) );
		bool pattern = SamePattern( eigen , all );
		if( pattern ) for( Eigen::Index n=0 ; n<eigen.nonZeros() ; n++ ) diff = std::max( diff , std::fabs( eigen.valuePtr()[n] - all.valuePtr()[n] ) );
		printf( ", Eigen %7.3f s, same pattern: %s, max |diff| / max |entry| = %.2g" , e , pattern ? "yes" : "NO" , scale>0 ? diff/scale : diff );
	}
	printf( "\n" );
}

// The steps of the finest energy one by one, with the resident memory after
// each and the peak so far (the peak of the whole run is reached here).
template< typename SampleFunctor >
static void FinestEnergySteps( const Adapted &hierarchy , unsigned int D , SampleFunctor sample , const OrderedSampler< 3 > &sampler , const GridSamples::Estimator< 3 > &estimator )
{
	printf( "finest energy, step by step:\n" );
	View view( hierarchy , D );
	SparseMatrix R = Reconstructor::ScreeningRegularizer( view , D , [&]( size_t i ){ return sample( i ).first; } , sampler , estimator , 50000. );
	printf( "  screening R: %.0f MB; resident %.0f MB, peak %zu MB\n" , MB( MatrixBytes( R ) ) , MB( ResidentBytes() ) , PeakMemoryUsage()>>20 );
	GridSamples::TreeSplatter< 3 , Hat::SquareMatrix< double , 3 , 1 > > splatter( D );
	Orv::SetField( splatter , sample , sampler , estimator , []( unsigned int k ){ return std::pow( 2.0 , 3*k + 0.5*k ); } , 1 );
	printf( "  splatted field: resident %.0f MB, peak %zu MB\n" , MB( ResidentBytes() ) , PeakMemoryUsage()>>20 );
	// The room the column assembly reserves for C before dropping what stays unused:
	// every grid neighbour of every function (those of inactive functions included).
	size_t room = 0;
	int res = 1<<D;
	for( size_t f=0 ; f<view.functionNum() ; f++ )
	{
		Hat::Offset v = view.functionOffset( f );
		size_t n = 1;
		for( int i=0 ; i<3 ; i++ ) n *= 1 + ( v[i]>0 ? 1 : 0 ) + ( v[i]<res ? 1 : 0 );
		room += n;
	}
	printf( "  C assembly reserves at most %.0f MB; cell tensors %.0f MB (%zu cells)\n" , MB( room * 12 + 4 * view.functionNum() ) , MB( 48 * view.elementNum() ) , view.elementNum() );
	double t0 = Time();
	Energy energy( view , 1u<<D , [&]( Point< double , 3 > p , unsigned int t ){ return splatter( p , t ); } , false , 0. , std::move( R ) );
	printf( "  energy: %.2f s, C %.0f MB; resident %.0f MB, peak %zu MB\n" , Time()-t0 , MB( MatrixBytes( energy.constraints ) + sizeof( double ) * energy.cellTensors.size() ) , MB( ResidentBytes() ) , PeakMemoryUsage()>>20 );
}

int main( int argc , char *argv[] )
{
	if( argc<2 ){ fprintf( stderr , "Usage: %s <points.ply> [depth=9] [eigenLevels=2]\n" , argv[0] ) ; return 1; }
	unsigned int D = argc>2 ? (unsigned int)atoi( argv[2] ) : 9 , eigenLevels = argc>3 ? (unsigned int)atoi( argv[3] ) : 2;
	const unsigned int minDepth = 3;
	unsigned int allThreads = ThreadPool::HardwareThreadCount();
	ThreadPool::DefaultThreadCount = allThreads;
	StageTimer::LabelWidth = 18;
	double load[3] = { 0 , 0 , 0 };
	if( FILE *f = fopen( "/proc/loadavg" , "r" ) ){ if( fscanf( f , "%lf %lf %lf" , load , load+1 , load+2 )!=3 ) load[0] = -1 ; fclose( f ); }
	printf( "load average before the run: %.2f, %u threads\n" , load[0] , allThreads );

	std::vector< Sample > samples = ReadSamples( argv[1] );
	auto position = [&]( size_t i ){ return samples[i].first; };
	printf( "samples: %zu, resident %.0f MB\n" , samples.size() , MB( ResidentBytes() ) );
	Adapted hierarchy( samples.size() , position , 3 , D );
	printf( "hierarchy: resident %.0f MB\n" , MB( ResidentBytes() ) );
	OrderedSampler< 3 > sampler( position , samples.size() , 1u<<D );
	GridSamples::TreeEstimator< 3 , 1 , 0 > estimator( 1 , D , position , sampler , 2. );
	printf( "sampler and density: resident %.0f MB\n" , MB( ResidentBytes() ) );

	auto sample = [&]( size_t i ) -> const Sample & { return samples[i]; };
	FinestEnergySteps( hierarchy , D , sample , sampler , estimator );
	double t0 = Time();
	Orv::ReconstructorParameters parameters;
	parameters.depth = D , parameters.minDepth = minDepth , parameters.dWeight = 100. , parameters.sWeight = 50000. , parameters.tRadius = 1 , parameters.verbose = 1;
	Reconstructor R( hierarchy , sample , sampler , estimator , parameters );
	printf( "reconstructor: %.2f s, resident %.0f MB, peak %zu MB\n" , Time()-t0 , MB( ResidentBytes() ) , PeakMemoryUsage()>>20 );

	printf( "\n%5s %10s %10s %10s %10s %10s %10s\n" , "depth" , "functions" , "R (MB)" , "C (MB)" , "stencils" , "x (MB)" , "colours" );
	size_t total[5] = { 0 , 0 , 0 , 0 , 0 };
	for( int d=(int)D ; d>=0 ; d-- )
	{
		const Energy &e = R.energies[ D-d ];
		size_t colours = 0;
		for( const auto &list : R.mcIndices[d] ) colours += list.capacity() * sizeof( list[0] );
		size_t bytes[5] = { MatrixBytes( e.regularizer ) + sizeof( e.sampleMass.begin[0] ) * e.sampleMass.begin.size() + sizeof( double ) * ( e.sampleMass.local.size() + e.sampleMass.weight.size() ) , MatrixBytes( e.constraints ) + sizeof( double ) * e.cellTensors.size() , StencilBytes( e ) , (size_t)R.solutions[d].size() * sizeof( double ) , colours };
		printf( "%5d %10zu" , d , e.indexer.functionNum() );
		for( int k=0 ; k<5 ; k++ ) printf( " %10.1f" , MB( bytes[k] ) ) , total[k] += bytes[k];
		printf( "\n" );
	}
	printf( "%5s %10s" , "all" , "" );
	size_t sum = 0;
	for( int k=0 ; k<5 ; k++ ) printf( " %10.1f" , MB( total[k] ) ) , sum += total[k];
	printf( "\nsum %.0f MB\n\n" , MB( sum ) );

	printf( "P^T A P per restriction step (A of the finer depth as the reconstructor keeps it):\n" );
	for( int d=(int)D-1 ; d>=(int)minDepth ; d-- )
	{
		const Energy &fine = R.energies[ D-d-1 ];
		// The other parts of a restriction step: the level's stencils and P.
		t0 = Time();
		Energy empty( View( hierarchy , (unsigned int)d ) , 1u<<d );
		double stencils = Time() - t0;
		t0 = Time();
		// The reconstructor keeps no prolongation; the solve builds each one when it prolongs.
		SparseMatrix P = empty.scalarFunctions.prolongation( empty.indexer , fine.indexer.functionNum() );
		double prolongation = Time() - t0;
		printf( "depth %d -> %d (%zu x %zu prolongation): stencils %.3f s, prolongation %.3f s\n" , d+1 , d , (size_t)P.rows() , (size_t)P.cols() , stencils , prolongation );
		bool eigen = (int)D-1-d<(int)eigenLevels;
		TimeProduct( "C" , P , fine.constraintsMatrix() , eigen , allThreads );
		TimeProduct( "R" , P , fine.regularizer , eigen , allThreads );
	}
	printf( "peak %zu MB\n" , PeakMemoryUsage()>>20 );
	return 0;
}
