#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Include/Hat.scalars.h"
#include "Include/SparseGalerkin.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
using namespace Tarsel::Hat;

namespace
{
	typedef SquareMatrix< double , 3 , 1 > Tensor;

	// Coefficients of the hat interpolant of f at the vertices v / res.
	template< typename Indexer , typename Function >
	Eigen::VectorXd Interpolate( const Indexer &indexer , Function f )
	{
		Eigen::VectorXd x( indexer.functionNum() );
		double res = indexer.resolution();
		for( size_t i=0 ; i<indexer.functionNum() ; i++ )
		{
			Offset o = indexer.functionOffset( i );
			x[i] = f( o[0]/res , o[1]/res , o[2]/res );
		}
		return x;
	}

	Tensor Scaled( const Tensor &A , double s ){ Tensor t = A ; t.scale( s ) ; return t; }
	Tensor Identity( void ){ Tensor t ; t(0,0) = t(1,1) = t(2,2) = 1 ; return t; }
	Tensor Anisotropic( void ){ Tensor t ; t(0,0) = 2 , t(1,0) = 0.5 , t(1,1) = 3 , t(2,0) = -0.25 , t(2,1) = 0.75 , t(2,2) = 1.5 ; return t; }

	double MaxAbs( const SparseMatrix &M ){ double m = 0 ; for( int k=0 ; k<M.outerSize() ; k++ ) for( SparseMatrix::InnerIterator it( M , k ) ; it ; ++it ) m = std::max( m , std::fabs( it.value() ) ) ; return m; }

	// An adapted hierarchy around a few clusters of points, radius 1.
	Adapted MakeAdapted( unsigned int depth )
	{
		std::vector< Point< double , 3 > > p = UniformPoints( 40 , 3 , 0.2 , 0.45 );
		std::vector< Point< double , 3 > > q = UniformPoints( 20 , 4 , 0.6 , 0.9 );
		p.insert( p.end() , q.begin() , q.end() );
		return Adapted( p.size() , [&]( size_t i ){ return p[i]; } , 1 , depth );
	}
}

// Linear functions are reproduced by hats, so the stiffness form of
// f(X) = a . X is exactly |a|^2 over the unit cube, and constants give 0.
TEST( ScalarFunctions , SystemMatrixIntegratesLinearGradients )
{
	const double directions[][3] = { { 1 , 0 , 0 } , { 0 , 0 , 2 } , { 1 , -2 , 0.5 } };
	for( unsigned int depth : { 0u , 1u , 3u } )
	{
		Regular h( depth );
		Indexer< 3 , Regular > I( h , depth );
		ScalarFunctions< 3 > sf( I.resolution() );
		SparseMatrix M = sf.systemMatrix( I , sf.StiffnessStencil( I.resolution() ) );
		EXPECT_LT( ( M - SparseMatrix( M.transpose() ) ).norm() , 1e-12 );
		Eigen::VectorXd ones = Eigen::VectorXd::Ones( I.functionNum() );
		EXPECT_LT( ( M * ones ).lpNorm< Eigen::Infinity >() , 1e-12 ) << depth;
		for( const auto &a : directions )
		{
			Eigen::VectorXd x = Interpolate( I , [&]( double X , double Y , double Z ){ return a[0]*X + a[1]*Y + a[2]*Z; } );
			EXPECT_NEAR( x.dot( M * x ) , a[0]*a[0] + a[1]*a[1] + a[2]*a[2] , 1e-10 ) << depth;
		}
	}
}

template< typename Indexer >
void CheckBilinearForm( const Indexer &I )
{
	ScalarFunctions< 3 > sf( I.resolution() );
	auto stencil = sf.StiffnessStencil( I.resolution() );
	SparseMatrix M = sf.systemMatrix( I , stencil );
	Eigen::VectorXd x = RandomVector( I.functionNum() , 1 ) , y = RandomVector( I.functionNum() , 2 );
	double expected = y.dot( M * x );
	EXPECT_NEAR( sf( I , stencil , x , y ) , expected , 1e-10 * ( 1 + std::fabs( expected ) ) );
	EXPECT_GT( std::fabs( expected ) , 0 );
}

TEST( ScalarFunctions , BilinearFormMatchesMatrixRegular )
{
	Regular h( 3 );
	CheckBilinearForm( Indexer< 3 , Regular >( h , 3 ) );
}

TEST( ScalarFunctions , BilinearFormMatchesMatrixAdapted )
{
	Adapted h = MakeAdapted( 5 );
	for( unsigned int d : { 3u , 5u } )
	{
		Indexer< 3 , Adapted > I( h , d );
		ASSERT_LT( I.functionNum() , Regular( d ).functionNum( d ) ) << "the fixture should be adapted at depth " << d;
		CheckBilinearForm( I );
	}
}

TEST( ScalarFunctions , ProlongationRegular )
{
	for( unsigned int d : { 0u , 1u , 2u } )
	{
		Regular h( d+1 );
		Indexer< 3 , Regular > coarse( h , d );
		size_t fineNum = h.functionNum( d+1 );
		ScalarFunctions< 3 > sf( coarse.resolution() );
		SparseMatrix P = sf.prolongation( coarse , fineNum );
		ASSERT_EQ( (size_t)P.rows() , fineNum );
		ASSERT_EQ( (size_t)P.cols() , coarse.functionNum() );

		// Partition of unity and exact refinement of linear functions.
		Eigen::VectorXd ones = Eigen::VectorXd::Ones( coarse.functionNum() );
		EXPECT_LT( ( P * ones - Eigen::VectorXd::Ones( fineNum ) ).lpNorm< Eigen::Infinity >() , 1e-14 );
		auto linear = []( double X , double Y , double Z ){ return 1 + 2*X - 3*Y + 0.5*Z; };
		Eigen::VectorXd fine = Interpolate( Indexer< 3 , Regular >( h , d+1 ) , linear );
		EXPECT_LT( ( P * Interpolate( coarse , linear ) - fine ).lpNorm< Eigen::Infinity >() , 1e-13 );

		// The column of the cube corner (0,0,0) has 8 entries.
		EXPECT_EQ( P.col( 0 ).nonZeros() , 8 );
		if( d>=1 )
		{
			int c = 1<<( d-1 );
			EXPECT_EQ( P.col( (Eigen::Index)Regular::FunctionIndex( d , c , c , c ) ).nonZeros() , 27 );
		}

		Eigen::VectorXd x = RandomVector( coarse.functionNum() , 5 );
		EXPECT_LT( ( sf.prolongation( x , coarse , fineNum ) - P * x ).lpNorm< Eigen::Infinity >() , 1e-14 );
	}
}

TEST( ScalarFunctions , ProlongationAdaptedVectorMatchesMatrix )
{
	Adapted h = MakeAdapted( 5 );
	for( unsigned int d : { 1u , 4u } )
	{
		Indexer< 3 , Adapted > coarse( h , d );
		ScalarFunctions< 3 > sf( coarse.resolution() );
		size_t fineNum = h.functionNum( d+1 );
		SparseMatrix P = sf.prolongation( coarse , fineNum );
		Eigen::VectorXd x = RandomVector( coarse.functionNum() , 6 );
		EXPECT_GT( P.nonZeros() , 0 );
		EXPECT_LT( ( sf.prolongation( x , coarse , fineNum ) - P * x ).lpNorm< Eigen::Infinity >() , 1e-14 );
	}
}

namespace
{
	SparseMatrix Stiffness( unsigned int depth , bool firstOrder , std::function< Tensor ( const Offset & ) > field )
	{
		Regular h( depth );
		Indexer< 3 , Regular > I( h , depth );
		return ScalarFunctions< 3 >( I.resolution() ).stiffness( I , [&]( const Offset &o , unsigned int ){ return field( o ); } , firstOrder );
	}
}

TEST( ScalarFunctions , StiffnessWithIdentityFieldIsStencilMatrix )
{
	for( unsigned int depth : { 1u , 2u } ) for( bool firstOrder : { false , true } )
	{
		Regular h( depth );
		Indexer< 3 , Regular > I( h , depth );
		ScalarFunctions< 3 > sf( I.resolution() );
		SparseMatrix M = sf.systemMatrix( I , sf.StiffnessStencil( I.resolution() ) );
		SparseMatrix K = Stiffness( depth , firstOrder , []( const Offset & ){ return Identity(); } );
		EXPECT_LT( MaxAbs( K - M ) , 1e-12 ) << depth << " " << firstOrder;
		EXPECT_LE( K.nonZeros() , M.nonZeros() );
	}
}

TEST( ScalarFunctions , StiffnessWithZeroFieldIsEmpty )
{
	for( bool firstOrder : { false , true } )
	{
		SparseMatrix K = Stiffness( 2 , firstOrder , []( const Offset & ){ return Tensor(); } );
		EXPECT_EQ( K.rows() , 125 );
		EXPECT_EQ( K.nonZeros() , 0 );
	}
}

// The stiffness is linear in the field: the fields that are the identity at a
// single vertex (or cell) and zero elsewhere add up to the identity field.
// This also checks that a lone tensor activates every function it reaches.
TEST( ScalarFunctions , StiffnessIsSumOfPointFields )
{
	const unsigned int depth = 1;
	const int res = 1<<depth;
	for( bool firstOrder : { false , true } )
	{
		int range = firstOrder ? res+1 : res;
		SparseMatrix sum = Stiffness( depth , firstOrder , []( const Offset & ){ return Tensor(); } );
		for( int x=0 ; x<range ; x++ ) for( int y=0 ; y<range ; y++ ) for( int z=0 ; z<range ; z++ )
		{
			Offset at = { { x , y , z } };
			SparseMatrix K = Stiffness( depth , firstOrder , [&]( const Offset &o ){ return o==at ? Identity() : Tensor(); } );
			EXPECT_GT( K.nonZeros() , 0 );
			sum += K;
		}
		SparseMatrix full = Stiffness( depth , firstOrder , []( const Offset & ){ return Identity(); } );
		EXPECT_LT( MaxAbs( sum - full ) , 1e-12 ) << firstOrder;
	}
}

// f = X Y lies in the trilinear space and its gradient (Y, X, 0) varies inside
// each cell, so the form catches mix-ups of axes, corners and tensor entries:
//   vertex field (1 + 2Y) A, interpolated:     int (1+2y) grad^T A grad = 5/6 A00 + 7/6 A01 + 2/3 A11
//   cell field A, tripled on cells above Y = 1/2: 11/12 A00 + 5/4 A01 + 2/3 A11
TEST( ScalarFunctions , StiffnessWithVaryingAnisotropicField )
{
	const Tensor A = Anisotropic();
	for( unsigned int depth : { 1u , 3u } )
	{
		Regular h( depth );
		Indexer< 3 , Regular > I( h , depth );
		ScalarFunctions< 3 > sf( I.resolution() );
		double res = I.resolution();
		Eigen::VectorXd x = Interpolate( I , []( double X , double Y , double ){ return X*Y; } );

		SparseMatrix K1 = sf.stiffness( I , [&]( const Offset &v , unsigned int ){ return Scaled( A , 1 + 2*v[1]/res ); } , true );
		EXPECT_NEAR( x.dot( K1 * x ) , 5./6*A(0,0) + 7./6*A(1,0) + 2./3*A(1,1) , 1e-10 ) << depth;

		SparseMatrix K0 = sf.stiffness( I , [&]( const Offset &e , unsigned int ){ return Scaled( A , ( e[1]+0.5 )/res>0.5 ? 3 : 1 ); } , false );
		EXPECT_NEAR( x.dot( K0 * x ) , 11./12*A(0,0) + 5./4*A(1,0) + 2./3*A(1,1) , 1e-10 ) << depth;

		EXPECT_LT( ( K1 - SparseMatrix( K1.transpose() ) ).norm() , 1e-12 );
		EXPECT_LT( ( K0 - SparseMatrix( K0.transpose() ) ).norm() , 1e-12 );
	}
}

namespace
{
	// Trilinear interpolation of the coefficients x at point p, evaluated
	// directly on the regular grid of the given depth.
	double Evaluate( const Eigen::VectorXd &x , unsigned int depth , const Point< double , 3 > &p )
	{
		int r = 1<<depth , c[3];
		double q[3];
		for( int k=0 ; k<3 ; k++ ) c[k] = std::min( r-1 , (int)std::floor( p[k]*r ) ) , q[k] = p[k]*r - c[k];
		double v = 0;
		for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ )
			v += x[ Regular::FunctionIndex( depth , c[0]+dx , c[1]+dy , c[2]+dz ) ] * ( dx ? q[0] : 1-q[0] ) * ( dy ? q[1] : 1-q[1] ) * ( dz ? q[2] : 1-q[2] );
		return v;
	}
}

// y^T D x = sum over samples of w_s f(p_s) g(p_s), for samplers at the
// resolution of the space and at finer ones.
TEST( ScalarFunctions , DeltaMassIsWeightedPointProducts )
{
	const unsigned int depth = 2;
	Regular h( depth );
	Indexer< 3 , Regular > I( h , depth );
	ScalarFunctions< 3 > sf( I.resolution() );
	std::vector< Point< double , 3 > > p = UniformPoints( 300 , 9 );
	p.push_back( Point< double , 3 >( 1 , 1 , 1 ) );
	auto position = [&]( size_t i ){ return p[i]; };
	// Weights depend on the position only; samples with X > 0.8 carry none.
	auto weight = []( Point< double , 3 > q , unsigned int ){ return q[0]>0.8 ? 0. : 1 + q[1]; };
	Eigen::VectorXd x = RandomVector( I.functionNum() , 10 ) , y = RandomVector( I.functionNum() , 11 );
	double expected = 0;
	for( const auto &q : p ) expected += weight( q , 0 ) * Evaluate( x , depth , q ) * Evaluate( y , depth , q );
	for( unsigned int samplerRes : { 4u , 8u , 32u } )
	{
		OrderedSampler< 3 > sampler( position , p.size() , samplerRes );
		SparseMatrix D = sf.deltaMass( I , position , sampler , weight );
		EXPECT_NEAR( y.dot( D * x ) , expected , 1e-10 * std::fabs( expected ) ) << samplerRes;
		EXPECT_LT( ( D - SparseMatrix( D.transpose() ) ).norm() , 1e-14 );
	}
}

TEST( ScalarFunctions , DeltaMassOfOneSampleAtAVertex )
{
	const unsigned int depth = 2;
	Regular h( depth );
	Indexer< 3 , Regular > I( h , depth );
	ScalarFunctions< 3 > sf( 4 );
	const int vertices[][3] = { { 1 , 2 , 3 } , { 0 , 0 , 0 } , { 4 , 4 , 4 } , { 4 , 0 , 2 } };
	for( const auto &v : vertices )
	{
		std::vector< Point< double , 3 > > p = { Point< double , 3 >( v[0]/4. , v[1]/4. , v[2]/4. ) };
		auto position = [&]( size_t i ){ return p[i]; };
		OrderedSampler< 3 > sampler( position , 1 , 8 );
		SparseMatrix D = sf.deltaMass( I , position , sampler , []( Point< double , 3 > , unsigned int ){ return 1.; } );
		D.prune( 0. );
		ASSERT_EQ( D.nonZeros() , 1 );
		size_t f = Regular::FunctionIndex( depth , v[0] , v[1] , v[2] );
		EXPECT_DOUBLE_EQ( D.coeff( (Eigen::Index)f , (Eigen::Index)f ) , 1. );
	}
}

TEST( ScalarFunctions , DeltaMassWithZeroWeightsIsEmpty )
{
	Regular h( 2 );
	Indexer< 3 , Regular > I( h , 2 );
	std::vector< Point< double , 3 > > p = UniformPoints( 50 , 12 );
	auto position = [&]( size_t i ){ return p[i]; };
	OrderedSampler< 3 > sampler( position , p.size() , 4 );
	SparseMatrix D = ScalarFunctions< 3 >( 4 ).deltaMass( I , position , sampler , []( Point< double , 3 > , unsigned int ){ return 0.; } );
	EXPECT_EQ( D.rows() , 125 );
	EXPECT_EQ( D.nonZeros() , 0 );
}

TEST( ScalarFunctionsDeathTest , DeltaMassResolutions )
{
	Regular h( 2 );
	Indexer< 3 , Regular > I( h , 2 );
	std::vector< Point< double , 3 > > p = UniformPoints( 5 , 13 );
	auto position = [&]( size_t i ){ return p[i]; };
	auto weight = []( Point< double , 3 > , unsigned int ){ return 1.; };
	ScalarFunctions< 3 > sf( 4 );
	OrderedSampler< 3 > coarse( position , p.size() , 2 ) , notPowerOfTwo( position , p.size() , 12 );
	EXPECT_ERROR( sf.deltaMass( I , position , coarse , weight )  , "Ordered sampler insufficiently refined" );
	EXPECT_ERROR( sf.deltaMass( I , position , notPowerOfTwo , weight )  , "Resolutions are not power of two multiples" );
}

namespace
{
	// The mass matrix summed sample by sample, serially, from the cell of each
	// sample at the indexer's resolution.
	template< typename Indexer , typename Weight >
	SparseMatrix SampleBySampleMass( const Indexer &I , const std::vector< Point< double , 3 > > &p , Weight weight )
	{
		int res = (int)I.resolution();
		std::vector< Eigen::Triplet< double , int > > triplets;
		for( const auto &s : p )
		{
			int cell[3];
			double q[3] , phi[8];
			Point< double , 3 > centre;
			for( int k=0 ; k<3 ; k++ )
			{
				cell[k] = std::min( res-1 , std::max( 0 , (int)std::floor( res*s[k] ) ) );
				q[k] = res*s[k] - cell[k] , centre[k] = ( cell[k] + 0.5 ) / res;
			}
			for( int a=0 ; a<8 ; a++ ) phi[a] = ( a&4 ? q[0] : 1-q[0] ) * ( a&2 ? q[1] : 1-q[1] ) * ( a&1 ? q[2] : 1-q[2] );
			CornerIndices c = I.fNeighbors( centre , 0 );
			double w = weight( s , 0 );
			for( int a=0 ; a<8 ; a++ ) for( int b=0 ; b<8 ; b++ )
				if( c[a]!=NoIndex && c[b]!=NoIndex && w*phi[a]*phi[b]!=0 ) triplets.emplace_back( (int)c[a] , (int)c[b] , w*phi[a]*phi[b] );
		}
		SparseMatrix M( (Eigen::Index)I.functionNum() , (Eigen::Index)I.functionNum() );
		M.setFromTriplets( triplets.begin() , triplets.end() );
		return M;
	}

	// Same stored entries as the reference, values equal up to rounding.
	void ExpectSameEntries( const SparseMatrix &D , const SparseMatrix &R )
	{
		ASSERT_EQ( D.nonZeros() , R.nonZeros() );
		for( int k=0 ; k<R.outerSize() ; k++ )
		{
			SparseMatrix::InnerIterator d( D , k );
			for( SparseMatrix::InnerIterator r( R , k ) ; r ; ++r , ++d )
			{
				ASSERT_TRUE( d ) << "column " << k;
				ASSERT_EQ( d.row() , r.row() ) << "column " << k;
				EXPECT_NEAR( d.value() , r.value() , 1e-12 * std::fabs( r.value() ) ) << r.row() << " , " << k;
			}
		}
	}

	// Every weight is positive except in a slab, so some cells carry none.
	double SlabWeight( Point< double , 3 > q , unsigned int ){ return q[2]>0.6 && q[2]<0.7 ? 0. : 0.25 + q[0]*q[1]; }

	template< typename H >
	void ExpectMassMatchesReference( const H &h , unsigned int depth , const std::vector< Point< double , 3 > > &p , const char *label )
	{
		Indexer< 3 , H > I( h , depth );
		ScalarFunctions< 3 > sf( I.resolution() );
		auto position = [&]( size_t i ){ return p[i]; };
		SparseMatrix R = SampleBySampleMass( I , p , SlabWeight );
		std::vector< double > weights( p.size() );
		for( size_t i=0 ; i<p.size() ; i++ ) weights[i] = SlabWeight( p[i] , 0 );
		for( unsigned int refinement : { 1u , 2u , 8u } )
		{
			SCOPED_TRACE( std::string( label ) + ", sampler refinement " + std::to_string( refinement ) );
			OrderedSampler< 3 > sampler( position , p.size() , I.resolution()*refinement );
			SparseMatrix D1 , Dn;
			{ ThreadCount one( 1 ) ; D1 = sf.deltaMass( I , position , sampler , SlabWeight ); }
			{ ThreadCount several( 5 ) ; Dn = sf.deltaMass( I , position , sampler , SlabWeight ); }
			ExpectSameEntries( D1 , R );
			// Deterministic and exactly symmetric, whatever the worker count.
			EXPECT_EQ( ( Dn - D1 ).norm() , 0. );
			EXPECT_EQ( ( D1 - SparseMatrix( D1.transpose() ) ).norm() , 0. );
			// Weights given per sample instead of by position.
			SparseMatrix Dw = sf.deltaMass( I , position , sampler , weights );
			EXPECT_EQ( ( Dw - D1 ).norm() , 0. );
		}
	}
}

// Enough samples for every pass over samples, cells and columns to run in
// parallel, and a coarse depth where those passes are small.
TEST( ScalarFunctions , DeltaMassMatchesSampleBySampleSumRegular )
{
	std::vector< Point< double , 3 > > p = UniformPoints( 70000 , 21 );
	p.push_back( Point< double , 3 >( 1 , 1 , 1 ) ) , p.push_back( Point< double , 3 >( 0 , 0.5 , 1 ) );
	Regular h( 6 );
	ExpectMassMatchesReference( h , 6 , p , "regular depth 6" );
	ExpectMassMatchesReference( h , 1 , p , "regular depth 1" );
}

TEST( ScalarFunctions , DeltaMassMatchesSampleBySampleSumAdapted )
{
	// Two clusters: the adapted functions cover only their neighbourhoods.
	std::vector< Point< double , 3 > > p = UniformPoints( 35000 , 22 , 0.1 , 0.35 ) , q = UniformPoints( 35000 , 23 , 0.55 , 0.95 );
	p.insert( p.end() , q.begin() , q.end() );
	ThreadCount several( 5 );
	Adapted h( p.size() , [&]( size_t i ){ return p[i]; } , 1 , 6 );
	ExpectMassMatchesReference( h , 6 , p , "adapted depth 6" );
	ExpectMassMatchesReference( h , 3 , p , "adapted depth 3" );
}

TEST( ScalarFunctionsDeathTest , DeltaMassWeightsMustMatchTheSamples )
{
	Regular h( 2 );
	Indexer< 3 , Regular > I( h , 2 );
	std::vector< Point< double , 3 > > p = UniformPoints( 5 , 13 );
	auto position = [&]( size_t i ){ return p[i]; };
	OrderedSampler< 3 > sampler( position , p.size() , 4 );
	std::vector< double > weights( 4 , 1. );
	EXPECT_ERROR( ScalarFunctions< 3 >( 4 ).deltaMass( I , position , sampler , weights )  , "Sample weights do not match the samples: 4 != 5" );
}

namespace
{
	// The three cell-tensor forms of the stiffness on the finest level of h:
	// the matrix, its columns applied to a vector without the matrix, and the
	// Galerkin restriction to the next coarser level without the fine matrix.
	template< typename H >
	void CheckCellTensorForms( const H &h , unsigned int depth )
	{
		Indexer< 3 , H > fine( h , depth ) , coarse( h , depth-1 );
		ScalarFunctions< 3 > sf( fine.resolution() );
		const double res = fine.resolution();
		// Anisotropic, varying from cell to cell, zero on a slab: exercises every entry and the skipped cells.
		auto field = [&]( const Offset &e , unsigned int ){ double y = ( e[1]+0.5 )/res ; return y>0.7 ? Tensor() : Scaled( Anisotropic() , 1 + y + ( e[0]&1 ) ); };
		// The field's entries are exact in single precision, so the stored tensors are the field's.
		StoredArray tensors = sf.cellTensors( fine , field );
		SparseMatrix K = sf.stiffness( fine , field , false );
		ASSERT_GT( K.nonZeros() , 0 );
		EXPECT_EQ( MaxAbs( sf.stiffness( fine , tensors ) - K ) , 0. );

		Eigen::VectorXd x = RandomVector( fine.functionNum() , 9 ) , Kx = K * x;
		ScalarFunctions< 3 >::CellStiffness table = sf.cellStiffness();
		double scale = Kx.lpNorm< Eigen::Infinity >();
		for( size_t f=0 ; f<fine.functionNum() ; f++ )
		{
			NeighborsAndElements ne = fine.functionNeighborsAndElements( f , 0 );
			double values[27] , product , diagonal;
			for( int k=0 ; k<27 ; k++ ) values[k] = ne.neighbors[k]==NoIndex ? 0. : x[ ne.neighbors[k] ];
			ScalarFunctions< 3 >::StiffnessColumn( table , tensors , ne , fine.functionOffset( f ) , fine.resolution() , values , product , diagonal );
			ASSERT_NEAR( product , Kx[f] , 1e-12 * scale ) << "f = " << f;
			ASSERT_NEAR( diagonal , K.coeff( f , f ) , 1e-12 * scale ) << "f = " << f;
		}

		SparseMatrix P = ScalarFunctions< 3 >( coarse.resolution() ).prolongation( coarse , fine.functionNum() );
		SparseMatrix want = GalerkinProduct( P , K ) , got = sf.galerkinStiffness( coarse , tensors );
		EXPECT_LT( MaxAbs( got - want ) , 1e-12 * MaxAbs( want ) );
		EXPECT_GT( want.nonZeros() , 0 );

		// The same restriction by window slot, and from that one level further
		// down, against the assembled products: the same up to the single
		// precision the slots are stored in.
		StoredArray slots = sf.galerkinStiffnessSlots( coarse , tensors );
		ASSERT_EQ( slots.size() , 27*coarse.functionNum() );
		const double single = 4 * std::numeric_limits< StoredScalar >::epsilon();
		EXPECT_LT( MaxAbs( GalerkinStiffness::SlotMatrix( coarse , slots ) - want ) , single * MaxAbs( want ) );
		Indexer< 3 , H > coarser( h , depth-2 );
		SparseMatrix P2 = ScalarFunctions< 3 >( coarser.resolution() ).prolongation( coarser , coarse.functionNum() );
		SparseMatrix want2 = GalerkinProduct( P2 , want );
		StoredArray slots2 = ScalarFunctions< 3 >( coarse.resolution() ).galerkinSlots( coarser , slots );
		EXPECT_LT( MaxAbs( GalerkinStiffness::SlotMatrix( coarser , slots2 ) - want2 ) , 2 * single * MaxAbs( want2 ) );
		EXPECT_GT( want2.nonZeros() , 0 );
	}
}

TEST( ScalarFunctions , CellTensorFormsMatchTheAssembledStiffness )
{
	CheckCellTensorForms( Regular( 3 ) , 3 );
	CheckCellTensorForms( MakeAdapted( 5 ) , 5 );
}

namespace
{
	// The per-element form of deltaMass against the assembled matrix: its matrix,
	// and its columns applied to a vector without the matrix.
	template< typename H >
	void CheckSampleMass( const H &h , unsigned int depth , const std::vector< Point< double , 3 > > &p )
	{
		Indexer< 3 , H > I( h , depth );
		ScalarFunctions< 3 > sf( I.resolution() );
		auto position = [&]( size_t i ){ return p[i]; };
		OrderedSampler< 3 > sampler( position , p.size() , I.resolution() );
		std::vector< double > weights( p.size() );
		for( size_t i=0 ; i<p.size() ; i++ ) weights[i] = 0.5 + ( i%3 );
		SparseMatrix M = sf.deltaMass( I , position , sampler , weights );
		ScalarFunctions< 3 >::SampleMass mass = sf.sampleMass( I , position , sampler , weights );
		ASSERT_GT( M.nonZeros() , 0 );
		// The layout holds positions and weights in single precision.
		const double single = 4 * std::numeric_limits< float >::epsilon();
		EXPECT_LT( MaxAbs( sf.deltaMass( I , mass ) - M ) , single * MaxAbs( M ) );

		Eigen::VectorXd x = RandomVector( I.functionNum() , 4 ) , Mx = M * x;
		double scale = Mx.lpNorm< Eigen::Infinity >();
		for( size_t f=0 ; f<I.functionNum() ; f++ )
		{
			NeighborsAndElements ne = I.functionNeighborsAndElements( f , 0 );
			double values[27] , product , diagonal;
			for( int k=0 ; k<27 ; k++ ) values[k] = ne.neighbors[k]==NoIndex ? 0. : x[ ne.neighbors[k] ];
			ScalarFunctions< 3 >::SampleMassColumn( mass , ne , I.functionOffset( f ) , I.resolution() , values , product , diagonal );
			ASSERT_NEAR( product , Mx[f] , single * scale ) << "f = " << f;
			ASSERT_NEAR( diagonal , M.coeff( f , f ) , single * scale ) << "f = " << f;
		}
	}
}

TEST( ScalarFunctions , SampleMassMatchesTheDeltaMass )
{
	std::vector< Point< double , 3 > > p = UniformPoints( 300 , 8 , 0.2 , 0.8 );
	p.push_back( Point< double , 3 >( 0.25 , 0.5 , 0.75 ) );   // on cell faces
	CheckSampleMass( Regular( 3 ) , 3 , p );
	CheckSampleMass( Adapted( p.size() , [&]( size_t i ){ return p[i]; } , 1 , 5 ) , 5 , p );
}
