// Multi-level fields splatted from samples onto the vertices of an octree:
// the density records behind the sampling-density estimator and the tensor
// field that the reconstruction energy fits.
//
// Both trees follow the shared space convention: the root spans [0,2)^3, its
// child 0 (the space root) is the unit cube, and the payload of the node at
// tree depth t with offsets o is the coefficient of the hat function of space
// depth t-1 centred on grid vertex o.
#ifndef GRID_SAMPLES_INCLUDED
#define GRID_SAMPLES_INCLUDED

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ParameterPack.h"
#include "Tarsel/RegularTree.h"
#include "Tarsel/ThreadPool.h"
#include "Include/GridSamples.Estimator.h"
#include "Include/Hat.SquareMatrix.h"
#include "Include/Hat.neighborhood.h"
#include "Include/KernelRadius.h"
#include "Include/OffsetPath.h"
#include "Include/OrderedSampler.h"

namespace Tarsel
{
	namespace GridSamples
	{
		// Weights of the uniform B-spline of the given degree for a point at
		// fractional position x in [0,1] of its cell: weights[j] belongs to the
		// vertex at offset j - ( Degree - 1 ) / 2 from the cell's lower corner.
		template< unsigned int Degree >
		void BSplineWeights( double x , double ( &weights )[ Degree+1 ] )
		{
			weights[0] = 1.;
			// Cox-de Boor, raising the degree in place; j runs downwards so that
			// weights[j-1] still holds the lower degree when it is read.
			for( unsigned int m=1 ; m<=Degree ; m++ )
			{
				weights[m] = x * weights[m-1] / m;
				for( unsigned int j=m-1 ; j>=1 ; j-- ) weights[j] = ( ( j - x + 1 ) * weights[j] + ( x - j + m ) * weights[j-1] ) / m;
				weights[0] = ( 1. - x ) * weights[0] / m;
			}
		}

		// Density record of one vertex: accumulated kernel weight and the same
		// weights times the sample positions.
		template< unsigned int Dim > struct DensityInfo;

		template<>
		struct DensityInfo< 3 > : public VectorSpace< double , DensityInfo< 3 > >
		{
			double weight;
			Point< double , 3 > weightedPosition;

			// The empty record; the record of weight w and weighted position wp.
			DensityInfo( void ) : weight( 0 ) {}
			DensityInfo( double w , Point< double , 3 > wp ) : weight( w ) , weightedPosition( wp ) {}

			// Adds d's weight and weighted position; multiplies both by s.
			void add( const DensityInfo &d ){ weight += d.weight ; weightedPosition += d.weightedPosition; }
			void scale( double s ){ weight *= s ; weightedPosition *= s; }
		};

		// An octree whose vertices carry Data, with one read-only corner key per
		// worker thread for evaluation.
		template< unsigned int Dim , typename Data > struct TreeSplatter;

		template< typename Data >
		struct TreeSplatter< 3 , Data >
		{
			typedef RegularTreeNode< 3 , Data , unsigned short > Node;
			template< unsigned int R > using Radius = ParameterPack::UniformPack< unsigned int , 3 , R >;
			// The 2x2x2 window of the vertices at the corners of a node's cell, corner ( dx , dy , dz ) at Hat::CornerSlot( dx , dy , dz ).
			typedef typename Node::template ConstNeighborKey< Radius< 0 > , Radius< 1 > > CornerKey;
			typedef typename CornerKey::Neighbors CornerWindow;
			// The creating window of a kernel of radius R: offsets -R .. R+1 around a cell.
			template< unsigned int R > using KernelKey = typename Node::template NeighborKey< Radius< R > , Radius< R+1 > >;

			// An empty field whose finest space depth is maxDepth; one corner key per
			// thread of ThreadPool::DefaultThreadCount (as it is now).
			TreeSplatter( unsigned int maxDepth );
			virtual ~TreeSplatter( void ){ _detachPooled( &_root ); }
			TreeSplatter( const TreeSplatter & ) = delete;
			TreeSplatter &operator = ( const TreeSplatter & ) = delete;

			// Finest space depth D (tree depth D+1).
			unsigned int maxDepth( void ) const { return _maxDepth; }
			// The unit cube's node (tree depth 1).
			const Node &spaceRoot( void ) const { return *_spaceRoot; }
			// The tree's root (tree depth 0), spanning [0,2)^3.
			const Node &root( void ) const { return _root; }

			// The node carrying the hat of space depth `depth` at grid vertex `vertex`,
			// or null when the tree does not reach it.
			const Node *vertexNode( unsigned int depth , const std::array< int , 3 > &vertex ) const;

			// Adds each sample's tensor to the field (the tensor payload only):
			// samples(i) gives the sample record (position, packed tensor) of index i;
			// sampler buckets the samples at resolution 2^D (or a power-of-two
			// multiple of it); the tensor is scaled by the estimator's sample measure
			// and split between the two depths around the estimated depth with the
			// depth weights depthWeight(k), k a space depth. KernelRadius is 0 .. MaxKernelRadius.
			// Runs on ThreadPool::DefaultThreadCount threads, with the same result
			// to the bit for any count: samples( i ) and the estimator (with thread
			// numbers below that count) are called from several threads at once,
			// depthWeight once per depth from the calling thread.
			template< unsigned int KernelRadius , typename SampleFunctor , typename DepthWeight >
			void splat( SampleFunctor samples , const OrderedSampler< 3 > &sampler , const Estimator< 3 > &estimator , DepthWeight depthWeight )
			{
				splat< KernelRadius >( samples , sampler , SampleEstimates( [&]( size_t i ){ return samples( i ).first; } , sampler , estimator ) , depthWeight );
			}

			// The same from the estimator's figures at each sample, taken beforehand
			// (see SampleEstimates), so that the estimator can be freed before the
			// field's tree grows.
			template< unsigned int KernelRadius , typename SampleFunctor , typename DepthWeight >
			void splat( SampleFunctor samples , const OrderedSampler< 3 > &sampler , const std::vector< std::pair< double , double > > &estimates , DepthWeight depthWeight );

			// In: positions( i ), the position of splat's sample i, the sampler and an
			// estimator. Out: per sample, in the sampler's order (entries in order, an
			// entry's samples in order), the estimator's sample measure and its depth
			// as a tree depth (space depth + 1).
			template< typename PositionFunctor >
			static std::vector< std::pair< double , double > > SampleEstimates( PositionFunctor positions , const OrderedSampler< 3 > &sampler , const Estimator< 3 > &estimator );

			// The field at p: the sum over all depths that exist around p of the
			// trilinear interpolation of the vertex payloads. Uses thread t's key.
			Data operator()( Point< double , 3 > p , unsigned int t ) const;

		protected:
			Node _root;
			Node *_spaceRoot;
			unsigned int _maxDepth;
			mutable std::vector< CornerKey > _cornerKeys;

			// Raw storage of children blocks made in parallel (see _grow). Their nodes'
			// destructors are never run: the storage is freed whole, and before that
			// ~TreeSplatter detaches them from the nodes that own their blocks.
			struct _RawDeleter { void operator()( Node *p ) const { ::operator delete( (void *)p ); } };
			struct _Pool { std::unique_ptr< Node , _RawDeleter > nodes ; size_t count; };
			std::vector< _Pool > _pools;
			static_assert( std::is_trivially_destructible< Data >::value , "pooled nodes are never destroyed" );
			// Whether p lies in one of the pools.
			bool _pooled( const Node *p ) const;
			// Below node, which is not pooled: sets to null every children pointer into
			// a pool (pooled nodes only ever get pooled children).
			void _detachPooled( Node *node );

			// The deepest existing node whose cell holds p. A point on a cell face goes
			// to the upper cell: that cell's node owns the vertices on the face (the
			// only hats of that depth that do not vanish there), and it is the cell
			// the ordered sampler files the point in, so lookups at samples always
			// reach the finest depth.
			const Node *_leaf( const Point< double , 3 > &p ) const;
			// Thread t's corner key, filled for the node.
			CornerKey &_cornerKey( unsigned int t , const Node *node ) const;
			// The trilinear interpolation at p of the payloads of the corner window at
			// the given tree depth (L >= 1); vertices outside 0 .. 2^(L-1) add nothing.
			static Data _Interpolate( const CornerWindow &window , const Point< double , 3 > &p , int treeDepth );

			// The parallel splat. Every node takes its contributions in the order of
			// a single pass over the sampler (entries in order, an entry's samples in
			// order), so that the sums are the same to the bit for any thread count.
			// The tree is grown first into the shape of that pass of the creating key
			// (see _grow), its nodes allocated on the calling thread (nodes allocated
			// on the workers would spread over their malloc arenas and raise the peak
			// memory of the later stages). Then the work is
			// cut into tasks that each own a box of nodes and visit, in order, the
			// entries whose kernels reach it.
			//
			// A task: the nodes of tree depths depthLo .. depthHi inside the box
			// lo .. hi-1 (offsets at depthLo; at a finer depth L the box of the same
			// region, lo<<(L-depthLo) .. (hi<<(L-depthLo))-1), fed by the sampler
			// entries begin .. end-1. A task reads its window at depthLo from the
			// table of that depth and, below it, only nodes of its own box, so that
			// no task reads a node that another one writes.
			struct _Task
			{
				int depthLo , depthHi;
				int lo[3] , hi[3];
				size_t begin , end;
				double cost;
			};

			// The nodes of one depth by offsets 0 .. extent-1 (null where there is none).
			struct _Table
			{
				int extent = 0;
				std::vector< Node * > nodes;
				Node *&at( int x , int y , int z ){ return nodes[ ( (size_t)x*extent + y )*extent + z ]; }
				Node *operator()( int x , int y , int z ) const
				{
					if( x<0 || y<0 || z<0 || x>=extent || y>=extent || z>=extent ) return nullptr;
					return nodes[ ( (size_t)x*extent + y )*extent + z ];
				}
			};

			// The tasks, longest first, and the tables of depths 0 .. P.
			struct _Plan
			{
				std::vector< _Task > tasks;
				std::vector< _Table > tables;
			};

			// The windows of one task at depths depthLo .. depthHi, each restricted to
			// the task's box at its depth (entries outside it are null).
			template< unsigned int KernelRadius >
			struct _Windows
			{
				static const int Width = 2*KernelRadius+2;
				static const int Size = Width*Width*Width;
				struct Level
				{
					bool set;
					int centre[3];       // offsets of the entry's ancestor at this depth
					int lo[3] , hi[3];   // the task's box at this depth
					// Entry ( i , j , k ) holds the node at offsets centre + ( i , j , k ) - KernelRadius; i slowest.
					Node *nodes[Size];
				};
				std::vector< Level > levels;

				_Windows( const _Task &task ) : levels( task.depthHi+1 )
				{
					for( int L=task.depthLo ; L<=task.depthHi ; L++ )
					{
						Level &level = levels[L];
						level.set = false;
						for( unsigned int d=0 ; d<3 ; d++ ) level.centre[d] = 0 , level.lo[d] = task.lo[d]<<( L-task.depthLo ) , level.hi[d] = task.hi[d]<<( L-task.depthLo );
					}
				}
			};

			// Runs the task: for each of its entries that reaches its box, brings the
			// windows down to the deepest depth `top` of the task whose window meets
			// the box and calls f( task , entry , windows , top ). The window at
			// depthLo is read from its table.
			template< unsigned int KernelRadius , typename EntryFunctor >
			void _runTask( const _Task &task , const _Table &table , const OrderedSampler< 3 > &sampler , const EntryFunctor &f );
			// Fills the window at tree depth L from the table of that depth.
			template< unsigned int KernelRadius >
			static void _FillLevel( typename _Windows< KernelRadius >::Level &level , const _Table &table , int treeDepth );
			// Fills the window at tree depth L from the one above it.
			template< unsigned int KernelRadius >
			static void _FillLevel( typename _Windows< KernelRadius >::Level &level , const typename _Windows< KernelRadius >::Level &parent , int treeDepth );
			// Adds value times the kernel weights of p to the entries of the window at
			// the given tree depth that lie in the task's box and whose vertices lie
			// in 0 .. 2^(L-1).
			template< unsigned int KernelRadius >
			static void _SplatInto( const typename _Windows< KernelRadius >::Level &level , int treeDepth , const Point< double , 3 > &p , const Data &value );
			// Gives children to every node that covers an entry of the creating window
			// of some sampler cell at some depth: the shape of one pass of the creating
			// key, which is that pass itself on one thread.
			template< unsigned int KernelRadius >
			void _grow( const OrderedSampler< 3 > &sampler );
			// The nodes of tree depths 0 .. P, by offsets.
			std::vector< _Table > _tables( int P );
			// Cuts the work into tasks for the given thread count, on the grown tree.
			// work[L] is the share of the samples splatted at tree depth L,
			// L = 1 .. D+1; depths without work get no task. Depths below P get one
			// band each, P .. D+1 one band, each band x slabs of about equal samples.
			// One thread gets one task of all depths, the single pass.
			template< unsigned int KernelRadius >
			_Plan _plan( const OrderedSampler< 3 > &sampler , const std::vector< double > &work , unsigned int threads );
			// Runs the tasks on the thread pool.
			template< unsigned int KernelRadius , typename EntryFunctor >
			void _runTasks( const _Plan &plan , const OrderedSampler< 3 > &sampler , const EntryFunctor &f , unsigned int threads );
			// The position of p in the cell of tree depth treeDepth at the given offsets (see _LocalPosition).
			static Point< double , 3 > _LocalPosition( const Point< double , 3 > &p , int treeDepth , const int offsets[3] );
			// log2 of the sampler resolution.
			static int _SamplerBits( const OrderedSampler< 3 > &sampler );
			// Checks that the sampler's cells nest inside the nodes of space depth `depth`.
			static void _CheckSamplerResolution( const OrderedSampler< 3 > &sampler , unsigned int depth );
			// The centre of a sampler cell in unit-cube coordinates.
			static Point< double , 3 > _CellCentre( const std::array< int , 3 > &cell , unsigned int resolution );
			// Position of p inside the cell of `node`, per dimension, in grid units
			// of the node's space depth: 0 at its lower corner, 1 at its upper corner.
			static Point< double , 3 > _LocalPosition( const Point< double , 3 > &p , const Node *node );
		};

		template< unsigned int Dim , unsigned int CoDim , unsigned int Variant > struct TreeEstimator;

		// Sampling density from kernel-weighted sample counts on a tree of kernel
		// depth K: the weights of every depth are scaled by 4^k so that they measure
		// samples per unit of surface area at every depth.
		template<>
		struct TreeEstimator< 3 , 1 , 0 > : public Estimator< 3 > , public TreeSplatter< 3 , DensityInfo< 3 > >
		{
			typedef TreeSplatter< 3 , DensityInfo< 3 > > Splatter;

			// Splats every sample of the sampler (resolution 2^D, D >= kernelDepth)
			// with the B-spline kernel of radius kernelRadius (0 .. MaxKernelRadius, fatal
			// otherwise) at every depth 0 .. kernelDepth; position(i) is the position
			// of sample i (called from several threads at once); samplesPerNode is
			// the target count of the depth estimate. Runs on
			// ThreadPool::DefaultThreadCount threads, with the same tree to the bit
			// for any count.
			TreeEstimator( unsigned int kernelRadius , unsigned int kernelDepth , std::function< Point< double , 3 > ( size_t ) > position , const OrderedSampler< 3 > &sampler , double samplesPerNode );

			// 1 / weight of the density record at p at the estimated depth.
			double sampleMeasure( Point< double , 3 > p , unsigned int t ) const override { return 1. / (*this)( p , t ).weight; }
			// 1.
			double unitMeasure( void ) const override { return 1.; }
			// Estimated fractional space depth at which the kernel around p holds
			// samplesPerNode samples; answers wherever the tree exists.
			double depth( Point< double , 3 > p , unsigned int t ) const override;
			// The density record at p interpolated between the two depths around the
			// estimated depth; fatal where the tree does not reach the kernel depth.
			DensityInfo< 3 > operator()( Point< double , 3 > p , unsigned int t ) const;

			// The target sample count of the depth estimate.
			double samplesPerNode( void ) const { return _samplesPerNode; }
			// Kernel normaliser N = 1 / beta(0.5)[r+1].
			double normaliser( void ) const { return _scales[0]; }
			// Per-depth scale s(k) = N 4^k.
			double depthScale( unsigned int k ) const { return _scales[k]; }
			// The density record of tree depth L interpolated at p; zero at tree depth
			// 0 and wherever the tree does not reach depth L. Uses thread t's key.
			DensityInfo< 3 > evaluate( Point< double , 3 > p , unsigned int treeDepth , unsigned int t ) const;

		protected:
			double _samplesPerNode;
			std::vector< double > _scales;

			template< unsigned int KernelRadius >
			void _addSamples( const std::function< Point< double , 3 > ( size_t ) > &position , const OrderedSampler< 3 > &sampler );
			template< unsigned int KernelRadius >
			static double _Normaliser( void );
			// Fractional tree depth from the corner key filled for a leaf at tree depth leafDepth.
			double _fractionalTreeDepth( const CornerKey &key , const Point< double , 3 > &p , int leafDepth ) const;
			// Normalised count c(L) = weight(L) / 4^(L-1).
			double _count( const CornerKey &key , const Point< double , 3 > &p , int treeDepth ) const;
		};

		////////////////////////////////
		// TreeSplatter< 3 , Data >   //
		////////////////////////////////
		template< typename Data >
		TreeSplatter< 3 , Data >::TreeSplatter( unsigned int maxDepth ) : _maxDepth( maxDepth )
		{
			_root.initChildren();
			_spaceRoot = _root.children;
			_cornerKeys.resize( std::max< unsigned int >( 1 , ThreadPool::DefaultThreadCount ) );
			for( auto &key : _cornerKeys ) key.set( (int)maxDepth+1 );
		}

		template< typename Data >
		const typename TreeSplatter< 3 , Data >::Node *TreeSplatter< 3 , Data >::vertexNode( unsigned int depth , const std::array< int , 3 > &vertex ) const
		{
			for( unsigned int d=0 ; d<3 ; d++ ) if( vertex[d]<0 || vertex[d]>=( 2<<depth ) ) return nullptr;
			return FindByOffsets( &_root , vertex , (int)depth+1 );
		}

		template< typename Data >
		const typename TreeSplatter< 3 , Data >::Node *TreeSplatter< 3 , Data >::_leaf( const Point< double , 3 > &p ) const
		{
			Point< double , 3 > centre( 0.5 , 0.5 , 0.5 );
			double width = 1.;
			const Node *node = _spaceRoot;
			for( unsigned int l=0 ; l<_maxDepth && node->children ; l++ )
			{
				width /= 2;
				int c = 0;
				for( unsigned int d=0 ; d<3 ; d++ )
					if( p[d]>=centre[d] ) c |= 1<<d , centre[d] += width/2;
					else centre[d] -= width/2;
				node = node->children + c;
			}
			return node;
		}

		template< typename Data >
		typename TreeSplatter< 3 , Data >::CornerKey &TreeSplatter< 3 , Data >::_cornerKey( unsigned int t , const Node *node ) const
		{
			if( t>=_cornerKeys.size() ) THROW( "Thread index exceeds the keys made at construction: " , t , " >= " , _cornerKeys.size() );
			_cornerKeys[t].getNeighbors( node );
			return _cornerKeys[t];
		}

		template< typename Data >
		Point< double , 3 > TreeSplatter< 3 , Data >::_LocalPosition( const Point< double , 3 > &p , const Node *node )
		{
			const int offsets[] = { node->offset( 0 ) , node->offset( 1 ) , node->offset( 2 ) };
			return _LocalPosition( p , node->depth() , offsets );
		}

		template< typename Data >
		Point< double , 3 > TreeSplatter< 3 , Data >::_LocalPosition( const Point< double , 3 > &p , int treeDepth , const int offsets[3] )
		{
			// Measured from the node rather than by the fractional part of the grid
			// position, so that a point on the node's upper face (the upper face of
			// the cube, or a sample filed in a coarser cell) weighs the upper vertex.
			double res = (double)( 1<<( treeDepth-1 ) );
			Point< double , 3 > x;
			for( unsigned int d=0 ; d<3 ; d++ ) x[d] = std::min( 1. , std::max( 0. , p[d] * res - offsets[d] ) );
			return x;
		}

		template< typename Data >
		Data TreeSplatter< 3 , Data >::_Interpolate( const CornerWindow &window , const Point< double , 3 > &p , int treeDepth )
		{
			Data value;
			const Node *centre = window.center();
			if( !centre || treeDepth<1 ) return value;
			int res = 1<<( treeDepth-1 );
			Point< double , 3 > x = _LocalPosition( p , centre );
			for( int dx=0 ; dx<2 ; dx++ ) for( int dy=0 ; dy<2 ; dy++ ) for( int dz=0 ; dz<2 ; dz++ )
			{
				const Node *n = window.neighbors[ Hat::CornerSlot( dx , dy , dz ) ];
				if( !n ) continue;
				const int upper[] = { dx , dy , dz };
				double w = 1.;
				bool inside = true;
				for( unsigned int d=0 ; d<3 ; d++ )
				{
					w *= upper[d] ? x[d] : 1.-x[d];
					if( n->offset( d )>res ) inside = false;
				}
				if( inside && w!=0 ) value += n->nodeData * w;
			}
			return value;
		}

		template< typename Data >
		template< unsigned int KernelRadius >
		void TreeSplatter< 3 , Data >::_SplatInto( const typename _Windows< KernelRadius >::Level &level , int treeDepth , const Point< double , 3 > &p , const Data &value )
		{
			static const int R = (int)KernelRadius , W = _Windows< KernelRadius >::Width;
			const int res = 1<<( treeDepth-1 );
			// The entries in the task's box with vertices in 0 .. res.
			int begin[3] , end[3];
			for( unsigned int d=0 ; d<3 ; d++ )
			{
				int base = level.centre[d] - R;
				begin[d] = std::max( 0 , std::max( level.lo[d] , 0 ) - base );
				end[d] = std::min( W , std::min( level.hi[d] , res+1 ) - base );
				if( begin[d]>=end[d] ) return;
			}
			Point< double , 3 > x = _LocalPosition( p , treeDepth , level.centre );
			double weights[3][W];
			for( unsigned int d=0 ; d<3 ; d++ ) BSplineWeights< 2*KernelRadius+1 >( x[d] , weights[d] );
			for( int i=begin[0] ; i<end[0] ; i++ ) for( int j=begin[1] ; j<end[1] ; j++ )
			{
				Node * const *row = level.nodes + ( i*W + j )*W;
				for( int k=begin[2] ; k<end[2] ; k++ ) if( Node *n = row[k] ) n->nodeData += value * ( weights[0][i] * weights[1][j] * weights[2][k] );
			}
		}

		template< typename Data >
		template< unsigned int KernelRadius >
		void TreeSplatter< 3 , Data >::_FillLevel( typename _Windows< KernelRadius >::Level &level , const _Table &table , int treeDepth )
		{
			static const int R = (int)KernelRadius , W = _Windows< KernelRadius >::Width;
			int o[3][W];   // offsets, or -1 outside the box
			for( unsigned int d=0 ; d<3 ; d++ ) for( int i=0 ; i<W ; i++ )
			{
				o[d][i] = level.centre[d] + i - R;
				if( o[d][i]<level.lo[d] || o[d][i]>=level.hi[d] ) o[d][i] = -1;
			}
			for( int i=0 , idx=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ , idx++ ) level.nodes[idx] = table( o[0][i] , o[1][j] , o[2][k] );
		}

		template< typename Data >
		template< unsigned int KernelRadius >
		void TreeSplatter< 3 , Data >::_FillLevel( typename _Windows< KernelRadius >::Level &level , const typename _Windows< KernelRadius >::Level &parent , int treeDepth )
		{
			static const int R = (int)KernelRadius , W = _Windows< KernelRadius >::Width;
			const int full = 1<<treeDepth;
			// Per dimension: the entry's index in the parent window (-1 outside the
			// tree or the box) and its child bit.
			int cover[3][W] , child[3][W];
			for( unsigned int d=0 ; d<3 ; d++ ) for( int i=0 ; i<W ; i++ )
			{
				int o = level.centre[d] + i - R;
				if( o<0 || o>=full || o<level.lo[d] || o>=level.hi[d] ) cover[d][i] = -1 , child[d][i] = 0;
				else cover[d][i] = ( o>>1 ) - parent.centre[d] + R , child[d][i] = ( o&1 )<<d;
			}
			for( int i=0 , idx=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ , idx++ )
			{
				Node *entry = nullptr;
				if( cover[0][i]>=0 && cover[1][j]>=0 && cover[2][k]>=0 )
				{
					Node *c = parent.nodes[ ( cover[0][i]*W + cover[1][j] )*W + cover[2][k] ];
					if( c && c->children ) entry = c->children + ( child[0][i] | child[1][j] | child[2][k] );
				}
				level.nodes[idx] = entry;
			}
		}

		template< typename Data >
		template< unsigned int KernelRadius >
		void TreeSplatter< 3 , Data >::_grow( const OrderedSampler< 3 > &sampler )
		{
			const unsigned int threads = ThreadPool::DefaultThreadCount;
			// Pooled nodes must only get pooled children: a tree that has pools grows on.
			if( threads<=1 && _pools.empty() )
			{
				KernelKey< KernelRadius > key;
				key.set( (int)_maxDepth+1 );
				for( size_t e=0 ; e<sampler.size() ; e++ ) key.getNeighbors( Node::InsertPoint( _spaceRoot , _CellCentre( sampler.cell( e ) , sampler.resolution() ) , _maxDepth ) );
				return;
			}
			// The same tree a depth at a time. The creating key fills the window of
			// an entry's ancestor at tree depth L+1 from the one at L, giving children
			// to the nodes of depth L that cover it; those windows exist once depth L
			// does. So the workers find, from the non-creating windows at depth L,
			// the nodes to give children to, each claimed once by marking its
			// children with a sentinel; then each worker makes the children of the
			// nodes it claimed, in one block of storage the calling thread allocates
			// for it. The pages of that storage are first touched, and so faulted
			// in, on all threads, and it comes from no worker's heap, where freed
			// blocks would stay apart from the calling thread's later arrays.
			typedef typename Node::template ConstNeighborKey< Radius< KernelRadius > , Radius< KernelRadius+1 > > Key;
			const int finest = (int)_maxDepth+1 , bits = _SamplerBits( sampler );
			Node *const claimed = &_root;   // no node's children
			std::vector< Key > keys( std::max< unsigned int >( 1 , threads ) );
			for( Key &key : keys ) key.set( finest );
			std::vector< std::vector< Node * > > toGrow( keys.size() );
			std::vector< Node * > storage( keys.size() );
			static const size_t EntriesPerBlock = 256;
			const size_t blocks = ( sampler.size() + EntriesPerBlock - 1 ) / EntriesPerBlock;
			for( int L=1 ; L<finest ; L++ )
			{
				ThreadPool::ParallelFor( blocks , [&]( unsigned int t , size_t b )
				{
					int previous[3] = { -1 , -1 , -1 };
					for( size_t e=b*EntriesPerBlock ; e<std::min( sampler.size() , (b+1)*EntriesPerBlock ) ; e++ )
					{
						// The ancestors at depths L and L+1; consecutive entries often share them.
						const std::array< int , 3 > &cell = sampler.cell( e );
						int next[3] , child = 0;
						for( unsigned int d=0 ; d<3 ; d++ ) next[d] = cell[d]>>( bits-L ) , child |= ( next[d]&1 )<<d;
						if( next[0]==previous[0] && next[1]==previous[1] && next[2]==previous[2] ) continue;
						for( unsigned int d=0 ; d<3 ; d++ ) previous[d] = next[d];
						const Node *node = _spaceRoot;
						for( int l=1 ; l<L ; l++ )
						{
							int c = 0;
							for( unsigned int d=0 ; d<3 ; d++ ) c |= ( ( next[d]>>( L-l ) )&1 )<<d;
							node = node->children + c;
						}
						Node::ForEachChildWindowCover( keys[t].getNeighbors( node ) , child , [&]( const Node *cover )
						{
							if( !cover ) return;
							Node **children = &const_cast< Node * >( cover )->children;
							Node *none = nullptr;
							if( !__atomic_load_n( children , __ATOMIC_RELAXED ) && __atomic_compare_exchange_n( children , &none , claimed , false , __ATOMIC_RELAXED , __ATOMIC_RELAXED ) )
								toGrow[t].push_back( const_cast< Node * >( cover ) );
						} );
					}
				} , (unsigned int)keys.size() , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				for( size_t t=0 ; t<toGrow.size() ; t++ )
				{
					storage[t] = nullptr;
					if( toGrow[t].empty() ) continue;
					const size_t count = toGrow[t].size() * Node::ChildCount;
					void *raw = ::operator new( count * sizeof( Node ) , std::nothrow );
					if( !raw ) ERROR_OUT( "Failed to initialize children" );
					storage[t] = (Node *)raw;
					_pools.push_back( _Pool{ std::unique_ptr< Node , _RawDeleter >( storage[t] ) , count } );
				}
				ThreadPool::ParallelFor( toGrow.size() , [&]( unsigned int , size_t t )
				{
					Node *block = storage[t];
					for( Node *node : toGrow[t] )
					{
						for( unsigned int c=0 ; c<Node::ChildCount ; c++ )
						{
							std::array< int , 3 > offset;
							for( unsigned int d=0 ; d<3 ; d++ ) offset[d] = 2*node->offset( d ) + (int)( ( c>>d ) & 1 );
							new ( block+c ) Node( node->depth()+1 , offset , node );
						}
						node->children = block;
						block += Node::ChildCount;
					}
					toGrow[t].clear();
				} , (unsigned int)toGrow.size() , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
			}
		}

		template< typename Data >
		bool TreeSplatter< 3 , Data >::_pooled( const Node *p ) const
		{
			for( const _Pool &pool : _pools ) if( p>=pool.nodes.get() && p<pool.nodes.get()+pool.count ) return true;
			return false;
		}

		template< typename Data >
		void TreeSplatter< 3 , Data >::_detachPooled( Node *node )
		{
			if( _pools.empty() || !node->children ) return;
			if( _pooled( node->children ) ){ node->children = nullptr ; return; }
			for( unsigned int c=0 ; c<Node::ChildCount ; c++ ) _detachPooled( node->children + c );
		}

		template< typename Data >
		int TreeSplatter< 3 , Data >::_SamplerBits( const OrderedSampler< 3 > &sampler )
		{
			int bits = 0;
			while( ( 1u<<bits )<sampler.resolution() ) bits++;
			return bits;
		}

		template< typename Data >
		std::vector< typename TreeSplatter< 3 , Data >::_Table > TreeSplatter< 3 , Data >::_tables( int P )
		{
			std::vector< _Table > tables( P+1 );
			std::vector< Node * > level( 1 , &_root ) , next;
			for( int L=0 ; L<=P ; L++ )
			{
				_Table &table = tables[L];
				for( Node *node : level ) for( unsigned int d=0 ; d<3 ; d++ ) table.extent = std::max( table.extent , node->offset( d )+1 );
				table.nodes.assign( (size_t)table.extent*table.extent*table.extent , nullptr );
				next.clear();
				for( Node *node : level )
				{
					table.at( node->offset( 0 ) , node->offset( 1 ) , node->offset( 2 ) ) = node;
					if( node->children ) for( unsigned int c=0 ; c<Node::ChildCount ; c++ ) next.push_back( node->children + c );
				}
				std::swap( level , next );
			}
			return tables;
		}

		template< typename Data >
		template< unsigned int KernelRadius , typename EntryFunctor >
		void TreeSplatter< 3 , Data >::_runTask( const _Task &task , const _Table &table , const OrderedSampler< 3 > &sampler , const EntryFunctor &f )
		{
			static const int R = (int)KernelRadius;
			_Windows< KernelRadius > windows( task );
			const int bits = _SamplerBits( sampler );
			for( size_t e=task.begin ; e<task.end ; e++ )
			{
				const std::array< int , 3 > &cell = sampler.cell( e );
				// The windows shrink into their ancestors' with depth: once one misses the box, the finer ones do.
				int top = task.depthLo-1;
				for( int L=task.depthLo ; L<=task.depthHi ; L++ )
				{
					const typename _Windows< KernelRadius >::Level &level = windows.levels[L];
					bool meets = true;
					for( unsigned int d=0 ; d<3 ; d++ )
					{
						int a = cell[d]>>( bits-L+1 );
						if( a+R+1<level.lo[d] || a-R>=level.hi[d] ) meets = false;
					}
					if( !meets ) break;
					top = L;
				}
				if( top<task.depthLo ) continue;
				// Refill from the coarsest window whose centre moved.
				int L = task.depthLo;
				for( ; L<=top ; L++ )
				{
					const typename _Windows< KernelRadius >::Level &level = windows.levels[L];
					int s = bits-L+1;
					if( !level.set || level.centre[0]!=( cell[0]>>s ) || level.centre[1]!=( cell[1]>>s ) || level.centre[2]!=( cell[2]>>s ) ) break;
				}
				if( L<=top )
				{
					for( int l=top+1 ; l<=task.depthHi ; l++ ) windows.levels[l].set = false;
					for( ; L<=top ; L++ )
					{
						typename _Windows< KernelRadius >::Level &level = windows.levels[L];
						for( unsigned int d=0 ; d<3 ; d++ ) level.centre[d] = cell[d]>>( bits-L+1 );
						if( L==task.depthLo ) _FillLevel< KernelRadius >( level , table , L );
						else _FillLevel< KernelRadius >( level , windows.levels[L-1] , L );
						level.set = true;
					}
				}
				f( task , e , windows , top );
			}
		}

		template< typename Data >
		template< unsigned int KernelRadius , typename EntryFunctor >
		void TreeSplatter< 3 , Data >::_runTasks( const _Plan &plan , const OrderedSampler< 3 > &sampler , const EntryFunctor &f , unsigned int threads )
		{
			ThreadPool::ParallelFor( plan.tasks.size() , [&]( unsigned int , size_t i ){ _runTask< KernelRadius >( plan.tasks[i] , plan.tables[ plan.tasks[i].depthLo ] , sampler , f ); } , threads , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		}

		template< typename Data >
		template< unsigned int KernelRadius >
		typename TreeSplatter< 3 , Data >::_Plan TreeSplatter< 3 , Data >::_plan( const OrderedSampler< 3 > &sampler , const std::vector< double > &work , unsigned int threads )
		{
			static const int R = (int)KernelRadius;
			const int finest = (int)_maxDepth+1 , bits = _SamplerBits( sampler );
			const long res = (long)sampler.resolution();
			_Plan plan;
			auto whole = [&]( _Task &t , int depthLo , int depthHi )
			{
				t.depthLo = depthLo , t.depthHi = depthHi;
				for( unsigned int d=0 ; d<3 ; d++ ) t.lo[d] = 0 , t.hi[d] = 1<<depthLo;
				t.begin = 0 , t.end = sampler.size() , t.cost = 1;
			};
			// One thread: one task, the single pass.
			if( threads<=1 )
			{
				_Task t;
				whole( t , 1 , finest );
				plan.tasks.push_back( t );
				plan.tables = _tables( 1 );
				return plan;
			}

			// Samples per sampler column (x), cumulated, and those whose cells of tree
			// depth L have x offsets in q0 .. q1-1.
			std::vector< size_t > columns( res+1 , 0 );
			for( size_t e=0 ; e<sampler.size() ; e++ ) columns[ sampler.cell( e )[0]+1 ] += sampler[e].sampleIndices.size();
			for( long c=0 ; c<res ; c++ ) columns[c+1] += columns[c];
			auto column = [&]( int L , long q ){ return std::min( res , std::max( 0L , q * ( 1L<<( bits-L+1 ) ) ) ); };
			auto samples = [&]( int L , long q0 , long q1 ){ return (double)( columns[ column( L , q1 ) ] - columns[ column( L , q0 ) ] ); };
			// The task's entries: those whose ancestors at depthLo have x offsets
			// within the kernel's reach of the box, lo-R-1 .. hi+R-1.
			auto entries = [&]( _Task &t )
			{
				long c0 = column( t.depthLo , t.lo[0]-R-1 ) , c1 = column( t.depthLo , t.hi[0]+R );
				// The first entry whose cell's x offset is c or more.
				auto first = [&]( long c ){ size_t lo = 0 , hi = sampler.size() ; while( lo<hi ){ size_t m = ( lo+hi )/2 ; if( (long)sampler.cell( m )[0]<c ) lo = m+1 ; else hi = m; } return lo; };
				t.begin = first( c0 );
				t.end = first( c1 );
			};
			// Cuts offsets 0 .. n-1 of depth L into at most k runs of about equal
			// samples, at even offsets, so that no block of siblings is shared.
			auto cut = [&]( int L , int n , int k )
			{
				k = std::max( 1 , std::min( k , ( n+1 )/2 ) );
				std::vector< int > cuts( 1 , 0 );
				double all = samples( L , 0 , n );
				for( int j=1 ; j<k ; j++ )
				{
					int q = cuts.back()+2;
					while( q+2<=n-2*( k-j )+1 && samples( L , 0 , q )<all * j / k ) q += 2;
					cuts.push_back( q );
				}
				cuts.push_back( n );
				return cuts;
			};

			// Depths coarser than P get one band each, of boxes that are x slabs of
			// the vertices that take weight (offsets 0 .. 2^(L-1)). The band
			// P .. finest is cut into x slabs of the subtrees of depth P.
			// (P at most 8 keeps the tables small.)
			const int P = std::min( 8 , std::max( 1 , finest-3 ) );
			plan.tables = _tables( P );
			double total = 0 , fine = 0;
			for( int L=1 ; L<=finest ; L++ ) total += work[L];
			for( int L=P ; L<=finest ; L++ ) fine += work[L];
			const double target = total / ( 3. * threads );
			// One task per run of the cuts: the x slab cuts[j] .. cuts[j+1]-1 of depths
			// depthLo .. depthHi, costed by the band's share of the work.
			auto addSlabs = [&]( const std::vector< int > &cuts , int depthLo , int depthHi , double share )
			{
				for( size_t j=0 ; j+1<cuts.size() ; j++ )
				{
					_Task t;
					whole( t , depthLo , depthHi );
					t.lo[0] = cuts[j] , t.hi[0] = cuts[j+1];
					entries( t );
					t.cost = share * samples( depthLo , t.lo[0]-R-1 , t.hi[0]+R );
					plan.tasks.push_back( t );
				}
			};
			for( int L=1 ; L<P ; L++ ) if( work[L]>0 )
			{
				int n = ( 1<<( L-1 ) ) + 1;
				addSlabs( cut( L , n , (int)std::lround( work[L] / target ) ) , L , L , work[L] );
			}
			std::vector< int > cuts = cut( P , 1<<( P-1 ) , (int)std::lround( fine / target ) );
			cuts.back() = 1<<P;
			addSlabs( cuts , P , finest , fine );
			// Longest first, for the dynamic hand-out.
			std::stable_sort( plan.tasks.begin() , plan.tasks.end() , []( const _Task &a , const _Task &b ){ return a.cost>b.cost; } );
			return plan;
		}

		template< typename Data >
		void TreeSplatter< 3 , Data >::_CheckSamplerResolution( const OrderedSampler< 3 > &sampler , unsigned int depth )
		{
			unsigned int res = sampler.resolution() , base = 1u<<depth;
			if( res<base || res%base || ( ( res/base ) & ( res/base-1 ) ) )
				ERROR_OUT( "Sampler resolution is not a power-of-two multiple of the tree resolution: " , res , " <- " , base );
		}

		template< typename Data >
		Point< double , 3 > TreeSplatter< 3 , Data >::_CellCentre( const std::array< int , 3 > &cell , unsigned int resolution )
		{
			Point< double , 3 > c;
			for( unsigned int d=0 ; d<3 ; d++ ) c[d] = ( cell[d] + 0.5 ) / resolution;
			return c;
		}

		template< typename Data >
		template< typename PositionFunctor >
		std::vector< std::pair< double , double > > TreeSplatter< 3 , Data >::SampleEstimates( PositionFunctor positions , const OrderedSampler< 3 > &sampler , const Estimator< 3 > &estimator )
		{
			const std::vector< size_t > first = sampler.sampleStarts();
			std::vector< std::pair< double , double > > estimates( first.back() );
			sampler.forEachSample( first , [&]( unsigned int t , size_t n , size_t i )
			{
				const Point< double , 3 > p = positions( i );
				estimates[n].first = estimator.sampleMeasure( p , t );
				estimates[n].second = estimator.depth( p , t ) + 1;
			} , ThreadPool::DefaultThreadCount , ThreadPool::DYNAMIC , 64 );
			return estimates;
		}

		template< typename Data >
		template< unsigned int KernelRadius , typename SampleFunctor , typename DepthWeight >
		void TreeSplatter< 3 , Data >::splat( SampleFunctor samples , const OrderedSampler< 3 > &sampler , const std::vector< std::pair< double , double > > &estimates , DepthWeight depthWeight )
		{
			static_assert( KernelRadius<=MaxKernelRadius , "Kernel radius exceeds MaxKernelRadius" );
			_CheckSamplerResolution( sampler , _maxDepth );
			const int finest = (int)_maxDepth+1;
			const unsigned int threads = ThreadPool::DefaultThreadCount;
			const std::vector< size_t > first = sampler.sampleStarts();
			if( estimates.size()!=first.back() ) ERROR_OUT( "Sample estimates do not match the samples: " , estimates.size() , " != " , first.back() );
			_grow< KernelRadius >( sampler );
			std::vector< double > weights( _maxDepth+1 );
			for( unsigned int k=0 ; k<=_maxDepth ; k++ ) weights[k] = depthWeight( k );

			// The tree depths a sample at tree depth x feeds: the finest alone at or
			// beyond it (or when x is not a number), the coarsest alone at or below
			// it, otherwise floor( x ) and, unless x is whole, the one below.
			auto depths = [&]( double x , int &lower , int &upper )
			{
				if( !( x<finest ) ) lower = upper = finest;
				else if( x<=1 ) lower = upper = 1;
				else
				{
					lower = (int)std::floor( x );
					upper = x-lower>0 ? lower+1 : lower;
				}
			};
			std::vector< double > work( finest+1 , 0. );
			for( const std::pair< double , double > &estimate : estimates )
			{
				int lower , upper;
				depths( estimate.second , lower , upper );
				work[lower]++;
				if( upper!=lower ) work[upper]++;
			}
			if( estimates.size() ) for( double &w : work ) w /= (double)estimates.size();
			_Plan plan = _plan< KernelRadius >( sampler , work , threads );

			_runTasks< KernelRadius >( plan , sampler , [&]( const _Task &task , size_t e , const _Windows< KernelRadius > &windows , int top )
			{
				size_t n = first[e];
				for( size_t i : sampler[e].sampleIndices )
				{
					const std::pair< double , double > &estimate = estimates[ n++ ];
					int lower , upper;
					depths( estimate.second , lower , upper );
					bool feedsLower = lower>=task.depthLo && lower<=top , feedsUpper = upper!=lower && upper>=task.depthLo && upper<=top;
					if( !feedsLower && !feedsUpper ) continue;
					const auto &sample = samples( i );
					const Point< double , 3 > &p = sample.first;
					Data tensor = sample.second * estimate.first;
					const double x = estimate.second;
					if( !( x<finest ) ) _SplatInto< KernelRadius >( windows.levels[finest] , finest , p , tensor * weights[ _maxDepth ] );
					else if( x<=1 ) _SplatInto< KernelRadius >( windows.levels[1] , 1 , p , tensor * weights[0] );
					else
					{
						int b = lower;
						double a = x - b;
						if( feedsLower ) _SplatInto< KernelRadius >( windows.levels[b] , b , p , tensor * ( ( 1.-a ) * weights[b-1] ) );
						if( feedsUpper ) _SplatInto< KernelRadius >( windows.levels[b+1] , b+1 , p , tensor * ( a * weights[b] ) );
					}
				}
			} , threads );
		}

		template< typename Data >
		Data TreeSplatter< 3 , Data >::operator()( Point< double , 3 > p , unsigned int t ) const
		{
			const Node *leaf = _leaf( p );
			const CornerKey &key = _cornerKey( t , leaf );
			Data value;
			for( int L=1 ; L<=leaf->depth() ; L++ ) value += _Interpolate( key.neighbors( L ) , p , L );
			return value;
		}

		////////////////////////////////
		// TreeEstimator< 3 , 1 , 0 > //
		////////////////////////////////
		template< unsigned int KernelRadius >
		double TreeEstimator< 3 , 1 , 0 >::_Normaliser( void )
		{
			double weights[ 2*KernelRadius+2 ];
			BSplineWeights< 2*KernelRadius+1 >( 0.5 , weights );
			return 1. / weights[ KernelRadius+1 ];
		}

		template< unsigned int KernelRadius >
		void TreeEstimator< 3 , 1 , 0 >::_addSamples( const std::function< Point< double , 3 > ( size_t ) > &position , const OrderedSampler< 3 > &sampler )
		{
			const int finest = (int)_maxDepth+1;
			const unsigned int threads = ThreadPool::DefaultThreadCount;
			_grow< KernelRadius >( sampler );
			std::vector< double > work( finest+1 , 1. );
			work[0] = 0;
			_Plan plan = _plan< KernelRadius >( sampler , work , threads );
			// A sample's record, scaled for each depth of the task its window reaches.
			auto splatSample = [&]( const _Task &task , const _Windows< KernelRadius > &windows , int top , const Point< double , 3 > &p )
			{
				for( int L=task.depthLo ; L<=top ; L++ )
				{
					double s = _scales[L-1];
					_SplatInto< KernelRadius >( windows.levels[L] , L , p , DensityInfo< 3 >( s , p * s ) );
				}
			};
			if( plan.tasks.size()==1 )
			{
				_runTasks< KernelRadius >( plan , sampler , [&]( const _Task &task , size_t e , const _Windows< KernelRadius > &windows , int top )
				{
					for( size_t i : sampler[e].sampleIndices ) splatSample( task , windows , top , position( i ) );
				} , threads );
				return;
			}
			// Most samples are read by several tasks: read them in the sampler's order.
			const std::vector< size_t > first = sampler.sampleStarts();
			std::vector< Point< double , 3 > > positions( first.back() );
			sampler.forEachSample( first , [&]( unsigned int , size_t n , size_t i ){ positions[n] = position( i ); } , threads , ThreadPool::STATIC , 1024 );
			_runTasks< KernelRadius >( plan , sampler , [&]( const _Task &task , size_t e , const _Windows< KernelRadius > &windows , int top )
			{
				for( size_t n=first[e] ; n<first[e+1] ; n++ ) splatSample( task , windows , top , positions[n] );
			} , threads );
		}

		inline TreeEstimator< 3 , 1 , 0 >::TreeEstimator( unsigned int kernelRadius , unsigned int kernelDepth , std::function< Point< double , 3 > ( size_t ) > position , const OrderedSampler< 3 > &sampler , double samplesPerNode )
			: Splatter( kernelDepth ) , _samplesPerNode( samplesPerNode )
		{
			bool supported = WithKernelRadius( kernelRadius , [&]( auto radius )
			{
				constexpr unsigned int R = decltype( radius )::value;
				const double normaliser = _Normaliser< R >();
				_scales.resize( kernelDepth+1 );
				for( unsigned int k=0 ; k<=kernelDepth ; k++ ) _scales[k] = normaliser * std::pow( 4. , (double)k );
				_CheckSamplerResolution( sampler , kernelDepth );
				_addSamples< R >( position , sampler );
			} );
			if( !supported ) ERROR_OUT( "Only radii [0," , MaxKernelRadius , "] supported: " , kernelRadius );
		}

		inline double TreeEstimator< 3 , 1 , 0 >::_count( const CornerKey &key , const Point< double , 3 > &p , int treeDepth ) const
		{
			return _Interpolate( key.neighbors( treeDepth ) , p , treeDepth ).weight / std::pow( 4. , (double)( treeDepth-1 ) );
		}

		inline double TreeEstimator< 3 , 1 , 0 >::_fractionalTreeDepth( const CornerKey &key , const Point< double , 3 > &p , int leafDepth ) const
		{
			const double S = _samplesPerNode;
			double cFiner = 0;   // c(L+1) of the previous step
			for( int L=leafDepth ; L>=1 ; L-- )
			{
				double c = _count( key , p , L );
				if( c>=S )
				{
					if( L==leafDepth ) return L + std::log( c / S ) / std::log( 2. );
					if( cFiner==0 ) return L;
					return L + std::log( S / c ) / std::log( cFiner / c );
				}
				cFiner = c;
			}
			// Too sparse at every depth: extrapolate coarser from tree depth 1.
			return 1 + std::log( cFiner / S ) / std::log( 2. );
		}

		inline double TreeEstimator< 3 , 1 , 0 >::depth( Point< double , 3 > p , unsigned int t ) const
		{
			const Node *leaf = _leaf( p );
			const CornerKey &key = _cornerKey( t , leaf );
			return _fractionalTreeDepth( key , p , leaf->depth() ) - 1;
		}

		inline DensityInfo< 3 > TreeEstimator< 3 , 1 , 0 >::evaluate( Point< double , 3 > p , unsigned int treeDepth , unsigned int t ) const
		{
			const Node *leaf = _leaf( p );
			if( !treeDepth || (int)treeDepth>leaf->depth() ) return DensityInfo< 3 >();
			const CornerKey &key = _cornerKey( t , leaf );
			return _Interpolate( key.neighbors( (int)treeDepth ) , p , (int)treeDepth );
		}

		inline DensityInfo< 3 > TreeEstimator< 3 , 1 , 0 >::operator()( Point< double , 3 > p , unsigned int t ) const
		{
			const Node *leaf = _leaf( p );
			const int finest = (int)_maxDepth+1;
			if( leaf->depth()!=finest ) ERROR_OUT( "Couldn't find node: " , p );
			const CornerKey &key = _cornerKey( t , leaf );
			double c = _fractionalTreeDepth( key , p , finest );
			if( c>=finest ) return _Interpolate( key.neighbors( finest ) , p , finest );
			if( c<0 ) return _Interpolate( key.neighbors( 1 ) , p , 1 );
			int f = (int)std::floor( c );
			double a = c - f;
			DensityInfo< 3 > lower = f>=1 ? _Interpolate( key.neighbors( f ) , p , f ) : DensityInfo< 3 >();
			DensityInfo< 3 > upper = _Interpolate( key.neighbors( f+1 ) , p , f+1 );
			return lower * ( 1.-a ) + upper * a;
		}
	}
}

#endif // GRID_SAMPLES_INCLUDED
