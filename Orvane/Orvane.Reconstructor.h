// The reconstructor: one cascadic energy per level of the hierarchy, and the
// coarse-to-fine solve that turns the samples into the coefficients of the
// implicit function.
//
// The finest energy comes from the splatted sample tensors; every coarser one
// is its Galerkin restriction. The solved levels get their own screening
// regularizer (the samples' mass matrix weighted by the density estimate) and,
// optionally, a stiffness on the faces of the cube. The solve runs serial
// Gauss-Seidel sweeps on the coarsest solved level, then prolongs and runs
// colour-parallel sweeps on every finer level up to the solve depth.
#ifndef ORVANE_RECONSTRUCTOR_INCLUDED
#define ORVANE_RECONSTRUCTOR_INCLUDED

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/GridSamples.h"
#include "Include/GridSamples.Estimator.h"
#include "Include/Hat.SquareMatrix.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.scalars.h"
#include "Include/OrderedSampler.h"
#include "Include/SystemEnergy.Products.h"
#include "Orvane/Orvane.Screening.h"
#include "Orvane/Orvane.Solvers.h"

namespace Tarsel
{
	namespace Orv
	{
		// Splats the weighted sample tensors into the splatter with the B-spline
		// kernel of the given radius (0 .. 4; anything else is fatal).
		// samples( i ) -> Sample; depthWeight( k ) weighs the share splatted at space depth k.
		template< typename Splatter , typename SampleFunctor , typename DepthWeight >
		void SetField( Splatter &splatter , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , DepthWeight depthWeight , unsigned int radius )
		{
			switch( radius )
			{
				case 0: splatter.template splat< 0 >( samples , orderedSampler , estimator , depthWeight ) ; break;
				case 1: splatter.template splat< 1 >( samples , orderedSampler , estimator , depthWeight ) ; break;
				case 2: splatter.template splat< 2 >( samples , orderedSampler , estimator , depthWeight ) ; break;
				case 3: splatter.template splat< 3 >( samples , orderedSampler , estimator , depthWeight ) ; break;
				case 4: splatter.template splat< 4 >( samples , orderedSampler , estimator , depthWeight ) ; break;
				default: ERROR_OUT( "Kernel radius must be in range [0,4]: " , radius );
			}
		}

		template< unsigned int Dim , unsigned int Degree , typename Energy > struct Reconstructor;

		template< typename IndexerType >
		struct Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >
		{
			typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > Energy;
			typedef ProductSystem::SparseMatrix SparseMatrix;
			typedef Eigen::VectorXd Vector;
			// The degrees of freedom of one level by parity colour (x&1) | (y&1)<<1 | (z&1)<<2,
			// each list increasing. Two functions of one colour share no cell.
			// 32-bit: a level's functions are numbered in 32 bits by its matrices too.
			typedef std::array< std::vector< uint32_t > , 8 > ColourLists;

			unsigned int depth;                  // D, the finest depth
			unsigned int minDepth;               // the coarsest solved depth
			std::array< int , 3 > range[2];      // vertex offsets of the finest level: [range[0],range[1])
			std::vector< Energy > energies;      // entry k belongs to depth D-k
			std::vector< Vector > solutions;     // entry d belongs to depth d
			std::vector< ColourLists > mcIndices;

			// Builds the energies of depths 0..D from the samples (samples( i ) -> Sample,
			// positions in the unit cube). orderedSampler buckets the samples at
			// resolution 2^D; estimator gives their density. firstOrder samples the
			// tensor field at vertices (else at cell centres); sWeight weighs the
			// screening of each depth (a plain number: all alike), dWeight the
			// stiffness on the faces of the cube (none when <= 0); tRadius is the
			// splatting kernel radius (0..4). sampleCount, dilationRadius and flag
			// do not change anything.
			template< typename H , typename SampleFunctor >
			Reconstructor( const H &hierarchy , unsigned int depth , unsigned int minDepth , SampleFunctor samples , size_t sampleCount , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , int dilationRadius , bool firstOrder , double dWeight , ScreeningSchedule sWeight , bool flag , unsigned int tRadius , unsigned int verbose )
			{
				_build( hierarchy , depth , minDepth , samples , sampleCount , orderedSampler , estimator , []( void ){} , firstOrder , dWeight , sWeight , flag , tRadius , verbose );
			}

			// The same, taking the estimator over: it is freed as soon as the samples
			// are splatted, before the field is sampled on the finest elements and the
			// coarser levels are built (the density tree is no longer needed then).
			template< typename H , typename SampleFunctor >
			Reconstructor( const H &hierarchy , unsigned int depth , unsigned int minDepth , SampleFunctor samples , size_t sampleCount , const OrderedSampler< 3 > &orderedSampler , std::unique_ptr< const GridSamples::Estimator< 3 > > estimator , int dilationRadius , bool firstOrder , double dWeight , ScreeningSchedule sWeight , bool flag , unsigned int tRadius , unsigned int verbose )
			{
				if( !estimator ) ERROR_OUT( "No density estimator" );
				_build( hierarchy , depth , minDepth , samples , sampleCount , orderedSampler , *estimator , [&]( void ){ estimator.reset(); } , firstOrder , dWeight , sWeight , flag , tRadius , verbose );
			}

			// The cascadic solve from initialGuess (one entry per function of minDepth)
			// up to solveDepth (clamped to [minDepth,D]): coarseIters serial sweeps on
			// minDepth (the parallel solver when 0), ceil( iMult^(D-d) iters ) parallel
			// sweeps on every other depth d. Returns D+1 vectors in hierarchical form:
			// minDepth holds its full solution, each finer solved depth the increment
			// over the prolonged coarser solution, all others are zero. flag1, flag2,
			// int1 and int2 do not change anything.
			template< typename H >
			std::vector< Vector > solve( unsigned int solveDepth , const H &hierarchy , const Vector &initialGuess , bool flag1 , bool flag2 , double iMult , unsigned int coarseIters , unsigned int iters , int int1 , int int2 , int verbose );

			// The finest energy: screening regularizer, splatted field and the energy of
			// that field at the given depth (FirstOrder 0 or 1 selects the field's order).
			// release() is called once the estimator is no longer read: after the
			// splatting, before the field is sampled on the elements.
			template< unsigned int FirstOrder , typename SampleFunctor , typename Release >
			static Energy _GetEnergy( const IndexerType &indexer , unsigned int depth , SampleFunctor samples , size_t sampleCount , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight , bool flag , unsigned int tRadius , unsigned int verbose , Release release );

			// The sample mass matrix at depth d (points( i ) -> position), each sample
			// weighted by how far the estimated depth reaches below d, scaled by
			// sWeight times the mean sample measure. Zero when sWeight <= 0.
			template< typename PositionFunctor >
			static SparseMatrix _GetScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight , bool flag1 , bool flag2 );

			// The screening of _GetScreeningRegularizer at the sampler's own depth d,
			// as a sample mass (empty when sWeight <= 0).
			template< typename PositionFunctor >
			static Hat::ScalarFunctions< 3 >::SampleMass _GetScreeningSamples( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight );

			// The same from what _SampleEstimates gives, which is the same at every
			// depth: the summed sample measure and the estimated depth of each sample.
			template< typename PositionFunctor >
			static SparseMatrix _GetScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , double sWeight , double measure , const std::vector< double > &sampleDepths );

			// The estimator's depth at each of the samples 0..count-1 (points( i ) ->
			// position) in sampleDepths, and the sum of its sample measure over them
			// as the result; in parallel, the same for any number of threads.
			template< typename PositionFunctor >
			static double _SampleEstimates( size_t count , PositionFunctor points , const GridSamples::Estimator< 3 > &estimator , std::vector< double > &sampleDepths );

			// The sum over the six faces of the cube of int_face grad phi_a . grad phi_b,
			// with the hats of the face grid, at depth k.
			static SparseMatrix _GetBoundaryStiffness( const IndexerType &indexer , unsigned int k );

		protected:
			static ColourLists _Colours( const IndexerType &indexer );

			// The body of the constructors; release() is called once estimator is no longer read.
			template< typename H , typename SampleFunctor , typename Release >
			void _build( const H &hierarchy , unsigned int depth , unsigned int minDepth , SampleFunctor samples , size_t sampleCount , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , Release release , bool firstOrder , double dWeight , ScreeningSchedule sWeight , bool flag , unsigned int tRadius , unsigned int verbose );
		};

		///////////////////
		// Reconstructor //
		///////////////////

		template< typename IndexerType >
		template< typename H , typename SampleFunctor , typename Release >
		void Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_build( const H &hierarchy , unsigned int depth , unsigned int minDepth , SampleFunctor samples , size_t sampleCount , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , Release release , bool firstOrder , double dWeight , ScreeningSchedule sWeight , bool flag , unsigned int tRadius , unsigned int verbose )
		{
			this->depth = depth , this->minDepth = minDepth;
			StageTimer timer;
			if( minDepth>depth ) ERROR_OUT( "Min depth exceeds depth: " , minDepth , " > " , depth );
			if( hierarchy.depth()<depth ) ERROR_OUT( "Hierarchy is shallower than the depth: " , hierarchy.depth() , " < " , depth );
			unsigned int D = depth;
			int end = ( 1<<D ) + 1;
			range[0] = std::array< int , 3 >{ { 0 , 0 , 0 } };
			range[1] = std::array< int , 3 >{ { end , end , end } };
			solutions.resize( D+1 );
			mcIndices.resize( D+1 );

			{
				StageTimer phase;
				for( unsigned int d=0 ; d<=D ; d++ )
				{
					IndexerType view( hierarchy , d );
					solutions[d].resize( (Eigen::Index)view.functionNum() );
					mcIndices[d] = _Colours( view );
					if( verbose>2 ) Tarsel::Progress() << "DoFs[ " << d << " ] " << view.dofNum() << " / " << (size_t)std::pow( ( 1u<<d ) + 1. , 3. ) << std::endl;
				}
				if( verbose ) Tarsel::Progress() << phase( "MC indices" ) << std::endl;
			}

			// The coarser screenings need only the estimator's depth at each sample.
			auto points = [&]( size_t i ){ return samples( i ).first; };
			std::vector< double > sampleDepths;
			double measure = sWeight.base>0 && (int)D-1>=(int)minDepth ? _SampleEstimates( orderedSampler.sampleCount() , points , estimator , sampleDepths ) : 0.;

			energies.reserve( D+1 );
			if( firstOrder ) energies.push_back( _GetEnergy< 1 >( IndexerType( hierarchy , D ) , D , samples , sampleCount , orderedSampler , estimator , sWeight( D , D ) , flag , tRadius , verbose , release ) );
			else             energies.push_back( _GetEnergy< 0 >( IndexerType( hierarchy , D ) , D , samples , sampleCount , orderedSampler , estimator , sWeight( D , D ) , flag , tRadius , verbose , release ) );

			{
				StageTimer phase;
				// Every coarser solved level gets a screening of its own below, and the
				// levels under minDepth are never solved: restricting the finest
				// screening would only cost time and memory. Without one the
				// restriction has no regularizer to restrict, so it is held aside.
				Hat::ScalarFunctions< 3 >::SampleMass finestScreening = std::move( energies[0].sampleMass );
				energies[0].sampleMass = Hat::ScalarFunctions< 3 >::SampleMass();
				for( unsigned int j=0 ; j<D ; j++ ) energies.push_back( energies.back().restrict( IndexerType( hierarchy , D-1-j ) ) );
				energies[0].sampleMass = std::move( finestScreening );
				if( verbose ) Tarsel::Progress() << phase( "Restricted" ) << std::endl;
			}

			{
				StageTimer phase;
				for( int d=(int)D-1 ; d>=(int)minDepth ; d-- )
				{
					// Swapped in: assigning would copy the matrix.
					SparseMatrix R = _GetScreeningRegularizer( IndexerType( hierarchy , (unsigned int)d ) , (unsigned int)d , points , orderedSampler , sWeight( (unsigned int)d , D ) , measure , sampleDepths );
					energies[D-d].regularizer.swap( R );
				}
				if( verbose ) Tarsel::Progress() << phase( "Got regularizers" ) << std::endl;
			}

			if( dWeight>0 )
			{
				StageTimer phase;
				// Only the solved levels need it. Adding a sparse matrix makes a new one,
				// so an empty stiffness (a band that stays off the faces, as on most
				// fine levels) is not added at all.
				for( unsigned int k=minDepth ; k<=D ; k++ )
				{
					SparseMatrix B = _GetBoundaryStiffness( IndexerType( hierarchy , k ) , k );
					if( !B.nonZeros() ) continue;
					SparseMatrix &R = energies[D-k].regularizer;
					if( !R.rows() ) R.resize( B.rows() , B.cols() );
					R += dWeight * B;
				}
				if( verbose ) Tarsel::Progress() << phase( "Boundary stiffness" ) << std::endl;
			}
			if( verbose ) Tarsel::Progress() << timer( "Set constraints" ) << std::endl;
		}

		template< typename IndexerType >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::ColourLists
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_Colours( const IndexerType &indexer )
		{
			if( indexer.dofNum()>(size_t)std::numeric_limits< uint32_t >::max() ) ERROR_OUT( "Too many degrees of freedom for 32-bit colour lists: " , indexer.dofNum() );
			auto colour = [&]( size_t j ){ Hat::Offset o = indexer.functionOffset( j ) ; return ( o[0]&1 ) | ( ( o[1]&1 )<<1 ) | ( ( o[2]&1 )<<2 ); };
			// Counted first: grown by doubling, the lists of the finest level would
			// keep up to as much room again unused for the whole run.
			std::array< size_t , 8 > sizes{};
			for( size_t j=0 ; j<indexer.dofNum() ; j++ ) sizes[ colour( j ) ]++;
			ColourLists lists;
			for( int c=0 ; c<8 ; c++ ) lists[c].reserve( sizes[c] );
			for( size_t j=0 ; j<indexer.dofNum() ; j++ ) lists[ colour( j ) ].push_back( (uint32_t)j );
			return lists;
		}

		template< typename IndexerType >
		template< typename PositionFunctor >
		double Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_SampleEstimates( size_t count , PositionFunctor points , const GridSamples::Estimator< 3 > &estimator , std::vector< double > &sampleDepths )
		{
			sampleDepths.resize( count );
			return ThreadPool::ParallelSum( count , [&]( unsigned int t , size_t i )
			{
				Point< double , 3 > p = points( i );
				sampleDepths[i] = estimator.depth( p , t );
				return estimator.sampleMeasure( p , t );
			} );
		}

		template< typename IndexerType >
		template< unsigned int FirstOrder , typename SampleFunctor , typename Release >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::Energy
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_GetEnergy( const IndexerType &indexer , unsigned int depth , SampleFunctor samples , size_t sampleCount , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight , bool flag , unsigned int tRadius , unsigned int verbose , Release release )
		{
			static_assert( FirstOrder==0 || FirstOrder==1 , "the field is of order 0 or 1" );
			StageTimer timer;
			// The finest screening is kept per sample: on this level it is the largest
			// matrix of the run, and the solver reads the samples in its window.
			Hat::ScalarFunctions< 3 >::SampleMass screening = _GetScreeningSamples( indexer , depth , [&]( size_t i ){ return samples( i ).first; } , orderedSampler , estimator , sWeight );
			if( verbose ) Tarsel::Progress() << timer( "Set regularizer" ) << std::endl;

			GridSamples::TreeSplatter< 3 , Hat::SquareMatrix< double , 3 , 1 > > splatter( depth );
			// Finer depths see a sample's surface patch as a larger share of a cell.
			SetField( splatter , samples , orderedSampler , estimator , []( unsigned int k ){ return std::pow( 2.0 , 3*k + 0.5*k ); } , tRadius );
			release();
			if( verbose ) Tarsel::Progress() << timer( "Splatted" ) << std::endl;

			// No regularizer matrix: the finest screening is held per sample, and an
			// empty matrix of the finest level would still hold a column index per function.
			Energy energy( indexer , 1u<<depth , [&]( Point< double , 3 > p , unsigned int t ){ return splatter( p , t ); } , FirstOrder==1 , 0. , SparseMatrix() );
			energy.sampleMass = std::move( screening );
			if( verbose ) Tarsel::Progress() << timer( "Got energy" ) << std::endl;
			return energy;
		}

		template< typename IndexerType >
		template< typename PositionFunctor >
		Hat::ScalarFunctions< 3 >::SampleMass Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_GetScreeningSamples( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight )
		{
			size_t n = orderedSampler.sampleCount();
			if( !( sWeight>0 ) || !n ) return Hat::ScalarFunctions< 3 >::SampleMass();
			std::vector< double > sampleDepths;
			double measure = _SampleEstimates( n , points , estimator , sampleDepths );
			// The weights of _GetScreeningRegularizer, its scale folded into each one.
			std::vector< double > weights( n );
			ThreadPool::ParallelFor( n , [&]( unsigned int , size_t i ){ weights[i] = std::min( 1. , std::max( 0. , sampleDepths[i] - (double)d + 1. ) ) * sWeight * measure / (double)n; } );
			return Hat::ScalarFunctions< 3 >( 1u<<d ).sampleMass( indexer , points , orderedSampler , weights );
		}

		template< typename IndexerType >
		template< typename PositionFunctor >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::SparseMatrix
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_GetScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight , bool flag1 , bool flag2 )
		{
			size_t n = orderedSampler.sampleCount();
			if( !( sWeight>0 ) || !n ) return SparseMatrix( (Eigen::Index)indexer.functionNum() , (Eigen::Index)indexer.functionNum() );
			std::vector< double > sampleDepths;
			double measure = _SampleEstimates( n , points , estimator , sampleDepths );
			return _GetScreeningRegularizer( indexer , d , points , orderedSampler , sWeight , measure , sampleDepths );
		}

		template< typename IndexerType >
		template< typename PositionFunctor >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::SparseMatrix
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_GetScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , double sWeight , double measure , const std::vector< double > &sampleDepths )
		{
			Eigen::Index N = (Eigen::Index)indexer.functionNum();
			size_t n = orderedSampler.sampleCount();
			bool screened = sWeight>0 && n;
			if( screened && sampleDepths.size()!=n ) ERROR_OUT( "Sample depths do not match the samples: " , sampleDepths.size() , " != " , n );
			// A sample counts fully at the depths its density estimate reaches, and
			// fades out over the one depth above.
			std::vector< double > weights( screened ? n : 0 );
			ThreadPool::ParallelFor( weights.size() , [&]( unsigned int , size_t i ){ weights[i] = std::min( 1. , std::max( 0. , sampleDepths[i] - (double)d + 1. ) ); } );
			Hat::ScalarFunctions< 3 > scalars( 1u<<d );
			// One named result returned on every path: these matrices have no move
			// constructor, and any other return would copy them.
			SparseMatrix M = screened ? scalars.deltaMass( indexer , points , orderedSampler , weights ) : SparseMatrix( N , N );
			double *values = M.valuePtr();
			const size_t Block = (size_t)1<<16 , count = (size_t)M.nonZeros();
			ThreadPool::ParallelFor( ( count + Block - 1 ) / Block , [&]( unsigned int , size_t b )
			{
				for( size_t k=b*Block ; k<std::min( count , (b+1)*Block ) ; k++ ) values[k] = values[k] * sWeight * measure / (double)n;
			} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
			return M;
		}

		template< typename IndexerType >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::SparseMatrix
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_GetBoundaryStiffness( const IndexerType &indexer , unsigned int k )
		{
			// Face by face of the level's elements: an adapted level holds the
			// function completely only on its elements, and summing the face
			// stencil over all its functions would count the drop to the absent
			// functions beyond its band.
			// int grad phi_a . grad phi_b over a square for the bilinear hats of its
			// corners (the same at every size in 2D), by how many in-face axes the
			// two corners differ on.
			static const double Square[3] = { 2./3 , -1./6 , -1./3 };
			const int res = 1<<k;
			std::vector< Eigen::Triplet< double , int > > triplets;
			for( size_t e=0 ; e<indexer.elementNum() ; e++ )
			{
				Hat::Offset o = indexer.elementOffset( e );
				bool onBoundary = false;
				for( int j=0 ; j<3 ; j++ ) onBoundary |= o[j]==0 || o[j]==res-1;
				if( !onBoundary ) continue;
				Hat::CornerIndices corners = indexer.elementFunctions( e , 0 );
				for( int axis=0 ; axis<3 ; axis++ ) for( int side=0 ; side<2 ; side++ )
				{
					if( o[axis]!=( side ? res-1 : 0 ) ) continue;
					// The four corners on that face: bit `axis` of the corner equal to side
					// (corner index 4 dx + 2 dy + dz, so axis 0 is bit 2).
					const int bit = 2-axis;
					for( int c1=0 ; c1<8 ; c1++ ) for( int c2=0 ; c2<8 ; c2++ )
					{
						if( ( ( c1>>bit )&1 )!=side || ( ( c2>>bit )&1 )!=side ) continue;
						if( corners[c1]==Hat::NoIndex || corners[c2]==Hat::NoIndex ) continue;
						int differ = 0;
						for( int j=0 ; j<3 ; j++ ) differ += ( ( c1^c2 )>>j )&1;
						triplets.emplace_back( (int)corners[c1] , (int)corners[c2] , Square[differ] );
					}
				}
			}
			Eigen::Index N = (Eigen::Index)indexer.functionNum();
			SparseMatrix B( N , N );
			// Off the faces (most fine levels) there is nothing to assemble, and
			// assembling nothing would still hold a second matrix's column starts.
			if( !triplets.empty() ) B.setFromTriplets( triplets.begin() , triplets.end() );
			return B;
		}

		template< typename IndexerType >
		template< typename H >
		std::vector< Eigen::VectorXd > Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::solve( unsigned int solveDepth , const H &hierarchy , const Vector &initialGuess , bool flag1 , bool flag2 , double iMult , unsigned int coarseIters , unsigned int iters , int int1 , int int2 , int verbose )
		{
			const unsigned int D = depth;
			const unsigned int f = std::max( minDepth , std::min( solveDepth , D ) );
			StageTimer timer;

			// Scale the guess so that its quartic term matches the field's: with
			// f -> s f the product term grows as s^4.
			const Energy &coarse = energies[D-minDepth];
			if( (size_t)initialGuess.size()!=coarse.indexer.functionNum() ) ERROR_OUT( "Initial guess does not match the functions at depth " , minDepth , ": " , initialGuess.size() , " != " , coarse.indexer.functionNum() );
			double c = coarse.constantTerm();
			if( !std::isfinite( c ) || !( c>0 ) ) ERROR_OUT( "No sample reached the tensor field: constant term " , c );
			solutions[minDepth] = initialGuess;
			// A constant guess has no gradient, but rounding may leave its quartic term
			// a little above zero, which would blow the scale up.
			if( initialGuess.size() && initialGuess.maxCoeff()==initialGuess.minCoeff() ) ERROR_OUT( "The initial guess has no gradient to scale: it is constant" );
			double Q0 = coarse.squareNorm( solutions[minDepth] , solutions[minDepth] );
			if( !std::isfinite( Q0 ) || !( Q0>0 ) ) ERROR_OUT( "The initial guess has no gradient to scale: quartic term " , Q0 );
			solutions[minDepth] *= std::pow( c / Q0 , 0.25 );
			for( unsigned int d=minDepth+1 ; d<=D ; d++ ) solutions[d].setZero();

			double m = energies[0].constantTerm();
			if( verbose ) Tarsel::Progress() << timer( "Init solution" ) << std::endl;

			for( unsigned int t=f ; t>minDepth ; t-- )
			{
				solutions[t].setZero();
				energies[D-(t-1)].update( energies[D-t] , solutions[t] );
			}
			if( verbose ) Tarsel::Progress() << timer( "Updated" ) << std::endl;

			for( unsigned int d=minDepth ; d<=f ; d++ )
			{
				if( d==minDepth && coarseIters>0 ) PoissonSolvers::SerialGaussSeidelSolve( d , energies[D-d] , solutions[d] , coarseIters , verbose );
				else
				{
					unsigned int sweeps = (unsigned int)std::ceil( std::pow( iMult , (double)( D-d ) ) * iters );
					PoissonSolvers::ParallelGaussSeidelSolve( d , mcIndices[d] , energies[D-d] , solutions[d] , sweeps , verbose );
				}
				// Each coordinate step lowers the energy, so nothing here can run
				// away; should it all the same, say so rather than write nothing.
				if( !solutions[d].allFinite() ) ERROR_OUT( "The solve diverged at depth " , d , ": the function is no longer finite" );
				if( d<f ) solutions[d+1] += energies[D-d].prolong( solutions[d] );
			}

			if( verbose )
			{
				// Over the finest solved level's elements, where the energy of f = 0 is m.
				ProductSystem::EnergyPair e = energies[D-f].elementValue( solutions[f] );
				Tarsel::Progress() << "Error[" << energies[D-f].resolution() << "]: " << m << " -> " << e.first + e.second << " = " << e.first << " + " << e.second << " => " << std::sqrt( ( e.first + e.second ) / m ) << std::endl;
			}

			// Hierarchical form: each finer level keeps only its increment. The
			// prolonged coarser solutions are formed again rather than kept through
			// the solve (one vector of every level); finest first, so each is
			// prolonged from the same coarser solution as before.
			for( unsigned int t=f ; t>minDepth ; t-- ) solutions[t] -= energies[D-(t-1)].prolong( solutions[t-1] );
			for( unsigned int d=0 ; d<minDepth ; d++ ) solutions[d].setZero();
			return solutions;
		}
	}
}

#endif // ORVANE_RECONSTRUCTOR_INCLUDED
