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
#include <vector>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ParameterPack.h"
#include "Tarsel/RegularTree.h"
#include "Tarsel/ThreadPool.h"
#include "Include/GridSamples.Estimator.h"
#include "Include/Hat.SquareMatrix.h"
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

			DensityInfo( void ) : weight( 0 ) {}
			DensityInfo( double w , Point< double , 3 > wp ) : weight( w ) , weightedPosition( wp ) {}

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
			// The 2x2x2 window of the vertices at the corners of a node's cell, indexed 4 dx + 2 dy + dz.
			typedef typename Node::template ConstNeighborKey< Radius< 0 > , Radius< 1 > > CornerKey;
			typedef typename CornerKey::Neighbors CornerWindow;
			// The creating window of a kernel of radius R: offsets -R .. R+1 around a cell.
			template< unsigned int R > using KernelKey = typename Node::template NeighborKey< Radius< R > , Radius< R+1 > >;

			// An empty field whose finest space depth is maxDepth; one corner key per
			// thread of ThreadPool::DefaultThreadCount (as it is now).
			TreeSplatter( unsigned int maxDepth );
			virtual ~TreeSplatter( void ){}
			TreeSplatter( const TreeSplatter & ) = delete;
			TreeSplatter &operator = ( const TreeSplatter & ) = delete;

			// Finest space depth D (tree depth D+1).
			unsigned int maxDepth( void ) const { return _maxDepth; }
			// The unit cube's node (tree depth 1).
			const Node &spaceRoot( void ) const { return *_spaceRoot; }
			const Node &root( void ) const { return _root; }

			// The node carrying the hat of space depth `depth` at grid vertex `vertex`,
			// or null when the tree does not reach it.
			const Node *vertexNode( unsigned int depth , const std::array< int , 3 > &vertex ) const;

			// Adds each sample's tensor to the field (the tensor payload only):
			// samples(i) gives the sample record (position, packed tensor) of index i;
			// sampler buckets the samples at resolution 2^D (or a power-of-two
			// multiple of it); the tensor is scaled by the estimator's sample measure
			// and split between the two depths around the estimated depth with the
			// depth weights depthWeight(k), k a space depth. KernelRadius is 0 .. 4.
			// Single-threaded; uses the estimator with thread number 0.
			template< unsigned int KernelRadius , typename SampleFunctor , typename DepthWeight >
			void splat( SampleFunctor samples , const OrderedSampler< 3 > &sampler , const Estimator< 3 > &estimator , DepthWeight depthWeight );

			// The field at p: the sum over all depths that exist around p of the
			// trilinear interpolation of the vertex payloads. Uses thread t's key.
			Data operator()( Point< double , 3 > p , unsigned int t ) const;

		protected:
			Node _root;
			Node *_spaceRoot;
			unsigned int _maxDepth;
			mutable std::vector< CornerKey > _cornerKeys;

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
			// Adds value times the kernel weights of p to the window entries at the
			// given tree depth whose vertices lie in 0 .. 2^(L-1).
			template< unsigned int KernelRadius >
			static void _SplatAt( const typename KernelKey< KernelRadius >::Neighbors &window , const Point< double , 3 > &p , int treeDepth , const Data &value );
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
			// with the B-spline kernel of radius kernelRadius (0 .. 4, fatal
			// otherwise) at every depth 0 .. kernelDepth; position(i) is the position
			// of sample i; samplesPerNode is the target count of the depth estimate.
			TreeEstimator( unsigned int kernelRadius , unsigned int kernelDepth , std::function< Point< double , 3 > ( size_t ) > position , const OrderedSampler< 3 > &sampler , double samplesPerNode );

			// 1 / weight of the density record at p at the estimated depth.
			double sampleMeasure( Point< double , 3 > p , unsigned int t ) const override { return 1. / (*this)( p , t ).weight; }
			double unitMeasure( void ) const override { return 1.; }
			// Estimated fractional space depth at which the kernel around p holds
			// samplesPerNode samples; answers wherever the tree exists.
			double depth( Point< double , 3 > p , unsigned int t ) const override;
			// The density record at p interpolated between the two depths around the
			// estimated depth; fatal where the tree does not reach the kernel depth.
			DensityInfo< 3 > operator()( Point< double , 3 > p , unsigned int t ) const;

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
			_root._initChildren();
			_spaceRoot = _root.children;
			_cornerKeys.resize( std::max< unsigned int >( 1 , ThreadPool::DefaultThreadCount ) );
			for( auto &key : _cornerKeys ) key.set( (int)maxDepth+1 );
		}

		template< typename Data >
		const typename TreeSplatter< 3 , Data >::Node *TreeSplatter< 3 , Data >::vertexNode( unsigned int depth , const std::array< int , 3 > &vertex ) const
		{
			for( unsigned int d=0 ; d<3 ; d++ ) if( vertex[d]<0 || vertex[d]>=( 2<<depth ) ) return nullptr;
			// Tree depth depth+1: the offsets carry depth+1 bits, most significant first.
			const Node *node = &_root;
			for( int bit=(int)depth ; bit>=0 && node ; bit-- )
			{
				if( !node->children ) return nullptr;
				int c = 0;
				for( unsigned int d=0 ; d<3 ; d++ ) c |= ( ( vertex[d]>>bit ) & 1 )<<d;
				node = node->children + c;
			}
			return node;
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
			// Measured from the node rather than by the fractional part of the grid
			// position, so that a point on the node's upper face (the upper face of
			// the cube, or a sample filed in a coarser cell) weighs the upper vertex.
			double res = (double)( 1<<( node->depth()-1 ) );
			Point< double , 3 > x;
			for( unsigned int d=0 ; d<3 ; d++ ) x[d] = std::min( 1. , std::max( 0. , p[d] * res - node->offset( d ) ) );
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
			for( unsigned int i=0 ; i<CornerWindow::Size ; i++ )
			{
				const Node *n = window.neighbors[i];
				if( !n ) continue;
				double w = 1.;
				bool inside = true;
				for( unsigned int d=0 ; d<3 ; d++ )
				{
					unsigned int bit = ( i>>( 2-d ) ) & 1;
					w *= bit ? x[d] : 1.-x[d];
					if( n->offset( d )>res ) inside = false;
				}
				if( inside && w!=0 ) value += n->nodeData * w;
			}
			return value;
		}

		template< typename Data >
		template< unsigned int KernelRadius >
		void TreeSplatter< 3 , Data >::_SplatAt( const typename KernelKey< KernelRadius >::Neighbors &window , const Point< double , 3 > &p , int treeDepth , const Data &value )
		{
			static const unsigned int Width = 2*KernelRadius+2;
			const Node *centre = window.center();
			if( !centre ) return;
			int res = 1<<( treeDepth-1 );
			Point< double , 3 > x = _LocalPosition( p , centre );
			double weights[3][Width];
			for( unsigned int d=0 ; d<3 ; d++ ) BSplineWeights< 2*KernelRadius+1 >( x[d] , weights[d] );
			for( unsigned int i=0 , idx=0 ; i<Width ; i++ ) for( unsigned int j=0 ; j<Width ; j++ ) for( unsigned int k=0 ; k<Width ; k++ , idx++ )
			{
				Node *n = window.neighbors[idx];
				if( !n ) continue;
				if( n->offset(0)>res || n->offset(1)>res || n->offset(2)>res ) continue;
				n->nodeData += value * ( weights[0][i] * weights[1][j] * weights[2][k] );
			}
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
		template< unsigned int KernelRadius , typename SampleFunctor , typename DepthWeight >
		void TreeSplatter< 3 , Data >::splat( SampleFunctor samples , const OrderedSampler< 3 > &sampler , const Estimator< 3 > &estimator , DepthWeight depthWeight )
		{
			static_assert( KernelRadius<=4 , "Kernel radius exceeds 4" );
			_CheckSamplerResolution( sampler , _maxDepth );
			const int finest = (int)_maxDepth+1;
			KernelKey< KernelRadius > key;
			key.set( finest );
			for( size_t e=0 ; e<sampler.size() ; e++ )
			{
				Node *node = Node::InsertPoint( _spaceRoot , _CellCentre( sampler[e].cell , sampler.resolution() ) , _maxDepth );
				key.getNeighbors( node );
				for( size_t i : sampler[e].sampleIndices )
				{
					const auto &sample = samples( i );
					const Point< double , 3 > &p = sample.first;
					Data tensor = sample.second * estimator.sampleMeasure( p , 0 );
					double x = estimator.depth( p , 0 ) + 1;
					if( !( x<finest ) ) _SplatAt< KernelRadius >( key.neighbors( finest ) , p , finest , tensor * depthWeight( _maxDepth ) );
					else if( x<=1 ) _SplatAt< KernelRadius >( key.neighbors( 1 ) , p , 1 , tensor * depthWeight( 0u ) );
					else
					{
						int b = (int)std::floor( x );
						double a = x - b;
						_SplatAt< KernelRadius >( key.neighbors( b ) , p , b , tensor * ( ( 1.-a ) * depthWeight( (unsigned int)( b-1 ) ) ) );
						if( a>0 ) _SplatAt< KernelRadius >( key.neighbors( b+1 ) , p , b+1 , tensor * ( a * depthWeight( (unsigned int)b ) ) );
					}
				}
			}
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
			KernelKey< KernelRadius > key;
			key.set( finest );
			for( size_t e=0 ; e<sampler.size() ; e++ )
			{
				Node *node = Node::InsertPoint( _spaceRoot , _CellCentre( sampler[e].cell , sampler.resolution() ) , _maxDepth );
				key.getNeighbors( node );
				for( size_t i : sampler[e].sampleIndices )
				{
					Point< double , 3 > p = position( i );
					for( int L=1 ; L<=finest ; L++ )
					{
						double s = _scales[L-1];
						_SplatAt< KernelRadius >( key.neighbors( L ) , p , L , DensityInfo< 3 >( s , p * s ) );
					}
				}
			}
		}

		inline TreeEstimator< 3 , 1 , 0 >::TreeEstimator( unsigned int kernelRadius , unsigned int kernelDepth , std::function< Point< double , 3 > ( size_t ) > position , const OrderedSampler< 3 > &sampler , double samplesPerNode )
			: Splatter( kernelDepth ) , _samplesPerNode( samplesPerNode )
		{
			double normaliser = 0;
			switch( kernelRadius )
			{
				case 0: normaliser = _Normaliser< 0 >() ; break;
				case 1: normaliser = _Normaliser< 1 >() ; break;
				case 2: normaliser = _Normaliser< 2 >() ; break;
				case 3: normaliser = _Normaliser< 3 >() ; break;
				case 4: normaliser = _Normaliser< 4 >() ; break;
				default: ERROR_OUT( "Only radii [0,4] supported: " , kernelRadius );
			}
			_scales.resize( kernelDepth+1 );
			for( unsigned int k=0 ; k<=kernelDepth ; k++ ) _scales[k] = normaliser * std::pow( 4. , (double)k );
			_CheckSamplerResolution( sampler , kernelDepth );
			switch( kernelRadius )
			{
				case 0: _addSamples< 0 >( position , sampler ) ; break;
				case 1: _addSamples< 1 >( position , sampler ) ; break;
				case 2: _addSamples< 2 >( position , sampler ) ; break;
				case 3: _addSamples< 3 >( position , sampler ) ; break;
				case 4: _addSamples< 4 >( position , sampler ) ; break;
			}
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
