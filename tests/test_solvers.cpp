#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Orvane/Orvane.Solvers.h"
#include "Include/SystemEnergy.Products.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Include/Hat.windowTable.h"
#include "Include/OrderedSampler.h"
#include "Tarsel/ThreadPool.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef Hat::SquareMatrix< double , 3 , 1 > Tensor;
typedef std::array< std::vector< size_t > , 8 > ColourLists;

namespace
{
	Tensor SmoothField( P3 p , unsigned int )
	{
		// The tensor is the outer product of a with itself, so it is symmetric and varies from
		// point to point. The loop fills just the entries on and below the diagonal.
		P3 a( 1. + p[1] , 0.5 - p[2] , 0.3 + p[0] * p[1] );
		Tensor T;
		for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) T(j,k) = a[j] * a[k];
		return T;
	}

	double Sum( ProductSystem::EnergyPair p ){ return p.first + p.second; }

	template< typename View >
	ColourLists Colours( const View &view )
	{
		ColourLists lists;
		for( size_t j=0 ; j<view.dofNum() ; j++ )
		{
			// The colour packs the parity of the three offsets into three bits: offset (3,2,5)
			// gives 1 + 0 + 4 = 5. Two different functions of one colour are at least two steps
			// apart on some axis, so their hats share no cell, and updating one does not change
			// the quartic of the other. That is what lets a colour be updated in parallel.
			Hat::Offset o = view.functionOffset( j );
			lists[ ( o[0]&1 ) | ( ( o[1]&1 )<<1 ) | ( ( o[2]&1 )<<2 ) ].push_back( j );
		}
		return lists;
	}

	Adapted MakeAdapted( unsigned int depth )
	{
		std::vector< P3 > points = SpherePoints( 400 , P3( 0.5 , 0.5 , 0.5 ) , 0.3 , 3 );
		return Adapted( points.size() , [&]( size_t i ){ return points[i]; } , 1 , depth );
	}

	template< typename H >
	ProductSystem::CascadicSystemEnergy< 3 , 1 , Hat::Indexer< 3 , H > > MakeEnergy( const H &h , unsigned int depth )
	{
		Hat::Indexer< 3 , H > view( h , depth );
		// R is 0.3 times the identity and is sized by functionNum, not dofNum, so it also covers
		// functions that are not degrees of freedom.
		SparseMatrix R( (Eigen::Index)view.functionNum() , (Eigen::Index)view.functionNum() );
		R.setIdentity();
		R *= 0.3;
		return ProductSystem::CascadicSystemEnergy< 3 , 1 , Hat::Indexer< 3 , H > >( view , 1u<<depth , SmoothField , true , 0. , R );
	}

	// An energy whose every coordinate quartic is the same given polynomial.
	struct FixedQuarticEnergy
	{
		// Supplies just the members the solver templates use. The count n has no initial value, so
		// a test must set it before solving. Since value() ignores its argument, the energies
		// before and after a solve are equal.
		struct { size_t n; size_t functionNum( void ) const { return n; } size_t dofNum( void ) const { return n; } } indexer;
		ProductSystem::Quartic quartic;
		ProductSystem::EnergyPair pair;
		ProductSystem::EnergyPair value( const Vector & ) const { return pair; }
		ProductSystem::Quartic coordinateQuarticFit( const Vector & , size_t , unsigned int ) const { return quartic; }
	};

	ProductSystem::Quartic MakeQuartic( double c1 , double c2 , double c3 , double c4 )
	{
		// The constant term is not set here; it shifts the energy but does not move the minimiser.
		ProductSystem::Quartic q;
		q[1] = c1 , q[2] = c2 , q[3] = c3 , q[4] = c4;
		return q;
	}
}

TEST( Solvers , MinimizingStep )
{
	struct Case { const char *name; ProductSystem::Quartic q; double want; };
	const Case cases[] =
	{
		// Already at the minimum: the root 0 comes first and nothing moves.
		{ "at minimum" , MakeQuartic( 0 , 1 , 0 , 1 ) , 0. } ,
		// Derivative 4 s^3 - 4 s has roots 0, -1, 1; -1 and 1 tie, the earlier wins.
		{ "tie" , MakeQuartic( 0 , -2 , 0 , 1 ) , -1. } ,
		// Every coefficient below 1e-24 counts as zero.
		{ "negligible" , MakeQuartic( 1e-25 , -1e-25 , 1e-26 , 1e-25 ) , 0. } ,
		// A convex quadratic: one root at -c1 / ( 2 c2 ).
		{ "quadratic" , MakeQuartic( -3 , 2 , 0 , 0 ) , 0.75 } ,
	};
	for( const Case &c : cases )
	{
		// An impossible starting value, so a call that returns true without writing the step fails
		// the comparison.
		double step = -7;
		ASSERT_TRUE( PoissonSolvers::MinimizingStep( c.q , step ) ) << c.name;
		EXPECT_DOUBLE_EQ( step , c.want ) << c.name;
	}

	// Three critical points: the update takes the global minimiser, not the first root.
	ProductSystem::Quartic q = MakeQuartic( 0.5 , -2 , 0 , 1 );
	// The derivative 4 s^3 - 4 s + 0.5 has roots near -1.06, 0.13 and 0.93. The linear term tilts
	// the double well so that the left minimum is the deeper one, about -1.5 against -0.5 on the
	// right.
	double step;
	ASSERT_TRUE( PoissonSolvers::MinimizingStep( q , step ) );
	for( double s=-3 ; s<=3 ; s+=1e-3 ) EXPECT_LE( q( step ) , q( s ) + 1e-12 ) << "s = " << s;
	EXPECT_LT( step , -1. );

	// s + s^3 has no critical point.
	EXPECT_FALSE( PoissonSolvers::MinimizingStep( MakeQuartic( 1 , 0 , 1 , 0 ) , step ) );
}

TEST( Solvers , BatchedMinimizersMatchOneAtATimeToTheBit )
{
	// A batch interleaves the root searches of its quartics; each must end where
	// its own search does, with one minimum or two (p' with three roots), and
	// the ties of MinimizingStep's table.
	std::mt19937 random( 5 );
	std::uniform_real_distribution< double > coefficient( -2 , 2 ) , exponent( -6 , 6 );
	std::vector< ProductSystem::Quartic > quartics = { MakeQuartic( 0 , 1 , 0 , 1 ) , MakeQuartic( 0 , -2 , 0 , 1 ) , MakeQuartic( 0.5 , -2 , 0 , 1 ) };
	while( quartics.size()<PoissonSolvers::CoerciveBatch::MaxQuartics )
		quartics.push_back( MakeQuartic( coefficient( random ) * std::pow( 10. , exponent( random ) ) , coefficient( random ) , coefficient( random ) , std::pow( 10. , exponent( random ) ) ) );
	unsigned int two = 0;
	for( const ProductSystem::Quartic &q : quartics ) two += 36*q[3]*q[3] - 96*q[4]*q[2]>0;
	ASSERT_GT( two , 10u );
	std::vector< const ProductSystem::Quartic * > pointers;
	for( const ProductSystem::Quartic &q : quartics ) pointers.push_back( &q );
	std::vector< double > steps( quartics.size() );
	PoissonSolvers::CoerciveBatch batch;
	batch.minimize( pointers.data() , (unsigned int)quartics.size() , steps.data() );
	for( size_t k=0 ; k<quartics.size() ; k++ )
	{
		double want = PoissonSolvers::_CoerciveMinimizer( quartics[k] );
		EXPECT_EQ( 0 , std::memcmp( &want , &steps[k] , sizeof( double ) ) ) << "quartic " << k << ": " << want << " against " << steps[k];
	}
}

TEST( Solvers , MinimizingStepWhenTheQuadraticTermDominates )
{
	// The closed-form cubic roots cancel almost all their digits here and once
	// gave steps that raised the energy by many orders of magnitude. The step
	// must be the minimiser, -c1 / ( 2 c2 ) to within the quartic's share.
	const ProductSystem::Quartic cases[] =
	{
		MakeQuartic( -232801 , 8.29342e23 , 0 , 9.7823e-05 ) ,
		MakeQuartic( 11084.6 , 7.38442e13 , 1.05728e-4 , 0.826619 ) ,
		MakeQuartic( 35615.4 , 3.25881e12 , 6630.41 , 2.5547e-4 ) ,
		MakeQuartic( -4.49673 , 4.20639e17 , 3.2354e-07 , 3.64454e10 ) ,
	};
	for( const ProductSystem::Quartic &q : cases )
	{
		// For the first case want is 232801 / (2 * 8.29342e23), about 1.4e-19. The tolerance below
		// is therefore relative: a fixed one would also accept a step of 0.
		double step = NAN , want = -q[1] / ( 2*q[2] );
		ASSERT_TRUE( PoissonSolvers::MinimizingStep( q , step ) );
		EXPECT_LE( q( step ) , 0. ) << "c2 = " << q[2];
		EXPECT_NEAR( step , want , 1e-6 * std::fabs( want ) ) << "c2 = " << q[2];
	}
}

TEST( Solvers , ZeroSweepsLeaveTheVectorAndReportEqualEnergies )
{
	Regular h( 2 );
	auto E = MakeEnergy( h , 2 );
	ColourLists colours = Colours( Hat::Indexer< 3 , Regular >( h , 2 ) );
	Vector x = RandomVector( h.functionNum( 2 ) , 1 ) , y = x;
	PoissonSolvers::SerialGaussSeidelSolve( 2 , E , y , 0 , 0 );
	EXPECT_EQ( x , y );
	PoissonSolvers::ParallelGaussSeidelSolve( 2 , colours , E , y , 0 , 0 );
	EXPECT_EQ( x , y );

	FixedQuarticEnergy fixed;
	fixed.indexer.n = 3 , fixed.pair = ProductSystem::EnergyPair( 1. , 0.5 );
	Vector z = Vector::Zero( 3 );
	::testing::internal::CaptureStdout();
	PoissonSolvers::SerialGaussSeidelSolve( 2 , fixed , z , 0 , 2 );
	std::string report = ::testing::internal::GetCapturedStdout();
	// The text is compared up to the sweep count because the time after it varies. The 4 in
	// brackets is the resolution 1<<2, and 1.5 is the sum of the pair set above.
	EXPECT_EQ( report.substr( 0 , report.find( "\titers" ) ) , "\tError[  4]:   1.50000 -> 1.50000 = 1.00000 + 0.50000" );
	EXPECT_NE( report.find( "\titers = 0\t  0.0" ) , std::string::npos ) << report;
	EXPECT_EQ( report.substr( report.size()-5 ) , " (s)\n" );

	// The report belongs to verbose levels above 1.
	::testing::internal::CaptureStdout();
	PoissonSolvers::SerialGaussSeidelSolve( 2 , fixed , z , 1 , 1 );
	PoissonSolvers::ParallelGaussSeidelSolve( 2 , ColourLists() , fixed , z , 1 , 1 );
	EXPECT_EQ( ::testing::internal::GetCapturedStdout() , "" );
}

TEST( Solvers , SweepsNeverIncreaseTheEnergy )
{
	ThreadCount threads( std::min( 4u , ThreadPool::HardwareThreadCount() ) );
	Regular regular( 3 );
	Adapted adapted = MakeAdapted( 3 );
	auto Er = MakeEnergy( regular , 3 );
	auto Ea = MakeEnergy( adapted , 3 );
	ColourLists cr = Colours( Hat::Indexer< 3 , Regular >( regular , 3 ) ) , ca = Colours( Hat::Indexer< 3 , Adapted >( adapted , 3 ) );

	auto check = [&]( const char *name , auto &E , auto sweep )
	{
		Vector x = 0.3 * RandomVector( E.indexer.functionNum() , 5 );
		double first = Sum( E.value( x ) ) , previous = first;
		for( int s=0 ; s<6 ; s++ )
		{
			sweep( x );
			double e = Sum( E.value( x ) );
			EXPECT_LE( e , previous + 1e-10 * std::fabs( previous ) ) << name << ", sweep " << s;
			previous = e;
		}
		EXPECT_LT( previous , 0.9 * first ) << name << ": the sweeps should make progress";
	};
	check( "serial, regular" , Er , [&]( Vector &x ){ PoissonSolvers::SerialGaussSeidelSolve( 3 , Er , x , 1 , 0 ); } );
	check( "parallel, regular" , Er , [&]( Vector &x ){ PoissonSolvers::ParallelGaussSeidelSolve( 3 , cr , Er , x , 1 , 0 ); } );
	check( "serial, adapted" , Ea , [&]( Vector &x ){ PoissonSolvers::SerialGaussSeidelSolve( 3 , Ea , x , 1 , 0 ); } );
	check( "parallel, adapted" , Ea , [&]( Vector &x ){ PoissonSolvers::ParallelGaussSeidelSolve( 3 , ca , Ea , x , 1 , 0 ); } );

	// The parallel solver touches only the degrees of freedom.
	Hat::Indexer< 3 , Adapted > view( adapted , 3 );
	ASSERT_LT( view.dofNum() , view.functionNum() );
	Vector x = 0.3 * RandomVector( view.functionNum() , 6 ) , y = x;
	PoissonSolvers::ParallelGaussSeidelSolve( 3 , ca , Ea , y , 2 , 0 );
	EXPECT_EQ( x.tail( x.size()-(Eigen::Index)view.dofNum() ) , y.tail( y.size()-(Eigen::Index)view.dofNum() ) );
	EXPECT_NE( x.head( (Eigen::Index)view.dofNum() ) , y.head( (Eigen::Index)view.dofNum() ) );

	// Windows walked each sweep and windows kept in a table are the same windows.
	Vector z = x;
	PoissonSolvers::ParallelGaussSeidelSolve( 3 , ca , Ea , z , 2 , 0 , 0. , false );
	EXPECT_EQ( y , z );
}

namespace
{
	// An adapted level of depth 4 with its energy and colour lists, made for
	// several threads (the adapted keys are made for the threads at construction).
	struct ManyThreadLevel
	{
		// Members are initialised in declaration order, so the thread count must stay first, ahead
		// of the hierarchy whose keys depend on it, and the hierarchy ahead of the energy and
		// colours built from it. The count is kept between 2 and 8, so one hardware thread still
		// gives 2.
		ThreadCount threads{ std::max( 2u , std::min( 8u , ThreadPool::HardwareThreadCount() ) ) };
		Adapted adapted = MakeAdapted( 4 );
		ProductSystem::CascadicSystemEnergy< 3 , 1 , Hat::Indexer< 3 , Adapted > > E = MakeEnergy( adapted , 4 );
		ColourLists colours = Colours( Hat::Indexer< 3 , Adapted >( adapted , 4 ) );
	};
}

TEST( Solvers , ParallelResultDoesNotDependOnTheThreadCount )
{
	ManyThreadLevel level;
	auto &E = level.E;
	Vector start = 0.3 * RandomVector( E.indexer.functionNum() , 8 ) , a = start , b = start;
	{
		ThreadCount one( 1 );
		PoissonSolvers::ParallelGaussSeidelSolve( 4 , level.colours , E , a , 3 , 0 );
	}
	PoissonSolvers::ParallelGaussSeidelSolve( 4 , level.colours , E , b , 3 , 0 );
	ASSERT_NE( a , start );
	// Compares bytes and not values, so even a difference in the last bit or in the sign of a zero
	// fails.
	EXPECT_EQ( 0 , std::memcmp( a.data() , b.data() , sizeof( double ) * (size_t)a.size() ) );
}

TEST( SolversDeath , DegenerateQuartic )
{
	// This style runs the death test in a freshly started process, because forking one that
	// already has worker threads is unreliable.
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	FixedQuarticEnergy fixed;
	// The derivative 1 + 3 s^2 is at least 1, so no step exists and the solver must stop with an
	// error. Both coordinates are put into a colour below, or the parallel solver would have
	// nothing to update.
	fixed.indexer.n = 2 , fixed.quartic = MakeQuartic( 1 , 0 , 1 , 0 );
	Vector z = Vector::Zero( 2 );
	ColourLists colours;
	colours[0] = { 0 , 1 };
	EXPECT_ERROR( PoissonSolvers::SerialGaussSeidelSolve( 1 , fixed , z , 1 , 0 )  , "Expected roots!" );
	EXPECT_ERROR( PoissonSolvers::ParallelGaussSeidelSolve( 1 , colours , fixed , z , 1 , 0 )  , "Expected roots!" );
}

TEST( Solvers , WindowTableHoldsTheIndexersWindows )
{
	Adapted adapted = MakeAdapted( 4 );
	Hat::Indexer< 3 , Adapted > view( adapted , 4 );
	for( bool withElements : { false , true } )
	{
		Hat::WindowTable table( view , view.dofNum() , withElements );
		ASSERT_EQ( table.size() , view.dofNum() );
		for( size_t f=0 ; f<view.dofNum() ; f++ )
		{
			Hat::NeighborsAndElements want = view.functionNeighborsAndElements( f , 0 ) , got = table.window( f );
			ASSERT_EQ( got.neighbors , want.neighbors ) << "function " << f;
			// A table built without elements must report NoIndex in the element slots, while
			// neighbours and offsets are the same either way.
			if( withElements ) ASSERT_EQ( got.elements , want.elements ) << "function " << f;
			else for( size_t e : got.elements ) ASSERT_EQ( e , Hat::NoIndex );
			ASSERT_EQ( table.offset( f ) , view.functionOffset( f ) ) << "function " << f;
		}
	}
}

TEST( Solvers , SweepsMatchOneUpdateAtATimeToTheBit )
{
	// The solvers look windows up in chunks or tables; the coordinates must move
	// exactly as by UpdateCoordinate in colour order, for every way the energy
	// holds C and R.
	ThreadCount threads( std::max( 2u , std::min( 4u , ThreadPool::HardwareThreadCount() ) ) );
	const unsigned int depth = 4;
	Adapted adapted = MakeAdapted( depth );
	typedef Hat::Indexer< 3 , Adapted > View;
	View view( adapted , depth );
	ColourLists colours = Colours( view );
	std::vector< P3 > points = SpherePoints( 300 , P3( 0.5 , 0.5 , 0.5 ) , 0.3 , 7 );
	auto position = [&]( size_t i ){ return points[i]; };
	OrderedSampler< 3 > sampler( position , points.size() , 1u<<depth );
	struct Case { const char *name; bool firstOrder , samples; };
	const Case cases[] = { { "matrix C" , true , false } , { "per-cell C" , false , false } , { "per-cell C, per-sample R" , false , true } };
	for( const Case &c : cases )
	{
		// R starts as an empty matrix; in the last case the per-sample mass is attached
		// afterwards.
		auto E = ProductSystem::CascadicSystemEnergy< 3 , 1 , View >( view , 1u<<depth , SmoothField , c.firstOrder , 0.1 , SparseMatrix() );
		if( c.samples ) E.sampleMass = Hat::ScalarFunctions< 3 >( 1u<<depth ).sampleMass( view , position , sampler , std::vector< double >( points.size() , 0.4 ) );
		Vector start = 0.3 * RandomVector( view.functionNum() , 9 ) , want = start , parallel = start , serial = start , wantSerial = start;
		for( int it=0 ; it<2 ; it++ )
		{
			// An update sees the ones before it, so the order changes the result and two
			// references are needed: colour by colour for the parallel solver, and by rising index
			// for the serial one.
			for( const auto &list : colours ) for( size_t i : list ) ASSERT_TRUE( PoissonSolvers::UpdateCoordinate( E , want , i , 0 ) );
			for( size_t i=0 ; i<view.dofNum() ; i++ ) ASSERT_TRUE( PoissonSolvers::UpdateCoordinate( E , wantSerial , i , 0 ) );
		}
		PoissonSolvers::ParallelGaussSeidelSolve( depth , colours , E , parallel , 2 , 0 );
		PoissonSolvers::SerialGaussSeidelSolve( depth , E , serial , 2 , 0 );
		ASSERT_NE( want , start ) << c.name;
		EXPECT_EQ( 0 , std::memcmp( want.data() , parallel.data() , sizeof( double ) * (size_t)want.size() ) ) << c.name << ", parallel";
		EXPECT_EQ( 0 , std::memcmp( wantSerial.data() , serial.data() , sizeof( double ) * (size_t)want.size() ) ) << c.name << ", serial";
	}
}

TEST( Solvers , SweepsByCubesMatchColourSweepsToTheBit )
{
	// A cube may run a colour only once its neighbours have run the colours
	// below it; cubes of 2 and 4 vertices a side put most functions next to a
	// cube's boundary, where a wrong order would read a neighbour too early.
	// On several threads the cubes of different runs meet at every turn, so the
	// shared sweep is repeated to give a race its chances.
	ManyThreadLevel level;
	auto &E = level.E;
	const ColourLists &colours = level.colours;
	Vector start = 0.3 * RandomVector( E.indexer.functionNum() , 11 ) , want = start;
	for( int it=0 ; it<2 ; it++ ) for( const auto &list : colours ) for( size_t i : list ) ASSERT_TRUE( PoissonSolvers::UpdateCoordinate( E , want , i , 0 ) );
	ASSERT_NE( want , start );
	for( unsigned int side : { 1u , 2u } )
	{
		PoissonSolvers::SweepBlocks blocks = PoissonSolvers::MakeSweepBlocks( colours , E.indexer , side );
		ASSERT_GT( blocks.blocks , 8u ) << "side " << side;
		std::vector< PoissonSolvers::ChunkWindows > one( 1 ) , shared( ThreadPool::DefaultThreadCount );
		PoissonSolvers::_BlockSweepState alone( blocks , false ) , together( blocks , true );
		Vector got = start;
		for( int it=0 ; it<2 ; it++ ) PoissonSolvers::_BlockSweep( alone , colours , E , got , Hat::WindowTable() , one );
		EXPECT_EQ( 0 , std::memcmp( want.data() , got.data() , sizeof( double ) * (size_t)want.size() ) ) << "side " << side << ", one thread";
		for( int repeat=0 ; repeat<10 ; repeat++ )
		{
			Vector many = start;
			for( int it=0 ; it<2 ; it++ ) PoissonSolvers::_BlockSweep( together , colours , E , many , Hat::WindowTable() , shared );
			ASSERT_EQ( 0 , std::memcmp( want.data() , many.data() , sizeof( double ) * (size_t)want.size() ) ) << "side " << side << ", " << ThreadPool::DefaultThreadCount << " threads, repeat " << repeat;
		}
	}
}

TEST( Solvers , EarlyStopRunsTheFirstSweepsOfTheScheduleOnAnyThreadCount )
{
	ManyThreadLevel level;
	auto &E = level.E;
	const ColourLists &colours = level.colours;
	const Vector start = 0.3 * RandomVector( E.indexer.functionNum() , 9 );

	// Four runs from one start: stopped early on several threads, the same on one thread, exactly
	// as many sweeps with no ratio, and the full schedule. The first three must agree to the bit,
	// so the stopping test may shorten the schedule but not alter the sweeps.
	Vector stopped = start , alone = start , literal = start , all = start;
	unsigned int run = PoissonSolvers::ParallelGaussSeidelSolve( 4 , colours , E , stopped , 200 , 0 , 1e-2 );
	ASSERT_GT( run , 1u );
	ASSERT_LT( run , 200u ) << "the steps should fall below a hundredth of the first's";
	{
		ThreadCount one( 1 );
		// The same sweep count on one thread means the stopping measure must not depend on how
		// coordinates are split among threads.
		EXPECT_EQ( PoissonSolvers::ParallelGaussSeidelSolve( 4 , colours , E , alone , 200 , 0 , 1e-2 ) , run );
	}
	EXPECT_EQ( PoissonSolvers::ParallelGaussSeidelSolve( 4 , colours , E , literal , run , 0 ) , run );
	EXPECT_EQ( 0 , std::memcmp( stopped.data() , alone.data() , sizeof( double ) * (size_t)stopped.size() ) );
	EXPECT_EQ( 0 , std::memcmp( stopped.data() , literal.data() , sizeof( double ) * (size_t)stopped.size() ) );
	// Without a ratio every sweep of the schedule runs.
	EXPECT_EQ( PoissonSolvers::ParallelGaussSeidelSolve( 4 , colours , E , all , 200 , 0 ) , 200u );
}
