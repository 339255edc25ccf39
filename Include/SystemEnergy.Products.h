// Nonlinear product-system energies over the hat-function coefficients of one
// level of the hierarchy.
//
// An energy is a function E(x,y) of two coefficient vectors (the functions f
// and g of one level); the reconstruction uses it on the diagonal y = x.
// Every evaluation returns the pair (data term, regularization term) whose sum
// is the energy. Besides evaluation an energy offers local models: linear and
// quadratic approximations, polynomial fits along directions, along one
// coordinate and along a scaling of the arguments.
//
// CascadicSystemEnergy is the concrete energy of the reconstruction:
//   data(x,y)           = Q(x,y,x,y) - 2 x^T C y + c
//   regularization(x,y) = x^T R x + y^T R y + w_S ( x^T S x + y^T S y )
// where Q(a,b,c,d) = int sym( grad f_a grad f_b^T ) : sym( grad f_c grad f_d^T ),
// C is the stiffness weighted by the splatted tensor field T, c the integral
// of |T|^2, R the regularizer and S the plain stiffness. With f = g the data
// term discretises int | grad f grad f^T - T |^2.
#ifndef SYSTEM_ENERGY_PRODUCTS_INCLUDED
#define SYSTEM_ENERGY_PRODUCTS_INCLUDED

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <omp.h>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.SquareMatrix.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.gradientQuartic.h"
#include "Include/Hat.neighborhood.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.products.h"
#include "Include/SparseGalerkin.h"

namespace Tarsel
{
	namespace ProductSystem
	{
		typedef Eigen::SparseMatrix< double , 0 , int > SparseMatrix;

		// (data term, regularization term); the energy is their sum.
		typedef std::pair< double , double > EnergyPair;

		// A polynomial in (s,t) of degree up to 4 in each variable:
		// coefficients[a][b] multiplies s^a t^b.
		struct BiQuartic
		{
			double coefficients[5][5];

			// Out: the zero polynomial.
			BiQuartic( void ){ for( int a=0 ; a<5 ; a++ ) for( int b=0 ; b<5 ; b++ ) coefficients[a][b] = 0; }

			// In: a power a of s. Out: the coefficients of s^a t^0 .. s^a t^4.
			double *operator[]( int a ){ return coefficients[a]; }
			const double *operator[]( int a ) const { return coefficients[a]; }

			// In: s and t. Out: the value at (s,t).
			double operator()( double s , double t ) const
			{
				double v = 0 , sa = 1;
				for( int a=0 ; a<5 ; a++ , sa *= s )
				{
					double tb = 1;
					for( int b=0 ; b<5 ; b++ , tb *= t ) v += coefficients[a][b] * sa * tb;
				}
				return v;
			}
		};

		// c0 + c1 s + c2 s^2 + c3 s^3 + c4 s^4.
		struct Quartic
		{
			double coefficients[5];

			// Out: the zero polynomial.
			Quartic( void ){ for( int a=0 ; a<5 ; a++ ) coefficients[a] = 0; }

			// In: a power a. Out: the coefficient of s^a.
			double &operator[]( int a ){ return coefficients[a]; }
			const double &operator[]( int a ) const { return coefficients[a]; }

			// In: s. Out: the value at s (Horner).
			double operator()( double s ) const
			{
				double v = coefficients[4];
				for( int a=3 ; a>=0 ; a-- ) v = v * s + coefficients[a];
				return v;
			}
		};

		template< unsigned int Dim , unsigned int Degree , typename IndexerType > struct Energy;

		// The interface of a product-system energy on the functions of one level.
		// IndexerType is the per-depth view Hat::Indexer< 3 , H > of a hierarchy.
		template< typename IndexerType >
		struct Energy< 3 , 1 , IndexerType >
		{
			typedef Eigen::VectorXd Vector;
			typedef IndexerType Indexer;

			// energy( point + d ) ~ value + gradient . d
			struct LinearApproximation
			{
				Vector gradient;
				double value;

				// Out: the zero model, without a gradient.
				LinearApproximation( void ) : value( 0 ) {}
				// In: the energy pair at the point and the gradient there. Out: their model.
				LinearApproximation( EnergyPair v , Vector g ) : gradient( std::move( g ) ) , value( v.first + v.second ) {}
				// In: a displacement d. Out: the model's value at point + d.
				double operator()( const Vector &d ) const { return value + gradient.dot( d ); }
			};

			// energy( point + d ) ~ value + gradient . d + d^T quadratic d  (quadratic is half the Hessian)
			struct QuadraticApproximation
			{
				Vector gradient;
				double value;
				SparseMatrix quadratic;

				// Out: the zero model, without a gradient or quadratic part.
				QuadraticApproximation( void ) : value( 0 ) {}
				// In: a displacement d. Out: the model's value at point + d.
				double operator()( const Vector &d ) const { return value + gradient.dot( d ) + d.dot( quadratic * d ); }
			};

			IndexerType indexer;
			Hat::ScalarFunctions< 3 > scalarFunctions;
			Hat::ProductFunctions< 3 , 1 > productFunctions;

			// In: the view of the level and its resolution res. Out: an energy holding
			// a copy of the view and both function spaces at res.
			Energy( const IndexerType &indexer , unsigned int res ) : indexer( indexer ) , scalarFunctions( res ) , productFunctions( res ) {}
			Energy( const Energy & ) = default;
			Energy( Energy && ) = default;
			Energy &operator = ( const Energy & ) = default;
			Energy &operator = ( Energy && ) = default;
			virtual ~Energy( void ){}

			// Out: the cells per axis of the level.
			unsigned int resolution( void ) const { return scalarFunctions.resolution(); }

			// In: coefficients x, y. Out: (data, regularization) of E(x,y).
			virtual EnergyPair value( const Vector &x , const Vector &y ) const = 0;

			// In: coefficients x. Out: (data, regularization) of E(x,x).
			virtual EnergyPair value( const Vector &x ) const { return value( x , x ); }

			// In: x, y. Out: the linear model of E(.,y) at x: the gradient is dE/dx,
			// one entry per function.
			virtual LinearApproximation linearApproximation1( const Vector &x , const Vector &y ) const
			{
				return _linearFromFits( value( x , y ) , [&]( unsigned int , size_t i ){ return coordinateBiQuadraticFit( x , y , i )[1][0]; } );
			}

			// In: x, y. Out: the linear model of E(x,.) at y: the gradient is dE/dy.
			virtual LinearApproximation linearApproximation2( const Vector &x , const Vector &y ) const
			{
				return _linearFromFits( value( x , y ) , [&]( unsigned int , size_t i ){ return coordinateBiQuadraticFit( x , y , i )[0][1]; } );
			}

			// In: x. Out: the linear model of z -> E(z,z) at x.
			virtual LinearApproximation linearApproximation( const Vector &x ) const
			{
				return _linearFromFits( value( x , x ) , [&]( unsigned int t , size_t i ){ return coordinateQuarticFit( x , i , t )[1]; } );
			}

			// In: x, y. Out: the quadratic model of E(.,y) at x.
			virtual QuadraticApproximation quadraticApproximation1( const Vector &x , const Vector &y ) const { ERROR_OUT( "Method not supported" ); }

			// In: x, y. Out: the quadratic model of E(x,.) at y.
			virtual QuadraticApproximation quadraticApproximation2( const Vector &x , const Vector &y ) const { ERROR_OUT( "Method not supported" ); }

			// In: x. Out: the quadratic model of z -> E(z,z) at x.
			virtual QuadraticApproximation quadraticApproximation( const Vector &x ) const { ERROR_OUT( "Method not supported" ); }

			// In: a point (x,y), directions (dx,dy) and withConstant. Out: the
			// polynomial (s,t) -> E( x + s dx , y + t dy ); entry [0][0] is E(x,y)
			// when withConstant is set and 0 otherwise.
			virtual BiQuartic biQuadraticFit( const Vector &x , const Vector &y , const Vector &dx , const Vector &dy , bool withConstant ) const { ERROR_OUT( "Method not supported" ); }

			// In: x, y and a coordinate i. Out: biQuadraticFit along the i-th unit
			// vector in both arguments, without constant term.
			virtual BiQuartic coordinateBiQuadraticFit( const Vector &x , const Vector &y , size_t i ) const
			{
				Vector e = _unit( x.size() , i );
				return biQuadraticFit( x , y , e , e , false );
			}

			// In: x, a coordinate i and the calling thread, which selects the
			// indexer's per-thread scratch (0 when running alone). Out: the change of
			// the energy along coordinate i, p(s) = E( x + s e_i , x + s e_i ) - E(x,x),
			// so c0 = 0.
			virtual Quartic coordinateQuarticFit( const Vector &x , size_t i , unsigned int thread ) const
			{
				Vector e = _unit( x.size() , i );
				BiQuartic P = biQuadraticFit( x , x , e , e , false );
				Quartic q;
				q[1] = P[1][0] + P[0][1];
				q[2] = P[2][0] + P[1][1] + P[0][2];
				q[3] = P[2][1] + P[1][2];
				q[4] = P[2][2];
				return q;
			}

			// In: x, y. Out: q(s) = E( s x , s y ).
			virtual Quartic scaleQuarticFit( const Vector &x , const Vector &y ) const = 0;

			// Out: the data term of the zero function.
			virtual double constantTerm( void ) const = 0;

			// In: x. Out: the quartic product term of E at (x,x).
			virtual double squareNorm( const Vector &x ) const = 0;

			// In: x, y. Out: the quartic product term of E at (x,y).
			virtual double squareNorm( const Vector &x , const Vector &y ) const = 0;

			// In: coefficients x of this level. Out: x expressed in the functions of
			// the next finer level.
			virtual Vector prolong( const Vector &x ) const = 0;

		protected:
			static Vector _unit( Eigen::Index size , size_t i ){ Vector e = Vector::Zero( size ) ; e[ (Eigen::Index)i ] = 1. ; return e; }

			// One coordinate fit per function of the level, in parallel.
			template< typename DerivativeFunctor >
			LinearApproximation _linearFromFits( EnergyPair v , DerivativeFunctor derivative ) const
			{
				LinearApproximation l( v , Vector( (Eigen::Index)indexer.functionNum() ) );
				ThreadPool::ParallelFor( indexer.functionNum() , [&]( unsigned int t , size_t i ){ l.gradient[ (Eigen::Index)i ] = derivative( t , i ); } );
				return l;
			}
		};

		template< unsigned int Dim , unsigned int Degree , typename IndexerType > struct CascadicSystemEnergy;

		// The energy of one level of the cascade (see the top of this file).
		template< typename IndexerType >
		struct CascadicSystemEnergy< 3 , 1 , IndexerType > : public Energy< 3 , 1 , IndexerType >
		{
			typedef Energy< 3 , 1 , IndexerType > Base;
			typedef typename Base::Vector Vector;
			typedef typename Base::LinearApproximation LinearApproximation;
			typedef typename Base::QuadraticApproximation QuadraticApproximation;
			typedef Hat::ProductFunctions< 3 , 1 >::FullIntegrationStencil< double > ProductStencil;
			typedef Hat::ScalarFunctions< 3 >::FullIntegrationStencil< double , 0 > ScalarStencil;

			using Base::indexer;
			using Base::scalarFunctions;
			using Base::productFunctions;
			using Base::resolution;

			ScalarStencil stiffnessStencil;         // S_ab = int grad phi_a . grad phi_b
			SparseMatrix regularizer;               // R (replaced and augmented by the reconstructor)
			size_t finerFunctionNum;                // functions of the next finer level (restricted energies only, else 0)
			SparseMatrix constraints;               // C_ab = int grad phi_a^T T grad phi_b, unless held per cell or by slot
			double constant;                        // c = int |T|^2
			double stiffnessWeight;                 // w_S
			// C held as the field's tensor at each element (packed, see
			// Hat::ScalarFunctions::cellTensors) when not empty; constraints is then
			// empty. Six single-precision numbers per element in place of 27 matrix
			// entries per function, and the solver reads them in the window it
			// already has.
			Hat::StoredArray cellTensors;
			// C held by window slot when not empty (the restricted levels): column a
			// of C as 27 entries in NeighborSlot order around a's vertex, 0 at absent
			// neighbours (see Hat::ScalarFunctions::galerkinSlots); constraints is
			// then empty. The solver has a's neighbours already, so the matrix's row
			// indices would only repeat them.
			Hat::StoredArray constraintSlots;
			// The screening part of R held per sample (see Hat::ScalarFunctions::SampleMass)
			// when not empty: R is then regularizer plus the sample mass.
			Hat::ScalarFunctions< 3 >::SampleMass sampleMass;

			// An energy without data: R, P and C empty, c = 0, w_S = 0.
			CascadicSystemEnergy( const IndexerType &indexer , unsigned int res );

			// The energy of the tensor field T = field( p , thread ) (a callable
			// ( Point< double , 3 > , unsigned int ) -> Hat::SquareMatrix< double , 3 , 1 >,
			// safe to call from all worker threads). With firstOrder the field is
			// sampled at the vertices and interpolated trilinearly, otherwise it is
			// sampled at the cell centres and constant per cell.
			// An rvalue regularizer is taken over, any other copied.
			template< typename TensorField >
			CascadicSystemEnergy( const IndexerType &indexer , unsigned int res , const TensorField &field , bool firstOrder , double stiffnessWeight , SparseMatrix &&regularizer );
			template< typename TensorField >
			CascadicSystemEnergy( const IndexerType &indexer , unsigned int res , const TensorField &field , bool firstOrder , double stiffnessWeight , const SparseMatrix &regularizer )
				: CascadicSystemEnergy( indexer , res , field , firstOrder , stiffnessWeight , SparseMatrix( regularizer ) ) {}

			// Eigen's sparse matrices have no move operations (a "move" copies them):
			// moving an energy swaps its matrices instead.
			CascadicSystemEnergy( const CascadicSystemEnergy & ) = default;
			CascadicSystemEnergy &operator = ( const CascadicSystemEnergy & ) = default;
			CascadicSystemEnergy( CascadicSystemEnergy &&other ) noexcept;
			CascadicSystemEnergy &operator = ( CascadicSystemEnergy &&other ) noexcept;

			// The energy of the next coarser level (Galerkin restriction of R and C by
			// the prolongation P, which it applies in prolong()). Its data term at x equals this energy's data term at P x
			// wherever this level holds the refinement of the coarse functions (on
			// the full grid, everywhere).
			CascadicSystemEnergy restrict( const IndexerType &coarserIndexer ) const;

			// Checks, before a cascadic solve, that this (coarser) level and the next
			// finer one fit together and that the finer solution is still zero.
			void update( const CascadicSystemEnergy &finer , const Vector &finerSolution ) const;

			// R as a matrix, whichever way it is held.
			SparseMatrix regularizerMatrix( void ) const
			{
				if( sampleMass.empty() ) return regularizer;
				SparseMatrix D = scalarFunctions.deltaMass( indexer , sampleMass );
				if( regularizer.rows() ) D += regularizer;
				return D;
			}

			// C as a matrix, whichever way it is held.
			SparseMatrix constraintsMatrix( void ) const
			{
				if( !cellTensors.empty() ) return scalarFunctions.stiffness( indexer , cellTensors );
				if( !constraintSlots.empty() ) return Hat::GalerkinStiffness::SlotMatrix( indexer , constraintSlots );
				return constraints;
			}

			// The entries of the Gram matrix A, and the same with the pair
			// multiplicities folded in. Built on first use: a run reads them on
			// one level only (to scale the initial guess), and each takes about
			// 0.7 MB on every level: a third of a small run's peak on a deep cascade.
			// Safe to call from several threads; copies of an energy share them.
			const ProductStencil &productStencil( void ) const;
			const ProductStencil &foldedProductStencil( void ) const;

			// Drops R, C and the product stencils, keeping what prolong() needs: once
			// a coarser level of the cascade is solved and its solution handed on,
			// the finer levels never read them again.
			void releaseTerms( void )
			{
				SparseMatrix().swap( regularizer ) , SparseMatrix().swap( constraints );
				Hat::StoredArray().swap( cellTensors ) , Hat::StoredArray().swap( constraintSlots );
				sampleMass = Hat::ScalarFunctions< 3 >::SampleMass();
				_cellStiffness.reset();
				_stencils = std::make_shared< _LazyProductStencils >();
			}

			// The operations of Energy, on the terms above. The linear and quadratic
			// models (whole-vector) go through the (res+1)^3 vertices of the full grid
			// and hold on every hierarchy; the coordinate fits are local to the
			// 3x3x3 neighbourhood, and coordinateQuarticFit allocates nothing.
			EnergyPair value( const Vector &x , const Vector &y ) const override;
			EnergyPair value( const Vector &x ) const override;
			LinearApproximation linearApproximation1( const Vector &x , const Vector &y ) const override;
			LinearApproximation linearApproximation2( const Vector &x , const Vector &y ) const override;
			LinearApproximation linearApproximation( const Vector &x ) const override;
			QuadraticApproximation quadraticApproximation1( const Vector &x , const Vector &y ) const override;
			QuadraticApproximation quadraticApproximation2( const Vector &x , const Vector &y ) const override;
			QuadraticApproximation quadraticApproximation( const Vector &x ) const override;
			BiQuartic biQuadraticFit( const Vector &x , const Vector &y , const Vector &dx , const Vector &dy , bool withConstant ) const override;
			BiQuartic coordinateBiQuadraticFit( const Vector &x , const Vector &y , size_t i ) const override;
			Quartic coordinateQuarticFit( const Vector &x , size_t i , unsigned int thread ) const override;
			// The same with i's window ne (coordinateWindow) and vertex o given.
			Quartic coordinateQuarticFit( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o ) const;

			// Out: in ne, the window that coordinateQuarticFit reads for i: its
			// neighbours, and its elements when windowNeedsElements() (NoIndex otherwise).
			void coordinateWindow( size_t i , unsigned int thread , Hat::NeighborsAndElements &ne ) const
			{
				if( windowNeedsElements() ) indexer.fillNeighborsAndElements( i , thread , ne );
				else ne = _window( i , thread );
			}

			// Whether a coordinate fit reads the elements of the window.
			bool windowNeedsElements( void ) const { return !cellTensors.empty() || !sampleMass.empty(); }

			// Asks the caches for the parts of x and of the per-cell terms that the
			// fit along the coordinate of window ne will read. Changes nothing.
			void prefetchCoordinate( const Vector &x , const Hat::NeighborsAndElements &ne ) const;
			Quartic scaleQuarticFit( const Vector &x , const Vector &y ) const override;
			double constantTerm( void ) const override { return constant; }
			double squareNorm( const Vector &x ) const override;
			double squareNorm( const Vector &x , const Vector &y ) const override;
			Vector prolong( const Vector &x ) const override;

			// The energy pair of x counted over this level's elements only, the cells
			// where the level holds the function completely. On an adapted level the
			// functions next to the band's edge have absent neighbours, which value()
			// takes as zero coefficients: it then counts a cliff that the hierarchical
			// function (coarser levels plus this level's increment) does not have.
			// The two differ by terms that no degree of freedom enters, so sweeps
			// lower both alike; on the full grid they are equal.
			EnergyPair elementValue( const Vector &x ) const;

			// int |grad f|^4 over this level's elements, for f = sum x_a phi_a.
			double elementSquareNorm( const Vector &x ) const;

		protected:
			struct _LazyProductStencils { std::once_flag plainBuilt , foldedBuilt; ProductStencil plain , folded; };
			std::shared_ptr< _LazyProductStencils > _stencils;

			static ProductStencil _Folded( ProductStencil stencil );

			// The stencil with no more room than its entries take: its rows were
			// grown one by one.
			static ProductStencil _Tight( ProductStencil stencil )
			{
				for( auto &rows : stencil.rows ) for( auto &row : rows ) row.entries.shrink_to_fit();
				return stencil;
			}

			// Q(a,b,c,d) through the matrix-free product operator.
			double _Q( const Vector &a , const Vector &b , const Vector &c , const Vector &d ) const { return productFunctions( indexer , productStencil() , a , b , c , d ); }

			// x^T M y, with an empty M counting as zero.
			static double _Bilinear( const SparseMatrix &M , const Vector &x , const Vector &y ){ return M.rows()==0 ? 0. : x.dot( M * y ); }

			// x^T S y for the plain stiffness.
			double _stiffness( const Vector &x , const Vector &y ) const { return scalarFunctions( indexer , stiffnessStencil , x , y ); }

			// The energy pair at (x,x) with the given quartic term Q(x,x,x,x).
			EnergyPair _diagonalValue( double quartic , const Vector &x ) const;

			// The regularization quadratic form at (x,y), with the w_S term only when w_S != 0.
			double _regularization( const Vector &x , const Vector &y ) const;

			// (M x)_i and M_ii read from column i of a symmetric matrix.
			static void _Column( const SparseMatrix &M , const Vector &x , size_t i , double &product , double &diagonal );

			// The same from an operator held by window slot, xn holding x at i's 27
			// neighbours (0 where absent); summed in the order of the matrix's rows.
			static void _SlotColumn( const Hat::StoredArray &slots , size_t i , const double xn[27] , double &product , double &diagonal )
			{
				const Hat::StoredScalar *k = slots.data() + 27*i;
				// Three sums side by side: one would be a chain of 27 dependent additions.
				double p[3] = {};
				for( int j=0 ; j<27 ; j+=3 ) for( int l=0 ; l<3 ; l++ ) p[l] += k[j+l] * xn[j+l];
				product = ( p[0] + p[1] ) + p[2] , diagonal = k[ Hat::CentreSlot ];
			}

			// The function whose window ne is.
			static size_t _WindowCentre( const Hat::NeighborsAndElements &ne ){ return ne.neighbors[ Hat::CentreSlot ]; }

			// The cell table of C when it is held per cell.
			std::shared_ptr< const Hat::ScalarFunctions< 3 >::CellStiffness > _cellStiffness;

			// (C x)_i and C_ii; xn holds x at i's 27 neighbours, ne and o are i's
			// neighbours, elements and vertex (ne is only read when C is held per cell).
			void _constraintsColumn( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double xn[27] , double &product , double &diagonal ) const;

			// The same for R, and R y and x^T R y, whichever way R is held.
			void _regularizerColumn( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double xn[27] , double &product , double &diagonal ) const;
			Vector _regularizerTimes( const Vector &y ) const;
			double _regularizerBilinear( const Vector &x , const Vector &y ) const;

			// (S x)_i and S_ii for the plain stiffness, from i's vertex o and xn.
			void _plainStiffnessColumn( const Hat::Offset &o , const double xn[27] , double &product , double &diagonal ) const;

			// coordinateQuarticFit from i's window ne, vertex o and xn, x at ne's neighbours.
			Quartic _coordinateQuarticFit( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double xn[27] ) const;

			// The neighbours of i, with its elements when C or R is held per cell.
			Hat::NeighborsAndElements _window( size_t i , unsigned int thread ) const
			{
				if( windowNeedsElements() ) return indexer.functionNeighborsAndElements( i , thread );
				Hat::NeighborsAndElements ne;
				ne.neighbors = indexer.functionNeighbors( i , thread );
				ne.elements.fill( Hat::NoIndex );
				return ne;
			}

			// The vector of column( ne , offset , y at the neighbours , product , diagonal )
			// products over the level's functions: a matrix held per cell or per sample
			// applied to y.
			template< typename Column >
			Vector _windowProducts( const Vector &y , Column column ) const
			{
				Vector z( (Eigen::Index)indexer.functionNum() );
				ThreadPool::ParallelFor( indexer.functionNum() , [&]( unsigned int t , size_t f )
				{
					Hat::NeighborsAndElements ne = indexer.functionNeighborsAndElements( f , t );
					double yn[27] , diagonal;
					_NeighborValues( ne.neighbors , y , yn );
					column( ne , indexer.functionOffset( f ) , yn , z[ (Eigen::Index)f ] , diagonal );
				} );
				return z;
			}

			// The same products added to z, entry by entry as z += _windowProducts( y , column ).
			template< typename Column >
			void _addWindowProducts( const Vector &y , Vector &z , Column column ) const
			{
				ThreadPool::ParallelFor( indexer.functionNum() , [&]( unsigned int t , size_t f )
				{
					Hat::NeighborsAndElements ne = indexer.functionNeighborsAndElements( f , t );
					double yn[27] , product , diagonal;
					_NeighborValues( ne.neighbors , y , yn );
					column( ne , indexer.functionOffset( f ) , yn , product , diagonal );
					z[ (Eigen::Index)f ] += product;
				} );
			}

			// C y and x^T C y, whichever way C is held.
			Vector _constraintsTimes( const Vector &y ) const;
			double _constraintsBilinear( const Vector &x , const Vector &y ) const;

			// The coefficients of the 27 neighbours of a function (0 where absent).
			static void _NeighborValues( const Hat::NeighborIndices &n , const Vector &x , double values[27] );

			// The plain stiffness as a matrix over the level's functions.
			SparseMatrix _stiffnessMatrix( void ) const { return scalarFunctions.systemMatrix( indexer , stiffnessStencil ); }

			// The whole-vector operations of the product space number all (res+1)^3
			// vertices of the grid; these map between the level's functions and them.
			std::vector< size_t > _gridIndices( void ) const;
			Vector _toGrid( const Vector &x , const std::vector< size_t > &grid ) const;
			Vector _fromGrid( const Vector &g , const std::vector< size_t > &grid ) const;
			SparseMatrix _toGrid( const SparseMatrix &M , const std::vector< size_t > &grid ) const;
			SparseMatrix _fromGrid( const SparseMatrix &G , const std::vector< size_t > &grid ) const;

			// dE/dx of E(.,y) at x.
			Vector _gradient1( const Vector &x , const Vector &y , const std::vector< size_t > &grid ) const;
			// J(y)^T A J(y) over the level's functions.
			SparseMatrix _jacobianGram( const Vector &y , const std::vector< size_t > &grid ) const;
		};

		////////////////////////////////
		// CascadicSystemEnergy< 3 , 1 >

		template< typename IndexerType >
		CascadicSystemEnergy< 3 , 1 , IndexerType >::CascadicSystemEnergy( const IndexerType &indexer , unsigned int res )
			: Base( indexer , res ) ,
			stiffnessStencil( Hat::ScalarFunctions< 3 >::StiffnessStencil( res ) ) ,
			finerFunctionNum( 0 ) , constant( 0 ) , stiffnessWeight( 0 ) ,
			_stencils( std::make_shared< _LazyProductStencils >() )
		{}

		template< typename IndexerType >
		const typename CascadicSystemEnergy< 3 , 1 , IndexerType >::ProductStencil &CascadicSystemEnergy< 3 , 1 , IndexerType >::productStencil( void ) const
		{
			_LazyProductStencils &s = *_stencils;
			std::call_once( s.plainBuilt , [&](){ s.plain = _Tight( Hat::ProductFunctions< 3 , 1 >::ProductStencil( resolution() ) ); } );
			return s.plain;
		}

		template< typename IndexerType >
		const typename CascadicSystemEnergy< 3 , 1 , IndexerType >::ProductStencil &CascadicSystemEnergy< 3 , 1 , IndexerType >::foldedProductStencil( void ) const
		{
			_LazyProductStencils &s = *_stencils;
			std::call_once( s.foldedBuilt , [&](){ s.folded = _Folded( productStencil() ); } );
			return s.folded;
		}

		template< typename IndexerType >
		CascadicSystemEnergy< 3 , 1 , IndexerType >::CascadicSystemEnergy( CascadicSystemEnergy &&other ) noexcept
			: Base( std::move( other ) ) ,
			stiffnessStencil( std::move( other.stiffnessStencil ) ) ,
			finerFunctionNum( other.finerFunctionNum ) , constant( other.constant ) , stiffnessWeight( other.stiffnessWeight ) ,
			cellTensors( std::move( other.cellTensors ) ) , constraintSlots( std::move( other.constraintSlots ) ) , sampleMass( std::move( other.sampleMass ) ) ,
			_stencils( std::move( other._stencils ) ) , _cellStiffness( std::move( other._cellStiffness ) )
		{
			regularizer.swap( other.regularizer );
			constraints.swap( other.constraints );
		}

		template< typename IndexerType >
		CascadicSystemEnergy< 3 , 1 , IndexerType > &CascadicSystemEnergy< 3 , 1 , IndexerType >::operator = ( CascadicSystemEnergy &&other ) noexcept
		{
			Base::operator = ( std::move( other ) );
			_stencils = std::move( other._stencils );
			stiffnessStencil = std::move( other.stiffnessStencil );
			regularizer.swap( other.regularizer );
			constraints.swap( other.constraints );
			finerFunctionNum = other.finerFunctionNum , constant = other.constant , stiffnessWeight = other.stiffnessWeight;
			cellTensors = std::move( other.cellTensors );
			constraintSlots = std::move( other.constraintSlots );
			sampleMass = std::move( other.sampleMass );
			_cellStiffness = std::move( other._cellStiffness );
			return *this;
		}

		template< typename IndexerType >
		template< typename TensorField >
		CascadicSystemEnergy< 3 , 1 , IndexerType >::CascadicSystemEnergy( const IndexerType &indexer , unsigned int res , const TensorField &field , bool firstOrder , double stiffnessWeight , SparseMatrix &&regularizer )
			: CascadicSystemEnergy( indexer , res )
		{
			this->stiffnessWeight = stiffnessWeight;
			double r = (double)res;
			auto atOffset = [&]( const Hat::Offset &o , double shift , unsigned int thread )
			{
				return field( Point< double , 3 >( ( o[0]+shift ) / r , ( o[1]+shift ) / r , ( o[2]+shift ) / r ) , thread );
			};
			double shift = firstOrder ? 0. : 0.5;
			auto fieldAt = [&]( const Hat::Offset &o , unsigned int t ){ return atOffset( o , shift , t ); };
			// Midpoint rule over the elements, whatever the order of the field: the
			// cell tensors are those midpoint values, so their pass gives the sum too.
			// The initial guess is scaled by it, so it must not depend on the thread count.
			double sum;
			if( firstOrder )
			{
				SparseMatrix C = scalarFunctions.stiffness( this->indexer , fieldAt , true );
				constraints.swap( C );
				sum = ThreadPool::ParallelSum( this->indexer.elementNum() , [&]( unsigned int t , size_t e ){ return atOffset( this->indexer.elementOffset( e ) , 0.5 , t ).squareNorm(); } );
			}
			else
			{
				cellTensors = scalarFunctions.cellTensors( this->indexer , fieldAt , &sum );
				_cellStiffness = std::make_shared< const Hat::ScalarFunctions< 3 >::CellStiffness >( scalarFunctions.cellStiffness() );
			}
			this->regularizer.swap( regularizer );
			constant = sum / ( r * r * r );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::ProductStencil CascadicSystemEnergy< 3 , 1 , IndexerType >::_Folded( ProductStencil stencil )
		{
			// In a sum over ordered pairs, an unordered pair of distinct functions occurs twice.
			for( int c=0 ; c<27 ; c++ ) for( auto &row : stencil.rows[c] )
			{
				double m = row.offsetIndex==(int)Hat::CentreSlot ? 1. : 2.;
				for( auto &entry : row.entries ) entry.value *= m * ( entry.hIndex==entry.kIndex ? 1. : 2. );
			}
			return stencil;
		}

		template< typename IndexerType >
		CascadicSystemEnergy< 3 , 1 , IndexerType > CascadicSystemEnergy< 3 , 1 , IndexerType >::restrict( const IndexerType &coarserIndexer ) const
		{
			unsigned int res = resolution();
			if( res&1 ) ERROR_OUT( "Expected even resolution: " , res );
			CascadicSystemEnergy coarse( coarserIndexer , res/2 );
			size_t coarseNum = coarserIndexer.functionNum();
			// Built in place and swapped in: assigning a sparse matrix copies it. The
			// prolongation matrix is only formed for the matrices that need it.
			const Eigen::Index n = (Eigen::Index)coarseNum;
			const bool withR = regularizer.nonZeros()!=0 || !sampleMass.empty() , withC = cellTensors.empty() && constraintSlots.empty() && constraints.rows()!=0;
			SparseMatrix P = withR || withC ? coarse.scalarFunctions.prolongation( coarserIndexer , indexer.functionNum() ) : SparseMatrix();
			SparseMatrix R = withR ? GalerkinProduct( P , sampleMass.empty() ? regularizer : regularizerMatrix() ) : SparseMatrix( n , n );
			// A field held per cell or by slot stays so on the coarser level.
			if( !cellTensors.empty() ) coarse.constraintSlots = scalarFunctions.galerkinStiffnessSlots( coarserIndexer , cellTensors );
			else if( !constraintSlots.empty() ) coarse.constraintSlots = scalarFunctions.galerkinSlots( coarserIndexer , constraintSlots );
			SparseMatrix C = withC ? GalerkinProduct( P , constraints ) : SparseMatrix( coarse.constraintSlots.empty() ? n : 0 , coarse.constraintSlots.empty() ? n : 0 );
			coarse.finerFunctionNum = indexer.functionNum();
			coarse.regularizer.swap( R );
			coarse.constraints.swap( C );
			coarse.constant = constant;
			coarse.stiffnessWeight = stiffnessWeight;
			return coarse;
		}

		template< typename IndexerType >
		void CascadicSystemEnergy< 3 , 1 , IndexerType >::update( const CascadicSystemEnergy &finer , const Vector &finerSolution ) const
		{
			if( finer.resolution()!=2*resolution() ) ERROR_OUT( "Resolutions don't match: " , finer.resolution() , " != 2 * " , resolution() );
			for( Eigen::Index i=0 ; i<finerSolution.size() ; i++ ) if( std::fabs( finerSolution[i] )>1e-12 ) ERROR_OUT( "Non-trivial restriction not supported" );
		}

		template< typename IndexerType >
		double CascadicSystemEnergy< 3 , 1 , IndexerType >::_regularization( const Vector &x , const Vector &y ) const
		{
			double r = _regularizerBilinear( x , x ) + _regularizerBilinear( y , y );
			if( stiffnessWeight!=0 ) r += stiffnessWeight * ( _stiffness( x , x ) + _stiffness( y , y ) );
			return r;
		}

		template< typename IndexerType >
		EnergyPair CascadicSystemEnergy< 3 , 1 , IndexerType >::value( const Vector &x , const Vector &y ) const
		{
			return EnergyPair( squareNorm( x , y ) - 2. * _constraintsBilinear( x , y ) + constant , _regularization( x , y ) );
		}

		template< typename IndexerType >
		EnergyPair CascadicSystemEnergy< 3 , 1 , IndexerType >::value( const Vector &x ) const
		{
			return _diagonalValue( squareNorm( x ) , x );
		}

		template< typename IndexerType >
		EnergyPair CascadicSystemEnergy< 3 , 1 , IndexerType >::_diagonalValue( double quartic , const Vector &x ) const
		{
			double r = 2. * _regularizerBilinear( x , x );
			if( stiffnessWeight!=0 ) r += 2. * stiffnessWeight * _stiffness( x , x );
			return EnergyPair( quartic - 2. * _constraintsBilinear( x , x ) + constant , r );
		}

		template< typename IndexerType >
		double CascadicSystemEnergy< 3 , 1 , IndexerType >::squareNorm( const Vector &x , const Vector &y ) const { return _Q( x , y , x , y ); }

		template< typename IndexerType >
		EnergyPair CascadicSystemEnergy< 3 , 1 , IndexerType >::elementValue( const Vector &x ) const
		{
			return _diagonalValue( elementSquareNorm( x ) , x );
		}

		template< typename IndexerType >
		double CascadicSystemEnergy< 3 , 1 , IndexerType >::elementSquareNorm( const Vector &x ) const
		{
			// |grad f|^4 has degree at most 4 in each variable on a cell, so three
			// Gauss points per axis integrate it exactly.
			static const double Node[3] = { 0.5 - std::sqrt( 0.15 ) , 0.5 , 0.5 + std::sqrt( 0.15 ) } , Weight[3] = { 5./18 , 8./18 , 5./18 };
			// The linear hat factor of corner bit c at coordinate u.
			auto L = []( int c , double u ){ return c ? u : 1-u; };
			const double res = (double)resolution();
			// In fixed blocks: the same to the bit for any thread count.
			double sum = ThreadPool::ParallelSum( indexer.elementNum() , [&]( unsigned int t , size_t e )
			{
				Hat::CornerIndices corners = indexer.elementFunctions( e , t );
				double v[2][2][2];
				for( int c=0 ; c<8 ; c++ ) v[c>>2][(c>>1)&1][c&1] = corners[c]==Hat::NoIndex ? 0. : x[ (Eigen::Index)corners[c] ];
				double sum = 0;
				for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
				{
					double p[3] = { Node[i] , Node[j] , Node[k] } , g[3] = { 0 , 0 , 0 };
					for( int a=0 ; a<2 ; a++ ) for( int b=0 ; b<2 ; b++ )
					{
						g[0] += ( v[1][a][b] - v[0][a][b] ) * L( a , p[1] ) * L( b , p[2] );
						g[1] += ( v[a][1][b] - v[a][0][b] ) * L( a , p[0] ) * L( b , p[2] );
						g[2] += ( v[a][b][1] - v[a][b][0] ) * L( a , p[0] ) * L( b , p[1] );
					}
					double g2 = g[0]*g[0] + g[1]*g[1] + g[2]*g[2];
					sum += Weight[i] * Weight[j] * Weight[k] * g2 * g2;
				}
				return sum;
			} );
			// Local gradients are res times smaller and the cell's volume is res^-3.
			return sum * res;
		}

		template< typename IndexerType >
		double CascadicSystemEnergy< 3 , 1 , IndexerType >::squareNorm( const Vector &x ) const
		{
			// Every unordered pair {a,b} once: from a, the neighbours b in the slots
			// from the centre on.
			const ProductStencil &stencil = foldedProductStencil();
			return ThreadPool::ParallelSum( indexer.functionNum() , [&]( unsigned int t , size_t a )
			{
				Hat::NeighborIndices n = indexer.functionNeighbors( a , t );
				Hat::Offset o = indexer.functionOffset( a );
				double xn[27];
				_NeighborValues( n , x , xn );
				double sum = 0;
				for( const auto &row : stencil.classRows( o.data() ) )
				{
					if( row.offsetIndex<(int)Hat::CentreSlot || n[ row.offsetIndex ]==Hat::NoIndex ) continue;
					double rowSum = 0;
					for( const auto &entry : row.entries ) rowSum += entry.value * xn[ entry.hIndex ] * xn[ entry.kIndex ];
					sum += rowSum * xn[ row.offsetIndex ];
				}
				return sum * xn[ Hat::CentreSlot ];
			} );
		}

		template< typename IndexerType >
		void CascadicSystemEnergy< 3 , 1 , IndexerType >::_NeighborValues( const Hat::NeighborIndices &n , const Vector &x , double values[27] )
		{
			for( int j=0 ; j<27 ; j++ ) values[j] = n[j]==Hat::NoIndex ? 0. : x[ (Eigen::Index)n[j] ];
		}

		template< typename IndexerType >
		void CascadicSystemEnergy< 3 , 1 , IndexerType >::_Column( const SparseMatrix &M , const Vector &x , size_t i , double &product , double &diagonal )
		{
			product = diagonal = 0;
			if( (Eigen::Index)i>=M.outerSize() ) return;
			const std::pair< Eigen::Index , Eigen::Index > range = SparseGalerkin::ColumnRange( M , (Eigen::Index)i );
			const int *rows = M.innerIndexPtr();
			const double *values = M.valuePtr();
			// Summed in locals: the outputs might alias the matrix, so every step
			// through them would wait on a store.
			double p = 0 , d = 0;
			for( Eigen::Index k=range.first ; k<range.second ; k++ )
			{
				p += values[k] * x[ rows[k] ];
				if( (size_t)rows[k]==i ) d += values[k];
			}
			product = p , diagonal = d;
		}

		template< typename IndexerType >
		void CascadicSystemEnergy< 3 , 1 , IndexerType >::_constraintsColumn( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double xn[27] , double &product , double &diagonal ) const
		{
			if( !cellTensors.empty() ) Hat::ScalarFunctions< 3 >::StiffnessColumn( *_cellStiffness , cellTensors , ne , o , resolution() , xn , product , diagonal );
			else if( !constraintSlots.empty() ) _SlotColumn( constraintSlots , i , xn , product , diagonal );
			else _Column( constraints , x , i , product , diagonal );
		}

		template< typename IndexerType >
		void CascadicSystemEnergy< 3 , 1 , IndexerType >::_regularizerColumn( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double xn[27] , double &product , double &diagonal ) const
		{
			_Column( regularizer , x , i , product , diagonal );
			if( sampleMass.empty() ) return;
			double p , d;
			Hat::ScalarFunctions< 3 >::SampleMassColumn( sampleMass , ne , o , resolution() , xn , p , d );
			product += p , diagonal += d;
		}

		template< typename IndexerType >
		void CascadicSystemEnergy< 3 , 1 , IndexerType >::_plainStiffnessColumn( const Hat::Offset &o , const double xn[27] , double &product , double &diagonal ) const
		{
			double p = 0 , d = 0;
			for( const auto &entry : stiffnessStencil.row( o.data() ) )
			{
				p += entry.value * xn[ entry.offsetIndex ];
				if( entry.offsetIndex==Hat::CentreSlot ) d += entry.value;
			}
			product = p , diagonal = d;
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::Vector CascadicSystemEnergy< 3 , 1 , IndexerType >::_regularizerTimes( const Vector &y ) const
		{
			Vector Ry = regularizer.rows()==0 ? Vector( Vector::Zero( y.size() ) ) : Vector( regularizer * y );
			// Added in place: a vector of the sample mass products would be a second
			// one of the level's size, at the run's peak when the finest level reports.
			if( !sampleMass.empty() ) _addWindowProducts( y , Ry , [&]( const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double yn[27] , double &product , double &diagonal )
			{
				Hat::ScalarFunctions< 3 >::SampleMassColumn( sampleMass , ne , o , resolution() , yn , product , diagonal );
			} );
			return Ry;
		}

		template< typename IndexerType >
		double CascadicSystemEnergy< 3 , 1 , IndexerType >::_regularizerBilinear( const Vector &x , const Vector &y ) const
		{
			if( sampleMass.empty() ) return _Bilinear( regularizer , x , y );
			return x.dot( _regularizerTimes( y ) );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::Vector CascadicSystemEnergy< 3 , 1 , IndexerType >::_constraintsTimes( const Vector &y ) const
		{
			if( !constraintSlots.empty() ) return _windowProducts( y , [&]( const Hat::NeighborsAndElements &ne , const Hat::Offset & , const double yn[27] , double &product , double &diagonal )
			{
				_SlotColumn( constraintSlots , _WindowCentre( ne ) , yn , product , diagonal );
			} );
			if( cellTensors.empty() ) return constraints.rows()==0 ? Vector::Zero( y.size() ) : Vector( constraints * y );
			return _windowProducts( y , [&]( const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double yn[27] , double &product , double &diagonal )
			{
				Hat::ScalarFunctions< 3 >::StiffnessColumn( *_cellStiffness , cellTensors , ne , o , resolution() , yn , product , diagonal );
			} );
		}

		template< typename IndexerType >
		double CascadicSystemEnergy< 3 , 1 , IndexerType >::_constraintsBilinear( const Vector &x , const Vector &y ) const
		{
			if( cellTensors.empty() && constraintSlots.empty() ) return _Bilinear( constraints , x , y );
			return x.dot( _constraintsTimes( y ) );
		}

		template< typename IndexerType >
		Quartic CascadicSystemEnergy< 3 , 1 , IndexerType >::coordinateQuarticFit( const Vector &x , size_t i , unsigned int thread ) const
		{
			Hat::NeighborsAndElements ne = _window( i , thread );
			double xn[27];
			_NeighborValues( ne.neighbors , x , xn );
			return _coordinateQuarticFit( x , i , ne , indexer.functionOffset( i ) , xn );
		}

		template< typename IndexerType >
		Quartic CascadicSystemEnergy< 3 , 1 , IndexerType >::coordinateQuarticFit( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o ) const
		{
			double xn[27];
			_NeighborValues( ne.neighbors , x , xn );
			return _coordinateQuarticFit( x , i , ne , o , xn );
		}

		template< typename IndexerType >
		void CascadicSystemEnergy< 3 , 1 , IndexerType >::prefetchCoordinate( const Vector &x , const Hat::NeighborsAndElements &ne ) const
		{
			for( int j=0 ; j<27 ; j++ ) if( ne.neighbors[j]!=Hat::NoIndex ) __builtin_prefetch( x.data() + ne.neighbors[j] );
			if( !constraintSlots.empty() )
			{
				// 27 entries, which may straddle one cache line more than they fill.
				const Hat::StoredScalar *k = constraintSlots.data() + 27*_WindowCentre( ne );
				for( int j=0 ; j<27 ; j+=64/(int)sizeof( *k ) ) __builtin_prefetch( k+j );
				__builtin_prefetch( k+26 );
			}
			if( !windowNeedsElements() ) return;
			for( int c=0 ; c<8 ; c++ )
			{
				size_t e = ne.elements[c];
				if( e==Hat::NoIndex ) continue;
				if( !cellTensors.empty() )
				{
					// Six entries, which may straddle two cache lines.
					const Hat::StoredScalar *t = cellTensors.data() + 6*e;
					__builtin_prefetch( t ) , __builtin_prefetch( t+5 );
				}
				if( !sampleMass.empty() ) __builtin_prefetch( sampleMass.begin.data() + e );
			}
		}

		template< typename IndexerType >
		Quartic CascadicSystemEnergy< 3 , 1 , IndexerType >::_coordinateQuarticFit( const Vector &x , size_t i , const Hat::NeighborsAndElements &ne , const Hat::Offset &o , const double xn[27] ) const
		{
			// The quartic term by quadrature over the cells around i (see
			// Hat.gradientQuartic.h), with C's column in the same pass when C is held
			// per cell; the other quadratic terms from the columns of R, C and S.
			double q4[5] , Rx , Rii , Cx , Cii;
			if( !cellTensors.empty() )
			{
				// C from the cell tensors, in the same pass over the cells' corners.
				const Hat::StoredScalar *tensors[8];
				for( int c=0 ; c<8 ; c++ ) tensors[c] = ne.elements[c]==Hat::NoIndex ? nullptr : cellTensors.data() + 6*ne.elements[c];
				Hat::GradientQuarticAndStiffnessAlongCoordinate( xn , o.data() , resolution() , tensors , _cellStiffness->table[0] , q4 , Cx , Cii );
			}
			else
			{
				Hat::GradientQuarticAlongCoordinate( xn , o.data() , resolution() , q4 );
				_constraintsColumn( x , i , ne , o , xn , Cx , Cii );
			}
			double c1 = q4[1] , c2 = q4[2] , c3 = q4[3] , c4 = q4[4];
			_regularizerColumn( x , i , ne , o , xn , Rx , Rii );
			c1 += 4. * Rx - 4. * Cx;
			c2 += 2. * Rii - 2. * Cii;
			if( stiffnessWeight!=0 )
			{
				double Sx , Sii;
				_plainStiffnessColumn( o , xn , Sx , Sii );
				c1 += 4. * stiffnessWeight * Sx;
				c2 += 2. * stiffnessWeight * Sii;
			}

			Quartic q;
			q[1] = c1 , q[2] = c2 , q[3] = c3 , q[4] = c4;
			return q;
		}

		template< typename IndexerType >
		BiQuartic CascadicSystemEnergy< 3 , 1 , IndexerType >::coordinateBiQuadraticFit( const Vector &x , const Vector &y , size_t i ) const
		{
			// With M_g(a,b) = sum over ordered (h,k) of a_h b_k A_{(i,g),(h,k)} (one
			// plain-stencil row per neighbour g) and e the i-th unit vector:
			//   Q(e,y,x,y) = sum_g y_g M_g(x,y)    Q(x,e,x,y) = sum_g x_g M_g(x,y)
			//   Q(e,y,e,y) = sum_g y_g M_g(e,y)    Q(x,e,x,e) = sum_g x_g M_g(e,x)
			//   Q(e,y,x,e) = sum_g y_g M_g(e,x)    Q(e,e,a,b) = M_i(a,b)
			// Neighbours come from the indexer, so this holds on every hierarchy.
			// Without a thread argument, a call from a worker of the parallel-for
			// uses that worker's scratch (the worker number is its OpenMP number).
			unsigned int thread = omp_in_parallel() ? (unsigned int)omp_get_thread_num() : 0;
			Hat::NeighborIndices n = indexer.functionNeighbors( i , thread );
			Hat::Offset o = indexer.functionOffset( i );
			double xn[27] , yn[27];
			_NeighborValues( n , x , xn );
			_NeighborValues( n , y , yn );
			double yMxy = 0 , xMxy = 0 , yMey = 0 , xMex = 0 , yMex = 0;
			double Mixy = 0 , Miey = 0 , Miex = 0 , Miee = 0;
			for( const auto &row : productStencil().classRows( o.data() ) )
			{
				if( n[ row.offsetIndex ]==Hat::NoIndex ) continue;
				double Mxy = 0 , Mex = 0 , Mey = 0 , Mee = 0;
				for( const auto &entry : row.entries )
				{
					int h = entry.hIndex , k = entry.kIndex;
					double v = entry.value;
					if( h==k )
					{
						Mxy += v * xn[h] * yn[h];
						if( h==(int)Hat::CentreSlot ){ Mex += v * xn[h] ; Mey += v * yn[h] ; Mee += v; }
					}
					else
					{
						Mxy += v * ( xn[h] * yn[k] + xn[k] * yn[h] );
						if( h==(int)Hat::CentreSlot ){ Mex += v * xn[k] ; Mey += v * yn[k]; }
						if( k==(int)Hat::CentreSlot ){ Mex += v * xn[h] ; Mey += v * yn[h]; }
					}
				}
				double xg = xn[ row.offsetIndex ] , yg = yn[ row.offsetIndex ];
				yMxy += yg * Mxy , xMxy += xg * Mxy , yMey += yg * Mey , xMex += xg * Mex , yMex += yg * Mex;
				if( row.offsetIndex==(int)Hat::CentreSlot ) Mixy = Mxy , Miey = Mey , Miex = Mex , Miee = Mee;
			}

			double Rx , Ry , Rii , Cx , Cy , Cii;
			Hat::NeighborsAndElements ne = _window( i , thread );
			_regularizerColumn( x , i , ne , o , xn , Rx , Rii );
			_regularizerColumn( y , i , ne , o , yn , Ry , Rii );
			_constraintsColumn( x , i , ne , o , xn , Cx , Cii );
			_constraintsColumn( y , i , ne , o , yn , Cy , Cii );
			double Sx = 0 , Sy = 0 , Sii = 0;
			if( stiffnessWeight!=0 )
			{
				_plainStiffnessColumn( o , xn , Sx , Sii );
				_plainStiffnessColumn( o , yn , Sy , Sii );
			}
			double w = stiffnessWeight;   // the S sums above are 0 when w_S is

			BiQuartic P;
			P[2][2] = Miee;
			P[2][1] = 2. * Miey;
			P[1][2] = 2. * Miex;
			P[2][0] = yMey + Rii + w * Sii;
			P[0][2] = xMex + Rii + w * Sii;
			P[1][1] = 2. * Mixy + 2. * yMex - 2. * Cii;
			P[1][0] = 2. * yMxy - 2. * Cy + 2. * Rx + 2. * w * Sx;
			P[0][1] = 2. * xMxy - 2. * Cx + 2. * Ry + 2. * w * Sy;
			return P;
		}

		template< typename IndexerType >
		BiQuartic CascadicSystemEnergy< 3 , 1 , IndexerType >::biQuadraticFit( const Vector &x , const Vector &y , const Vector &dx , const Vector &dy , bool withConstant ) const
		{
			BiQuartic P;
			P[2][2] = _Q( dx , dy , dx , dy );
			P[2][1] = 2. * _Q( dx , dy , dx , y );
			P[1][2] = 2. * _Q( dx , dy , x , dy );
			P[2][0] = _Q( dx , y , dx , y ) + _regularizerBilinear( dx , dx );
			P[0][2] = _Q( x , dy , x , dy ) + _regularizerBilinear( dy , dy );
			P[1][1] = 2. * _Q( dx , dy , x , y ) + 2. * _Q( dx , y , x , dy ) - 2. * _constraintsBilinear( dx , dy );
			P[1][0] = 2. * _Q( dx , y , x , y ) - 2. * _constraintsBilinear( dx , y ) + 2. * _regularizerBilinear( dx , x );
			P[0][1] = 2. * _Q( x , dy , x , y ) - 2. * _constraintsBilinear( x , dy ) + 2. * _regularizerBilinear( dy , y );
			if( stiffnessWeight!=0 )
			{
				P[2][0] += stiffnessWeight * _stiffness( dx , dx );
				P[0][2] += stiffnessWeight * _stiffness( dy , dy );
				P[1][0] += 2. * stiffnessWeight * _stiffness( x , dx );
				P[0][1] += 2. * stiffnessWeight * _stiffness( y , dy );
			}
			if( withConstant )
			{
				EnergyPair v = value( x , y );
				P[0][0] = v.first + v.second;
			}
			return P;
		}

		template< typename IndexerType >
		Quartic CascadicSystemEnergy< 3 , 1 , IndexerType >::scaleQuarticFit( const Vector &x , const Vector &y ) const
		{
			Quartic q;
			q[0] = constant;
			q[2] = _regularization( x , y ) - 2. * _constraintsBilinear( x , y );
			q[4] = _Q( x , y , x , y );
			return q;
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::Vector CascadicSystemEnergy< 3 , 1 , IndexerType >::prolong( const Vector &x ) const
		{
			if( !finerFunctionNum ) ERROR_OUT( "Prolongation is only defined on an energy made by restriction" );
			if( (size_t)x.size()!=indexer.functionNum() ) ERROR_OUT( "Coefficient count does not match the level: " , x.size() , " != " , indexer.functionNum() );
			return scalarFunctions.prolongation( x , indexer , finerFunctionNum );
		}

		////////////////////////////////////////////////
		// Whole-vector models through the full grid

		template< typename IndexerType >
		std::vector< size_t > CascadicSystemEnergy< 3 , 1 , IndexerType >::_gridIndices( void ) const
		{
			std::vector< size_t > grid( indexer.functionNum() );
			size_t R = resolution()+1;
			for( size_t f=0 ; f<grid.size() ; f++ )
			{
				Hat::Offset o = indexer.functionOffset( f );
				grid[f] = (size_t)o[0] + R * ( (size_t)o[1] + R * (size_t)o[2] );
			}
			return grid;
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::Vector CascadicSystemEnergy< 3 , 1 , IndexerType >::_toGrid( const Vector &x , const std::vector< size_t > &grid ) const
		{
			Vector g = Vector::Zero( (Eigen::Index)productFunctions.vertexNum() );
			for( size_t f=0 ; f<grid.size() ; f++ ) g[ (Eigen::Index)grid[f] ] = x[ (Eigen::Index)f ];
			return g;
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::Vector CascadicSystemEnergy< 3 , 1 , IndexerType >::_fromGrid( const Vector &g , const std::vector< size_t > &grid ) const
		{
			Vector x( (Eigen::Index)grid.size() );
			for( size_t f=0 ; f<grid.size() ; f++ ) x[ (Eigen::Index)f ] = g[ (Eigen::Index)grid[f] ];
			return x;
		}

		template< typename IndexerType >
		SparseMatrix CascadicSystemEnergy< 3 , 1 , IndexerType >::_toGrid( const SparseMatrix &M , const std::vector< size_t > &grid ) const
		{
			Eigen::Index N = (Eigen::Index)productFunctions.vertexNum();
			SparseMatrix G( N , N );
			if( M.rows()==0 ) return G;
			std::vector< Eigen::Triplet< double , int > > triplets;
			triplets.reserve( (size_t)M.nonZeros() );
			for( Eigen::Index c=0 ; c<M.outerSize() ; c++ ) for( SparseMatrix::InnerIterator it( M , c ) ; it ; ++it )
				triplets.emplace_back( (int)grid[ it.index() ] , (int)grid[c] , it.value() );
			G.setFromTriplets( triplets.begin() , triplets.end() );
			return G;
		}

		template< typename IndexerType >
		SparseMatrix CascadicSystemEnergy< 3 , 1 , IndexerType >::_fromGrid( const SparseMatrix &G , const std::vector< size_t > &grid ) const
		{
			// Select^T G Select, Select mapping the level's functions into the grid.
			SparseMatrix select( G.rows() , (Eigen::Index)grid.size() );
			std::vector< Eigen::Triplet< double , int > > triplets;
			triplets.reserve( grid.size() );
			for( size_t f=0 ; f<grid.size() ; f++ ) triplets.emplace_back( (int)grid[f] , (int)f , 1. );
			select.setFromTriplets( triplets.begin() , triplets.end() );
			SparseMatrix selectT = select.transpose();
			return SparseMatrix( selectT * G * select );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::Vector CascadicSystemEnergy< 3 , 1 , IndexerType >::_gradient1( const Vector &x , const Vector &y , const std::vector< size_t > &grid ) const
		{
			// 2 J(y)^T ( A p(x,y) - t ) + 2 R x + 2 w_S S x, with t the pair form of C.
			Vector xg = _toGrid( x , grid ) , yg = _toGrid( y , grid );
			Vector residual = productFunctions.valueDual( productFunctions.product( xg , yg ) ) - productFunctions.toVector( _toGrid( constraintsMatrix() , grid ) );
			Vector gradient = 2. * _fromGrid( productFunctions.productTranspose( yg , residual ) , grid );
			if( regularizer.rows() || !sampleMass.empty() ) gradient += 2. * _regularizerTimes( x );
			if( stiffnessWeight!=0 ) gradient += 2. * stiffnessWeight * ( _stiffnessMatrix() * x );
			return gradient;
		}

		template< typename IndexerType >
		SparseMatrix CascadicSystemEnergy< 3 , 1 , IndexerType >::_jacobianGram( const Vector &y , const std::vector< size_t > &grid ) const
		{
			SparseMatrix J = productFunctions.product( _toGrid( y , grid ) );
			SparseMatrix A = productFunctions.systemMatrix( Hat::ProductFunctions< 3 , 1 >::IntegrationStencil< double , 4 , 0 >( resolution() ) );
			SparseMatrix Jt = J.transpose();
			return _fromGrid( SparseMatrix( Jt * A * J ) , grid );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::LinearApproximation CascadicSystemEnergy< 3 , 1 , IndexerType >::linearApproximation1( const Vector &x , const Vector &y ) const
		{
			EnergyPair v = value( x , y );
			return LinearApproximation( v , _gradient1( x , y , _gridIndices() ) );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::LinearApproximation CascadicSystemEnergy< 3 , 1 , IndexerType >::linearApproximation2( const Vector &x , const Vector &y ) const
		{
			// E is symmetric in its two arguments.
			EnergyPair v = value( x , y );
			return LinearApproximation( v , _gradient1( y , x , _gridIndices() ) );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::LinearApproximation CascadicSystemEnergy< 3 , 1 , IndexerType >::linearApproximation( const Vector &x ) const
		{
			EnergyPair v = value( x );
			return LinearApproximation( v , 2. * _gradient1( x , x , _gridIndices() ) );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::QuadraticApproximation CascadicSystemEnergy< 3 , 1 , IndexerType >::quadraticApproximation1( const Vector &x , const Vector &y ) const
		{
			// Exact: E is quadratic in its first argument.
			std::vector< size_t > grid = _gridIndices();
			QuadraticApproximation q;
			EnergyPair v = value( x , y );
			q.value = v.first + v.second;
			q.gradient = _gradient1( x , y , grid );
			q.quadratic = _jacobianGram( y , grid );
			if( regularizer.rows() || !sampleMass.empty() ) q.quadratic += regularizerMatrix();
			if( stiffnessWeight!=0 ) q.quadratic += stiffnessWeight * _stiffnessMatrix();
			return q;
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::QuadraticApproximation CascadicSystemEnergy< 3 , 1 , IndexerType >::quadraticApproximation2( const Vector &x , const Vector &y ) const
		{
			return quadraticApproximation1( y , x );
		}

		template< typename IndexerType >
		typename CascadicSystemEnergy< 3 , 1 , IndexerType >::QuadraticApproximation CascadicSystemEnergy< 3 , 1 , IndexerType >::quadraticApproximation( const Vector &x ) const
		{
			// Second-order Taylor model of z -> E(z,z): with u = p(x,x) and J = J(x),
			// p(x+d,x+d) = u + 2 J d + p(d,d), so the quadratic part is
			// 4 J^T A J + 2 toMatrix( A u ) - 2 C + 2 R + 2 w_S S.
			std::vector< size_t > grid = _gridIndices();
			Vector xg = _toGrid( x , grid );
			QuadraticApproximation q;
			EnergyPair v = value( x );
			q.value = v.first + v.second;
			q.gradient = 2. * _gradient1( x , x , grid );
			Vector Au = productFunctions.valueDual( productFunctions.product( xg , xg ) );
			q.quadratic = 4. * _jacobianGram( x , grid ) + 2. * _fromGrid( productFunctions.toMatrix( Au ) , grid );
			SparseMatrix C = constraintsMatrix();
			if( C.rows() ) q.quadratic -= 2. * C;
			if( regularizer.rows() || !sampleMass.empty() ) q.quadratic += 2. * regularizerMatrix();
			if( stiffnessWeight!=0 ) q.quadratic += 2. * stiffnessWeight * _stiffnessMatrix();
			return q;
		}
	}
}

#endif // SYSTEM_ENERGY_PRODUCTS_INCLUDED
