// The scalar hat-function space on a regular grid of resolution res, and the
// operators assembled on it over any per-depth indexer.
//
// On a regular grid every integral of hat products depends only on the offset
// between the vertices and on the boundary class of each vertex (lower face,
// interior or upper face along each axis), so everything is precomputed on one
// cell and assembled for at most 3^D class representatives.
//
// This header declares the space; each family of operators is defined in its
// own header, all included at the end:
//   Hat.stiffnessStencil.h   the plain stiffness stencil, its matrix and form
//   Hat.neighborPairs.h      the numbering of neighbouring vertex pairs
//   Hat.prolongation.h       the refinement into the next finer level
//   Hat.tensorStiffness.h    the stiffness weighted by a tensor field
//   Hat.galerkinStiffness.h  its restriction to the next coarser level
//   Hat.sampleMass.h         the point-sample mass held per sample
//   Hat.deltaMass.h          the point-sample mass assembled from a sampler
#ifndef HAT_SCALARS_INCLUDED
#define HAT_SCALARS_INCLUDED

#include <cstddef>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Include/Hat.SquareMatrix.h"
#include "Include/Hat.storedScalar.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.offsetString.h"
#include "Include/Hat.sparseAssembly.h"
#include "Include/OrderedSampler.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace GalerkinStiffness { struct CellHat; }

		template< unsigned int D >
		struct ScalarFunctions
		{
			static_assert( D==2 || D==3 , "scalar functions are provided in 2D and 3D" );
			static const unsigned int ClassCount = D==3 ? 27 : 9;
			static const unsigned int CornerCount = 1<<D;

			// In: the resolution res (cells per axis). Out: the space of its hats.
			ScalarFunctions( unsigned int res ) : _res( res ) {}

			// Out: the resolution res.
			unsigned int resolution( void ) const { return _res; }

			// In: a corner a of cell 0 (axis 0 the most significant bit). Out: its
			// vertex in v (D coordinates).
			static void CornerVertex( unsigned int a , int *v ){ for( unsigned int i=0 ; i<D ; i++ ) v[i] = ( a>>( D-1-i ) ) & 1; }

			// In: a vertex v of the cell with lower corner e. Out: its corner index.
			static unsigned int CornerIndex( const int *v , const int *e ){ unsigned int a = 0 ; for( unsigned int i=0 ; i<D ; i++ ) a = 2*a + ( v[i]-e[i] ) ; return a; }

			// In: an offset o in {-1,0,1}^D. Out: its index, axis 0 slowest (the
			// NeighborSlot in 3D, centre CentreSlot; 4 in 2D).
			static unsigned int OffsetIndex( const int *o ){ unsigned int i = 0 ; for( unsigned int k=0 ; k<D ; k++ ) i = 3*i + ( o[k]+1 ) ; return i; }

			// In: an index of OffsetIndex. Out: its offset in o.
			static void IndexOffset( unsigned int i , int *o ){ for( int k=(int)D-1 ; k>=0 ; k-- ) o[k] = (int)( i%3 ) - 1 , i /= 3; }

			// The element table over cell 0 and the table per boundary class
			// (Hat.stiffnessStencil.h).
			template< typename Real , unsigned int Rank , unsigned int Zero > struct IntegrationStencil;
			template< typename Real , unsigned int Zero > struct FullIntegrationStencil;

			// In: a resolution res. Out: the assembled scalar stiffness stencil at res.
			static FullIntegrationStencil< double , 0 > StiffnessStencil( unsigned int res );

			// The numbering of unordered neighbouring vertex pairs (Hat.neighborPairs.h).
			template< unsigned int A , unsigned int B > struct MatrixInfo;

			//////////////////////////////////////////////////////////////////
			// Operators (3D). Every operator works over any per-depth indexer;
			// neighbours and elements it reports as NoIndex are skipped.
			//////////////////////////////////////////////////////////////////

			// In: an indexer and a stencil. Out: M[g][f] = stencil value of f's class
			// at offset g-f, over the indexer's functions.
			template< typename Indexer >
			SparseMatrix systemMatrix( const Indexer &indexer , FullIntegrationStencil< double , 0 > stencil ) const;

			// In: an indexer, a stencil and coefficient vectors x, y. Out: the sum over
			// f, g of x[f] M[g][f] y[g] for M = systemMatrix( indexer , stencil ),
			// without forming M.
			template< typename Indexer >
			double operator()( const Indexer &indexer , const FullIntegrationStencil< double , 0 > &stencil , const Eigen::VectorXd &x , const Eigen::VectorXd &y ) const;

			// In: the coarse indexer (this resolution) and the function count of the
			// level at resolution 2 res. Out: P[fine][coarse], the refinement of the
			// coarse hats into the fine ones.
			template< typename Indexer >
			SparseMatrix prolongation( const Indexer &coarse , size_t fineFunctionNum ) const;

			// In: coarse coefficients and the same. Out: P coarseX, without forming P.
			template< typename Indexer >
			Eigen::VectorXd prolongation( const Eigen::VectorXd &coarseX , const Indexer &coarse , size_t fineFunctionNum ) const;

			// In: an indexer and a tensor field F( offset , thread ) of vertices
			// (firstOrder: T interpolated trilinearly) or of cells (otherwise: T
			// constant per cell). Out: K[g][f] = integral of grad(phi_g)^T T(x) grad(phi_f).
			template< typename Indexer , typename TensorField >
			SparseMatrix stiffness( const Indexer &indexer , TensorField F , bool firstOrder ) const;

			// In: an indexer and a cell tensor field F( offset , thread ). Out: the
			// tensor at every element (cell offsets) of the indexer, packed:
			// SquareMatrix< double , 3 , 1 >::Size doubles per element. They
			// determine stiffness( indexer , F , false ) completely.
			// With squareNormSum, also the sum over the elements of the tensors'
			// squared norms (in double, before storing), in the order of
			// ThreadPool::ParallelSum: the same to the bit for any thread count.
			template< typename Indexer , typename TensorField >
			StoredArray cellTensors( const Indexer &indexer , TensorField F , double *squareNormSum=nullptr ) const;

			// In: an indexer and F's cellTensors. Out: stiffness( indexer , F , false ).
			template< typename Indexer >
			SparseMatrix stiffness( const Indexer &indexer , const StoredArray &cellTensors ) const;

			// In: the coarse indexer (resolution res/2) and the cellTensors of this
			// (fine) level. Out: P^T K P for K = stiffness( fine , cellTensors ) and P
			// the prolongation from the coarse level, without forming K: each fine
			// cell's coupling goes straight to the coarse hats over it. The same
			// matrix as GalerkinProduct( P , K ) up to rounding, at a fraction of the
			// memory.
			template< typename Indexer >
			SparseMatrix galerkinStiffness( const Indexer &coarse , const StoredArray &cellTensors ) const;

			// The same P^T K P by window slot: 27 entries per coarse function, in
			// NeighborSlot order, 0 at absent neighbours. A level's functions know
			// their neighbours, so this holds no row indices: two thirds of the
			// matrix's bytes.
			template< typename Indexer >
			StoredArray galerkinStiffnessSlots( const Indexer &coarse , const StoredArray &cellTensors ) const;

			// In: the coarse indexer and an operator K of this level by window slot.
			// Out: P^T K P by window slot, up to rounding the matrix
			// GalerkinProduct( P , K ) holds.
			template< typename Indexer >
			StoredArray galerkinSlots( const Indexer &coarse , const StoredArray &fineSlots ) const;

			// The per-cell stiffness table for packed tensors (Hat.tensorStiffness.h).
			struct CellStiffness;

			// Out: the CellStiffness at this resolution.
			CellStiffness cellStiffness( void ) const;

			// In: the CellStiffness and cellTensors of K = stiffness( indexer ,
			// cellTensors ), f's neighbours and elements ne, f's vertex offset, the
			// resolution and x at the 27 neighbours of f (0 where absent). Out:
			// product = (K x)_f and diagonal = K_ff, without forming K.
			static void StiffnessColumn( const CellStiffness &table , const StoredArray &cellTensors , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal );

			// The samples of deltaMass laid out by element (Hat.sampleMass.h).
			struct SampleMass;

			// In: an indexer, position( i ) of sample i, a sampler at this resolution
			// whose occupied cells are elements of the indexer, and the sample
			// weights. Out: deltaMass( indexer , position , sampler , weights ) as a
			// SampleMass.
			template< typename Indexer , typename PositionFunctor >
			SampleMass sampleMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const;

			// In: an indexer and a SampleMass of it. Out: its matrix (deltaMass up to
			// rounding).
			template< typename Indexer >
			SparseMatrix deltaMass( const Indexer &indexer , const SampleMass &mass ) const;

			// In: a SampleMass and the rest as for StiffnessColumn. Out: product =
			// (D x)_f and diagonal = D_ff for the mass D it holds.
			static void SampleMassColumn( const SampleMass &mass , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal );

			// In: an indexer, position( i ) of sample i, a sampler whose resolution is
			// res times a power of two and weight( p , thread ) the weight of a sample
			// at p. Out: D[f][g] = sum over samples s of w_s phi_f(p_s) phi_g(p_s).
			// Entries that sum to exactly zero are not stored; the result is exactly
			// symmetric and the same for any number of threads.
			template< typename Indexer , typename PositionFunctor , typename WeightFunctor >
			SparseMatrix deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , WeightFunctor weight ) const;

			// The same with the weight of sample i given as weights[i].
			template< typename Indexer , typename PositionFunctor >
			SparseMatrix deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const;

			// The same with the weight of sample i given as weight( i ), read once a
			// sample (from several threads at once), so that no list of weights need
			// be held.
			template< typename Indexer , typename PositionFunctor , typename IndexWeight >
			SparseMatrix indexedDeltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , IndexWeight weight ) const;

		protected:
			unsigned int _res;

			// The fine cells under a coarse hat for restricting this level's cell
			// tensors to the coarse resolution coarseRes (half this one; an error otherwise).
			std::vector< GalerkinStiffness::CellHat > _coarseCellHats( unsigned int coarseRes ) const;
		};
	}
}

#include "Include/Hat.stiffnessStencil.h"
#include "Include/Hat.neighborPairs.h"
#include "Include/Hat.prolongation.h"
#include "Include/Hat.tensorStiffness.h"
#include "Include/Hat.galerkinStiffness.h"
#include "Include/Hat.sampleMass.h"
#include "Include/Hat.deltaMass.h"

#endif // HAT_SCALARS_INCLUDED
