// Unsigned normal directions from nearest neighbours: a kd-tree with
// bounding-sphere pruning, a least-spread plane fit, and the per-point outer
// products n n^T that stand in for oriented normals.
#ifndef UNSIGNED_NORMALS_INCLUDED
#define UNSIGNED_NORMALS_INCLUDED

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "Tarsel/Geometry.h"
#include "Tarsel/LargePages.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	namespace UnsignedNormals
	{
		// An implicit function: its value and gradient at a point.
		template< typename Real , unsigned int Dim >
		struct Implicit
		{
			virtual ~Implicit( void ){}
			// The value at x.
			virtual Real operator()( const Point< Real , Dim > &x ) const = 0;
			// The gradient at x.
			virtual Point< Real , Dim > gradient( const Point< Real , Dim > &x ) const = 0;
		};

		// The plane normal . x + offset = 0.
		template< typename Real , unsigned int Dim >
		struct LinearFit : public Implicit< Real , Dim > , public VectorSpace< Real , LinearFit< Real , Dim > >
		{
			Real offset;
			Point< Real , Dim > normal;
			Real spread = 0;      // root-mean-square distance of the neighbours from the plane through their mean
			Real planarity = 0;   // the least spread over the total (smallest eigenvalue over the trace): 0 on a plane, about 1/5 for a ball of scattered points
			Real breadth = 0;     // the second largest spread over the largest (eigenvalues): about 1 over a patch of a surface, 0 when the neighbours lie along a line

			// The plane with zero normal and offset.
			LinearFit( void ) : offset( 0 ) {}

			// The plane through centre whose normal is the direction of least spread
			// of the neighbours about their mean m: the eigenvector of the smallest
			// eigenvalue of sum_j ( q_j - m )( q_j - m )^T. (About centre instead,
			// a noisy point's own offset from the surface counts once per neighbour
			// and can outweigh the neighbours' spread along the surface, so the
			// normal comes out tangential.) neighbor( j ) gives q_j for j < count.
			template< typename NeighborFunctor >
			LinearFit( const Point< Real , Dim > &centre , size_t count , NeighborFunctor neighbor );
			// The same fit over the neighbours in a list.
			LinearFit( const Point< Real , Dim > &centre , const std::vector< Point< Real , Dim > > &neighbors )
				: LinearFit( centre , neighbors.size() , [&]( size_t j ){ return neighbors[j]; } ) {}

			// normal . x + offset; the gradient is the normal everywhere.
			Real operator()( const Point< Real , Dim > &x ) const override { return Point< Real , Dim >::Dot( normal , x ) + offset; }
			Point< Real , Dim > gradient( const Point< Real , Dim > & ) const override { return normal; }

			// Adds f's offset and normal; multiplies both by s (spread is left as it is).
			void add( const LinearFit &f ){ offset += f.offset ; normal += f.normal; }
			void scale( Real s ){ offset *= s ; normal *= s; }
		};

		// A kd-tree over (index, position) records: leaves hold at most LeafSize
		// records, inner nodes a bounding sphere of their points for pruning.
		template< typename Real , unsigned int Dim >
		struct KdTree
		{
			static const unsigned int LeafSize = 7;

			struct Record
			{
				int32_t index;
				Point< Real , Dim > position;
			};

			struct Node
			{
				unsigned int count;          // records of a leaf; 0 for an inner node (and for an empty set)
				unsigned int first;          // leaf: its first record in records()
				unsigned int axis;           // inner: split axis
				int left , right;            // inner: children in nodes(); -1 for a leaf
				Point< Real , Dim > centre;  // inner: bounding-box centre
				Real radius;                 // inner: half the bounding-box diagonal
				// True for a leaf.
				bool isLeaf( void ) const { return left<0; }
			};

			// Builds the tree over records ( i , points[i] ).
			KdTree( const std::vector< Point< Real , Dim > > &points );

			// Half the diagonal of the bounding box of all points.
			Real maxRadius( void ) const { return _maxRadius; }
			// The root node (a leaf for at most LeafSize points), and all nodes, the root first.
			const Node &root( void ) const { return _nodes[0]; }
			const std::vector< Node > &nodes( void ) const { return _nodes; }
			// Records, reordered so that every leaf's records are contiguous.
			const std::vector< Record > &records( void ) const { return _records; }
			// The records of a leaf.
			const Record *leafRecords( const Node &leaf ) const { return _records.data() + leaf.first; }

			// Appends to out every record within distance radius of q (inclusive).
			void ballQuery( const Point< Real , Dim > &q , Real radius , std::vector< Record > &out ) const
			{
				auto append = [&]( unsigned int slot , Real ){ out.push_back( _records[slot] ); };
				_forBall( 0 , q , radius , append );
			}

			// A record found by a search: its place in records() and its squared
			// distance from the query point.
			struct Candidate
			{
				Real squareDistance;
				unsigned int slot;
			};

			// The k nearest records to q, nearest first, in out (fewer only when the
			// ball grown from initialRadius, doubling, spans the whole bounding box,
			// twice maxRadius, first: a point at one end of the box may have its
			// neighbours at the other). Stops the program when initialRadius is not
			// positive. candidates is scratch, kept by the caller so that a loop of
			// searches allocates nothing.
			void nearest( unsigned int k , const Point< Real , Dim > &q , Real initialRadius , std::vector< Record > &out , std::vector< Candidate > &candidates ) const;
			void nearest( unsigned int k , const Point< Real , Dim > &q , Real initialRadius , std::vector< Record > &out ) const
			{
				std::vector< Candidate > candidates;
				nearest( k , q , initialRadius , out , candidates );
			}

		protected:
			std::vector< Record > _records;
			std::vector< Node > _nodes;
			Real _maxRadius;

			// A part of the tree planned before the subtrees are built: a node split
			// by the planning, or a subtree left to one worker.
			struct _PlannedNode
			{
				unsigned int begin , end;
				Node node;
				int left , right;   // children in the plan, -1 for a subtree left to build
				int index;          // the node's index in the finished tree
			};
			// Ranges above this many records are split by the planning, a depth at a
			// time with the ranges of a depth on all threads; the subtree of each
			// smaller range is built by one worker.
			static const unsigned int SubtreeRecords = 1<<14;
			// Up to this many records one thread builds the tree faster than the
			// workers, which each split wakes.
			static const unsigned int ParallelRecords = 1<<18;

			// Splits records [begin,end) at the node's plane, filling node; returns
			// false (node a leaf) for at most LeafSize records.
			bool _split( unsigned int begin , unsigned int end , Node &node , unsigned int &mid );
			// Builds the node for records [begin,end) and its subtree into nodes, in
			// pre-order, and returns the node's index there.
			int _build( unsigned int begin , unsigned int end , std::vector< Node > &nodes );
			// The recursive build's nodes, made on all threads.
			void _buildOnAllThreads( void );
			// The plan of the tree: the split nodes, and the ranges whose subtrees are left to build.
			std::vector< _PlannedNode > _plan( void );
			// Numbers the planned nodes in pre-order from index, given the built
			// subtrees; returns the next index.
			static int _Number( int p , int index , std::vector< _PlannedNode > &plan , const std::vector< std::vector< Node > > &subtrees );
			// Moves the records of [begin,end) below split before the others; returns the first of the others.
			unsigned int _partition( unsigned int begin , unsigned int end , unsigned int axis , Real split );
			void _bounds( unsigned int begin , unsigned int end , Point< Real , Dim > &lo , Point< Real , Dim > &hi ) const;
			// Calls visit( slot , squared distance ) for every record within radius of
			// q, slot its place in records(), in the subtree of node.
			template< typename Visit >
			void _forBall( int node , const Point< Real , Dim > &q , Real radius , Visit &visit ) const;
		};

		// One n n^T (n the unit normal of the plane fitted to the k nearest
		// neighbours, the point itself included) per point, in input order.
		// With spreads, also each fit's LinearFit::spread, a local noise level;
		// with radii, the distance from each point to the farthest neighbour of
		// its fit, the patch size; with planarities, each fit's
		// LinearFit::planarity. Fatal when all points coincide.
		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > GetNormalCovariances( const std::vector< Point< Real , Dim > > &points , unsigned int k , std::vector< Real > *spreads=nullptr , std::vector< Real > *radii=nullptr , std::vector< Real > *planarities=nullptr );
		// The same over the points of a built tree, in their input order.
		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > GetNormalCovariances( const KdTree< Real , Dim > &tree , unsigned int k , std::vector< Real > *spreads=nullptr , std::vector< Real > *radii=nullptr , std::vector< Real > *planarities=nullptr );

		// The points that lie alone, off any surface, as the stray returns of a
		// scan do: their patch radius (radii, from GetNormalCovariances) is above
		// IsolationRatio times the median, and their neighbours fit no plane
		// (planarity above IsolationPlanarity). Sparse parts of a surface still fit
		// a plane, and a thin scatter of outliers is sparse whatever its share of
		// the points. Returns their indices, ascending; at most half the points,
		// as the median is one of them. Chosen by measurement: scattered outliers
		// of 5 to 20 % of a sphere's points have a planarity of about 0.17 and
		// radii of 4 to 15 times the surface's, where the sparse side of a torus
		// sampled 100 times more densely on one side, with noise, stays below 0.1
		// and 8.4 times the median.
		constexpr double IsolationRatio = 4 , IsolationPlanarity = 0.1;
		// The planarity of a stray point's few neighbours scatters, and about one
		// in ten reads below IsolationPlanarity: 5 % of a 1M-point figure's points
		// scattered in its box left 5,400 after one round, and the surface grew 8
		// more pieces. So up to OutlierRounds rounds look again at the points the
		// last one kept, where the strays left are sparser still; with one more
		// round, 1,000 more went and the figure came out whole. The later rounds
		// take only points twice as far out: at 1M points the sparse tail of a
		// part with noise of 3 cells reads above 4 times the median (2,200 more
		// points went, and a bubble grew there), the strays left about 12 times.
		constexpr unsigned int OutlierRounds = 4;
		constexpr double LaterIsolationRatio = 2 * IsolationRatio;
		// A stray point far from everything (a return from metres away, a point
		// written at a bogus position) has its neighbours on the surface, which
		// fit a plane, so the planarity test keeps it; and it widens the box the
		// surface is solved in until the shape takes a few cells (a unit sphere
		// with three such points up to 1000 away came out as a blob 2000 times its
		// volume). So a point whose patch radius is over the ratio times the
		// median and over FarShare of the longest side of the points' bounding
		// box is isolated too, however plane its neighbours. A surface point's
		// patch is that wide only where the whole input is a few dozen points, and
		// then its radius is near the median; scattered strays filling a box
		// (5 % of 100k points) reach about a sixth of its side.
		constexpr double FarShare = 0.25;
		// farRadius: a radius above which a point is isolated whatever its planarity.
		template< typename Real >
		std::vector< size_t > IsolatedPoints( const std::vector< Real > &radii , const std::vector< Real > &planarities , double ratio=IsolationRatio , Real farRadius=std::numeric_limits< Real >::infinity() );

		// The median of values (0 when empty): the value of rank size/2, as
		// std::nth_element finds it.
		template< typename Real >
		Real Median( const std::vector< Real > &values );

		// Plane fits that follow the noise: first over the k nearest neighbours
		// (more where they lie along scan lines, see LineBreadth; the count taken
		// reported in spanningK);
		// when the fits' median spread is large against their median patch radius,
		// the patch is grown so that its radius is about Reach times the noise (a
		// plane fitted to a patch not much wider than the noise tilts with it),
		// the count growing with the square of the radius on a surface, up to
		// MaxNeighbors. Returns the n n^T per point; noise gets the median spread
		// of the fits kept, usedK their neighbour count. With isolated, the
		// IsolatedPoints of the first fits are listed there (ascending) and left
		// out, and those of the fits without them, up to OutlierRounds rounds: the
		// tensors returned are those of the other points, in input order, fitted
		// without them. With spreads, the LinearFit::spread of each fit returned.
		// With a finite localFloor, the points whose spread is over 1.5 times the
		// larger of the median and localFloor (a part of the input clearly
		// noisier than the rest) are fitted over the count their own spread wants.
		// Where the run's count was grown for the noise, the points whose surface
		// stays flat over wider patches get the fit over those (see
		// _NarrowAndWideFits); with wide, their counts and numbers are reported there.
		// With a positive cell (the finest cell width), a noisy input so dense
		// that its patches are narrow against their noise and the cell is fitted
		// over a thinning of itself (see PatchCells), its stride reported in
		// stride.
		// The run's patches stop at Reach times the noise because a part thinner
		// than that is wrapped by them: a figure whose limbs are 2-4 finest cells
		// thick at depth 8, 20k points with noise of half a cell, came out 12 %
		// too large (a web between its limbs) with patches 8 times the noise, and
		// within 0.9 % with 6 and the middle patch below. Smooth noisy parts
		// average more of the noise over the wider patch (spheres and tori with
		// noise of 1-2 cells were 25-40 % farther with 6 alone), so each point also
		// tries a patch WideReach times the noise, and wider ones (see
		// _NarrowAndWideFits).
		constexpr double Reach = 6 , WideReach = 8 , MaxNeighbors = 256;
		// A patch of a given count shrinks as the sampling grows denser, and one
		// not much wider than the noise holds the points on its own side of the
		// band: its fit reads less noise and tilts more. A thin torus with noise of
		// 2 finest cells came out whole at 100k points and depth 8, and as a
		// hollow tube at 250k and 1M, its fits reading 1.23, 0.93 and 0.60 cells
		// of noise. So on noisy data every point is fitted over its neighbours
		// among every stride-th point (in the kd-tree's order, even over the
		// surface), the stride grown until the run's patches are PatchNoise times
		// as wide as the noise they read, or about PatchCells times the larger of
		// a finest cell and that noise (the torus's at 100k points were 3.2
		// cells), within PatchSlack. The cap in cells alone kept a torus of 10M
		// points at depth 10, with noise of 4 cells, unthinned (its patches, round
		// inside the band, reached 3.5 cells): 889 handles, none once the cap
		// followed the noise. A figure
		// whose limbs are 1.5 cells thick, with noise of half a cell, lost half
		// its accuracy at 100k points and depth 7 when its patches were widened
		// to PatchCells (from 1.3 cells, 3.3 times its noise): the limbs are
		// narrower than such patches; at 1M points the same figure lost a forearm
		// with patches thinned to 3.1 times the noise, and kept it at 2.8. The
		// patch is read at ProbeQueries points, for at most ThinningRounds
		// strides, each patch at least MinGrowth times as wide as the last.
		constexpr double PatchCells = 3.5 , PatchSlack = 1.15 , PatchNoise = 2.8 , MinGrowth = 1.25;
		// Scan lines (a line scanner's profiles, the rings of a lidar) sample the
		// surface far more densely along the lines than across them, and then the
		// k nearest neighbours of a point lie on its own line: nothing fixes the
		// fit's normal across the line, and it turns anywhere about it. A sphere
		// sampled along lines 4 finest cells apart, a tenth of a cell apart along
		// them, came out in 8 pieces (Euler characteristic -1588) at depth 7. With
		// noise along the normal wider than the line, a patch shorter than the
		// noise is a sheet across the surface, as broad as a patch of it, whose
		// normal lies in the surface; only longer patches read as the line they
		// are. So the run reads the fits' breadth at the median for twice, four
		// times ... the count: where it falls under LineBreadth (a line) and, at a
		// larger count, comes back over SurfaceBreadth (the patches reach the next
		// lines), the run fits over twice that count, so that the patches take in
		// the lines on both sides evenly (on spheres sampled along lines 2 to 8
		// cells apart, 1.6 to 4 times closer than at the count that just reaches
		// them), at most MaxSpanningNeighbors. Even samplings read 0.6 to 0.9 at
		// every count; a thin tube reads less once the patches are much longer
		// than it is wide, and never comes back.
		constexpr double LineBreadth = 0.3 , SurfaceBreadth = 0.5 , MaxSpanningNeighbors = 1024;
		constexpr size_t SpanningQueries = 512;
		constexpr size_t ProbeQueries = 4096;
		constexpr unsigned int ThinningRounds = 8;
		struct WidePatches
		{
			unsigned int middle = 0;      // the middle patches' count, 0 when none was tried
			size_t middlePoints = 0;      // the points that kept a middle fit
			unsigned int neighbors = 0;   // the wider patches' count, 0 when none was tried
			size_t points = 0;            // the points that kept a wider fit
		};
		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > GetNoiseAdaptedNormalCovariances( const std::vector< Point< Real , Dim > > &points , unsigned int k , Real &noise , unsigned int &usedK , std::vector< size_t > *isolated=nullptr , std::vector< Real > *spreads=nullptr , Real localFloor=std::numeric_limits< Real >::infinity() , WidePatches *wide=nullptr , Real cell=0 , unsigned int *stride=nullptr , unsigned int *spanningK=nullptr );

		///////////////
		// LinearFit //
		///////////////
		template< typename Real , unsigned int Dim >
		template< typename NeighborFunctor >
		LinearFit< Real , Dim >::LinearFit( const Point< Real , Dim > &centre , size_t count , NeighborFunctor neighbor )
		{
			typedef Eigen::Matrix< Real , Dim , Dim > EMatrix;
			EMatrix scatter = EMatrix::Zero();
			Point< Real , Dim > mean;
			for( size_t j=0 ; j<count ; j++ ) mean += neighbor( j );
			if( count ) mean /= (Real)count;
			for( size_t j=0 ; j<count ; j++ )
			{
				Point< Real , Dim > d = neighbor( j ) - mean;
				for( unsigned int r=0 ; r<Dim ; r++ ) for( unsigned int c=0 ; c<Dim ; c++ ) scatter( r , c ) += d[r] * d[c];
			}
			Eigen::SelfAdjointEigenSolver< EMatrix > solver( scatter , Eigen::ComputeEigenvectors );
			for( unsigned int d=0 ; d<Dim ; d++ ) normal[d] = solver.eigenvectors()( d , 0 );
			spread = count ? std::sqrt( std::max< Real >( solver.eigenvalues()[0] , 0 ) / (Real)count ) : 0;
			Real total = solver.eigenvalues().sum();
			planarity = total>0 ? std::max< Real >( solver.eigenvalues()[0] , 0 ) / total : 0;
			const Real largest = solver.eigenvalues()[Dim-1];
			breadth = largest>0 ? std::max< Real >( solver.eigenvalues()[ Dim>1 ? 1 : 0 ] , 0 ) / largest : 0;
			offset = -Point< Real , Dim >::Dot( normal , centre );
		}

		////////////
		// KdTree //
		////////////
		template< typename Real , unsigned int Dim >
		KdTree< Real , Dim >::KdTree( const std::vector< Point< Real , Dim > > &points ) : _maxRadius( 0 )
		{
			if( points.size()>(size_t)std::numeric_limits< int32_t >::max() ) ERROR_OUT( "Too many points for the kd-tree: " , points.size() );
			_records = LargePagedVector< Record >( points.size() );
			ThreadPool::ParallelFor( points.size() , [&]( unsigned int , size_t i ){ _records[i].index = (int32_t)i , _records[i].position = points[i]; } );
			if( _records.size()<=ParallelRecords )
			{
				_nodes.reserve( 2 * ( points.size() / LeafSize + 1 ) );
				_build( 0 , (unsigned int)_records.size() , _nodes );
			}
			else _buildOnAllThreads();
			const Node &r = _nodes[0];
			if( !r.isLeaf() ) _maxRadius = r.radius;
			else if( r.count )
			{
				Point< Real , Dim > lo , hi;
				_bounds( 0 , r.count , lo , hi );
				_maxRadius = Point< Real , Dim >::Length( hi - lo ) / 2;
			}
		}

		template< typename Real , unsigned int Dim >
		void KdTree< Real , Dim >::_bounds( unsigned int begin , unsigned int end , Point< Real , Dim > &lo , Point< Real , Dim > &hi ) const
		{
			lo = hi = _records[begin].position;
			for( unsigned int i=begin+1 ; i<end ; i++ ) for( unsigned int d=0 ; d<Dim ; d++ )
			{
				lo[d] = std::min( lo[d] , _records[i].position[d] );
				hi[d] = std::max( hi[d] , _records[i].position[d] );
			}
		}

		template< typename Real , unsigned int Dim >
		unsigned int KdTree< Real , Dim >::_partition( unsigned int begin , unsigned int end , unsigned int axis , Real split )
		{
			unsigned int i = begin , j = end;
			while( true )
			{
				while( i<j && _records[i].position[axis]<split ) i++;
				while( i<j && !( _records[j-1].position[axis]<split ) ) j--;
				if( i>=j ) return i;
				std::swap( _records[i] , _records[j-1] );
				i++ , j--;
			}
		}

		template< typename Real , unsigned int Dim >
		bool KdTree< Real , Dim >::_split( unsigned int begin , unsigned int end , Node &node , unsigned int &mid )
		{
			node.left = node.right = -1;
			node.axis = 0;
			node.radius = 0;
			node.first = begin;
			if( end-begin<=LeafSize ){ node.count = end-begin ; return false; }

			Point< Real , Dim > lo , hi;
			_bounds( begin , end , lo , hi );
			node.count = 0;
			node.centre = ( lo + hi ) / (Real)2;
			node.radius = Point< Real , Dim >::Length( hi - lo ) / 2;
			// z unless x is strictly longer, then y if strictly longer than that.
			unsigned int axis = Dim-1;
			if( hi[axis]-lo[axis] < hi[0]-lo[0] ) axis = 0;
			if( Dim>2 && hi[1]-lo[1] > hi[axis]-lo[axis] ) axis = 1;
			node.axis = axis;

			mid = _partition( begin , end , axis , node.centre[axis] );
			if( mid==begin || mid==end ) mid = begin + ( end-begin ) / 2;
			return true;
		}

		template< typename Real , unsigned int Dim >
		int KdTree< Real , Dim >::_build( unsigned int begin , unsigned int end , std::vector< Node > &nodes )
		{
			int index = (int)nodes.size();
			nodes.emplace_back();
			Node node;
			unsigned int mid;
			if( _split( begin , end , node , mid ) )
			{
				node.left = _build( begin , mid , nodes );
				node.right = _build( mid , end , nodes );
			}
			nodes[index] = node;
			return index;
		}

		template< typename Real , unsigned int Dim >
		void KdTree< Real , Dim >::_buildOnAllThreads( void )
		{
			// The subtrees are built on all threads, each into a list of its own,
			// then copied into place: the same nodes, in the same pre-order, as one
			// recursive build.
			std::vector< _PlannedNode > plan = _plan();
			std::vector< std::vector< Node > > subtrees( plan.size() );
			ThreadPool::ParallelFor( plan.size() , [&]( unsigned int , size_t p )
			{
				if( plan[p].left>=0 ) return;
				subtrees[p].reserve( 2 * ( ( plan[p].end - plan[p].begin ) / LeafSize + 1 ) );
				_build( plan[p].begin , plan[p].end , subtrees[p] );
			} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
			_nodes = LargePagedVector< Node >( (size_t)_Number( 0 , 0 , plan , subtrees ) );
			ThreadPool::ParallelFor( plan.size() , [&]( unsigned int , size_t p )
			{
				const _PlannedNode &planned = plan[p];
				if( planned.left>=0 )
				{
					Node node = planned.node;
					node.left = plan[ planned.left ].index , node.right = plan[ planned.right ].index;
					_nodes[ planned.index ] = node;
					return;
				}
				Node *target = _nodes.data() + planned.index;
				for( Node node : subtrees[p] )
				{
					if( !node.isLeaf() ) node.left += planned.index , node.right += planned.index;
					*target++ = node;
				}
				std::vector< Node >().swap( subtrees[p] );
			} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		}

		template< typename Real , unsigned int Dim >
		std::vector< typename KdTree< Real , Dim >::_PlannedNode > KdTree< Real , Dim >::_plan( void )
		{
			std::vector< _PlannedNode > plan( 1 );
			plan[0].begin = 0 , plan[0].end = (unsigned int)_records.size() , plan[0].left = plan[0].right = -1;
			std::vector< int > level( 1 , 0 ) , next;
			std::vector< unsigned int > mids;
			std::vector< char > split;
			while( !level.empty() )
			{
				// The ranges of one depth are disjoint: split on all threads.
				mids.assign( level.size() , 0 );
				split.assign( level.size() , 0 );
				ThreadPool::ParallelFor( level.size() , [&]( unsigned int , size_t i )
				{
					_PlannedNode &planned = plan[ level[i] ];
					if( planned.end-planned.begin>SubtreeRecords ) split[i] = _split( planned.begin , planned.end , planned.node , mids[i] );
				} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				next.clear();
				for( size_t i=0 ; i<level.size() ; i++ ) if( split[i] )
				{
					int p = level[i];
					unsigned int bounds[3] = { plan[p].begin , mids[i] , plan[p].end };
					plan[p].left = (int)plan.size() , plan[p].right = (int)plan.size()+1;
					for( unsigned int c=0 ; c<2 ; c++ )
					{
						_PlannedNode child;
						child.begin = bounds[c] , child.end = bounds[c+1];
						child.left = child.right = -1;
						next.push_back( (int)plan.size() );
						plan.push_back( child );
					}
				}
				std::swap( level , next );
			}
			return plan;
		}

		template< typename Real , unsigned int Dim >
		int KdTree< Real , Dim >::_Number( int p , int index , std::vector< _PlannedNode > &plan , const std::vector< std::vector< Node > > &subtrees )
		{
			plan[p].index = index;
			if( plan[p].left<0 ) return index + (int)subtrees[p].size();
			index = _Number( plan[p].left , index+1 , plan , subtrees );
			return _Number( plan[p].right , index , plan , subtrees );
		}

		template< typename Real , unsigned int Dim >
		template< typename Visit >
		void KdTree< Real , Dim >::_forBall( int n , const Point< Real , Dim > &q , Real radius , Visit &visit ) const
		{
			const Node &node = _nodes[n];
			if( node.isLeaf() )
			{
				const Record *r = leafRecords( node );
				for( unsigned int i=0 ; i<node.count ; i++ )
				{
					const Real d2 = Point< Real , Dim >::SquareDistance( r[i].position , q );
					if( d2<=radius*radius ) visit( node.first+i , d2 );
				}
				return;
			}
			Real reach = radius + node.radius;
			if( Point< Real , Dim >::SquareDistance( node.centre , q )>=reach*reach ) return;
			_forBall( node.left , q , radius , visit );
			_forBall( node.right , q , radius , visit );
		}

		template< typename Real , unsigned int Dim >
		void KdTree< Real , Dim >::nearest( unsigned int k , const Point< Real , Dim > &q , Real initialRadius , std::vector< Record > &out , std::vector< Candidate > &candidates ) const
		{
			if( !( initialRadius>0 ) ) ErrorOutPlain( "[ERROR] Expected positive radius: %g\n" , (double)initialRadius );
			Real r = initialRadius;
			while( true )
			{
				candidates.clear();
				auto append = [&]( unsigned int slot , Real d2 ){ candidates.push_back( Candidate{ d2 , slot } ); };
				_forBall( 0 , q , r , append );
				if( candidates.size()>=k || r>=2*_maxRadius ) break;
				r *= 2;
			}
			// The distances are computed once, in the search; ordering the small
			// candidates by them moves a fraction of the records' bytes. Equal
			// distances go by place in the tree, so that the neighbours and their
			// order do not depend on the radius the search started from.
			auto closer = []( const Candidate &a , const Candidate &b ){ return a.squareDistance<b.squareDistance || ( a.squareDistance==b.squareDistance && a.slot<b.slot ); };
			if( candidates.size()>k )
			{
				// Select, then order only the k kept: the last doubling can return many more.
				if( k ) std::nth_element( candidates.begin() , candidates.begin()+(k-1) , candidates.end() , closer );
				candidates.resize( k );
			}
			std::sort( candidates.begin() , candidates.end() , closer );
			out.resize( candidates.size() );
			for( size_t j=0 ; j<candidates.size() ; j++ ) out[j] = _records[ candidates[j].slot ];
		}

		// m = n n^T.
		template< typename Real , unsigned int Dim >
		void _SetOuterProduct( Matrix< Real , Dim , Dim > &m , const Point< Real , Dim > &n )
		{
			for( unsigned int c=0 ; c<Dim ; c++ ) for( unsigned int r=0 ; r<Dim ; r++ ) m( c , r ) = n[r] * n[c];
		}

		// Where a search for the neighbours of a point starts: from the radius
		// radii[i] that held count neighbours of point i in an earlier search (a
		// little beyond where the wanted count lies on a surface), else from a
		// thousandth of the tree's extent. The search doubles its radius until it
		// holds the count and then keeps the nearest, so the start changes only how
		// many balls are searched and how many candidates the last one holds.
		template< typename Real >
		struct _SearchStart
		{
			const std::vector< Real > *radii = nullptr;
			unsigned int count = 0;
			unsigned int stride = 1;   // the search goes over every stride-th of the points that radii were found among

			Real operator()( size_t i , unsigned int wanted , Real fallback ) const
			{
				if( !radii || !count || i>=radii->size() || !( (*radii)[i]>0 ) ) return fallback;
				return (*radii)[i] * (Real)std::sqrt( 1.1 * wanted * stride / count );
			}
		};

		// Finds, for the records tree.records()[ row( j ) ], j < n, each's count( j )
		// nearest neighbours among the records of searched, on all threads (one neighbour list per thread, each on
		// its own cache line: the lists' headers change on every insertion), and
		// hands each to visit( record , neighbours ). Stops the program when the
		// tree has no extent.
		template< typename Real , unsigned int Dim , typename Row , typename Count , typename Visit >
		void _ForNeighbors( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , size_t n , Row row , Count count , Visit visit , const _SearchStart< Real > &start=_SearchStart< Real >() )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			const Real initialRadius = searched.maxRadius() / 1000;
			if( !( initialRadius>0 ) ) ErrorOutPlain( "[ERROR] Expected positive radius: %g\n" , (double)initialRadius );
			// Each thread's lists, and the reach of its last search: when the row
			// follows the last one in the tree's order, its point lies next to the
			// last point, its neighbours about as far, and a search started there
			// mostly needs one ball instead of a doubling from far inside it. Where
			// a search starts does not change what it finds.
			struct alignas( 64 ) Scratch
			{
				std::vector< Record > neighbors;
				std::vector< typename KdTree< Real , Dim >::Candidate > candidates;
				Real lastReach = 0;
				size_t lastRow = (size_t)-1;
				unsigned int lastWanted = 0;
			};
			std::vector< Scratch > scratch( std::max< unsigned int >( 1 , ThreadPool::DefaultThreadCount ) );
			ThreadPool::ParallelFor( n , [&]( unsigned int t , size_t j )
			{
				const size_t r = row( j );
				const Record &record = tree.records()[r];
				Scratch &s = scratch[t];
				std::vector< Record > &neighbors = s.neighbors;
				const unsigned int wanted = count( j );
				Real from = start( (size_t)record.index , wanted , initialRadius );
				if( from==initialRadius && s.lastReach>0 && s.lastWanted==wanted && r==s.lastRow+1 ) from = s.lastReach;
				searched.nearest( wanted , record.position , from , neighbors , s.candidates );
				s.lastRow = r , s.lastWanted = wanted , s.lastReach = 0;
				// A little beyond the farthest neighbour: most next points then find theirs in the first ball.
				if( wanted && neighbors.size()==wanted ) s.lastReach = (Real)1.2 * std::sqrt( Point< Real , Dim >::SquareDistance( neighbors.back().position , record.position ) );
				visit( record , neighbors );
			} , (unsigned int)scratch.size() );
		}

		// Fits the plane at the records of _ForNeighbors over their neighbours and
		// hands each to done( record , fit , neighbours ).
		template< typename Real , unsigned int Dim , typename Row , typename Count , typename Done >
		void _FitRecords( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , size_t n , Row row , Count count , Done done , const _SearchStart< Real > &start=_SearchStart< Real >() )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			_ForNeighbors( tree , searched , n , row , count , [&]( const Record &record , const std::vector< Record > &neighbors )
			{
				const LinearFit< Real , Dim > fit( record.position , neighbors.size() , [&]( size_t i ){ return neighbors[i].position; } );
				done( record , fit , neighbors );
			} , start );
		}

		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > GetNormalCovariances( const std::vector< Point< Real , Dim > > &points , unsigned int k , std::vector< Real > *spreads , std::vector< Real > *radii , std::vector< Real > *planarities )
		{
			if( points.empty() )
			{
				if( spreads ) spreads->clear();
				if( radii ) radii->clear();
				if( planarities ) planarities->clear();
				return {};
			}
			return GetNormalCovariances( KdTree< Real , Dim >( points ) , k , spreads , radii , planarities );
		}

		// GetNormalCovariances of the points of tree over their neighbours in
		// searched, each search from start.
		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > _NormalCovariances( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , unsigned int k , const _SearchStart< Real > &start , std::vector< Real > *spreads , std::vector< Real > *radii , std::vector< Real > *planarities )
		{
			const size_t count = tree.records().size();
			std::vector< Matrix< Real , Dim , Dim > > covariances = LargePagedVector< Matrix< Real , Dim , Dim > >( count );
			if( spreads ) *spreads = LargePagedVector< Real >( count );
			if( radii ) *radii = LargePagedVector< Real >( count );
			if( planarities ) *planarities = LargePagedVector< Real >( count );
			// Visit the points in the tree's order, so that consecutive queries touch
			// the same leaves.
			typedef typename KdTree< Real , Dim >::Record Record;
			_FitRecords( tree , searched , count , []( size_t r ){ return r; } , [k]( size_t ){ return k; } , [&]( const Record &record , const LinearFit< Real , Dim > &fit , const std::vector< Record > &neighbors )
			{
				_SetOuterProduct( covariances[ record.index ] , fit.normal );
				if( spreads ) (*spreads)[ record.index ] = fit.spread;
				if( planarities ) (*planarities)[ record.index ] = fit.planarity;
				if( radii && !neighbors.empty() ) (*radii)[ record.index ] = Point< Real , Dim >::Length( neighbors.back().position - record.position );
			} , start );
			return covariances;
		}

		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > GetNormalCovariances( const KdTree< Real , Dim > &tree , unsigned int k , std::vector< Real > *spreads , std::vector< Real > *radii , std::vector< Real > *planarities )
		{
			return _NormalCovariances( tree , tree , k , _SearchStart< Real >() , spreads , radii , planarities );
		}

		template< typename Real >
		Real Median( const std::vector< Real > &values )
		{
			if( values.empty() ) return 0;
			const size_t n = values.size() , k = n/2;
			// Long lists on all threads: the values between two pivots read off an
			// evenly spaced sample hold the k-th smallest unless the sample misleads,
			// and only they are searched; otherwise the whole list is. Either way
			// the value is the one std::nth_element finds.
			const size_t Short = (size_t)1<<16 , SampleSize = 4096 , Margin = SampleSize/32 , Block = (size_t)1<<14;
			if( n>=Short )
			{
				std::vector< Real > sample( SampleSize );
				for( size_t i=0 ; i<SampleSize ; i++ ) sample[i] = values[ i*( n/SampleSize ) ];
				std::sort( sample.begin() , sample.end() );
				const size_t r = (size_t)( (double)k / (double)n * (double)SampleSize );
				const Real lo = sample[ r>Margin ? r-Margin : 0 ] , hi = sample[ std::min( SampleSize-1 , r+Margin ) ];
				const size_t blocks = ( n + Block - 1 ) / Block;
				std::vector< size_t > below( blocks , 0 );
				std::vector< std::vector< Real > > between( blocks );
				ThreadPool::ParallelFor( blocks , [&]( unsigned int , size_t b )
				{
					for( size_t i=b*Block ; i<std::min( n , (b+1)*Block ) ; i++ )
						if( values[i]<lo ) below[b]++;
						else if( !( hi<values[i] ) ) between[b].push_back( values[i] );
				} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				size_t less = 0 , within = 0;
				for( size_t b=0 ; b<blocks ; b++ ) less += below[b] , within += between[b].size();
				if( less<=k && k<less+within )
				{
					std::vector< Real > middle;
					middle.reserve( within );
					for( const std::vector< Real > &block : between ) middle.insert( middle.end() , block.begin() , block.end() );
					std::nth_element( middle.begin() , middle.begin() + ( k-less ) , middle.end() );
					return middle[ k-less ];
				}
			}
			std::vector< Real > copy = values;
			std::nth_element( copy.begin() , copy.begin() + k , copy.end() );
			return copy[k];
		}

		template< typename Real >
		std::vector< size_t > IsolatedPoints( const std::vector< Real > &radii , const std::vector< Real > &planarities , double ratio , Real farRadius )
		{
			if( radii.size()!=planarities.size() ) ERROR_OUT( "Radii and planarities differ in count: " , radii.size() , " != " , planarities.size() );
			std::vector< size_t > isolated;
			const Real far = (Real)ratio * Median( radii );
			for( size_t i=0 ; i<radii.size() ; i++ ) if( radii[i]>far && ( planarities[i]>(Real)IsolationPlanarity || radii[i]>farRadius ) ) isolated.push_back( i );
			return isolated;
		}

		// The neighbour count that makes a fit of spread s over a patch of radius
		// r, found with k neighbours, about Reach times as wide as the noise (the
		// count grows with the square of the radius on a surface), capped at
		// MaxNeighbors and count.
		inline double _WantedNeighbors( unsigned int k , double s , double r , size_t count , double reach=Reach )
		{
			double ratio = reach * s / r;
			return std::min( { (double)k * ratio * ratio , MaxNeighbors , (double)count } );
		}

		// Every stride-th record of tree, in the tree's order: the leaves hold
		// nearby points, so the thinning is even over the surface.
		template< typename Real , unsigned int Dim >
		std::vector< Point< Real , Dim > > _EveryStrideth( const KdTree< Real , Dim > &tree , size_t stride )
		{
			const std::vector< typename KdTree< Real , Dim >::Record > &records = tree.records();
			std::vector< Point< Real , Dim > > every( ( records.size() + stride - 1 ) / stride );
			for( size_t j=0 ; j<every.size() ; j++ ) every[j] = records[ j*stride ].position;
			return every;
		}

		// The median patch radius and spread of the fits over count neighbours
		// among searched of the records of tree at the rows listed (all with
		// none), read at about ProbeQueries of them spread over the list.
		template< typename Real >
		struct _Patch{ Real radius , spread , breadth; };
		template< typename Real , unsigned int Dim >
		_Patch< Real > _ProbePatch( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , const std::vector< size_t > *rows , unsigned int count , size_t queries=ProbeQueries )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			const size_t listed = rows ? rows->size() : tree.records().size();
			const size_t step = std::max< size_t >( 1 , listed / queries ) , n = ( listed + step - 1 ) / step;
			std::vector< Real > radii( n , 0 ) , spreads( n , 0 ) , breadths( n , 0 );
			std::vector< size_t > probed( n );
			for( size_t j=0 ; j<n ; j++ ) probed[j] = rows ? (*rows)[ j*step ] : j*step;
			// The probes are rows of tree, ascending: find each one's slot.
			_FitRecords( tree , searched , n , [&]( size_t j ){ return probed[j]; } , [count]( size_t ){ return count; } , [&]( const Record &record , const LinearFit< Real , Dim > &fit , const std::vector< Record > &neighbors )
			{
				const size_t row = (size_t)( &record - tree.records().data() );
				const size_t j = (size_t)( std::lower_bound( probed.begin() , probed.end() , row ) - probed.begin() );
				spreads[j] = fit.spread , breadths[j] = fit.breadth;
				if( !neighbors.empty() ) radii[j] = Point< Real , Dim >::Length( neighbors.back().position - record.position );
			} );
			return _Patch< Real >{ Median( radii ) , Median( spreads ) , Median( breadths ) };
		}

		// The neighbour count, from k on, whose fits span the surface rather than
		// lie along scan lines (see LineBreadth): twice the first count whose
		// breadth is back over SurfaceBreadth after a smaller count's fell under
		// LineBreadth, else k. The breadths are read at SpanningQueries points for
		// k, 2k, 4k, ... up to MaxSpanningNeighbors.
		template< typename Real , unsigned int Dim >
		unsigned int _SpanningCount( const KdTree< Real , Dim > &tree , unsigned int k )
		{
			const size_t most = std::min< size_t >( (size_t)MaxSpanningNeighbors , tree.records().size() );
			bool alongLines = false;
			for( size_t count=std::min< size_t >( k , most ) ; ; count=std::min( 2*count , most ) )
			{
				const Real breadth = _ProbePatch( tree , tree , (const std::vector< size_t > *)nullptr , (unsigned int)count , SpanningQueries ).breadth;
				if( breadth<(Real)LineBreadth ) alongLines = true;
				else if( alongLines && breadth>=(Real)SurfaceBreadth ) return (unsigned int)std::min( 2*count , most );
				if( count==most ) return k;
			}
		}

		// The stride of the thinning for a noisy input whose fits want count
		// neighbours, with finest cell width cell: grown while those patches are
		// under PatchNoise times as wide as the noise they read and under about
		// PatchCells times the larger of a cell and that noise, and never so thin
		// that fewer than 16 MaxNeighbors
		// points are left; 1 for none.
		// With rows, for the fits of the records of tree at those rows only.
		template< typename Real , unsigned int Dim >
		unsigned int _ThinningStride( const KdTree< Real , Dim > &tree , const std::vector< size_t > *rows , unsigned int count , Real cell )
		{
			const size_t most = tree.records().size() / ( 16 * (size_t)MaxNeighbors );
			if( !( cell>0 ) || most<2 ) return 1;
			size_t stride = 1;
			for( unsigned int round=0 ; round<ThinningRounds ; round++ )
			{
				const _Patch< Real > patch = stride==1 ? _ProbePatch( tree , tree , rows , count ) : _ProbePatch( tree , KdTree< Real , Dim >( _EveryStrideth( tree , stride ) ) , rows , count );
				const Real radius = patch.radius;
				if( !( radius>0 ) || radius>=PatchNoise*patch.spread ) break;
				// The radius the patch wants, over the radius it has: the patch of a
				// surface sampling grows with the square root of the stride, inside a
				// band of noise, where it is still round, slower; and the noise it
				// reads grows with it, so the steps are small ones.
				const double cells = PatchCells * std::max( (double)cell , (double)patch.spread ) / radius , noise = PatchNoise * patch.spread / radius;
				if( !( cells>PatchSlack ) ) break;
				const double grow = std::max( MinGrowth , std::min( cells , noise ) );
				const size_t next = std::min( most , (size_t)std::ceil( stride * grow * grow ) );
				if( next<=stride ) break;
				stride = next;
			}
			return stride>=2 ? (unsigned int)stride : 1u;
		}

		// Fits again, over more neighbours, the points of a part of the input
		// clearly noisier than the rest (a far side of a scan, a second device):
		// those whose spread is over LocalMargin times the larger of the run's
		// noise and floor, each over the count its own spread wants (with its patch
		// radius from the first fit over k neighbours), where that is above usedK,
		// and those _TiltedFits finds, over MaxNeighbors.
		// The margin keeps the scatter of single fits at the run's count.
		constexpr double LocalMargin = 1.5;

		// A fit over a patch narrower than the noise tilts with it and reads a
		// spread that follows the patch, a share of its radius, not the noise: a
		// part with noise of 1.5 cells and 20-neighbour patches 0.7 cells across
		// read a third of a cell and passed as quiet. Clean fits read a few
		// hundredths of their radius, but where a patch wraps around a thin part
		// it reads as much as such a tilted one, so a share alone does not tell
		// them apart; a noisy part is wide, though, and the thin parts' high shares
		// come one here and there. TiltedShare is the least share of a tilted fit,
		// Coherent the least part of its k neighbours whose fits tilt too.
		constexpr double TiltedShare = 0.2 , Coherent = 0.7;

		// In: the tree, the counts of the first fits (k) and of the run (usedK),
		// the first fits' patch radii and the spreads. Out: per point, whether its
		// fit tilts with noise wider than its patch (see TiltedShare): a spread
		// over TiltedShare of its radius and over LocalMargin times the median
		// share, with at least Coherent of its k neighbours so. None where the run
		// fits over more than k neighbours: its spreads then come from wider
		// patches than the radii, and the run's count already follows the noise.
		template< typename Real , unsigned int Dim >
		std::vector< char > _TiltedFits( const KdTree< Real , Dim > &tree , unsigned int k , unsigned int usedK , const std::vector< Real > &radii , const std::vector< Real > &spreads )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			std::vector< char > tilted( spreads.size() , 0 );
			if( usedK!=k ) return tilted;
			std::vector< Real > shares;
			shares.reserve( spreads.size() );
			for( size_t i=0 ; i<spreads.size() ; i++ ) if( radii[i]>0 ) shares.push_back( spreads[i] / radii[i] );
			if( shares.empty() ) return tilted;
			const Real least = std::max< Real >( (Real)TiltedShare , (Real)LocalMargin * Median( std::move( shares ) ) );
			auto tilts = [&]( size_t i ){ return radii[i]>0 && spreads[i]>least*radii[i]; };
			std::vector< size_t > candidates;
			const std::vector< Record > &records = tree.records();
			for( size_t r=0 ; r<records.size() ; r++ ) if( tilts( (size_t)records[r].index ) ) candidates.push_back( r );
			_ForNeighbors( tree , tree , candidates.size() , [&]( size_t j ){ return candidates[j]; } , [k]( size_t ){ return k; } , [&]( const Record &record , const std::vector< Record > &neighbors )
			{
				size_t count = 0;
				for( const Record &n : neighbors ) count += tilts( (size_t)n.index );
				tilted[ record.index ] = (double)count>=Coherent*(double)neighbors.size();
			} , _SearchStart< Real >{ &radii , k } );
			return tilted;
		}

		template< typename Real , unsigned int Dim >
		void _RefitNoisier( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , unsigned int k , unsigned int usedK , Real noise , Real floor , Real cell , const std::vector< Real > &radii , std::vector< Matrix< Real , Dim , Dim > > &covariances , std::vector< Real > &spreads )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			const std::vector< Record > &records = tree.records();
			const size_t searchedCount = searched.records().size();
			const Real above = (Real)LocalMargin * std::max( noise , floor );
			// Positions in records (tree order, for coherent queries) and their
			// counts, all taken before any refit changes a spread.
			std::vector< std::pair< size_t , unsigned int > > noisier;
			// Fits over a thinning (see PatchCells) do not tilt as the narrow ones do.
			const std::vector< char > tilted = &searched==&tree ? _TiltedFits( tree , k , usedK , radii , spreads ) : std::vector< char >( spreads.size() , 0 );
			for( size_t r=0 ; r<records.size() ; r++ )
			{
				size_t i = (size_t)records[r].index;
				if( !( radii[i]>0 ) ) continue;
				double wanted;
				if( spreads[i]>above ) wanted = _WantedNeighbors( k , spreads[i] , radii[i] , searchedCount , WideReach );
				else if( tilted[i] ) wanted = std::min( MaxNeighbors , (double)searchedCount );
				else continue;
				if( wanted>usedK ) noisier.emplace_back( r , (unsigned int)std::ceil( wanted ) );
			}
			if( noisier.empty() ) return;
			auto refit = [&]( const KdTree< Real , Dim > &over , unsigned int stride )
			{
				_FitRecords( tree , over , noisier.size() , [&]( size_t j ){ return noisier[j].first; } , [&]( size_t j ){ return noisier[j].second; } , [&]( const Record &record , const LinearFit< Real , Dim > &fit , const std::vector< Record > & )
				{
					_SetOuterProduct( covariances[ record.index ] , fit.normal );
					spreads[ record.index ] = fit.spread;
				} , _SearchStart< Real >{ &radii , k , stride } );
			};
			// A dense noisier part wants a thinning as a dense noisy run does (see
			// PatchCells).
			unsigned int stride = 1;
			if( &searched==&tree && cell>0 )
			{
				std::vector< size_t > rows( noisier.size() );
				std::vector< unsigned int > counts( noisier.size() );
				for( size_t j=0 ; j<noisier.size() ; j++ ) rows[j] = noisier[j].first , counts[j] = noisier[j].second;
				std::nth_element( counts.begin() , counts.begin() + counts.size()/2 , counts.end() );
				stride = _ThinningStride( tree , &rows , counts[ counts.size()/2 ] , cell );
			}
			if( stride>1 ) refit( KdTree< Real , Dim >( _EveryStrideth( tree , stride ) ) , stride );
			else refit( searched , 1 );
		}

		// The fits over k neighbours read a noise their narrow patches tilt with,
		// so the run's count, grown from that reading, still leaves the fits of a
		// noisy surface tilting by some degrees. Asked again, from the fits over
		// usedK, the noise wants a wider patch; on a smooth part a fit over it
		// averages more of the noise (a noisy sphere or torus at 100k points:
		// 8-15 % closer to the truth), but across an edge, a hole's rim or around
		// a part thinner than the patch it mixes surfaces that do not belong
		// together. The spread tells the first two apart: over a flat patch it stays
		// the noise, while an edge or a bend adds to it. Around a thin part both
		// fits wrap the part and read alike, but their normals, which the part's
		// shape leaves loose, do not agree. So a point keeps the wider fit when its
		// spread is at most WideSpreadGrowth times the narrower fit's and the
		// normals agree within WideAgreement (|n . n'|). Only counts at least
		// WideStep times usedK are tried. A growth of 1.15 or 1.25 gained more on
		// the sphere but cost a plate with holes up to 3 or 9 % of its accuracy;
		// without the agreement a noisy figure's limbs lost up to 57 %.
		constexpr double WideSpreadGrowth = 1.1 , WideAgreement = 0.95 , WideStep = 1.5;
		// The same test first takes each point from the run's patch to the middle
		// one, WideReach over Reach times as wide, where the spread grows by at
		// most MiddleSpreadGrowth and the normals agree within MiddleAgreement.
		// Both are looser than the wide step's: over a flat noisy part a fit over
		// the run's patch reads about a seventh less noise than over the middle
		// one (a sphere with noise of 2 cells, 100k points: 1.52 and 1.74 cells
		// at the median), and it tilts more; held to WideAgreement, a dense noisy
		// square kept twice the fits more than 13 degrees off. Chosen on the
		// quality benchmark: with a growth of 1.45 the noisy figure of 20k points
		// came out 1.4 % too large at depth 8, with 1.3 within 0.9 %.
		constexpr double MiddleSpreadGrowth = 1.3 , MiddleAgreement = 0.85;

		// The wider count is read from the fits over usedK of every WideSample-th
		// point (in the tree's order): the medians of a spread over the whole
		// surface need no more, and the fits over usedK of all points then come
		// from the wider searches.
		constexpr size_t WideSample = 8;

		// In: the tree, the run's count usedK and where its searches start. Out: the
		// wider count the noise asks for, 0 when it is under WideStep times usedK.
		template< typename Real , unsigned int Dim >
		unsigned int _WideCount( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , unsigned int usedK , const _SearchStart< Real > &start )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			const size_t count = tree.records().size() , n = ( count + WideSample - 1 ) / WideSample;
			std::vector< Real > spreads( n ) , radii( n );
			_FitRecords( tree , searched , n , []( size_t j ){ return j*WideSample; } , [usedK]( size_t ){ return usedK; } , [&]( const Record &record , const LinearFit< Real , Dim > &fit , const std::vector< Record > &neighbors )
			{
				// The record is row j*WideSample of the tree's.
				const size_t j = (size_t)( &record - tree.records().data() ) / WideSample;
				spreads[j] = fit.spread;
				radii[j] = neighbors.empty() ? 0 : Point< Real , Dim >::Length( neighbors.back().position - record.position );
			} , start );
			const Real noise = Median( spreads ) , radius = Median( radii );
			const double wanted = noise>0 && radius>0 ? _WantedNeighbors( usedK , noise , radius , searched.records().size() , WideReach ) : 0;
			return wanted>=WideStep*usedK ? (unsigned int)std::ceil( wanted ) : 0;
		}

		// Fits every point over its usedK, middleK and wideK nearest neighbours
		// (usedK <= middleK <= wideK), from one search, and keeps the widest fit
		// over which the surface stays flat (see MiddleSpreadGrowth and above).
		// Out: the n n^T and spread of each point's kept fit, and in patches the
		// points that kept the middle and the wide one.
		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > _NarrowAndWideFits( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , unsigned int usedK , unsigned int middleK , unsigned int wideK , const _SearchStart< Real > &start , std::vector< Real > &spreads , WidePatches &patches )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			typedef LinearFit< Real , Dim > Fit;
			const size_t count = tree.records().size();
			std::vector< Matrix< Real , Dim , Dim > > covariances = LargePagedVector< Matrix< Real , Dim , Dim > >( count );
			spreads = LargePagedVector< Real >( count );
			// Per point: 0 the narrow fit kept, 1 the middle one, 2 the wide one.
			std::vector< char > kept( count , 0 );
			// |n . n'| for unit normals.
			auto agreement = []( const Fit &a , const Fit &b ){ return std::fabs( (double)Point< Real , Dim >::Dot( a.normal , b.normal ) ); };
			_ForNeighbors( tree , searched , count , []( size_t r ){ return r; } , [wideK]( size_t ){ return wideK; } , [&]( const Record &record , const std::vector< Record > &neighbors )
			{
				// The neighbours come nearest first, so the first usedK are the ones a
				// search for usedK finds, in the same order.
				auto position = [&]( size_t j ){ return neighbors[j].position; };
				const size_t found = neighbors.size() , m = std::min< size_t >( middleK , found );
				const Fit narrow( record.position , std::min< size_t >( usedK , found ) , position ) , middle( record.position , m , position );
				const size_t i = (size_t)record.index;
				char level = middle.spread<=(Real)MiddleSpreadGrowth*narrow.spread && agreement( narrow , middle )>=MiddleAgreement ? 1 : 0;
				const Fit *chosen = level ? &middle : &narrow;
				Fit wide;
				if( level && found>m )
				{
					wide = Fit( record.position , found , position );
					if( wide.spread<=(Real)WideSpreadGrowth*middle.spread && agreement( middle , wide )>=WideAgreement ) chosen = &wide , level = 2;
				}
				_SetOuterProduct( covariances[i] , chosen->normal );
				spreads[i] = chosen->spread;
				kept[i] = level;
			} , start );
			patches.middlePoints = patches.points = 0;
			for( char c : kept ) patches.middlePoints += c==1 , patches.points += c==2;
			return covariances;
		}

		// The noise adaptation of the points of tree over their neighbours in
		// searched, after their first fits over k of them (covariances, spreads and
		// patch radii); spreads end as those of the fits returned. Points more than
		// LocalMargin times noisier than the run, and than floor, get their own
		// count (see _RefitNoisier).
		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > _NoiseAdaptedOver( const KdTree< Real , Dim > &tree , const KdTree< Real , Dim > &searched , unsigned int k , std::vector< Matrix< Real , Dim , Dim > > covariances , std::vector< Real > &spreads , const std::vector< Real > &radii , Real floor , Real cell , Real &noise , unsigned int &usedK , WidePatches &wide )
		{
			noise = Median( spreads );
			Real radius = Median( radii );
			double wanted = noise>0 && radius>0 ? _WantedNeighbors( k , noise , radius , searched.records().size() ) : 0;
			if( wanted>k )
			{
				usedK = (unsigned int)std::ceil( wanted );
				const _SearchStart< Real > start{ &radii , k };
				// The first fits are not needed again: free them before the next.
				std::vector< Matrix< Real , Dim , Dim > >().swap( covariances );
				// The middle patch is WideReach over Reach times as wide as the run's.
				const double ratio = WideReach / Reach;
				wide.middle = (unsigned int)std::ceil( std::min( { usedK * ratio * ratio , MaxNeighbors , (double)searched.records().size() } ) );
				if( wide.middle>usedK )
				{
					wide.neighbors = _WideCount( tree , searched , usedK , start );
					if( wide.neighbors<=wide.middle ) wide.neighbors = 0;
					covariances = _NarrowAndWideFits( tree , searched , usedK , wide.middle , std::max( wide.neighbors , wide.middle ) , start , spreads , wide );
				}
				else
				{
					wide.middle = 0;
					covariances = _NormalCovariances( tree , searched , usedK , start , &spreads , (std::vector< Real > *)nullptr , (std::vector< Real > *)nullptr );
				}
				noise = Median( spreads );
			}
			// Even a clean run (no spread at the median) may have a noisy part.
			if( std::isfinite( floor ) ) _RefitNoisier( tree , searched , k , usedK , noise , floor , cell , radii , covariances , spreads );
			return covariances;
		}

		// The noise adaptation after the first fits over k neighbours in tree; on
		// noisy data over a thinning of tree when it is dense against cell (see
		// PatchCells), stride its stride (1 for none).
		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > _NoiseAdapted( const KdTree< Real , Dim > &tree , unsigned int k , std::vector< Matrix< Real , Dim , Dim > > covariances , std::vector< Real > &spreads , std::vector< Real > &radii , Real floor , Real cell , Real &noise , unsigned int &usedK , WidePatches &wide , unsigned int &stride )
		{
			stride = 1;
			const Real radius = Median( radii );
			const double wanted = radius>0 ? _WantedNeighbors( k , Median( spreads ) , radius , tree.records().size() ) : 0;
			if( wanted>k ) stride = _ThinningStride( tree , (const std::vector< size_t > *)nullptr , (unsigned int)std::ceil( wanted ) , cell );
			if( stride==1 ) return _NoiseAdaptedOver( tree , tree , k , std::move( covariances ) , spreads , radii , floor , cell , noise , usedK , wide );

			const KdTree< Real , Dim > thinned( _EveryStrideth( tree , stride ) );
			std::vector< Real > thinnedRadii;
			std::vector< Matrix< Real , Dim , Dim > >().swap( covariances );
			covariances = _NormalCovariances( tree , thinned , k , _SearchStart< Real >{ &radii , k , stride } , &spreads , &thinnedRadii , (std::vector< Real > *)nullptr );
			return _NoiseAdaptedOver( tree , thinned , k , std::move( covariances ) , spreads , thinnedRadii , floor , cell , noise , usedK , wide );
		}

		// The fits of GetNormalCovariances( tree , k , ... ) after the points
		// leftOut were taken out of the last round's points: in, the last round's
		// fits of the points of tree (covariances, spreads, radii and
		// planarities, by point index); out, this round's. Only a point with a
		// point taken out within its patch radius is fitted again: the others
		// have the same k nearest, in the same order, and keep their fits.
		template< typename Real , unsigned int Dim >
		void _RefitNearLeftOut( const KdTree< Real , Dim > &tree , unsigned int k , const std::vector< Point< Real , Dim > > &leftOut , std::vector< Matrix< Real , Dim , Dim > > &covariances , std::vector< Real > &spreads , std::vector< Real > &radii , std::vector< Real > &planarities )
		{
			typedef typename KdTree< Real , Dim >::Record Record;
			const size_t count = tree.records().size();
			if( leftOut.empty() || !count ) return;

			// The rows of tree (in its order) whose patch held a point taken out.
			const KdTree< Real , Dim > outTree( leftOut );
			std::vector< char > near( count , 0 );
			struct alignas( 64 ) Found { std::vector< Record > records; };
			std::vector< Found > found( std::max< unsigned int >( 1 , ThreadPool::DefaultThreadCount ) );
			ThreadPool::ParallelFor( count , [&]( unsigned int t , size_t r )
			{
				const Record &record = tree.records()[r];
				found[t].records.clear();
				// A hair wider: the radius is a square root, and squared again it may
				// fall short of the last neighbour's own distance.
				outTree.ballQuery( record.position , radii[ (size_t)record.index ] * (Real)( 1 + 1e-6 ) , found[t].records );
				near[r] = !found[t].records.empty();
			} , (unsigned int)found.size() );
			std::vector< size_t > rows;
			for( size_t r=0 ; r<count ; r++ ) if( near[r] ) rows.push_back( r );

			_FitRecords( tree , tree , rows.size() , [&]( size_t j ){ return rows[j]; } , [k]( size_t ){ return k; } , [&]( const Record &record , const LinearFit< Real , Dim > &fit , const std::vector< Record > &neighbors )
			{
				_SetOuterProduct( covariances[ record.index ] , fit.normal );
				spreads[ record.index ] = fit.spread;
				planarities[ record.index ] = fit.planarity;
				if( !neighbors.empty() ) radii[ record.index ] = Point< Real , Dim >::Length( neighbors.back().position - record.position );
			} );
		}

		template< typename Real , unsigned int Dim >
		std::vector< Matrix< Real , Dim , Dim > > GetNoiseAdaptedNormalCovariances( const std::vector< Point< Real , Dim > > &points , unsigned int k , Real &noise , unsigned int &usedK , std::vector< size_t > *isolated , std::vector< Real > *spreads , Real localFloor , WidePatches *wide , Real cell , unsigned int *stride , unsigned int *spanningK )
		{
			noise = 0 , usedK = k;
			if( spanningK ) *spanningK = k;
			unsigned int unused;
			unsigned int &thinning = stride ? *stride : unused;
			thinning = 1;
			WidePatches none;
			WidePatches &widened = wide ? *wide : none;
			widened = WidePatches();
			if( isolated ) isolated->clear();
			if( spreads ) spreads->clear();
			if( points.empty() ) return {};
			// The points of this round, where each stands in points (none: the same),
			// and the points left out so far.
			std::vector< Point< Real , Dim > > kept;
			std::vector< size_t > origin , dropped;
			// The fits of the points of this round as the last round left them, and
			// the points the last round left out.
			std::vector< Matrix< Real , Dim , Dim > > covariances;
			std::vector< Real > fitSpreads , radii , planarities;
			std::vector< Point< Real , Dim > > leftOut;
			for( unsigned int round=0 ; ; round++ )
			{
				const std::vector< Point< Real , Dim > > &current = round ? kept : points;
				std::vector< size_t > found;
				{
					KdTree< Real , Dim > tree( current );
					if( round==0 && k )
					{
						k = usedK = _SpanningCount( tree , k );
						if( spanningK ) *spanningK = k;
					}
					if( round ) _RefitNearLeftOut( tree , k , leftOut , covariances , fitSpreads , radii , planarities );
					else covariances = GetNormalCovariances( tree , k , &fitSpreads , &radii , isolated ? &planarities : nullptr );
					if( isolated && round<OutlierRounds ) found = IsolatedPoints( radii , planarities , round ? LaterIsolationRatio : IsolationRatio , (Real)FarShare * LongestBoxSide< Real , Dim >( current.size() , [&]( size_t i ){ return current[i]; } , []( size_t ){ return true; } ) );
					if( found.empty() )
					{
						covariances = _NoiseAdapted( tree , k , std::move( covariances ) , fitSpreads , radii , localFloor , cell , noise , usedK , widened , thinning );
						if( spreads ) *spreads = std::move( fitSpreads );
						if( isolated ) std::sort( dropped.begin() , dropped.end() ) , *isolated = std::move( dropped );
						return covariances;
					}
				}
				// The stray points' fits are what marks them, but they also tilt the
				// fits of the surface points near them: fit again without them.
				std::vector< Point< Real , Dim > > next;
				std::vector< size_t > nextOrigin;
				next.reserve( current.size() - found.size() ) , nextOrigin.reserve( current.size() - found.size() );
				leftOut.clear();
				// The fits of the points kept move with them (the places only fall).
				for( size_t i=0 , f=0 ; i<current.size() ; i++ )
				{
					const size_t index = origin.empty() ? i : origin[i];
					if( f<found.size() && found[f]==i ){ dropped.push_back( index ) , leftOut.push_back( current[i] ) ; f++; continue; }
					const size_t j = next.size();
					covariances[j] = covariances[i] , fitSpreads[j] = fitSpreads[i] , radii[j] = radii[i] , planarities[j] = planarities[i];
					next.push_back( current[i] ) , nextOrigin.push_back( index );
				}
				covariances.resize( next.size() ) , fitSpreads.resize( next.size() ) , radii.resize( next.size() ) , planarities.resize( next.size() );
				kept = std::move( next ) , origin = std::move( nextOrigin );
			}
		}
	}
}

#endif // UNSIGNED_NORMALS_INCLUDED
