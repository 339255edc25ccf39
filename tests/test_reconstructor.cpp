#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Orvane/Orvane.Reconstructor.h"
#include "Include/GridSamples.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Include/OrderedSampler.h"
#include "Tarsel/ThreadPool.h"
#include "tests/TestSupport.h"

using namespace Tarsel;

namespace
{
	::testing::Environment *const fewThreads = ::testing::AddGlobalTestEnvironment( new FewThreads );

	const unsigned int Depth = 4 , MinDepth = 2;

	// Points on a sphere in the unit cube with the tensors n n^T of the analytic normal.
	std::vector< Sample > SphereSamples( size_t count , double tensorScale=1. )
	{
		std::mt19937 rng( 17 );
		std::vector< P3 > directions = NormalPoints( rng , count );
		std::vector< Sample > samples( count );
		for( size_t i=0 ; i<count ; i++ )
		{
			P3 n = directions[i] / P3::Length( directions[i] );
			samples[i].first = P3( 0.5 , 0.5 , 0.5 ) + n * 0.3;
			for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) samples[i].second(j,k) = tensorScale * n[j] * n[k];
		}
		return samples;
	}

	// The reconstructor's parameters at depths Depth and MinDepth.
	Orv::ReconstructorParameters Parameters( double dWeight , double sWeight , unsigned int verbose , unsigned int tRadius , bool firstOrder )
	{
		Orv::ReconstructorParameters p;
		p.depth = Depth , p.minDepth = MinDepth , p.firstOrder = firstOrder , p.dWeight = dWeight , p.sWeight = sWeight , p.tRadius = tRadius , p.verbose = verbose;
		return p;
	}

	// The solve's parameters, sweeps growing by 2 per depth.
	Orv::SolveParameters Sweeps( unsigned int solveDepth , unsigned int coarseIters , unsigned int iters , unsigned int verbose=0 )
	{
		Orv::SolveParameters p;
		p.solveDepth = solveDepth , p.iMult = 2. , p.coarseIters = coarseIters , p.iters = iters , p.verbose = verbose;
		return p;
	}

	template< typename H > H MakeHierarchy( const std::vector< Sample > &samples );
	template<> Regular MakeHierarchy< Regular >( const std::vector< Sample > & ){ return Regular( Depth ); }
	template<> Adapted MakeHierarchy< Adapted >( const std::vector< Sample > &samples ){ return Adapted( samples.size() , [&]( size_t i ){ return samples[i].first; } , 2 , Depth ); }

	// Everything the reconstructor is built from, as the pipeline makes it.
	template< typename H >
	struct Scene
	{
		typedef Hat::Indexer< 3 , H > View;
		typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , View > Energy;
		typedef Orv::Reconstructor< 3 , 1 , Energy > Reconstructor;

		std::vector< Sample > samples;
		H hierarchy;
		OrderedSampler< 3 > sampler;
		GridSamples::TreeEstimator< 3 , 1 , 0 > estimator;

		Scene( double tensorScale=1. ) :
			samples( SphereSamples( 300 , tensorScale ) ) ,
			hierarchy( MakeHierarchy< H >( samples ) ) ,
			sampler( [&]( size_t i ){ return samples[i].first; } , samples.size() , 1u<<Depth ) ,
			estimator( 1 , Depth , [&]( size_t i ){ return samples[i].first; } , sampler , 2. )
		{}

		std::unique_ptr< Reconstructor > reconstructor( double dWeight=100. , double sWeight=50000. , unsigned int verbose=0 , unsigned int tRadius=1 , bool firstOrder=false ) const
		{
			auto sample = [&]( size_t i ) -> const Sample & { return samples[i]; };
			return std::unique_ptr< Reconstructor >( new Reconstructor( hierarchy , sample , sampler , estimator , Parameters( dWeight , sWeight , verbose , tRadius , firstOrder ) ) );
		}

		// The pipeline's initial guess: squared distance to the centre, in grid units of minDepth.
		Vector initialGuess( void ) const { return Reconstructor::InitialGuess( View( hierarchy , MinDepth ) , MinDepth ); }
	};

	double Sum( ProductSystem::EnergyPair p ){ return p.first + p.second; }
}

template< typename H > class ReconstructorTest : public ::testing::Test {};
typedef ::testing::Types< Regular , Adapted > Hierarchies;
TYPED_TEST_SUITE( ReconstructorTest , Hierarchies );

TYPED_TEST( ReconstructorTest , SolveReturnsHierarchicalLevelsThatLowerTheEnergy )
{
	Scene< TypeParam > scene;
	auto R = scene.reconstructor();
	ASSERT_EQ( R->energies.size() , Depth+1 );
	for( unsigned int k=0 ; k<=Depth ; k++ ) EXPECT_EQ( R->energies[k].resolution() , 1u<<( Depth-k ) );

	const unsigned int solveDepth = Depth-1;
	Vector guess = scene.initialGuess();
	std::vector< Vector > levels = R->solve( guess , Sweeps( solveDepth , 64 , 4 ) );
	ASSERT_EQ( levels.size() , Depth+1 );
	for( unsigned int d=0 ; d<=Depth ; d++ )
	{
		ASSERT_EQ( (size_t)levels[d].size() , scene.hierarchy.functionNum( d ) ) << "depth " << d;
		if( d<MinDepth || d>solveDepth ) EXPECT_EQ( levels[d].norm() , 0. ) << "depth " << d;
		else EXPECT_GT( levels[d].norm() , 0. ) << "depth " << d;
	}

	// The scaled guess has the quartic term of the field; the coarse sweeps lower its energy.
	const auto &coarse = R->energies[Depth-MinDepth];
	Vector scaled = guess * std::pow( coarse.constantTerm() / coarse.squareNorm( guess ) , 0.25 );
	EXPECT_NEAR( coarse.squareNorm( scaled ) , coarse.constantTerm() , 1e-9 * coarse.constantTerm() );
	EXPECT_LT( Sum( coarse.value( levels[MinDepth] ) ) , Sum( coarse.value( scaled ) ) );

	// Undo the hierarchical form: every finer level improves on its prolonged start.
	Vector full = levels[MinDepth];
	for( unsigned int d=MinDepth+1 ; d<=solveDepth ; d++ )
	{
		Vector start = R->energies[Depth-d+1].prolong( full );
		full = start + levels[d];
		EXPECT_LT( Sum( R->energies[Depth-d].value( full ) ) , Sum( R->energies[Depth-d].value( start ) ) ) << "depth " << d;
	}
}

TYPED_TEST( ReconstructorTest , WithoutSweepsTheSolutionIsTheScaledGuess )
{
	Scene< TypeParam > scene;
	auto R = scene.reconstructor();
	Vector guess = scene.initialGuess();
	// coarseIters = 0 hands minDepth to the parallel solver: ceil( 2^(D-d) * 0 ) = 0 sweeps.
	std::vector< Vector > levels = R->solve( guess , Sweeps( Depth , 0 , 0 ) );
	const auto &coarse = R->energies[Depth-MinDepth];
	Vector scaled = guess * std::pow( coarse.constantTerm() / coarse.squareNorm( guess ) , 0.25 );
	EXPECT_LE( ( levels[MinDepth] - scaled ).norm() , 1e-12 * scaled.norm() );
	for( unsigned int d=MinDepth+1 ; d<=Depth ; d++ ) EXPECT_EQ( levels[d].norm() , 0. ) << "depth " << d;
}

TEST( Reconstructor , ScreeningRegularizer )
{
	typedef Scene< Regular > S;
	S scene;
	for( unsigned int d : { 2u , 4u } )
	{
		S::View view( scene.hierarchy , d );
		auto points = [&]( size_t i ){ return scene.samples[i].first; };
		SparseMatrix zero = S::Reconstructor::ScreeningRegularizer( view , d , points , scene.sampler , scene.estimator , 0. );
		EXPECT_EQ( (size_t)zero.rows() , view.functionNum() );
		EXPECT_EQ( zero.nonZeros() , 0 );

		// The hats sum to one, so 1^T R 1 = sWeight * mean measure * sum of the
		// sample weights, each from the sample's depth as the reconstructor holds
		// it, in single precision.
		double sWeight = 3. , measure = 0 , weights = 0;
		for( size_t i=0 ; i<scene.samples.size() ; i++ )
		{
			measure += scene.estimator.sampleMeasure( points( i ) , 0 );
			double depth = (float)scene.estimator.depth( points( i ) , 0 );
			weights += std::min( 1. , std::max( 0. , depth - d + 1. ) );
		}
		ASSERT_GT( weights , 0. );
		SparseMatrix R = S::Reconstructor::ScreeningRegularizer( view , d , points , scene.sampler , scene.estimator , sWeight );
		Vector ones = Vector::Ones( (Eigen::Index)view.functionNum() );
		double want = sWeight * measure / scene.samples.size() * weights;
		EXPECT_NEAR( ones.dot( R * ones ) , want , 1e-9 * want ) << "depth " << d;
		EXPECT_EQ( SparseMatrix( R - SparseMatrix( R.transpose() ) ).norm() , 0. ) << "depth " << d;
	}
}

// The levels share the sample estimates; each level's regularizer is still the
// one computed for that depth alone.
TYPED_TEST( ReconstructorTest , LevelsCarryTheirScreeningRegularizers )
{
	Scene< TypeParam > scene;
	const double sWeight = 50000.;
	auto R = scene.reconstructor( 0. , sWeight );
	auto points = [&]( size_t i ){ return scene.samples[i].first; };
	for( unsigned int d=MinDepth ; d<=Depth ; d++ )
	{
		typename Scene< TypeParam >::View view( scene.hierarchy , d );
		SparseMatrix alone = Scene< TypeParam >::Reconstructor::ScreeningRegularizer( view , d , points , scene.sampler , scene.estimator , sWeight );
		// The finest level, and the coarser ones whose elements outnumber the
		// samples, hold their screening per sample in single precision, its
		// weights scaled before the sums: the same matrix up to that rounding.
		// The rest hold the matrix.
		const auto &energy = R->energies[Depth-d];
		SparseMatrix level = energy.regularizerMatrix();
		EXPECT_EQ( energy.sampleMass.empty() , d<Depth && (double)scene.samples.size()>(double)view.elementNum() ) << "depth " << d;
		ASSERT_GT( alone.nonZeros() , 0 ) << "depth " << d;
		ASSERT_EQ( level.nonZeros() , alone.nonZeros() ) << "depth " << d;
		EXPECT_LE( SparseMatrix( level - alone ).norm() , ( energy.sampleMass.empty() ? 0. : 4 * std::numeric_limits< float >::epsilon() ) * alone.norm() ) << "depth " << d;
	}
}

// Every degree of freedom once, in the list of its parity colour, each list
// increasing, on levels of one block of the parallel count and of several.
TEST( Reconstructor , ColourListsPartitionTheDegreesOfFreedomByParity )
{
	typedef Scene< Regular > S;
	Regular h( 5 );
	for( unsigned int d : { 2u , 5u } )
	{
		S::View view( h , d );
		S::Reconstructor::ColourLists lists = S::Reconstructor::Colours( view );
		std::vector< int > seen( view.dofNum() , 0 );
		for( int c=0 ; c<8 ; c++ ) for( size_t k=0 ; k<lists[c].size() ; k++ )
		{
			const uint32_t j = lists[c][k];
			ASSERT_LT( (size_t)j , view.dofNum() ) << "depth " << d;
			Hat::Offset o = view.functionOffset( j );
			EXPECT_EQ( ( o[0]&1 ) | ( ( o[1]&1 )<<1 ) | ( ( o[2]&1 )<<2 ) , c ) << "depth " << d << ", function " << j;
			if( k ){ EXPECT_LT( lists[c][k-1] , j ) << "depth " << d << ", colour " << c; }
			seen[j]++;
		}
		EXPECT_EQ( std::count( seen.begin() , seen.end() , 1 ) , (long)view.dofNum() ) << "depth " << d;
	}
}

TEST( Reconstructor , BoundaryStiffnessIsTheStiffnessOfTheFaces )
{
	typedef Scene< Regular > S;
	Regular h( 3 );
	for( unsigned int k : { 0u , 1u , 3u } )
	{
		S::View view( h , k );
		SparseMatrix B = S::Reconstructor::BoundaryStiffness( view , k );
		ASSERT_EQ( (size_t)B.rows() , view.functionNum() );
		double res = (double)( 1u<<k );
		Vector ones = Vector::Ones( B.rows() ) , x( B.rows() ) , xy( B.rows() );
		for( size_t f=0 ; f<view.functionNum() ; f++ )
		{
			Hat::Offset o = view.functionOffset( f );
			x[(Eigen::Index)f] = o[0] / res;
			xy[(Eigen::Index)f] = o[0] / res * o[1] / res;
		}
		// Constants have no gradient; f = x has unit gradient on the four faces parallel to the x axis.
		EXPECT_NEAR( ( B * ones ).norm() , 0. , 1e-12 ) << "depth " << k;
		EXPECT_NEAR( x.dot( B * x ) , 4. , 1e-12 ) << "depth " << k;
		// f = x y: x^2 + y^2 on each z face (2/3), and f = x on y = 1, f = y on x = 1 (1 each); 0 on x = 0, y = 0.
		EXPECT_NEAR( xy.dot( B * xy ) , 2. * ( 2./3 ) + 1. + 1. , 1e-12 ) << "depth " << k;
		EXPECT_EQ( SparseMatrix( B - SparseMatrix( B.transpose() ) ).norm() , 0. );
	}
}

// The stiffness goes in whole on the coarsest level, and in their shares on
// the finer levels that hold all the faces and on those that hold only part
// of them.
TEST( Reconstructor , LevelsGetTheirShareOfTheFacesStiffness )
{
	typedef Scene< Adapted > S;
	S scene;
	auto build = [&]( double partialShare , double finerWholeShare )
	{
		Orv::ReconstructorParameters p = Parameters( 100. , 50000. , 0 , 1 , false );
		p.partialFacesShare = partialShare , p.finerWholeFacesShare = finerWholeShare;
		auto sample = [&]( size_t i ) -> const Sample & { return scene.samples[i]; };
		return std::unique_ptr< S::Reconstructor >( new S::Reconstructor( scene.hierarchy , sample , scene.sampler , scene.estimator , p ) );
	};
	auto whole = build( 1. , 1. ) , shared = build( 0.25 , 0.5 );
	bool sawFinerWhole = false , sawPart = false;
	for( unsigned int k=MinDepth ; k<=Depth ; k++ )
	{
		S::View view( scene.hierarchy , k );
		SparseMatrix B = S::Reconstructor::BoundaryStiffness( view , k );
		SparseMatrix difference = whole->energies[Depth-k].regularizer - shared->energies[Depth-k].regularizer;
		bool held = S::Reconstructor::HoldsWholeFaces( view , k );
		double expected = ( held ? ( k==MinDepth ? 0. : 0.5 ) : 0.75 ) * 100. * B.norm();
		EXPECT_NEAR( difference.norm() , expected , 1e-9 * ( 1. + expected ) ) << "depth " << k;
		sawFinerWhole |= held && k>MinDepth && B.nonZeros() , sawPart |= !held && B.nonZeros();
	}
	EXPECT_TRUE( S::Reconstructor::HoldsWholeFaces( S::View( scene.hierarchy , MinDepth ) , MinDepth ) );
	EXPECT_TRUE( sawFinerWhole && sawPart ) << "the fixture should have a level of each kind";

	Regular regular( Depth );
	for( unsigned int k=0 ; k<=Depth ; k++ ) EXPECT_TRUE( Scene< Regular >::Reconstructor::HoldsWholeFaces( Scene< Regular >::View( regular , k ) , k ) ) << "depth " << k;
}

TEST( Reconstructor , ProgressLines )
{
	Scene< Regular > scene;
	struct Case { unsigned int verbose; double dWeight; bool boundaryLine , dofLines; };
	const Case cases[] = { { 1 , 100. , true , false } , { 1 , 0. , false , false } , { 3 , -1. , false , true } , { 4 , -1. , false , true } , { 0 , 100. , false , false } };
	const char *lines[] = { "MC indices" , "Set regularizer" , "Splatted" , "Got energy" , "Restricted" , "Got regularizers" , "Boundary stiffness" , "Set constraints" , "Init solution" , "Updated" , "Error[16]: " };
	for( const Case &c : cases )
	{
		::testing::internal::CaptureStdout();
		{
			auto R = scene.reconstructor( c.dWeight , 50000. , c.verbose );
			R->solve( scene.initialGuess() , Sweeps( Depth , 4 , 1 , c.verbose ) );
		}
		std::string out = ::testing::internal::GetCapturedStdout();
		size_t at = 0;
		for( const char *line : lines )
		{
			bool wanted = c.verbose && ( std::string( line )!="Boundary stiffness" || c.boundaryLine );
			size_t found = out.find( line );
			EXPECT_EQ( found!=std::string::npos , wanted ) << "\"" << line << "\" with verbose " << c.verbose << ", dWeight " << c.dWeight;
			if( wanted && found!=std::string::npos ){ EXPECT_GE( found , at ) << "\"" << line << "\" out of order" ; at = found; }
		}
		EXPECT_EQ( out.find( "DoFs[ 0 ] 8 / 8\n" )!=std::string::npos , c.dofLines ) << "verbose " << c.verbose;
		EXPECT_EQ( out.find( "DoFs[ 4 ] 4913 / 4913\n" )!=std::string::npos , c.dofLines ) << "verbose " << c.verbose;
		EXPECT_EQ( out.find( "Functions[ 4 ] 4913\n" )!=std::string::npos , c.verbose>3 ) << "verbose " << c.verbose;
		// The solvers report only above verbose 2 of the pipeline's levels: here verbose > 1.
		EXPECT_EQ( out.find( "\tError[" )!=std::string::npos , c.verbose>1 ) << "verbose " << c.verbose;
	}
}

TEST( ReconstructorDeath , Failures )
{
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	{
		Scene< Regular > scene;
		EXPECT_ERROR( scene.reconstructor( 100. , 50000. , 0 , 5 )  , "Kernel radius must be in range \\[0,4\\]: 5" );
		auto R = scene.reconstructor();
		Vector flat = Vector::Constant( scene.initialGuess().size() , 2. );
		EXPECT_ERROR( R->solve( flat , Sweeps( Depth , 4 , 1 ) )  , "initial guess has no gradient" );
		EXPECT_ERROR( R->solve( Vector::Ones( 5 ) , Sweeps( Depth , 4 , 1 ) )  , "Initial guess does not match" );
	}
	{
		// Zero tensors leave the field empty: nothing to fit.
		Scene< Regular > scene( 0. );
		auto R = scene.reconstructor();
		EXPECT_ERROR( R->solve( scene.initialGuess() , Sweeps( Depth , 4 , 1 ) )  , "No sample reached the tensor field" );
	}
}

// Handed the estimator, the reconstructor frees it part-way through the build:
// every level must come out as from the estimator the caller keeps, and so
// must the solve (the full grid puts the finest level on the faces, where
// its screening matrix is first formed by the boundary stiffness).
TYPED_TEST( ReconstructorTest , TakingTheEstimatorOverBuildsTheSameLevels )
{
	typedef typename Scene< TypeParam >::Reconstructor Reconstructor;
	Scene< TypeParam > scene;
	auto kept = scene.reconstructor();
	auto position = [&]( size_t i ){ return scene.samples[i].first; };
	auto sample = [&]( size_t i ) -> const Sample & { return scene.samples[i]; };
	std::unique_ptr< const GridSamples::Estimator< 3 > > estimator( new GridSamples::TreeEstimator< 3 , 1 , 0 >( 1 , Depth , position , scene.sampler , 2. ) );
	Reconstructor taken( scene.hierarchy , sample , scene.sampler , std::move( estimator ) , Parameters( 100. , 50000. , 0 , 1 , false ) );

	ASSERT_EQ( taken.energies.size() , kept->energies.size() );
	auto same = []( const SparseMatrix &a , const SparseMatrix &b )
	{
		if( a.rows()!=b.rows() || a.cols()!=b.cols() || a.nonZeros()!=b.nonZeros() ) return false;
		return std::equal( a.valuePtr() , a.valuePtr()+a.nonZeros() , b.valuePtr() ) && std::equal( a.innerIndexPtr() , a.innerIndexPtr()+a.nonZeros() , b.innerIndexPtr() );
	};
	for( size_t k=0 ; k<taken.energies.size() ; k++ )
	{
		const auto &a = taken.energies[k] , &b = kept->energies[k];
		EXPECT_TRUE( same( a.regularizerMatrix() , b.regularizerMatrix() ) ) << "level " << k;
		EXPECT_TRUE( same( a.constraintsMatrix() , b.constraintsMatrix() ) ) << "level " << k;
		EXPECT_EQ( a.cellTensors , b.cellTensors ) << "level " << k;
		EXPECT_EQ( a.sampleMass.weight , b.sampleMass.weight ) << "level " << k;
		EXPECT_EQ( a.constantTerm() , b.constantTerm() ) << "level " << k;
	}

	Vector guess = scene.initialGuess();
	std::vector< Vector > x = taken.solve( guess , Sweeps( Depth , 16 , 2 ) ) , y = kept->solve( guess , Sweeps( Depth , 16 , 2 ) );
	for( unsigned int d=0 ; d<=Depth ; d++ ) EXPECT_TRUE( x[d]==y[d] ) << "depth " << d;
}

// A run that solves once lets each solved coarser level go: the levels come out
// the same, the coarser levels' terms are gone and the finest solved level keeps its own.
TYPED_TEST( ReconstructorTest , ReleasingTheSolvedLevelsKeepsTheSolution )
{
	Scene< TypeParam > scene;
	auto kept = scene.reconstructor() , released = scene.reconstructor();
	Vector guess = scene.initialGuess();
	Orv::SolveParameters p = Sweeps( Depth , 16 , 2 );
	std::vector< Vector > x = kept->solve( guess , p );
	p.releaseSolved = true;
	std::vector< Vector > y = released->solve( guess , p );
	for( unsigned int d=0 ; d<=Depth ; d++ ) EXPECT_TRUE( x[d]==y[d] ) << "depth " << d;
	for( unsigned int d=MinDepth ; d<=Depth ; d++ )
	{
		const auto &e = released->energies[Depth-d];
		const bool gone = e.regularizerMatrix().nonZeros()==0 && e.constraintsMatrix().nonZeros()==0;
		EXPECT_EQ( gone , d<Depth ) << "depth " << d;
	}
}
