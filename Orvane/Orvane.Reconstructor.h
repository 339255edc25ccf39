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

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Tarsel/Geometry.h"
#include "Tarsel/LargePages.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/FreedMemory.h"
#include "Include/GridSamples.h"
#include "Include/KernelRadius.h"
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
		// samples( i ) -> Sample; estimator is a density estimator or the figures
		// Splatter::SampleEstimates took from one; depthWeight( k ) weighs the share
		// splatted at space depth k.
		template< typename Splatter , typename SampleFunctor , typename Estimates , typename DepthWeight >
		void SetField( Splatter &splatter , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , const Estimates &estimator , DepthWeight depthWeight , unsigned int radius )
		{
			bool known = WithKernelRadius( radius , [&]( auto R )
			{
				splatter.template splat< decltype( R )::value >( samples , orderedSampler , estimator , depthWeight );
			} );
			if( !known ) ERROR_OUT( "Kernel radius must be in range [0," , MaxKernelRadius , "]: " , radius );
		}

		// What the reconstructor builds its energies with.
		struct ReconstructorParameters
		{
			unsigned int depth = 0;                          // D, the finest depth
			unsigned int minDepth = 0;                       // the coarsest solved depth, at most D
			bool firstOrder = false;                         // the tensor field sampled at vertices (else at cell centres)
			double dWeight = 0;                              // stiffness on the faces of the cube (none when <= 0)
			double partialFacesShare = 1;                    // the share of dWeight on the levels that hold only part of the faces (see FaceStiffness)
			double finerWholeFacesShare = 1;                 // the share of dWeight on the levels finer than minDepth that hold the faces whole
			ScreeningSchedule sWeight = ScreeningSchedule( 0. );   // screening of each depth (none when <= 0)
			std::function< double ( size_t sample , unsigned int d ) > screeningShare;   // each sample's factor on sWeight( d , depth ) at depth d; empty for 1
			unsigned int tRadius = 1;                        // splatting kernel radius (0 .. 4)
			unsigned int verbose = 0;                        // progress lines when > 0, DoFs per depth when > 2
		};

		// How the reconstructor's cascade is solved.
		struct SolveParameters
		{
			unsigned int solveDepth = 0;    // the finest solved depth, in [minDepth,D]
			double iMult = 1.;              // sweeps grow by this factor per depth below D
			unsigned int coarseIters = 0;   // serial sweeps on minDepth (the parallel solver when 0)
			unsigned int iters = 0;         // parallel sweeps at depth D
			double iterTol = 0;             // a level's parallel sweeps stop once one moves no coefficient by more than this share of the first's largest move (0: all run)
			unsigned int verbose = 0;       // progress lines when > 0, the solvers' lines when > 1
			bool releaseSolved = false;     // drop each coarser level's terms once its solution is handed on: less memory, but no second solve
		};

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
			typedef ReconstructorParameters Parameters;

			unsigned int depth;                  // D, the finest depth
			unsigned int minDepth;               // the coarsest solved depth
			std::vector< Energy > energies;      // entry k belongs to depth D-k
			std::vector< Vector > solutions;     // entry d belongs to depth d
			std::vector< ColourLists > mcIndices;

			// Builds the energies of depths 0..D (parameters.depth) from the samples
			// (samples( i ) -> Sample, positions in the unit cube) over a hierarchy at
			// least D deep. orderedSampler buckets the samples at resolution 2^D;
			// estimator gives their density.
			template< typename H , typename SampleFunctor >
			Reconstructor( const H &hierarchy , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , const Parameters &parameters )
			{
				_build( hierarchy , [&]( size_t i ){ return samples( i ).first; } , samples , orderedSampler , estimator , []( void ){} , []( void ){} , parameters );
			}

			// The same, taking the estimator over: it is freed once the density at the
			// samples is read, before the field's tree grows (the density tree is
			// no longer needed then).
			template< typename H , typename SampleFunctor >
			Reconstructor( const H &hierarchy , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , std::unique_ptr< const GridSamples::Estimator< 3 > > estimator , const Parameters &parameters )
				: Reconstructor( hierarchy , [&]( size_t i ){ return samples( i ).first; } , samples , orderedSampler , std::move( estimator ) , parameters , []( void ){} ) {}

			// The same, with the positions apart (points( i ) -> the position of
			// samples( i )): fieldSplatted() is called once the tensors are splatted,
			// and from then on only points is read, so the caller may free the tensors.
			template< typename H , typename PositionFunctor , typename SampleFunctor , typename Splatted >
			Reconstructor( const H &hierarchy , PositionFunctor points , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , std::unique_ptr< const GridSamples::Estimator< 3 > > estimator , const Parameters &parameters , Splatted fieldSplatted )
			{
				if( !estimator ) ERROR_OUT( "No density estimator" );
				_build( hierarchy , points , samples , orderedSampler , *estimator , [&]( void ){ estimator.reset(); } , fieldSplatted , parameters );
			}

			// The cascadic solve from initialGuess (one entry per function of minDepth)
			// up to parameters.solveDepth: coarseIters serial sweeps on minDepth (the
			// parallel solver when 0), ceil( iMult^(D-d) iters ) parallel sweeps on
			// every other depth d. Returns D+1 vectors in hierarchical form: minDepth
			// holds its full solution, each finer solved depth the increment over the
			// prolonged coarser solution, all others are zero.
			std::vector< Vector > solve( const Vector &initialGuess , const SolveParameters &parameters );

			// The guess the cascade starts from: the squared distance, in grid units,
			// from each vertex of the coarse level (at depth depth) to the cube centre.
			static Vector InitialGuess( const IndexerType &coarse , unsigned int depth );

			// The sample mass matrix at depth d (points( i ) -> position), each sample
			// weighted by how far the estimated depth reaches below d, scaled by
			// sWeight times the mean sample measure. Zero when sWeight <= 0.
			template< typename PositionFunctor >
			static SparseMatrix ScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight );

			// The sum over the six faces of the cube of int_face grad phi_a . grad phi_b,
			// with the hats of the face grid, at depth k.
			static SparseMatrix BoundaryStiffness( const IndexerType &indexer , unsigned int k );

			// Whether the depth-k level holds every cell along the six faces of the cube
			// among its elements (a regular level does; an adapted level only once its
			// band, widened level by level, reaches the faces all round).
			static bool HoldsWholeFaces( const IndexerType &indexer , unsigned int k );

			// The share of parameters.dWeight the depth-k level gets: all of it on the
			// coarsest solved level (parameters.minDepth) when it holds the faces whole,
			// finerWholeFacesShare on the finer levels that hold them whole,
			// partialFacesShare where a level holds only part of them.
			static double FacesShare( const IndexerType &indexer , unsigned int k , const Parameters &parameters );

			// The degrees of freedom of a level by parity colour (see ColourLists).
			static ColourLists Colours( const IndexerType &indexer );

		protected:
			// What the estimator says of the samples, the same at every depth.
			struct _SampleEstimates
			{
				double measure = 0;                // the sum of the sample measures
				std::vector< float > depths;       // the estimated depth of each sample (to a millionth of a depth: all the screening's share needs)
				std::function< double ( size_t sample , unsigned int d ) > share;   // each sample's factor on the screening at depth d; empty for 1

				// The factor of sample i at depth d.
				double shareOf( size_t i , unsigned int d ) const { return share ? share( i , d ) : 1.; }
			};

			// The body of the constructors; release() is called once estimator is no
			// longer read, splatted() once samples is not (points still is).
			template< typename H , typename PositionFunctor , typename SampleFunctor , typename Release , typename Splatted >
			void _build( const H &hierarchy , PositionFunctor points , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , Release release , Splatted splatted , const Parameters &parameters );

			// The finest energy: screening regularizer, splatted field and the energy of
			// that field at the given depth (FirstOrder 0 or 1 selects the field's order).
			// points( i ) is the position of samples( i ), read where the tensors are
			// not; estimates are the estimator's figures at the samples (for the
			// screening); release() is called once the estimator is no longer read,
			// before the field's tree grows; splatted() once the samples are splatted.
			template< unsigned int FirstOrder , typename PositionFunctor , typename SampleFunctor , typename Release , typename Splatted >
			static Energy _FinestEnergy( const IndexerType &indexer , unsigned int depth , PositionFunctor points , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , const _SampleEstimates &estimates , double sWeight , const Parameters &parameters , Release release , Splatted splatted );

			// The screening of ScreeningRegularizer at depth d as a sample mass (empty
			// when sWeight <= 0) from the samples' estimates, each sample's weight
			// times its share, with a sampler at depth d (the finest level's own, or
			// one made for a coarser level).
			template< typename PositionFunctor >
			static Hat::ScalarFunctions< 3 >::SampleMass _ScreeningMass( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &sampler , double sWeight , const _SampleEstimates &estimates )
			{
				return _ScreeningMass( indexer , d , points , sampler , _ScreeningWeights( d , sampler.sampleCount() , sWeight , estimates ) );
			}

			// The same from the weights of _ScreeningWeights.
			template< typename PositionFunctor >
			static Hat::ScalarFunctions< 3 >::SampleMass _ScreeningMass( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights )
			{
				if( weights.empty() ) return Hat::ScalarFunctions< 3 >::SampleMass();
				return Hat::ScalarFunctions< 3 >( 1u<<d ).sampleMass( indexer , points , sampler , weights );
			}

			// The weight of each of the n samples in the screening of depth d: the
			// weights of ScreeningRegularizer with its scale folded into each one
			// (empty when sWeight <= 0 or there are no samples).
			static std::vector< double > _ScreeningWeights( unsigned int d , size_t n , double sWeight , const _SampleEstimates &estimates );

			// Whether a level holds its screening per sample rather than as a matrix:
			// where its elements outnumber the samples, the matrix is one of the
			// run's largest and a column's few samples are quickly read; where many
			// samples share an element, a matrix column is cheaper.
			static bool _ScreeningPerSample( const IndexerType &indexer , size_t count ){ return (double)count<=MaxSamplesPerElement * (double)indexer.elementNum(); }
			static constexpr double MaxSamplesPerElement = 1;

			// ScreeningRegularizer from the samples' estimates.
			template< typename PositionFunctor >
			static SparseMatrix _ScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , double sWeight , const _SampleEstimates &estimates );

			// The estimator at each of the samples 0..count-1 (points( i ) ->
			// position), in parallel, the same for any number of threads.
			template< typename PositionFunctor >
			static _SampleEstimates _Estimates( size_t count , PositionFunctor points , const GridSamples::Estimator< 3 > &estimator );

			// A sample's share of the screening at depth d: all of it at the depths
			// its density estimate reaches, fading out over the one depth above.
			static double _DepthShare( double sampleDepth , unsigned int d ){ return std::min( 1. , std::max( 0. , sampleDepth - (double)d + 1. ) ); }

			// Sample i's weight in the screening of depth d, before its scale: its
			// depth share times its own share.
			static double _SampleWeight( const _SampleEstimates &estimates , size_t i , unsigned int d ){ return _DepthShare( estimates.depths[i] , d ) * estimates.shareOf( i , d ); }
		};

		///////////////////
		// Reconstructor //
		///////////////////

		template< typename IndexerType >
		template< typename H , typename PositionFunctor , typename SampleFunctor , typename Release , typename Splatted >
		void Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_build( const H &hierarchy , PositionFunctor points , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , Release release , Splatted splatted , const Parameters &parameters )
		{
			depth = parameters.depth , minDepth = parameters.minDepth;
			const unsigned int verbose = parameters.verbose;
			const ScreeningSchedule &sWeight = parameters.sWeight;
			StageTimer timer;
			if( minDepth>depth ) ERROR_OUT( "Min depth exceeds depth: " , minDepth , " > " , depth );
			if( hierarchy.depth()<depth ) ERROR_OUT( "Hierarchy is shallower than the depth: " , hierarchy.depth() , " < " , depth );
			const unsigned int D = depth;
			solutions.resize( D+1 );
			mcIndices.resize( D+1 );

			{
				StageTimer phase;
				for( unsigned int d=0 ; d<=D ; d++ )
				{
					IndexerType view( hierarchy , d );
					solutions[d].resize( (Eigen::Index)view.functionNum() );
					// Advised only: mapped now, they would add to the peak of the set-up.
					AdviseLargePages( solutions[d].data() , sizeof( double ) * view.functionNum() );
					mcIndices[d] = Colours( view );
					if( verbose>2 ) Tarsel::Progress() << "DoFs[ " << d << " ] " << view.dofNum() << " / " << (size_t)std::pow( ( 1u<<d ) + 1. , 3. ) << std::endl;
					// With the ring functions round the degrees of freedom, which the solve holds fixed.
					if( verbose>3 ) Tarsel::Progress() << "Functions[ " << d << " ] " << view.functionNum() << std::endl;
				}
				if( verbose ) Tarsel::Progress() << phase( "MC indices" ) << std::endl;
			}

			// The screenings need only the estimator's depth at each sample, the same
			// for every level: taken once, for the finest one and the coarser ones.
			_SampleEstimates estimates;
			if( sWeight( D , D )>0 || ( sWeight.base>0 && (int)D-1>=(int)minDepth ) ) estimates = _Estimates( orderedSampler.sampleCount() , points , estimator );
			estimates.share = parameters.screeningShare;

			energies.reserve( D+1 );
			if( parameters.firstOrder ) energies.push_back( _FinestEnergy< 1 >( IndexerType( hierarchy , D ) , D , points , samples , orderedSampler , estimator , estimates , sWeight( D , D ) , parameters , release , splatted ) );
			else                        energies.push_back( _FinestEnergy< 0 >( IndexerType( hierarchy , D ) , D , points , samples , orderedSampler , estimator , estimates , sWeight( D , D ) , parameters , release , splatted ) );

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
					IndexerType level( hierarchy , (unsigned int)d );
					if( _ScreeningPerSample( level , orderedSampler.sampleCount() ) )
					{
						const OrderedSampler< 3 > sampler( points , orderedSampler.sampleCount() , 1u<<d );
						energies[D-d].sampleMass = _ScreeningMass( level , (unsigned int)d , points , sampler , sWeight( (unsigned int)d , D ) , estimates );
						continue;
					}
					// Swapped in: assigning would copy the matrix.
					SparseMatrix R = _ScreeningRegularizer( level , (unsigned int)d , points , orderedSampler , sWeight( (unsigned int)d , D ) , estimates );
					energies[D-d].regularizer.swap( R );
				}
				if( verbose ) Tarsel::Progress() << phase( "Got regularizers" ) << std::endl;
			}

			if( parameters.dWeight>0 )
			{
				StageTimer phase;
				// Only the solved levels need it. Adding a sparse matrix makes a new one,
				// so an empty stiffness (a band that stays off the faces, as on most
				// fine levels) is not added at all.
				for( unsigned int k=minDepth ; k<=D ; k++ )
				{
					IndexerType level( hierarchy , k );
					double weight = parameters.dWeight * FacesShare( level , k , parameters );
					if( !( weight>0 ) ) continue;
					SparseMatrix B = BoundaryStiffness( level , k );
					if( !B.nonZeros() ) continue;
					SparseMatrix &R = energies[D-k].regularizer;
					if( !R.rows() ) R.resize( B.rows() , B.cols() );
					R += weight * B;
				}
				if( verbose ) Tarsel::Progress() << phase( "Boundary stiffness" ) << std::endl;
			}
			if( verbose ) Tarsel::Progress() << timer( "Set constraints" ) << std::endl;
		}

		template< typename IndexerType >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::ColourLists
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::Colours( const IndexerType &indexer )
		{
			if( indexer.dofNum()>(size_t)std::numeric_limits< uint32_t >::max() ) ERROR_OUT( "Too many degrees of freedom for 32-bit colour lists: " , indexer.dofNum() );
			auto colour = [&]( size_t j ){ Hat::Offset o = indexer.functionOffset( j ) ; return ( o[0]&1 ) | ( ( o[1]&1 )<<1 ) | ( ( o[2]&1 )<<2 ); };
			// Counted first, block by block in parallel: grown by doubling, the lists
			// of the finest level would keep up to as much room again unused for the
			// whole run. Each block then fills its own stretch of every list, so the
			// lists are increasing whatever the thread count.
			const size_t N = indexer.dofNum() , Block = (size_t)1<<14 , blocks = ( N + Block - 1 ) / Block;
			std::vector< std::array< size_t , 8 > > starts( blocks+1 );
			ThreadPool::ParallelFor( blocks , [&]( unsigned int , size_t b )
			{
				std::array< size_t , 8 > &count = starts[b+1];
				count.fill( 0 );
				for( size_t j=b*Block ; j<std::min( N , (b+1)*Block ) ; j++ ) count[ colour( j ) ]++;
			} );
			starts[0].fill( 0 );
			for( size_t b=0 ; b<blocks ; b++ ) for( int c=0 ; c<8 ; c++ ) starts[b+1][c] += starts[b][c];
			ColourLists lists;
			for( int c=0 ; c<8 ; c++ ) lists[c].resize( starts[blocks][c] );
			ThreadPool::ParallelFor( blocks , [&]( unsigned int , size_t b )
			{
				std::array< size_t , 8 > next = starts[b];
				for( size_t j=b*Block ; j<std::min( N , (b+1)*Block ) ; j++ ){ int c = colour( j ) ; lists[c][ next[c]++ ] = (uint32_t)j; }
			} );
			return lists;
		}

		template< typename IndexerType >
		template< typename PositionFunctor >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_SampleEstimates
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_Estimates( size_t count , PositionFunctor points , const GridSamples::Estimator< 3 > &estimator )
		{
			_SampleEstimates estimates;
			estimates.depths.resize( count );
			estimates.measure = ThreadPool::ParallelSum( count , [&]( unsigned int t , size_t i )
			{
				Point< double , 3 > p = points( i );
				estimates.depths[i] = (float)estimator.depth( p , t );
				return estimator.sampleMeasure( p , t );
			} );
			return estimates;
		}

		template< typename IndexerType >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::Vector
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::InitialGuess( const IndexerType &coarse , unsigned int depth )
		{
			Vector x0( coarse.functionNum() );
			double half = (double)( 1u<<depth ) / 2.;
			for( size_t f=0 ; f<coarse.functionNum() ; f++ )
			{
				Hat::Offset o = coarse.functionOffset( f );
				x0[f] = ( o[0]-half )*( o[0]-half ) + ( o[1]-half )*( o[1]-half ) + ( o[2]-half )*( o[2]-half );
			}
			return x0;
		}

		template< typename IndexerType >
		template< unsigned int FirstOrder , typename PositionFunctor , typename SampleFunctor , typename Release , typename Splatted >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::Energy
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_FinestEnergy( const IndexerType &indexer , unsigned int depth , PositionFunctor points , SampleFunctor samples , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , const _SampleEstimates &sampleEstimates , double sWeight , const Parameters &parameters , Release release , Splatted splatted )
		{
			const unsigned int tRadius = parameters.tRadius , verbose = parameters.verbose;
			static_assert( FirstOrder==0 || FirstOrder==1 , "the field is of order 0 or 1" );
			StageTimer timer;
			// The finest screening is kept per sample: on this level it is the largest
			// matrix of the run, and the solver reads the samples in its window.
			// Only its weights now; its layout by element, four times their size,
			// waits until the field's tree and the tensors are gone.
			std::vector< double > screeningWeights = _ScreeningWeights( depth , orderedSampler.sampleCount() , sWeight , sampleEstimates );
			if( verbose ) Tarsel::Progress() << timer( "Set regularizer" ) << std::endl;

			// No regularizer matrix: the finest screening is held per sample, and an
			// empty matrix of the finest level would still hold a column index per function.
			Energy energy = [&]( void )
			{
				typedef GridSamples::TreeSplatter< 3 , Hat::SquareMatrix< double , 3 , 1 > > Splatter;
				// The density tree goes before the field's tree grows: the two are the
				// largest structures of the set-up.
				const std::vector< std::pair< double , double > > estimates = Splatter::SampleEstimates( points , orderedSampler , estimator );
				release();
				ReturnFreedMemory();
				Splatter splatter( depth );
				// Finer depths see a sample's surface patch as a larger share of a cell.
				SetField( splatter , samples , orderedSampler , estimates , []( unsigned int k ){ return std::pow( 2.0 , 3*k + 0.5*k ); } , tRadius );
				splatted();
				if( verbose ) Tarsel::Progress() << timer( "Splatted" ) << std::endl;
				return Energy( indexer , 1u<<depth , [&]( Point< double , 3 > p , unsigned int t ){ return splatter( p , t ); } , FirstOrder==1 , 0. , SparseMatrix() );
			}();
			ReturnFreedMemory();   // the splatter's blocks
			energy.sampleMass = _ScreeningMass( indexer , depth , points , orderedSampler , screeningWeights );
			if( verbose ) Tarsel::Progress() << timer( "Got energy" ) << std::endl;
			return energy;
		}

		template< typename IndexerType >
		std::vector< double > Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_ScreeningWeights( unsigned int d , size_t n , double sWeight , const _SampleEstimates &estimates )
		{
			if( !( sWeight>0 ) || !n ) return std::vector< double >();
			if( estimates.depths.size()!=n ) ERROR_OUT( "Sample depths do not match the samples: " , estimates.depths.size() , " != " , n );
			std::vector< double > weights( n );
			ThreadPool::ParallelFor( n , [&]( unsigned int , size_t i ){ weights[i] = _SampleWeight( estimates , i , d ) * sWeight * estimates.measure / (double)n; } );
			return weights;
		}

		template< typename IndexerType >
		template< typename PositionFunctor >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::SparseMatrix
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::ScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , const GridSamples::Estimator< 3 > &estimator , double sWeight )
		{
			size_t n = orderedSampler.sampleCount();
			if( !( sWeight>0 ) || !n ) return SparseMatrix( (Eigen::Index)indexer.functionNum() , (Eigen::Index)indexer.functionNum() );
			return _ScreeningRegularizer( indexer , d , points , orderedSampler , sWeight , _Estimates( n , points , estimator ) );
		}

		template< typename IndexerType >
		template< typename PositionFunctor >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::SparseMatrix
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::_ScreeningRegularizer( const IndexerType &indexer , unsigned int d , PositionFunctor points , const OrderedSampler< 3 > &orderedSampler , double sWeight , const _SampleEstimates &estimates )
		{
			Eigen::Index N = (Eigen::Index)indexer.functionNum();
			size_t n = orderedSampler.sampleCount();
			bool screened = sWeight>0 && n;
			if( screened && estimates.depths.size()!=n ) ERROR_OUT( "Sample depths do not match the samples: " , estimates.depths.size() , " != " , n );
			// Each sample's weight read as the matrix is assembled: the list of them
			// would add to the peak of the set-up.
			auto weight = [&]( size_t i ){ return _SampleWeight( estimates , i , d ); };
			Hat::ScalarFunctions< 3 > scalars( 1u<<d );
			// One named result returned on every path: these matrices have no move
			// constructor, and any other return would copy them.
			SparseMatrix M = screened ? scalars.indexedDeltaMass( indexer , points , orderedSampler , weight ) : SparseMatrix( N , N );
			double *values = M.valuePtr();
			const size_t Block = (size_t)1<<16 , count = (size_t)M.nonZeros();
			ThreadPool::ParallelFor( ( count + Block - 1 ) / Block , [&]( unsigned int , size_t b )
			{
				for( size_t k=b*Block ; k<std::min( count , (b+1)*Block ) ; k++ ) values[k] = values[k] * sWeight * estimates.measure / (double)n;
			} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
			return M;
		}

		template< typename IndexerType >
		typename Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::SparseMatrix
		Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::BoundaryStiffness( const IndexerType &indexer , unsigned int k )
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
		double Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::FacesShare( const IndexerType &indexer , unsigned int k , const Parameters &parameters )
		{
			if( !HoldsWholeFaces( indexer , k ) ) return parameters.partialFacesShare;
			return k==parameters.minDepth ? 1. : parameters.finerWholeFacesShare;
		}

		template< typename IndexerType >
		bool Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::HoldsWholeFaces( const IndexerType &indexer , unsigned int k )
		{
			// Counted face by face: a cell on an edge or a corner of the cube lies on two or three.
			const size_t res = (size_t)1<<k;
			// Whole counts, summed exactly in any order.
			const double faceCells = ThreadPool::ParallelSum( indexer.elementNum() , [&]( unsigned int , size_t e )
			{
				Hat::Offset o = indexer.elementOffset( e );
				size_t cells = 0;
				for( int j=0 ; j<3 ; j++ ) cells += ( o[j]==0 ) + ( (size_t)o[j]==res-1 );
				return (double)cells;
			} );
			return faceCells==(double)( 6*res*res );
		}

		template< typename IndexerType >
		std::vector< Eigen::VectorXd > Reconstructor< 3 , 1 , ProductSystem::CascadicSystemEnergy< 3 , 1 , IndexerType > >::solve( const Vector &initialGuess , const SolveParameters &parameters )
		{
			const unsigned int D = depth , f = parameters.solveDepth;
			const int verbose = (int)parameters.verbose;
			if( f<minDepth || f>D ) ERROR_OUT( "Solve depth outside [" , minDepth , "," , D , "]: " , f );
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
			// Zeroed in parallel: this first write maps the pages of the finer levels.
			for( unsigned int d=minDepth+1 ; d<=D ; d++ ) FillOnAllThreads( solutions[d].data() , (size_t)solutions[d].size() , 0. );

			double m = energies[0].constantTerm();
			if( verbose ) Tarsel::Progress() << timer( "Init solution" ) << std::endl;
			// The finer levels start from zero, set above: nothing to restrict to the
			// coarser ones. The line stays, as the run has always reported it.
			if( verbose ) Tarsel::Progress() << timer( "Updated" ) << std::endl;

			for( unsigned int d=minDepth ; d<=f ; d++ )
			{
				if( d==minDepth && parameters.coarseIters>0 ) PoissonSolvers::SerialGaussSeidelSolve( d , energies[D-d] , solutions[d] , parameters.coarseIters , verbose );
				else
				{
					unsigned int sweeps = (unsigned int)std::ceil( std::pow( parameters.iMult , (double)( D-d ) ) * parameters.iters );
					// The finest level runs the fewest sweeps and holds the run's peak:
					// a table of its windows would add about 150 bytes per function.
					PoissonSolvers::ParallelGaussSeidelSolve( d , mcIndices[d] , energies[D-d] , solutions[d] , sweeps , verbose , parameters.iterTol , d<D );
				}
				// Each coordinate step lowers the energy, so nothing here can run
				// away; should it all the same, say so rather than write nothing.
				if( !solutions[d].allFinite() ) ERROR_OUT( "The solve diverged at depth " , d , ": the function is no longer finite" );
				if( d<f ) solutions[d+1] += energies[D-d].prolong( solutions[d] );
				if( d<f && parameters.releaseSolved ) energies[D-d].releaseTerms() , ReturnFreedMemory();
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
