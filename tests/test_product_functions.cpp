/*
 * Checks products of pairs of neighbouring hat functions on a grid of the unit cube, and the
 * integrals of those products. The same quantities are reached by several routes that must agree:
 * an assembled Gram matrix, a matrix-free sum driven by a stencil, and a Gauss quadrature written
 * here that shares no code with the library. Vectors of vertex values become vectors of pair
 * values through product, and the matrix or stencil turns these into a number. Later tests lean on
 * the stencil layout and pair numbering that the earlier ones pin down.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Include/Hat.products.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
using namespace Tarsel::Hat;

// Three dimensions and degree 1, so the functions are trilinear hats centred on the grid vertices.
// A grid with res cells per axis has (res+1)^3 of them.
typedef ProductFunctions< 3 , 1 > Products;
typedef Products::FullIntegrationStencil< double > ProductStencil;

namespace
{
	// x runs fastest. With res 2, vertex (1,0,2) becomes 1 + 3*(0 + 3*2) = 19. The library's
	// vectors must use the same numbering, or the comparisons below would mix up vertices.
	size_t VertexIndex( int res , int x , int y , int z ){ return (size_t)x + (size_t)( res+1 ) * ( (size_t)y + (size_t)( res+1 ) * (size_t)z ); }

	// Gradient of the trilinear interpolant of x at local coordinates q of cell e.
	std::array< double , 3 > Gradient( int res , const Eigen::VectorXd &x , const int e[3] , const double q[3] )
	{
		// Sums the gradients of the eight corner hats, each weighted by its vertex value. Bit 2 of
		// c selects the corner along x, bit 1 along y and bit 0 along z.
		std::array< double , 3 > g = { { 0 , 0 , 0 } };
		for( int c=0 ; c<8 ; c++ )
		{
			int d[3] = { (c>>2)&1 , (c>>1)&1 , c&1 };
			double value = x[ VertexIndex( res , e[0]+d[0] , e[1]+d[1] , e[2]+d[2] ) ];
			for( int k=0 ; k<3 ; k++ )
			{
				// Along axis k the hat is a straight ramp over a cell of width 1/res, so its slope
				// is +res at the upper corner and -res at the lower one. The other two axes
				// contribute the plain hat values q or 1-q.
				double w = res * ( d[k] ? 1. : -1. );
				for( int i=0 ; i<3 ; i++ ) if( i!=k ) w *= d[i] ? q[i] : 1.-q[i];
				g[k] += value * w;
			}
		}
		return g;
	}

	double Dot( const std::array< double , 3 > &a , const std::array< double , 3 > &b ){ return a[0]*b[0] + a[1]*b[1] + a[2]*b[2]; }

	// Integral over the unit cube of sym(grad a grad b^T) : sym(grad c grad d^T) by
	// three-point Gauss quadrature per axis and cell (exact for these degree-4 integrands).
	double QuadratureProduct( int res , const Eigen::VectorXd &a , const Eigen::VectorXd &b , const Eigen::VectorXd &c , const Eigen::VectorXd &d )
	{
		// Gauss nodes moved from [-1,1] to [0,1], with weights halved so that they sum to 1. Three
		// points are exact up to degree 5 along each axis, which covers the product of four
		// gradients.
		const double nodes[3] = { 0.5-0.5*std::sqrt( 0.6 ) , 0.5 , 0.5+0.5*std::sqrt( 0.6 ) };
		const double weights[3] = { 5./18 , 8./18 , 5./18 };
		double sum = 0;
		int e[3];
		for( e[0]=0 ; e[0]<res ; e[0]++ ) for( e[1]=0 ; e[1]<res ; e[1]++ ) for( e[2]=0 ; e[2]<res ; e[2]++ )
			for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
			{
				double q[3] = { nodes[i] , nodes[j] , nodes[k] };
				auto ga = Gradient( res , a , e , q ) , gb = Gradient( res , b , e , q ) , gc = Gradient( res , c , e , q ) , gd = Gradient( res , d , e , q );
				// The product of two symmetrised outer products, written out with dot products
				// only. When all four arguments are equal, it reduces to the fourth power of the
				// gradient's length.
				double frobenius = 0.5 * ( Dot( ga , gc ) * Dot( gb , gd ) + Dot( ga , gd ) * Dot( gb , gc ) );
				sum += weights[i] * weights[j] * weights[k] * frobenius;
			}
		// The weights integrate over a cell of volume 1, so the sum is scaled by the true cell
		// volume, 1/res^3.
		return sum / ( (double)res * res * res );
	}

	// The size check is needed because Eigen's maxCoeff asserts on an empty vector.
	double MaxAbs( const Eigen::VectorXd &v ){ return v.size() ? v.cwiseAbs().maxCoeff() : 0.; }

	// Tells how two neighbouring vertices touch. With 0, 1, 2 or 3 non-zero axes they share 8, 4,
	// 2 or 1 cells when f lies inside the grid.
	int NonZeroAxes( const int o[3] ){ return ( o[0]!=0 ) + ( o[1]!=0 ) + ( o[2]!=0 ); }
}

////////////////////////////////////////////
// Assembled product stencil

TEST( ProductStencil , InteriorRowSizesByNeighbourKind )
{
	for( unsigned int res : { 2u , 4u , 8u } )
	{
		ProductStencil stencil = Products::ProductStencil( res );
		// The centre vertex. With res 2 this is (1,1,1), the only vertex that has all 26
		// neighbours, so 2 is the smallest usable resolution here.
		int f[3] = { (int)res/2 , (int)res/2 , (int)res/2 };
		const std::vector< ProductStencil::Row > &rows = stencil.classRows( f );
		ASSERT_EQ( rows.size() , 27u ) << "res " << res;
		// The row of f with itself comes first. Offset (0,0,0) has index 9 + 3 + 1 = 13.
		EXPECT_EQ( rows[0].offsetIndex , 13 );
		// Every pair h <= k of corners of the cells shared by f and g, zero values included.
		const size_t expected[4] = { 185 , 107 , 62 , 36 };
		// One shared cell gives 8*9/2 = 36 pairs. Two cells give 2*36 - 10 = 62, since the 10
		// pairs on their common face count once. Four give 4*36 - 4*10 + 3 = 107, and eight give
		// 8*36 - 12*10 + 6*3 - 1 = 185.
		for( const auto &row : rows ) EXPECT_EQ( row.entries.size() , expected[ NonZeroAxes( row.offset ) ] ) << "res " << res << " offset index " << row.offsetIndex;
	}
}

TEST( ProductStencil , BoundaryClassRows )
{
	// rowCount is the number of grid vertices within one step of f, itself included: 2 choices on
	// an axis where f lies on the boundary and 3 otherwise. For { 4 , 0 , 2 } that is 2*2*3 = 12.
	// centreRowSize follows from the number of cells around f.
	struct Case { unsigned int res; int f[3]; size_t rowCount , centreRowSize; };
	const Case cases[] =
	{
		{ 4 , { 0 , 0 , 0 } , 8 , 36 } ,     // corner of the cube: one cell
		{ 4 , { 4 , 0 , 2 } , 12 , 62 } ,    // edge: two cells
		{ 4 , { 0 , 2 , 2 } , 18 , 107 } ,   // face: four cells
		{ 1 , { 1 , 0 , 1 } , 8 , 36 } ,
		{ 2 , { 2 , 1 , 1 } , 18 , 107 } ,
	};
	for( const Case &c : cases )
	{
		ProductStencil stencil = Products::ProductStencil( c.res );
		const auto &rows = stencil.classRows( c.f );
		ASSERT_EQ( rows.size() , c.rowCount ) << "res " << c.res << " vertex " << c.f[0] << "," << c.f[1] << "," << c.f[2];
		EXPECT_EQ( rows[0].offsetIndex , 13 );
		EXPECT_EQ( rows[0].entries.size() , c.centreRowSize );
		for( const auto &row : rows ) for( int k=0 ; k<3 ; k++ )
		{
			int g = c.f[k] + row.offset[k];
			EXPECT_TRUE( g>=0 && g<=(int)c.res ) << "row leaves the grid";
		}
	}
}

TEST( ProductStencil , EntryGroupsAndCounts )
{
	ProductStencil stencil = Products::ProductStencil( 4 );
	// Entries are sorted into three runs: up to count1 the first function h is f itself, from
	// there to count2 only k is f, and after count2 neither is. Code that walks a row can rely on
	// these limits without testing each entry.
	for( const auto &classRows : stencil.rows ) for( const auto &row : classRows )
	{
		ASSERT_FALSE( row.entries.empty() );
		ASSERT_LE( row.count1 , row.count2 );
		ASSERT_LE( row.count2 , (int)row.entries.size() );
		// The pair of f with itself leads its own row, so it can be found without a search.
		if( row.offsetIndex==13 ){ EXPECT_TRUE( row.entries[0].hIndex==13 && row.entries[0].kIndex==13 ); }
		std::set< std::pair< int , int > > seen;
		for( int i=0 ; i<(int)row.entries.size() ; i++ )
		{
			const auto &e = row.entries[i];
			EXPECT_LE( e.hIndex , e.kIndex );
			// The index reads the three offsets, shifted from -1..1 to 0..2, as digits in base 3.
			// It runs from 0 for (-1,-1,-1) to 26 for (1,1,1).
			EXPECT_EQ( e.hIndex , 9*(e.hOffset[0]+1) + 3*(e.hOffset[1]+1) + (e.hOffset[2]+1) );
			EXPECT_EQ( e.kIndex , 9*(e.kOffset[0]+1) + 3*(e.kOffset[1]+1) + (e.kOffset[2]+1) );
			// insert reports false when the pair is already in the set, so a pair listed twice in
			// one row is caught even though the expected sizes might still add up.
			EXPECT_TRUE( seen.insert( { e.hIndex , e.kIndex } ).second ) << "repeated pair";
			bool hIsF = e.hIndex==13 , kIsF = e.kIndex==13;
			int group = i<row.count1 ? 0 : ( i<row.count2 ? 1 : 2 );
			// h is tested first, so the pair in which both are f belongs to the first run.
			int expectedGroup = hIsF ? 0 : ( kIsF ? 1 : 2 );
			EXPECT_EQ( group , expectedGroup ) << "entry " << i << " of row " << row.offsetIndex;
		}
	}
}

// The integral does not change when the two functions of a pair are exchanged, or when the two
// pairs are. All 8^4 = 4096 entries are checked against these three exchanges.
TEST( ProductStencil , ElementTableSymmetries )
{
	Products::IntegrationStencil< double , 4 , 0 > table( 2 );
	for( int a=0 ; a<8 ; a++ ) for( int b=0 ; b<8 ; b++ ) for( int c=0 ; c<8 ; c++ ) for( int d=0 ; d<8 ; d++ )
	{
		double v = table.values[a][b][c][d];
		ASSERT_NEAR( v , table.values[b][a][c][d] , 1e-14 );
		ASSERT_NEAR( v , table.values[a][b][d][c] , 1e-14 );
		ASSERT_NEAR( v , table.values[c][d][a][b] , 1e-14 );
	}
}

////////////////////////////////////////////
// Pair numbering

TEST( ProductFunctions , IndexIsSymmetricAndReportsTheSwap )
{
	Products products( 2 );
	const int pairs[][2][3] =
	{
		{ { 0 , 0 , 0 } , { 0 , 0 , 0 } } ,
		{ { 0 , 0 , 0 } , { 1 , 1 , 1 } } ,
		{ { 1 , 0 , 2 } , { 0 , 1 , 1 } } ,
		{ { 1 , 1 , 1 } , { 1 , 1 , 2 } } ,
		{ { 2 , 2 , 2 } , { 1 , 2 , 1 } } ,
		{ { 1 , 2 , 0 } , { 2 , 1 , 0 } } ,
	};
	// Both orders must give the same number, which has to lie below size(). For two different
	// vertices exactly one order reports a swap, whichever the library treats as canonical, and a
	// vertex paired with itself never does.
	for( const auto &p : pairs )
	{
		bool swappedUV , swappedVU;
		size_t uv = products.index( p[0] , p[1] , swappedUV ) , vu = products.index( p[1] , p[0] , swappedVU );
		EXPECT_EQ( uv , vu );
		EXPECT_LT( uv , products.size() );
		bool same = p[0][0]==p[1][0] && p[0][1]==p[1][1] && p[0][2]==p[1][2];
		if( same ){ EXPECT_FALSE( swappedUV || swappedVU ); }
		else{ EXPECT_NE( swappedUV , swappedVU ); }
	}
}

TEST( ProductFunctions , IndexOfNonNeighboursThrows )
{
	// Vertices form a pair only if they differ by at most 1 on each axis and both lie in the grid.
	// Anything else must throw and not return an index that belongs to another pair.
	Products products( 2 );
	const int pairs[][2][3] =
	{
		{ { 0 , 0 , 0 } , { 2 , 0 , 0 } } ,    // two cells apart
		{ { 1 , 1 , 2 } , { 1 , 1 , 0 } } ,
		{ { 0 , 0 , 0 } , { 0 , 0 , -1 } } ,   // outside the grid
		{ { 2 , 2 , 2 } , { 2 , 3 , 2 } } ,
	};
	for( const auto &p : pairs )
	{
		bool swapped;
		try
		{
			// Reaching the line after this call means nothing was thrown, so the failure is
			// recorded there.
			products.index( p[0] , p[1] , swapped );
			ADD_FAILURE() << "no exception";
		}
		catch( const Tarsel::Exception &e ){ EXPECT_NE( std::string( e.what() ).find( "Bad index pair: " ) , std::string::npos ) << e.what(); }
	}
}

////////////////////////////////////////////
// Jacobian, pair vectors and their matrix form

class ProductFunctionsAtRes : public ::testing::TestWithParam< unsigned int > {};

TEST_P( ProductFunctionsAtRes , JacobianMatchesPairProductAndTranspose )
{
	Products products( GetParam() );
	size_t V = products.vertexNum() , N = products.size();
	// Different seeds make the vectors independent, so arguments that were mixed up would not go
	// unnoticed.
	Eigen::VectorXd x = RandomVector( V , 1 ) , a = RandomVector( V , 2 ) , z = RandomVector( N , 3 );
	// With one argument, product returns the matrix J of the linear map that takes a to product( x
	// , a ). It has one row per pair and one column per vertex.
	SparseMatrix J = products.product( x );
	ASSERT_EQ( (size_t)J.rows() , N );
	ASSERT_EQ( (size_t)J.cols() , V );
	EXPECT_LT( MaxAbs( J*a - products.product( x , a ) ) , 1e-13 );
	EXPECT_LT( MaxAbs( J*x - products.product( x , x ) ) , 1e-13 );
	Eigen::VectorXd expected = J.transpose() * z;
	// productTranspose applies the transpose of J directly, so it is compared with the explicit
	// matrix.
	EXPECT_LT( MaxAbs( products.productTranspose( x , z ) - expected ) , 1e-12 );
}

TEST_P( ProductFunctionsAtRes , MatrixFormHoldsThePairProducts )
{
	int res = (int)GetParam();
	Products products( res );
	size_t V = products.vertexNum();
	Eigen::VectorXd a = RandomVector( V , 4 ) , b = RandomVector( V , 5 );
	// toMatrix spreads a vector of pair values over a symmetric matrix with one row and one column
	// per vertex.
	SparseMatrix M = products.toMatrix( products.product( a , b ) );
	ASSERT_EQ( (size_t)M.rows() , V );
	ASSERT_EQ( (size_t)M.cols() , V );
	// Every ordered neighbour pair is stored once.
	EXPECT_EQ( (size_t)M.nonZeros() , (size_t)( 3*res+1 ) * ( 3*res+1 ) * ( 3*res+1 ) );
	for( int u=0 ; u<M.outerSize() ; u++ ) for( SparseMatrix::InnerIterator it( M , u ) ; it ; ++it )
	{
		int v = (int)it.row();
		// A pair of different vertices collects both orders, a[u]*b[v] + a[v]*b[u], and that full
		// sum is stored on each side of the diagonal without halving. With a equal to b it is
		// 2*a[u]*a[v].
		double expected = u==v ? a[u]*b[u] : a[u]*b[v] + a[v]*b[u];
		EXPECT_NEAR( it.value() , expected , 1e-14 ) << "(" << v << "," << u << ")";
	}
}

TEST_P( ProductFunctionsAtRes , ToVectorInvertsToMatrix )
{
	Products products( GetParam() );
	Eigen::VectorXd y = RandomVector( products.size() , 6 );
	SparseMatrix M = products.toMatrix( y );
	// The comparison is with exactly 0: the conversion there and back may not round the values.
	EXPECT_EQ( MaxAbs( products.toVector( M ) - y ) , 0. );
	SparseMatrix Mt = M.transpose();
	EXPECT_EQ( ( M - Mt ).norm() , 0. );
}

TEST_P( ProductFunctionsAtRes , GramMatrixIsSymmetricAndMatchesValueDual )
{
	Products products( GetParam() );
	// The Gram matrix has one row and one column per pair, and each entry is the integral for two
	// pairs. valueDual must give the same result as multiplying by it.
	SparseMatrix A = products.systemMatrix( Products::IntegrationStencil< double , 4 , 0 >( GetParam() ) );
	ASSERT_EQ( (size_t)A.rows() , products.size() );
	ASSERT_EQ( (size_t)A.cols() , products.size() );
	SparseMatrix At = A.transpose();
	EXPECT_LT( ( A - At ).norm() , 1e-12 * A.norm() );
	Eigen::VectorXd y = RandomVector( products.size() , 7 );
	Eigen::VectorXd Ay = A*y;
	EXPECT_LT( MaxAbs( products.valueDual( y ) - Ay ) , 1e-12 * MaxAbs( Ay ) );
}

TEST_P( ProductFunctionsAtRes , MatrixFreeFormMatchesGramMatrixOnTheRegularGrid )
{
	// Finds the depth whose grid has res cells per axis: 0, 1 and 2 for resolutions 1, 2 and 4. A
	// resolution that is not a power of two would end with a finer grid than products uses, so the
	// values could not be compared.
	unsigned int res = GetParam() , depth = 0;
	while( ( 1u<<depth )<res ) depth++;
	HierarchicalRegularIndexer< 3 > hierarchy( depth );
	Indexer< 3 , HierarchicalRegularIndexer< 3 > > indexer( hierarchy , depth );
	Products products( res );
	SparseMatrix A = products.systemMatrix( Products::IntegrationStencil< double , 4 , 0 >( res ) );
	ProductStencil stencil = Products::ProductStencil( res );
	size_t V = products.vertexNum();
	Eigen::VectorXd a = RandomVector( V , 8 ) , b = RandomVector( V , 9 ) , c = RandomVector( V , 10 ) , d = RandomVector( V , 11 );

	Eigen::VectorXd xx = products.product( a , a );
	double quartic = xx.dot( A*xx );
	// The tolerance is relative to the result, because the size of the integral grows with the
	// resolution and the random values.
	EXPECT_NEAR( products( indexer , stencil , a , a , a , a ) , quartic , 1e-11 * std::fabs( quartic ) );

	// Four different vectors also check which arguments form a pair: (a,b) on one side of the
	// matrix and (c,d) on the other. The + 1 in the tolerance is there because this value can have
	// either sign and come close to 0.
	double mixed = products.product( a , b ).dot( A * products.product( c , d ) );
	EXPECT_NEAR( products( indexer , stencil , a , b , c , d ) , mixed , 1e-11 * ( std::fabs( mixed ) + 1 ) );
}

// Every vertex is a corner at resolution 1, resolution 2 adds a single interior vertex, and 4 has
// interior vertices next to each other. Values added here must stay powers of two for the
// matrix-free test.
INSTANTIATE_TEST_SUITE_P( Resolutions , ProductFunctionsAtRes , ::testing::Values( 1u , 2u , 4u ) );

TEST( ProductFunctions , MatrixOfOneSelfPair )
{
	Products products( 2 );
	int u[3] = { 1 , 0 , 2 };
	bool swapped;
	Eigen::VectorXd y = Eigen::VectorXd::Zero( products.size() );
	// A vector with a single 1 at the pair of u with itself must give a matrix with a single 1, on
	// the diagonal at u. The other stored entries exist but have to be 0.
	y[ products.index( u , u , swapped ) ] = 1;
	SparseMatrix M = products.toMatrix( y );
	size_t ui = VertexIndex( 2 , u[0] , u[1] , u[2] );
	for( int col=0 ; col<M.outerSize() ; col++ ) for( SparseMatrix::InnerIterator it( M , col ) ; it ; ++it )
		EXPECT_EQ( it.value() , ( (size_t)it.row()==ui && (size_t)col==ui ) ? 1. : 0. );
}

////////////////////////////////////////////
// The Gram matrix against an independent quadrature

TEST( ProductFunctions , GramMatrixMatchesQuadrature )
{
	// The quadrature works from vertex values and gradients alone and uses neither the pair
	// numbering nor the element table, so an error in either one shows up as a difference.
	for( unsigned int res : { 1u , 2u } )
	{
		Products products( res );
		SparseMatrix A = products.systemMatrix( Products::IntegrationStencil< double , 4 , 0 >( res ) );
		size_t V = products.vertexNum();
		Eigen::VectorXd a = RandomVector( V , 12 ) , b = RandomVector( V , 13 ) , c = RandomVector( V , 14 ) , d = RandomVector( V , 15 );

		// y^T A y for y = p(x,x) is the integral of |grad f grad f^T|^2.
		Eigen::VectorXd y = products.product( a , a );
		double quartic = QuadratureProduct( (int)res , a , a , a , a );
		EXPECT_NEAR( y.dot( A*y ) , quartic , 1e-12 * quartic ) << "res " << res;

		// The bilinear form fixes every entry of A, not only its symmetrisation.
		double mixed = QuadratureProduct( (int)res , a , b , c , d );
		EXPECT_NEAR( products.product( a , b ).dot( A * products.product( c , d ) ) , mixed , 1e-12 * ( std::fabs( mixed ) + 1 ) ) << "res " << res;
	}
}

////////////////////////////////////////////
// Fatal input errors

TEST( ProductFunctionsDeathTest , JacobianOfWrongLengthVector )
{
	Products products( 2 );
	// Resolution 2 has 3^3 = 27 vertices, so a vector of 26 is one short. The length must be
	// checked before any entry is used.
	EXPECT_ERROR( products.product( Eigen::VectorXd::Zero( 26 ) )  , "Resolutions don't match: 26 != 27" );
}

TEST( ProductFunctionsDeathTest , ToVectorOfNonNeighbourCoupling )
{
	Products products( 2 );
	SparseMatrix M( 27 , 27 );
	// Couples vertex (2,0,0) with vertex (0,0,0), which are two cells apart and have no pair
	// number. toVector must report this entry and not drop it silently.
	M.insert( (Eigen::Index)VertexIndex( 2 , 2 , 0 , 0 ) , 0 ) = 1.;
	EXPECT_ERROR( products.toVector( M )  , "Bad index pair: " );
}

////////////////////////////////////////////
// The matrix-free form on an adapted hierarchy

TEST( ProductFunctions , MatrixFreeFormOnAdaptedFunctionsMatchesTheRegularGrid )
{
	// Samples on a small spherical cap, so that deeper levels keep only part of the grid.
	std::vector< Point< double , 3 > > samples;
	// 144 points on a sphere of radius 0.2, within an angle of 0.6 from its top. For i = 0 the
	// twelve points coincide at (0.3, 0.35, 0.5), so repeated samples are covered too.
	for( int i=0 ; i<12 ; i++ ) for( int j=0 ; j<12 ; j++ )
	{
		double theta = 0.6 * i / 11 , phi = 6.283185307179586 * j / 12;
		samples.push_back( Point< double , 3 >( 0.3 + 0.2*std::sin( theta )*std::cos( phi ) , 0.35 + 0.2*std::sin( theta )*std::sin( phi ) , 0.3 + 0.2*std::cos( theta ) ) );
	}
	const unsigned int maxDepth = 3;
	HierarchicalAdaptedIndexer< 3 > adapted( samples.size() , [&]( size_t i ){ return samples[i]; } , 0 , maxDepth );
	HierarchicalRegularIndexer< 3 > regular( maxDepth );
	// All levels use the same two hierarchies, each seen through a view of one depth. The grid and
	// the stencil are rebuilt for the resolution of that level.
	for( unsigned int depth=0 ; depth<=maxDepth ; depth++ )
	{
		Indexer< 3 , HierarchicalAdaptedIndexer< 3 > > adaptedView( adapted , depth );
		Indexer< 3 , HierarchicalRegularIndexer< 3 > > regularView( regular , depth );
		unsigned int res = 1u<<depth;
		Products products( res );
		ProductStencil stencil = Products::ProductStencil( res );
		size_t F = adaptedView.functionNum();
		// Without this the comparison could pass trivially with an adapted level that holds the
		// full grid. Coarse levels may be complete, so only the deepest one, with 9^3 = 729
		// regular functions, is checked.
		if( depth==maxDepth ){ ASSERT_LT( F , regularView.functionNum() ) << "the fixture should leave out part of the grid"; }

		// Regular vectors that vanish off the adapted functions: every term the adapted
		// view cannot see has a zero factor.
		Eigen::VectorXd x[4];
		// x is numbered by the adapted view, X by the full grid. Both describe the same function,
		// so the two evaluations must agree.
		Eigen::VectorXd X[4];
		for( int i=0 ; i<4 ; i++ )
		{
			x[i] = RandomVector( F , 20+i );
			X[i] = Eigen::VectorXd::Zero( (Eigen::Index)regularView.functionNum() );
			for( size_t f=0 ; f<F ; f++ )
			{
				// The offset of an adapted function is its vertex position on the level's grid,
				// which gives the place of its value in the regular numbering.
				Offset o = adaptedView.functionOffset( f );
				X[i][ VertexIndex( (int)res , o[0] , o[1] , o[2] ) ] = x[i][f];
			}
		}
		double expected = products( regularView , stencil , X[0] , X[1] , X[2] , X[3] );
		double value = products( adaptedView , stencil , x[0] , x[1] , x[2] , x[3] );
		EXPECT_NEAR( value , expected , 1e-11 * ( std::fabs( expected ) + 1 ) ) << "depth " << depth;
		// With four equal arguments the result is the integral of a square and cannot be negative,
		// so a purely relative tolerance is enough here.
		double expectedQuartic = products( regularView , stencil , X[0] , X[0] , X[0] , X[0] );
		EXPECT_NEAR( products( adaptedView , stencil , x[0] , x[0] , x[0] , x[0] ) , expectedQuartic , 1e-11 * expectedQuartic ) << "depth " << depth;
	}
}
