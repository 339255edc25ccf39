/*
 * Checks GalerkinProduct( P , A ) against Eigen's own P^T A P on random matrices, small hand-built
 * ones and the prolongations of regular and adapted hierarchies. Reference computes the expected
 * matrix, and ExpectSameProduct compares the two storage arrays entry by entry, so a result with
 * the right values but another pattern fails. Tolerances are passed in as a scale that each test
 * derives from its own matrices; a scale of zero asks for equal values. The last test covers
 * operands whose sizes do not fit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "Include/SparseGalerkin.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Include/Hat.scalars.h"
#include "Tarsel/ThreadPool.h"
#include "tests/TestSupport.h"

using namespace Tarsel;

namespace
{
	// Eigen's product, the reference.
	SparseMatrix Reference( const SparseMatrix &P , const SparseMatrix &A )
	{
		SparseMatrix Pt = P.transpose();
		return SparseMatrix( Pt * A * P );
	}

	// The stored pattern (column starts and rows) agrees exactly; values within
	// a few roundings of the largest product term.
	void ExpectSameProduct( const SparseMatrix &expected , const SparseMatrix &actual , double scale )
	{
		// The loops below read the arrays as one run without gaps, which holds just for compressed
		// storage, and the size checks keep their indices in range. A failed ASSERT leaves this
		// helper, not the calling test.
		ASSERT_TRUE( actual.isCompressed() );
		ASSERT_EQ( actual.rows() , expected.rows() );
		ASSERT_EQ( actual.cols() , expected.cols() );
		ASSERT_EQ( actual.nonZeros() , expected.nonZeros() );
		// There is one more column start than there are columns, the last being the entry count,
		// hence <=.
		for( Eigen::Index c=0 ; c<=expected.cols() ; c++ ) ASSERT_EQ( actual.outerIndexPtr()[c] , expected.outerIndexPtr()[c] ) << "column " << c;
		for( Eigen::Index n=0 ; n<expected.nonZeros() ; n++ )
		{
			ASSERT_EQ( actual.innerIndexPtr()[n] , expected.innerIndexPtr()[n] ) << "entry " << n;
			EXPECT_NEAR( actual.valuePtr()[n] , expected.valuePtr()[n] , 1e-13 * scale ) << "entry " << n;
		}
	}

	// Reads the value array straight through, so M must be compressed; a matrix without entries
	// gives 0.
	double MaxAbs( const SparseMatrix &M ){ double m = 0 ; for( Eigen::Index n=0 ; n<M.nonZeros() ; n++ ) m = std::max( m , std::fabs( M.valuePtr()[n] ) ) ; return m; }

	// rows x cols with each entry stored with probability density (explicit zeros among them).
	SparseMatrix RandomSparse( Eigen::Index rows , Eigen::Index cols , double density , unsigned int seed )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > unit( 0. , 1. ) , value( -2. , 2. );
		std::vector< Eigen::Triplet< double > > triplets;
		// The generator is consumed in column order, so the seed fixes the matrix. About one
		// stored entry in twenty is an explicit zero, which must stay part of the pattern.
		for( Eigen::Index c=0 ; c<cols ; c++ ) for( Eigen::Index r=0 ; r<rows ; r++ )
			if( unit( rng )<density ) triplets.emplace_back( (int)r , (int)c , unit( rng )<0.05 ? 0. : value( rng ) );
		SparseMatrix M( rows , cols );
		M.setFromTriplets( triplets.begin() , triplets.end() );
		return M;
	}

	// The same values with every other column given spare room, so that the storage is not compressed.
	SparseMatrix Uncompressed( const SparseMatrix &M )
	{
		SparseMatrix U = M;
		std::vector< int > room( (size_t)M.cols() );
		// Even columns get no spare slots and odd ones 3, leaving gaps that a product reading the
		// arrays straight through would take for entries.
		for( size_t c=0 ; c<room.size() ; c++ ) room[c] = (int)( c%2 ) * 3;
		U.reserve( room );
		EXPECT_FALSE( U.isCompressed() );
		return U;
	}

	Adapted SphereHierarchy( unsigned int depth )
	{
		// The lambda refers to this local vector, so the positions can be read during construction
		// but not after the return.
		std::vector< P3 > points = SpherePoints( 400 , P3( 0.3 , 0.35 , 0.3 ) , 0.15 , 3 );
		return Adapted( points.size() , [&]( size_t i ){ return points[i]; } , 1 , depth );
	}

	// P from depth d to d+1 and the stiffness of depth d+1, against Eigen's product.
	template< typename H >
	void CheckRealProlongation( const H &hierarchy , unsigned int d )
	{
		Hat::Indexer< 3 , H > coarse( hierarchy , d ) , fine( hierarchy , d+1 );
		SparseMatrix P = Hat::ScalarFunctions< 3 >( 1u<<d ).prolongation( coarse , fine.functionNum() );
		Hat::ScalarFunctions< 3 > fineFunctions( 1u<<(d+1) );
		SparseMatrix A = fineFunctions.systemMatrix( fine , Hat::ScalarFunctions< 3 >::StiffnessStencil( 1u<<(d+1) ) );
		// With an empty P both products would be empty and agree without testing anything.
		ASSERT_GT( P.nonZeros() , 0 );
		ExpectSameProduct( Reference( P , A ) , GalerkinProduct( P , A ) , MaxAbs( A ) * 27 );
	}
}

TEST( SparseGalerkin , MatchesEigenOnRandomMatrices )
{
	// n x m prolongation, densities of P and of A (not symmetric).
	struct Case { Eigen::Index n , m ; double pDensity , aDensity; };
	// The 30 x 50 case has more columns than rows. In the 150 x 20 case a column of P is empty
	// with probability 0.99^150, about 0.22.
	const Case cases[] = { { 1 , 1 , 1. , 1. } , { 40 , 9 , 0.2 , 0.1 } , { 200 , 37 , 0.05 , 0.03 } , { 60 , 60 , 0.5 , 0.5 } , { 30 , 50 , 0.1 , 0.2 } , { 150 , 20 , 0.01 , 0.01 } };
	unsigned int seed = 1;
	for( const Case &c : cases )
	{
		SCOPED_TRACE( ::testing::Message() << c.n << " x " << c.m );
		SparseMatrix P = RandomSparse( c.n , c.m , c.pDensity , seed++ ) , A = RandomSparse( c.n , c.n , c.aDensity , seed++ );
		SparseMatrix expected = Reference( P , A );
		// An entry sums at most n*n terms, each bounded by MaxAbs( P )^2 * MaxAbs( A ). The + 1
		// keeps the tolerance above zero when the matrices hold nothing but zeros.
		double scale = 4. * ( MaxAbs( P ) * MaxAbs( P ) * MaxAbs( A ) + 1 ) * c.n * c.n;
		ExpectSameProduct( expected , GalerkinProduct( P , A ) , scale );
		ExpectSameProduct( expected , GalerkinProduct( Uncompressed( P ) , Uncompressed( A ) ) , scale );
	}
}

TEST( SparseGalerkin , KeepsEntriesThatCancel )
{
	// P^T A P = 1 - 1 = 0: stored, as in Eigen's structural product.
	SparseMatrix P( 2 , 1 ) , A( 2 , 2 );
	P.insert( 0 , 0 ) = 1 , P.insert( 1 , 0 ) = 1;
	A.insert( 0 , 0 ) = 1 , A.insert( 1 , 1 ) = -1;
	P.makeCompressed() , A.makeCompressed();
	SparseMatrix G = GalerkinProduct( P , A );
	ASSERT_EQ( G.nonZeros() , 1 );
	EXPECT_EQ( G.innerIndexPtr()[0] , 0 );
	// 1 and -1 add without rounding, so the comparison can be exact.
	EXPECT_EQ( G.valuePtr()[0] , 0. );
	ExpectSameProduct( Reference( P , A ) , G , 1. );
}

TEST( SparseGalerkin , EmptyColumnsAndMatrices )
{
	// Column 1 of P is empty, so are row and column 1 of the result; a P without columns gives 0 x 0.
	SparseMatrix P( 3 , 3 ) , A( 3 , 3 );
	P.insert( 0 , 0 ) = 2 , P.insert( 2 , 2 ) = 1 , P.insert( 1 , 2 ) = 0.5;
	for( int i=0 ; i<3 ; i++ ) A.insert( i , i ) = i+1. , A.insert( ( i+1 )%3 , i ) = -1;
	P.makeCompressed() , A.makeCompressed();
	// By hand, G(0,0) = 2*1*2 = 4, G(0,2) = 2*(-1)*1 = -2, G(2,0) = 0.5*(-1)*2 = -1 and G(2,2) =
	// 0.25*2 - 0.5 + 3 = 3.
	SparseMatrix G = GalerkinProduct( P , A );
	EXPECT_EQ( G.col( 1 ).nonZeros() , 0 );
	ExpectSameProduct( Reference( P , A ) , G , 10. );

	SparseMatrix G0 = GalerkinProduct( SparseMatrix( 3 , 0 ) , A );
	EXPECT_EQ( G0.rows() , 0 );
	EXPECT_EQ( G0.cols() , 0 );
}

TEST( SparseGalerkin , SameBitsForEveryThreadCount )
{
	SparseMatrix P = RandomSparse( 3000 , 700 , 0.004 , 11 ) , A = RandomSparse( 3000 , 3000 , 0.003 , 12 );
	auto product = [&]( unsigned int threads ){ ThreadCount setting( threads ) ; return GalerkinProduct( P , A ); };
	// At least two threads are asked for, so a machine with one CPU still compares two different
	// settings.
	SparseMatrix one = product( 1 ) , many = product( std::max( 2u , ThreadPool::HardwareThreadCount() ) );
	// Scale 0 makes the tolerance zero: even the rounding change from adding terms in another
	// order fails.
	ExpectSameProduct( one , many , 0. );
}

TEST( SparseGalerkin , MatchesEigenOnRegularProlongation )
{
	Regular h( 4 );
	for( unsigned int d : { 0u , 1u , 3u } ) CheckRealProlongation( h , d );
}

TEST( SparseGalerkin , MatchesEigenOnAdaptedProlongation )
{
	Adapted h = SphereHierarchy( 5 );
	for( unsigned int d : { 2u , 4u } )
	{
		// A hierarchy refined everywhere would have the regular count and merely repeat the
		// regular test.
		ASSERT_LT( h.functionNum( d+1 ) , Regular( d+1 ).functionNum( d+1 ) ) << "the fixture should be adapted at depth " << d+1;
		CheckRealProlongation( h , d );
	}
}

TEST( SparseGalerkin , MismatchedSizesAreFatal )
{
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	SparseMatrix P( 4 , 2 ) , A( 3 , 3 );
	EXPECT_ERROR( GalerkinProduct( P , A )  , "Galerkin product of a 3 x 3 matrix by a 4 x 2 prolongation" );
}
