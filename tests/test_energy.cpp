/*
 * Tests the energy of a product system by checking its shortcuts (polynomial fits, linear and
 * quadratic models, restriction) against plain evaluations through value(). The typed tests run
 * once on a regular grid and once on an adapted hierarchy, with a fresh Level supplying the
 * hierarchy and building an energy for a chosen Variant. Inputs come from RandomVector with a
 * fixed seed argument, and results are compared relative to the size of the energy. A wrapper that
 * hides most overrides exercises the defaults of the energy interface, and death tests pin the
 * error messages for unsupported calls. The last test compares the constant term with a value
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Include/SystemEnergy.Products.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Tarsel/ThreadPool.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef Hat::SquareMatrix< double , 3 , 1 > Tensor;

namespace
{
	::testing::Environment *const fewThreads = ::testing::AddGlobalTestEnvironment( new FewThreads );

	// A smooth, anisotropic field: a a^T for a direction that turns across the
	// cube, plus a small isotropic part.
	Tensor SmoothField( P3 p , unsigned int )
	{
		// The first component is at least 1 on the unit cube, so the rank-one part vanishes
		// nowhere.
		P3 a( 1. + p[1] , 0.5 - p[2] , 0.3 + p[0] * p[1] );
		Tensor T;
		// Only entries with k<=j are written. At p = 0, a = (1, 0.5, 0.3), which gives T(0,0) =
		// 1.2, T(1,0) = 0.5 and T(1,1) = 0.45.
		for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) T(j,k) = a[j] * a[k] + ( j==k ? 0.2 : 0. );
		return T;
	}

	// Points on a small sphere off the centre, so that the adapted hierarchy
	// misses part of the cube.
	std::vector< P3 > OffCentrePoints( void ){ return SpherePoints( 300 , P3( 0.3 , 0.35 , 0.3 ) , 0.15 , 7 ); }

	// Left undefined on purpose: a hierarchy type without a specialization below fails to compile
	// instead of running with some default depth.
	template< typename H > struct Hierarchy;
	template<> struct Hierarchy< Regular >
	{
		static const unsigned int Depth = 2;
		static Regular Make( void ){ return Regular( Depth ); }
	};
	template<> struct Hierarchy< Adapted >
	{
		// One level deeper than the regular case, so the finest resolution is 8 cells per axis
		// instead of 4.
		static const unsigned int Depth = 3;
		static Adapted Make( void )
		{
			std::vector< P3 > points = OffCentrePoints();
			return Adapted( points.size() , [&]( size_t i ){ return points[i]; } , 0 , Depth );
		}
	};

	// samples: part of the regularizer given as a sample mass, as on the finest level.
	struct Variant { bool firstOrder; double stiffnessWeight; bool samples = false; };
	// The rows cover both values of firstOrder without a stiffness weight, then a non-zero weight,
	// then a sample mass. Tests print or index these rows, and UnsupportedDefaults uses row 0.
	const Variant Variants[] = { { true , 0. } , { false , 0. } , { true , 0.25 } , { false , 0. , true } };

	// Bundles a hierarchy with its finest depth and builds views and energies from them. The
	// resolution that belongs to depth d is 1<<d throughout, and a view and the resolution passed
	// with it must agree.
	template< typename H >
	struct Level
	{
		typedef Hat::Indexer< 3 , H > View;
		typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , View > Energy;

		H hierarchy;
		unsigned int depth;
		Level( void ) : hierarchy( Hierarchy< H >::Make() ) , depth( Hierarchy< H >::Depth ) {}

		View view( unsigned int d ) const { return View( hierarchy , d ); }
		View view( void ) const { return view( depth ); }
		size_t functionNum( void ) const { return view().functionNum(); }

		// A symmetric regularizer with the coupling pattern of the level.
		SparseMatrix regularizer( unsigned int d ) const
		{
			// A stiffness matrix maps constants to zero in the interior, so the scaled identity is
			// added to make constant vectors cost something too. The identity takes its size from
			// S, which has one row per function of the view, also where the adapted level misses
			// some.
			Hat::ScalarFunctions< 3 > scalars( 1u<<d );
			SparseMatrix S = scalars.systemMatrix( view( d ) , Hat::ScalarFunctions< 3 >::StiffnessStencil( 1u<<d ) );
			SparseMatrix I( S.rows() , S.cols() );
			I.setIdentity();
			return SparseMatrix( 0.05 * S + 0.3 * I );
		}

		Energy energy( const Variant &v ) const
		{
			Energy E( view() , 1u<<depth , SmoothField , v.firstOrder , v.stiffnessWeight , regularizer( depth ) );
			// The sample mass is set on the finished energy rather than passed to the constructor,
			// so it comes on top of the regularizer matrix given above. Each sample weighs 0.4.
			// The sampler, the weights and position must all index the points in the same way.
			if( v.samples )
			{
				std::vector< P3 > points = OffCentrePoints();
				auto position = [&]( size_t i ){ return points[i]; };
				OrderedSampler< 3 > sampler( position , points.size() , 1u<<depth );
				std::vector< double > weights( points.size() , 0.4 );
				E.sampleMass = Hat::ScalarFunctions< 3 >( 1u<<depth ).sampleMass( view() , position , sampler , weights );
			}
			return E;
		}
	};

	Vector Unit( size_t n , size_t i ){ Vector e = Vector::Zero( (Eigen::Index)n ) ; e[(Eigen::Index)i] = 1 ; return e; }

	// The pair holds the data term first and the regularization term second; most checks need only
	// the total.
	double Sum( ProductSystem::EnergyPair p ){ return p.first + p.second; }

	// A spread of function indices: all of them on small levels.
	std::vector< size_t > SomeFunctions( size_t n , size_t count=60 )
	{
		// For n = 125 and count = 60 the stride is 2, giving 0, 2, ..., 124. The last index is
		// then appended regardless, so it may occur twice, which only repeats a check. n must be
		// at least 1, since n-1 would wrap around, and count must not be 0.
		size_t stride = std::max< size_t >( 1 , n/count );
		std::vector< size_t > indices;
		for( size_t i=0 ; i<n ; i+=stride ) indices.push_back( i );
		indices.push_back( n-1 );
		return indices;
	}

	// Within relative * ( 1 + |scale| ). The coordinate quartic sums its cells in
	// single precision, so what goes through it gets SingleRelative.
	const double SingleRelative = 1e-6;
	::testing::AssertionResult Near( double got , double want , double scale , const char *what , double relative=1e-9 )
	{
		// The 1 keeps an absolute tolerance when scale is near zero: with scale = 99 the default
		// bound is 1e-7, with scale = 0 it is 1e-9. A NaN makes the comparison false and so counts
		// as a failure.
		if( std::fabs( got-want )<=relative * ( 1. + std::fabs( scale ) ) ) return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << what << ": got " << got << ", expected " << want;
	}

	// The coefficient of s^2 of the quartic s -> f(s), from five samples.
	template< typename F >
	double SecondCoefficient( F f ){ return ( 16. * ( f( 1. ) + f( -1. ) ) - ( f( 2. ) + f( -2. ) ) - 30. * f( 0. ) ) / 24.; }

	// An energy that provides biQuadraticFit and the pure operations only, so
	// that the interface's default local fits and linear models are the ones used.
	template< typename Energy , bool WithBiQuadratic >
	struct Partial : public ProductSystem::Energy< 3 , 1 , typename Energy::Indexer >
	{
		typedef ProductSystem::Energy< 3 , 1 , typename Energy::Indexer > Base;
		// Held by reference, so the wrapped energy must outlive the wrapper.
		const Energy &inner;
		bool localCoordinateFits;   // forward coordinateBiQuadraticFit to the energy's local version
		Partial( const Energy &e , bool local=false ) : Base( e.indexer , e.resolution() ) , inner( e ) , localCoordinateFits( local ) {}
		ProductSystem::BiQuartic coordinateBiQuadraticFit( const Vector &x , const Vector &y , size_t i ) const override
		{
			// The base version is built on biQuadraticFit, whereas the inner one works locally
			// around i. The flag lets a test run the default models on top of either.
			return localCoordinateFits ? inner.coordinateBiQuadraticFit( x , y , i ) : Base::coordinateBiQuadraticFit( x , y , i );
		}

		// Overriding the two-vector overload would hide the one-vector value(x) of the base, which
		// the using declaration brings back, so that its default can be tested.
		ProductSystem::EnergyPair value( const Vector &x , const Vector &y ) const override { return inner.value( x , y ); }
		using Base::value;
		ProductSystem::BiQuartic biQuadraticFit( const Vector &x , const Vector &y , const Vector &dx , const Vector &dy , bool c ) const override
		{
			// With WithBiQuadratic false the call ends in the base's "Method not supported" error,
			// which UnsupportedDefaults relies on.
			return WithBiQuadratic ? inner.biQuadraticFit( x , y , dx , dy , c ) : Base::biQuadraticFit( x , y , dx , dy , c );
		}
		ProductSystem::Quartic scaleQuarticFit( const Vector &x , const Vector &y ) const override { return inner.scaleQuarticFit( x , y ); }
		double constantTerm( void ) const override { return inner.constantTerm(); }
		double squareNorm( const Vector &x ) const override { return inner.squareNorm( x ); }
		double squareNorm( const Vector &x , const Vector &y ) const override { return inner.squareNorm( x , y ); }
		Vector prolong( const Vector &x ) const override { return inner.prolong( x ); }
	};
}

// The test framework constructs a new fixture for each test, so no test sees a hierarchy used by
// another.
template< typename H > class EnergyTest : public ::testing::Test { protected: Level< H > level; };
typedef ::testing::Types< Regular , Adapted > Hierarchies;
TYPED_TEST_SUITE( EnergyTest , Hierarchies );

TYPED_TEST( EnergyTest , AdaptedLevelIsASubsetOfTheGrid )
{
	// The adapted fixture must really miss functions, or it tests nothing new.
	size_t full = (size_t)std::pow( ( 1u<<this->level.depth ) + 1 , 3 );
	// A full grid has one function per node: 5^3 = 125 at depth 2 and 9^3 = 729 at depth 3.
	if( std::is_same< TypeParam , Adapted >::value ) EXPECT_LT( this->level.functionNum() , full );
	else EXPECT_EQ( this->level.functionNum() , full );
}

// The quartic describes the difference E(x + s e_i) - E(x), not the energy itself, hence the exact
// zero for its constant coefficient. That zero and the four sampled steps are five conditions,
// enough to fix all five coefficients.
TYPED_TEST( EnergyTest , CoordinateQuarticFitIsTheChangeAlongTheCoordinate )
{
	for( const Variant &v : Variants )
	{
		auto E = this->level.energy( v );
		size_t n = this->level.functionNum();
		Vector x = RandomVector( n , 11 );
		double base = Sum( E.value( x ) );
		for( size_t i : SomeFunctions( n ) )
		{
			ProductSystem::Quartic q = E.coordinateQuarticFit( x , i , 0 );
			EXPECT_EQ( q[0] , 0. );
			for( double s : { -2. , -1. , 1. , 2. } )
			{
				Vector z = x;
				z[(Eigen::Index)i] += s;
				// This subtracts two numbers of about the size of base, so the rounding error
				// grows with base and not with the difference. That is why base is the scale of
				// the comparison.
				double want = Sum( E.value( z ) ) - base;
				EXPECT_TRUE( Near( q( s ) , want , base , "quartic" , SingleRelative ) ) << "i = " << i << ", s = " << s << ", firstOrder " << v.firstOrder << ", w_S " << v.stiffnessWeight;
			}
		}
	}
}

TYPED_TEST( EnergyTest , BiQuadraticFitsExpandTheEnergy )
{
	for( const Variant &v : Variants )
	{
		auto E = this->level.energy( v );
		size_t n = this->level.functionNum();
		Vector x = RandomVector( n , 1 ) , y = RandomVector( n , 2 ) , dx = RandomVector( n , 3 , 0.5 ) , dy = RandomVector( n , 4 , 0.5 );
		// The last argument asks for the constant coefficient. Without it, [0][0] must be exactly
		// 0, as checked after the loop.
		ProductSystem::BiQuartic P = E.biQuadraticFit( x , y , dx , dy , true );
		double scale = Sum( E.value( x , y ) );
		// A polynomial of degree four in both s and t has 25 coefficients, and this 5 by 5 grid of
		// values determines them all.
		for( double s : { -2. , -1. , 0. , 1. , 2. } ) for( double t : { -2. , -1. , 0. , 1. , 2. } )
			EXPECT_TRUE( Near( P( s , t ) , Sum( E.value( x + s*dx , y + t*dy ) ) , scale , "biQuadraticFit" ) ) << "s = " << s << ", t = " << t;
		EXPECT_EQ( E.biQuadraticFit( x , y , dx , dy , false )[0][0] , 0. );

		// The local coordinate version against the whole-vector one.
		for( size_t i : SomeFunctions( n , 12 ) )
		{
			Vector e = Unit( n , i );
			// Moving x and y along the same unit vector turns the whole-vector fit into the fit
			// for coordinate i. The constant is switched off because the local fit leaves it out
			// as well.
			ProductSystem::BiQuartic local = E.coordinateBiQuadraticFit( x , y , i ) , global = E.biQuadraticFit( x , y , e , e , false );
			for( int a=0 ; a<5 ; a++ ) for( int b=0 ; b<5 ; b++ )
				EXPECT_TRUE( Near( local[a][b] , global[a][b] , scale , "coordinateBiQuadraticFit" ) ) << "i = " << i << ", [" << a << "][" << b << "]";
		}
	}
}

TYPED_TEST( EnergyTest , EvaluationIdentities )
{
	for( const Variant &v : Variants )
	{
		auto E = this->level.energy( v );
		size_t n = this->level.functionNum();
		Vector x = RandomVector( n , 5 ) , zero = Vector::Zero( (Eigen::Index)n );
		// Flipping the sign of x must change neither term. At zero only the constant term remains,
		// and it must sit wholly in the data part.
		ProductSystem::EnergyPair one = E.value( x ) , two = E.value( x , x ) , negated = E.value( -x ) , empty = E.value( zero , zero );
		double scale = Sum( one );
		EXPECT_TRUE( Near( one.first , two.first , scale , "data of value(x) vs value(x,x)" ) );
		EXPECT_TRUE( Near( one.second , two.second , scale , "regularization of value(x) vs value(x,x)" ) );
		EXPECT_TRUE( Near( E.squareNorm( x ) , E.squareNorm( x , x ) , scale , "squareNorm" ) );
		EXPECT_TRUE( Near( negated.first , one.first , scale , "data of -x" ) );
		EXPECT_TRUE( Near( negated.second , one.second , scale , "regularization of -x" ) );
		EXPECT_GT( E.constantTerm() , 0. );
		EXPECT_EQ( empty.first , E.constantTerm() );
		EXPECT_EQ( empty.second , 0. );

		// Unlike the coordinate quartic, this one includes the constant: at s = 0 it must return
		// the energy of the zero vector.
		ProductSystem::Quartic q = E.scaleQuarticFit( x , x );
		for( double s : { -1.5 , 0. , 0.5 , 2. } ) EXPECT_TRUE( Near( q( s ) , Sum( E.value( s*x ) ) , scale , "scaleQuarticFit" ) ) << "s = " << s;
	}
}

TYPED_TEST( EnergyTest , RestrictionKeepsTheEnergyOfTheProlongedVector )
{
	typedef typename Level< TypeParam >::Energy Energy;
	Variant v = { true , 0. };
	Energy fine = this->level.energy( v );
	unsigned int d = this->level.depth;
	// The coarse energy is derived from the fine one and not rebuilt from the field, so the
	// constant term has to carry over exactly, which is checked with EXPECT_EQ.
	Energy coarse = fine.restrict( this->level.view( d-1 ) );
	EXPECT_EQ( coarse.resolution()*2 , fine.resolution() );
	EXPECT_EQ( coarse.constantTerm() , fine.constantTerm() );

	// Only coarse functions whose refinement is complete on the finer level are
	// represented exactly there (the adapted level misses some fine functions).
	auto cView = this->level.view( d-1 );
	Vector x = RandomVector( cView.functionNum() , 9 );
	for( size_t c=0 ; c<cView.functionNum() ; c++ )
	{
		Hat::Offset o = cView.functionOffset( c );
		Hat::NeighborIndices children = cView.childFunctions( c , 0 );
		// The children of the coarse function at o sit at 2*o plus -1, 0 or 1 per axis, and k
		// encodes these shifts in base 3 with the last axis fastest. For k = 14 the digits are 1,
		// 1, 2, so u = 2*o + (0, 0, 1).
		for( int k=0 ; k<27 ; k++ )
		{
			int u[] = { 2*o[0]+k/9-1 , 2*o[1]+(k/3)%3-1 , 2*o[2]+k%3-1 };
			bool inGrid = true;
			for( int j=0 ; j<3 ; j++ ) inGrid &= u[j]>=0 && u[j]<=(int)fine.resolution();
			// A child beyond the grid boundary is missing on any level and does no harm. A child
			// inside the grid without an index means the refinement is incomplete, so that
			// coefficient is dropped.
			if( inGrid && children[k]==Hat::NoIndex ) x[(Eigen::Index)c] = 0;
		}
	}
	// If the filter had zeroed every coefficient, the comparisons below would hold trivially.
	ASSERT_GT( x.norm() , 0. );
	Vector Px = coarse.prolong( x );
	EXPECT_EQ( (size_t)Px.size() , this->level.functionNum() );
	ProductSystem::EnergyPair c = coarse.value( x ) , f = fine.value( Px );
	EXPECT_TRUE( Near( c.first , f.first , c.first , "data term" ) );
	EXPECT_TRUE( Near( c.second , f.second , c.first , "regularization term" ) );
}

TYPED_TEST( EnergyTest , MovingTakesTheMatricesOver )
{
	typedef typename Level< TypeParam >::Energy Energy;
	Variant v = { false , 0.25 };
	Energy fine = this->level.energy( v );
	Energy coarse = fine.restrict( this->level.view( this->level.depth-1 ) );
	// Taken before the move, because coarse is not read afterwards and the moved energies need
	// something to be compared with.
	const Energy copy = coarse;
	// C is held by window slot on the restricted level, or as a matrix.
	auto constraintsStorage = []( const Energy &e ){ return e.constraintSlots.empty() ? (const void *)e.constraints.valuePtr() : (const void *)e.constraintSlots.data(); };
	// Equal buffer addresses before and after show that the storage was handed over and not
	// copied.
	const void *storage[] = { coarse.regularizer.valuePtr() , constraintsStorage( coarse ) };
	// Two null pointers would compare equal and make the address checks meaningless.
	ASSERT_NE( storage[1] , nullptr );

	Energy moved( std::move( coarse ) );
	EXPECT_EQ( moved.regularizer.valuePtr() , storage[0] );
	EXPECT_EQ( constraintsStorage( moved ) , storage[1] );
	EXPECT_EQ( moved.finerFunctionNum , fine.indexer.functionNum() );
	// Starts as a full copy of the fine energy, so the move assignment has to replace existing
	// contents of a different size.
	Energy assigned = fine;
	assigned = std::move( moved );
	EXPECT_EQ( constraintsStorage( assigned ) , storage[1] );

	// Everything else came along too.
	Vector x = RandomVector( copy.indexer.functionNum() , 21 );
	EXPECT_EQ( assigned.resolution() , copy.resolution() );
	// (Whole-vector sums are split over threads, so they agree up to rounding.)
	double want = Sum( copy.value( x ) );
	EXPECT_TRUE( Near( Sum( assigned.value( x ) ) , want , want , "energy" ) );
	// Prolongation and the coordinate fits are compared bit for bit, unlike the threaded sum
	// above.
	EXPECT_EQ( assigned.prolong( x ) , copy.prolong( x ) );
	for( size_t i : SomeFunctions( copy.indexer.functionNum() , 5 ) ) EXPECT_EQ( assigned.coordinateQuarticFit( x , i , 0 )( 0.5 ) , copy.coordinateQuarticFit( x , i , 0 )( 0.5 ) );
}

TYPED_TEST( EnergyTest , LinearAndQuadraticModels )
{
	for( const Variant &v : Variants )
	{
		auto E = this->level.energy( v );
		size_t n = this->level.functionNum();
		Vector x = RandomVector( n , 21 ) , y = RandomVector( n , 22 ) , d = RandomVector( n , 23 , 0.5 );
		double scale = Sum( E.value( x , y ) );

		// The plain models treat z -> E(z,z); the ones with suffix 1 vary only the first argument
		// and those with suffix 2 only the second.
		auto L = E.linearApproximation( x ) , L1 = E.linearApproximation1( x , y ) , L2 = E.linearApproximation2( x , y );
		auto Q = E.quadraticApproximation( x ) , Q1 = E.quadraticApproximation1( x , y ) , Q2 = E.quadraticApproximation2( x , y );
		ASSERT_EQ( (size_t)L.gradient.size() , n );
		ASSERT_EQ( (size_t)Q.quadratic.rows() , n );
		EXPECT_TRUE( Near( L.value , Sum( E.value( x ) ) , scale , "linear value" ) );
		EXPECT_TRUE( Near( L1.value , scale , scale , "linear1 value" ) );
		for( size_t i : SomeFunctions( n ) )
		{
			ProductSystem::Quartic q = E.coordinateQuarticFit( x , i , 0 );
			ProductSystem::BiQuartic b = E.coordinateBiQuadraticFit( x , y , i );
			EXPECT_TRUE( Near( L.gradient[(Eigen::Index)i] , q[1] , scale , "gradient of E(z,z)" , SingleRelative ) ) << "i = " << i;
			EXPECT_TRUE( Near( Q.gradient[(Eigen::Index)i] , q[1] , scale , "quadratic model gradient" , SingleRelative ) ) << "i = " << i;
			// The quadratic model is value + g.d + d^T Q d without a factor 1/2, so its diagonal
			// equals the s^2 coefficient of the coordinate quartic.
			EXPECT_TRUE( Near( Q.quadratic.coeff( (Eigen::Index)i , (Eigen::Index)i ) , q[2] , scale , "half Hessian diagonal" , SingleRelative ) ) << "i = " << i;
			// The first index of the biquartic is the power of the step in x and the second that
			// in y, so [1][0] and [0][1] are the two partial derivatives.
			EXPECT_TRUE( Near( L1.gradient[(Eigen::Index)i] , b[1][0] , scale , "dE/dx" ) ) << "i = " << i;
			EXPECT_TRUE( Near( L2.gradient[(Eigen::Index)i] , b[0][1] , scale , "dE/dy" ) ) << "i = " << i;
		}

		// E(.,y) is quadratic: its model is exact.
		EXPECT_TRUE( Near( Q1( d ) , Sum( E.value( x + d , y ) ) , scale , "quadraticApproximation1" ) );
		EXPECT_TRUE( Near( Q2( d ) , Sum( E.value( x , y + d ) ) , scale , "quadraticApproximation2" ) );
		// z -> E(z,z) along a direction: the s^2 coefficient is d^T Q d.
		double second = SecondCoefficient( [&]( double s ){ return Sum( E.value( x + s*d ) ); } );
		// SecondCoefficient isolates c2 exactly for a quartic: odd powers cancel in the symmetric
		// sums, the constant gives 32 - 2 - 30 = 0, s^4 gives 32 - 32 = 0, and s^2 gives 32 - 8 =
		// 24, which the division removes.
		EXPECT_TRUE( Near( d.dot( Q.quadratic * d ) , second , scale , "quadraticApproximation" ) );
	}
}

TYPED_TEST( EnergyTest , InterfaceDefaultsFollowTheBiQuadraticFit )
{
	typedef typename Level< TypeParam >::Energy Energy;
	Variant v = { false , 0.25 };
	Energy E = this->level.energy( v );
	// The wrapper passes on biQuadraticFit, so its coordinate fits and linear models below come
	// from the interface defaults, while E supplies the expected values.
	Partial< Energy , true > P( E );
	size_t n = this->level.functionNum();
	Vector x = RandomVector( n , 31 ) , y = RandomVector( n , 32 );
	double scale = Sum( E.value( x , y ) );
	EXPECT_TRUE( Near( Sum( P.value( x ) ) , Sum( E.value( x , x ) ) , scale , "default value(x)" ) );
	for( size_t i : SomeFunctions( n ) )
	{
		ProductSystem::Quartic a = P.coordinateQuarticFit( x , i , 0 ) , b = E.coordinateQuarticFit( x , i , 0 );
		EXPECT_EQ( a[0] , 0. );
		for( int k=1 ; k<5 ; k++ ) EXPECT_TRUE( Near( a[k] , b[k] , scale , "default coordinateQuarticFit" , SingleRelative ) ) << "i = " << i << ", c" << k;
	}
	auto M = E.linearApproximation( x ) , M1 = E.linearApproximation1( x , y ) , M2 = E.linearApproximation2( x , y );
	auto L = P.linearApproximation( x );
	// Must stop the test on a mismatch, since subtracting vectors of different lengths is invalid
	// in Eigen.
	ASSERT_EQ( L.gradient.size() , M.gradient.size() );
	EXPECT_LE( ( L.gradient - M.gradient ).norm() , 1e-9 * ( 1. + M.gradient.norm() ) );
	// The defaults run the coordinate fits on all workers at once, also the local
	// ones, whose neighbour queries must then use each worker's own scratch.
	for( bool local : { false , true } )
	{
		Partial< Energy , true > Q( E , local );
		auto L1 = Q.linearApproximation1( x , y ) , L2 = Q.linearApproximation2( x , y );
		EXPECT_LE( ( L1.gradient - M1.gradient ).norm() , 1e-9 * ( 1. + M1.gradient.norm() ) ) << "local " << local;
		EXPECT_LE( ( L2.gradient - M2.gradient ).norm() , 1e-9 * ( 1. + M2.gradient.norm() ) ) << "local " << local;
	}
}

TEST( EnergyDeath , UnsupportedDefaults )
{
	// This style starts the test binary afresh for each death check instead of only forking, which
	// matters because a fork does not carry over running worker threads. The setup above a check
	// is therefore repeated in the child.
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	Level< Regular > level;
	typedef Level< Regular >::Energy Energy;
	Energy E = level.energy( Variants[0] );
	Partial< Energy , false > bare( E );
	Vector x = RandomVector( level.functionNum() , 1 );
	// Neither the fit nor the models have a fallback without biQuadraticFit, and the coordinate
	// fit reaches the same error through its default.
	EXPECT_ERROR( bare.biQuadraticFit( x , x , x , x , true )  , "Method not supported" );
	EXPECT_ERROR( bare.coordinateQuarticFit( x , 0 , 0 )  , "Method not supported" );
	EXPECT_ERROR( bare.quadraticApproximation1( x , x )  , "Method not supported" );
	EXPECT_ERROR( bare.quadraticApproximation2( x , x )  , "Method not supported" );
	EXPECT_ERROR( bare.quadraticApproximation( x )  , "Method not supported" );
}

TEST( EnergyDeath , CascadeChecks )
{
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	Regular h( 2 );
	typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , Hat::Indexer< 3 , Regular > > Energy;
	// These energies are built from a view and a resolution alone, which is enough because the
	// checks concern only how levels fit together. Depths 0, 1 and 2 go with resolutions 1, 2 and
	// 4.
	Energy e0( Hat::Indexer< 3 , Regular >( h , 0 ) , 1 ) , e1( Hat::Indexer< 3 , Regular >( h , 1 ) , 2 ) , e2( Hat::Indexer< 3 , Regular >( h , 2 ) , 4 );
	EXPECT_ERROR( e0.restrict( Hat::Indexer< 3 , Regular >( h , 0 ) )  , "Expected even resolution: 1" );
	Vector zero2 = Vector::Zero( (Eigen::Index)h.functionNum( 2 ) ) , zero1 = Vector::Zero( (Eigen::Index)h.functionNum( 1 ) );
	// The expected text is a regular expression, hence the escaped asterisk. Resolution 4 is two
	// levels above 1, and update accepts only the next finer level.
	EXPECT_ERROR( e0.update( e2 , zero2 )  , "Resolutions don't match: 4 != 2 \\* 1" );
	Vector nonZero = zero1;
	// A tiny value shows that the check is for exact zero and not for smallness.
	nonZero[3] = 1e-9;
	EXPECT_ERROR( e0.update( e1 , nonZero )  , "Non-trivial restriction not supported" );
	e0.update( e1 , zero1 );   // a zero finer solution passes
	// e1 was constructed directly, so it has no finer level to prolong to.
	EXPECT_ERROR( e1.prolong( zero1 )  , "only defined on an energy made by restriction" );
}

TEST( Energy , ConstantTermIsTheMidpointIntegralOfTheField )
{
	Regular h( 2 );
	Hat::Indexer< 3 , Regular > view( h , 2 );
	typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , Hat::Indexer< 3 , Regular > > Energy;
	Tensor M;
	M(0,0) = 2 , M(1,0) = -1 , M(1,1) = 3 , M(2,0) = 0.5 , M(2,1) = 0.25 , M(2,2) = 1;
	auto constantField = [&]( P3 , unsigned int ){ return M; };
	// The midpoint rule on the 4^3 cells of a field linear in x: the centres sit at x = 1/8, 3/8, ...
	auto linearField = [&]( P3 p , unsigned int ){ Tensor T = M ; T.scale( p[0] ) ; return T; };
	// The squared norm scales with x^2, whose mean over the centres 1/8, 3/8, 5/8 and 7/8 is
	// 84/256 = 0.328125. The exact integral would be 1/3, so the tight tolerance tells the
	// midpoint rule from exact integration.
	double linearWant = M.squareNorm() * ( 1. + 9. + 25. + 49. ) / 64. / 4.;
	for( bool firstOrder : { true , false } )
	{
		// An empty regularizer is enough here, as only the constant term is read.
		Energy a( view , 4 , constantField , firstOrder , 0. , SparseMatrix() );
		EXPECT_NEAR( a.constantTerm() , M.squareNorm() , 1e-12 ) << "firstOrder " << firstOrder;
		Energy b( view , 4 , linearField , firstOrder , 0. , SparseMatrix() );
		EXPECT_NEAR( b.constantTerm() , linearWant , 1e-12 ) << "firstOrder " << firstOrder;
	}
}
