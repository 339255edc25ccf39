// Nonlinear Gauss-Seidel relaxation of a product-system energy.
//
// Along one coordinate the energy is a quartic, so each update moves the
// coefficient to the exact minimiser among the real roots of the cubic
// derivative. There is no step size and no convergence test: each solver
// runs a fixed number of sweeps.
#ifndef ORVANE_SOLVERS_INCLUDED
#define ORVANE_SOLVERS_INCLUDED

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <cstdint>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "Tarsel/Messages.h"
#include "Tarsel/Polynomial.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.windowTable.h"
#include "Include/SystemEnergy.Products.h"
#include "Orvane/Orvane.SweepBlocks.h"

namespace Tarsel
{
	namespace PoissonSolvers
	{
		// The derivative p' and the second derivative p'' of the quartic p at s.
		inline double QuarticSlope( const ProductSystem::Quartic &p , double s ){ return p[1] + s*( 2*p[2] + s*( 3*p[3] + s*4*p[4] ) ); }
		inline double QuarticCurvature( const ProductSystem::Quartic &p , double s ){ return 2*p[2] + s*( 6*p[3] + s*12*p[4] ); }

		// The search for a root of the rising p' in [lo,hi] (slope(lo) <= 0 <=
		// slope(hi); a bound may be infinite, p' being monotone on that side) from
		// s, by Newton steps that fall back to bisection, one step at a time.
		struct _RisingRootSearch
		{
			const ProductSystem::Quartic *p;
			double lo , hi , s;
			double *root;   // where the root goes
			int steps;

			// One step; true once *root is set.
			bool step( void )
			{
				const ProductSystem::Quartic &q = *p;
				if( steps++==100 ){ *root = s ; return true; }
				double d = QuarticSlope( q , s );
				if( d==0 ){ *root = s ; return true; }
				if( d<0 ) lo = s; else hi = s;
				const double curvature = QuarticCurvature( q , s );
				double t = s - d / curvature;
				if( t>lo && t<hi )
				{
					// Newton's error after this step is about the third derivative over
					// twice the second times the step squared: below a tenth of the last
					// digit of t, the step that would only confirm t is spared.
					const double step = t-s , third = 6*q[3] + 24*q[4]*s;
					if( std::fabs( third ) * step * step<=2e-16 * std::fabs( curvature * t ) ){ *root = t ; return true; }
				}
				else
				{
					if( std::isfinite( lo ) && std::isfinite( hi ) ) t = 0.5*( lo + hi );
					else t = d<0 ? s + std::max( 1e-300 , 2*std::fabs( s ) ) : s - std::max( 1e-300 , 2*std::fabs( s ) );
				}
				// Newton converges from one side, so the bracket alone may never close.
				if( !( std::fabs( t-s )>1e-15*std::fabs( t ) ) || !( hi-lo>1e-15*std::fabs( t ) ) ){ *root = t ; return true; }
				s = t;
				return false;
			}
		};

		// The root searches of _CoerciveMinimizer for one quartic, and its choice
		// among the roots once they are found.
		struct _CoercivePlan
		{
			bool left = false , right = false;   // whether p' has a rising root left of its critical points / right of them
			double a = 0 , b = 0;                // those roots

			// Out: the searches for the roots (at most 2), which write to a and b.
			unsigned int start( const ProductSystem::Quartic &p , _RisingRootSearch *searches )
			{
				const double Infinity = std::numeric_limits< double >::infinity();
				const double disc = 36*p[3]*p[3] - 96*p[4]*p[2];
				if( !( disc>0 ) )
				{
					// p' never falls: one root. p[2] >= 0 here; the quadratic step is the
					// natural start, the inflection point of p' the start without it.
					left = true , right = false;
					searches[0] = _RisingRootSearch{ &p , -Infinity , Infinity , p[2]>0 ? -p[1] / ( 2*p[2] ) : -p[3] / ( 4*p[4] ) , &a , 0 };
					return 1;
				}
				// p' has a local maximum at s1 and a minimum at s2. An outer root
				// starts from the quadratic model of p' at its critical point, which
				// lands beyond the root, where Newton steps run straight to it.
				const double r = std::sqrt( disc ) , s1 = ( -6*p[3] - r ) / ( 24*p[4] ) , s2 = ( -6*p[3] + r ) / ( 24*p[4] );
				// The second derivative of p' is -r at s1 and r at s2.
				const double d1 = QuarticSlope( p , s1 ) , d2 = QuarticSlope( p , s2 );
				left = d1>=0 , right = d2<=0;
				unsigned int count = 0;
				if( left ) searches[ count++ ] = _RisingRootSearch{ &p , -Infinity , s1 , s1 - std::sqrt( 2*d1 / r ) , &a , 0 };
				if( right ) searches[ count++ ] = _RisingRootSearch{ &p , s2 , Infinity , s2 + std::sqrt( -2*d2 / r ) , &b , 0 };
				return count;
			}

			// The minimiser, once the searches are done.
			double step( const ProductSystem::Quartic &p ) const
			{
				double best = left && ( !right || p( a )<=p( b ) ) ? a : b;
				// Not moving costs nothing.
				return std::isfinite( best ) && p( best )<=0 ? best : 0.;
			}
		};

		// The minimiser of p (p[0] = 0) for p[4] > 0 and finite coefficients, which
		// has a real critical point. p' rises at both of its outer roots, which lie
		// outside the critical points of p' (when p' has any) and are the minima;
		// each is bracketed and refined by Newton steps that fall back to
		// bisection, which costs a fraction of the closed form and keeps every
		// digit. On a tie the left root wins. A step that would raise the energy
		// is never taken.
		inline double _CoerciveMinimizer( const ProductSystem::Quartic &p )
		{
			_CoercivePlan plan;
			_RisingRootSearch searches[2];
			unsigned int count = plan.start( p , searches );
			for( unsigned int j=0 ; j<count ; j++ ) while( !searches[j].step() );
			return plan.step( p );
		}

		// The minimisers of several coercive quartics at once, each exactly as
		// _CoerciveMinimizer finds it. A root's Newton steps form one chain of
		// dependent divisions; the searches of a batch are independent, so they
		// take a step each in turn and their chains overlap (with the chunk's fits
		// taken first, about 3 % of a run on all cores; no change on one).
		struct CoerciveBatch
		{
			static const unsigned int MaxQuartics = 64;

			// In: count <= MaxQuartics coercive quartics, p[0] = 0, finite. Out:
			// step[k] = _CoerciveMinimizer( *p[k] ).
			void minimize( const ProductSystem::Quartic *const *p , unsigned int count , double *step )
			{
				unsigned int searches = 0;
				for( unsigned int k=0 ; k<count ; k++ ) _plans[k] = _CoercivePlan() , searches += _plans[k].start( *p[k] , _searches + searches );
				// A finished search leaves the list.
				while( searches ) for( unsigned int j=0 ; j<searches ; ) if( _searches[j].step() ) _searches[j] = _searches[ --searches ]; else j++;
				for( unsigned int k=0 ; k<count ; k++ ) step[k] = _plans[k].step( *p[k] );
			}
		protected:
			_CoercivePlan _plans[ MaxQuartics ];
			_RisingRootSearch _searches[ 2*MaxQuartics ];
		};

		// Sets p's coefficients below 1e-24 in magnitude to zero. Out: whether p is
		// then finite with a positive quartic term, the case of _CoerciveMinimizer.
		inline bool _Coercive( ProductSystem::Quartic &p )
		{
			for( int a=0 ; a<5 ; a++ ) if( std::fabs( p[a] )<1e-24 ) p[a] = 0;
			bool finite = true;
			for( int a=0 ; a<5 ; a++ ) finite &= std::isfinite( p[a] );
			return finite && p[4]>0;
		}

		// The step s minimising the quartic p (p[0] = 0 is the current energy)
		// among the real roots of p'. Coefficients below 1e-24 in magnitude count
		// as zero. Returns false when p' has no real root; step is NaN when every
		// root is NaN.
		//
		// The closed-form roots lose most of their digits when the quadratic term
		// dwarfs the quartic one (the cubic formula subtracts nearly equal
		// numbers), and such a root can land far from any critical point with a
		// higher energy than not moving at all; repeated over the sweeps the
		// energy then runs away. So every root is polished by Newton's method on
		// p', the Newton step from 0 joins the candidates, and a step that would
		// raise the energy is never taken.
		//
		// A positive quartic term, which every coordinate of the reconstruction
		// has, takes the faster road of _CoerciveMinimizer to the same minimiser;
		// the closed form serves the rest.
		inline bool MinimizingStep( ProductSystem::Quartic p , double &step )
		{
			if( _Coercive( p ) ){ step = _CoerciveMinimizer( p ) ; return true; }
			Polynomial::Polynomial< 1 , 3 , double , double > derivative;
			for( int a=0 ; a<4 ; a++ ) derivative.coefficients[a] = ( a+1 ) * p[a+1];
			double roots[4];
			unsigned int count = derivative.roots( roots , 1e-24 );
			if( !count ) return false;
			auto polish = [&]( double s )
			{
				for( int it=0 ; it<4 && std::isfinite( s ) ; it++ )
				{
					double d = QuarticSlope( p , s ) , dd = QuarticCurvature( p , s );
					if( d==0 || dd==0 ) break;
					double t = s - d / dd;
					if( !( std::fabs( QuarticSlope( p , t ) )<std::fabs( d ) ) ) break;
					s = t;
				}
				return s;
			};
			for( unsigned int r=0 ; r<count ; r++ ) roots[r] = polish( roots[r] );
			if( p[2]>0 ) roots[ count++ ] = polish( -p[1] / ( 2*p[2] ) );
			double best = roots[0];
			for( unsigned int r=1 ; r<count ; r++ ) if( std::isnan( best ) || p( best )>p( roots[r] ) ) best = roots[r];
			// Not moving costs nothing: never take a step that raises the energy.
			if( !std::isnan( best ) && !( p( best )<=0 ) ) best = 0;
			step = best;
			return true;
		}

		// Moves x[i] to the minimiser of the coordinate quartic q. Returns false
		// when q is degenerate (no real critical point).
		inline bool _MoveCoordinate( const ProductSystem::Quartic &q , Eigen::VectorXd &x , size_t i )
		{
			double step;
			if( !MinimizingStep( q , step ) ) return false;
			if( !std::isnan( step ) ) x[ (Eigen::Index)i ] += step;
			return true;
		}

		// Moves x[i] to the minimiser of the energy along coordinate i (thread is
		// the worker's index, for the indexer's scratch). Returns false when the
		// coordinate quartic is degenerate (no real critical point).
		template< typename Energy >
		bool UpdateCoordinate( const Energy &energy , Eigen::VectorXd &x , size_t i , unsigned int thread )
		{
			return _MoveCoordinate( energy.coordinateQuarticFit( x , i , thread ) , x , i );
		}

		// A colour list too short to keep every worker busy well beyond the cost of
		// waking it runs on fewer workers; the updates, and so the result, are the same.
		inline unsigned int _ThreadsFor( size_t updates )
		{
			static const size_t MinUpdatesPerThread = 128;
			return (unsigned int)std::min< size_t >( ThreadPool::DefaultThreadCount , std::max< size_t >( 1 , updates / MinUpdatesPerThread ) );
		}

		// Updates are run in chunks of this many coordinates of one colour list: the
		// windows of a whole chunk are looked up first and what the fits will read
		// is asked of the caches, so the fits find it there rather than wait on
		// memory one update at a time. The updates of one colour are independent,
		// so this changes nothing in the result.
		static const size_t SweepChunk = 64;

		// One worker's windows and vertices of a chunk.
		struct ChunkWindows
		{
			Hat::NeighborsAndElements windows[ SweepChunk ];
			Hat::Offset offsets[ SweepChunk ];
			static_assert( CoerciveBatch::MaxQuartics>=SweepChunk , "a chunk's quartics are minimised in one batch" );
			ProductSystem::Quartic fits[ SweepChunk ];
			CoerciveBatch batch;
			double largestStep = 0;   // the largest |step| of the worker's updates in the current sweep
		};

		// When a level's sweeps stop early: once a sweep's largest step is below
		// stopRatio times the largest step of the level's first sweep (never when
		// stopRatio is 0). The largest step is the same for any split of the work
		// among threads, and so is the sweep the level stops at.
		struct SweepStop
		{
			double stopRatio = 0 , first = -1;
			bool done( double largestStep ){ if( first<0 ) first = largestStep ; return stopRatio>0 && largestStep<=stopRatio*first; }
		};

		// The windows of a level's degrees of freedom, kept for the whole solve of a
		// level when they take no more room than this: larger tables are read from
		// memory at about the cost of the tree walks they save.
		static const size_t MaxWindowTableBytes = (size_t)32<<20;

		// Where the windows of a level's sweeps come from: a table when the level is
		// small enough, else the indexer.
		template< typename Energy >
		Hat::WindowTable _SweepTable( const Energy &energy )
		{
			size_t count = energy.indexer.dofNum();
			if( Hat::WindowTable::Bytes( count , energy.windowNeedsElements() )>MaxWindowTableBytes ) return Hat::WindowTable();
			return Hat::WindowTable( energy.indexer , count , energy.windowNeedsElements() );
		}

		// Updates the coordinates list[begin..end) (at most SweepChunk) with one
		// worker's scratch: all windows and prefetches first, then the fits.
		template< typename Energy , typename List >
		bool _UpdateChunk( const Energy &energy , Eigen::VectorXd &x , const List &list , size_t begin , size_t end , unsigned int thread , const Hat::WindowTable &table , ChunkWindows &chunk )
		{
			for( size_t j=begin ; j<end ; j++ )
			{
				size_t i = (size_t)list[j] , k = j-begin;
				if( table.size() ) chunk.windows[k] = table.window( i ) , chunk.offsets[k] = table.offset( i );
				else energy.coordinateWindow( i , thread , chunk.windows[k] ) , chunk.offsets[k] = energy.indexer.functionOffset( i );
				energy.prefetchCoordinate( x , chunk.windows[k] );
			}
			// The fits of one colour read none of the chunk's other coordinates, so
			// they are all taken first and the coercive ones minimised together.
			const ProductSystem::Quartic *coercive[ SweepChunk ] = {};
			unsigned int slot[ SweepChunk ] , coerciveCount = 0;
			double steps[ SweepChunk ];
			for( size_t j=begin ; j<end ; j++ )
			{
				const size_t k = j-begin;
				ProductSystem::Quartic &q = chunk.fits[k];
				q = energy.coordinateQuarticFit( x , (size_t)list[j] , chunk.windows[k] , chunk.offsets[k] );
				if( _Coercive( q ) ) slot[k] = coerciveCount , coercive[ coerciveCount++ ] = &q;
				else slot[k] = SweepChunk;
			}
			chunk.batch.minimize( coercive , coerciveCount , steps );
			for( size_t j=begin ; j<end ; j++ )
			{
				const size_t k = j-begin;
				const Eigen::Index i = (Eigen::Index)list[j];
				double step = slot[k]<SweepChunk ? steps[ slot[k] ] : 0;
				if( slot[k]==SweepChunk && !MinimizingStep( chunk.fits[k] , step ) ) return false;
				if( std::isnan( step ) ) continue;
				const double before = x[i];
				x[i] += step;
				chunk.largestStep = std::max( chunk.largestStep , std::fabs( x[i] - before ) );
			}
			return true;
		}

		// A large level is swept cube by cube (SweepBlocks): colour c runs on a cube
		// once every neighbouring cube has run colours below c, and only then. A
		// function reads only the functions within one vertex of it, so every
		// update reads the same values as when each colour runs over the whole
		// level in turn, and the result is the same on any number of threads; but
		// a thread passes over its part of the level once, a few cubes around the
		// current one in the caches, instead of streaming the whole level through
		// them once a colour.
		//
		// log2 of a cube's side in vertices: measured best at depth 8 among 1 to 5
		// (a cube of 8 vertices a side holds about 15 functions of a colour near a
		// surface, enough for a chunk's prefetches to overlap).
		static const unsigned int SweepBlockSide = 3;

		// The sweep's progress: the colours each cube has run, and which cube a
		// thread is running a colour on. Each thread takes a run of cubes in
		// order, but may advance any cube, one colour at a time under the cube's
		// flag, once the cube's neighbours have run the colours below. A thread
		// waits only while another runs a colour on the cube it needs.
		struct _BlockSweepState
		{
			const SweepBlocks &blocks;
			const bool shared;   // more than one thread: the flags are taken
			std::unique_ptr< std::atomic< unsigned char >[] > done;
			std::unique_ptr< std::atomic< bool >[] > busy;

			_BlockSweepState( const SweepBlocks &b , bool s ) : blocks( b ) , shared( s ) , done( new std::atomic< unsigned char >[ b.blocks ] ) , busy( new std::atomic< bool >[ b.blocks ] ){ reset(); }

			// Every cube back to no colour run, for the next sweep.
			void reset( void ){ for( size_t i=0 ; i<blocks.blocks ; i++ ) done[i].store( 0 , std::memory_order_relaxed ) , busy[i].store( false , std::memory_order_relaxed ); }

			// Runs the colours done[b]..colours-1 on cube b, first bringing every
			// neighbouring cube to the colour about to run.
			template< typename Run >
			void bring( size_t b , unsigned int colours , unsigned int thread , Run &run )
			{
				for( unsigned int c ; ( c = done[b].load( std::memory_order_acquire ) )<colours ; )
				{
					for( size_t n=blocks.neighborStarts[b] ; n<blocks.neighborStarts[b+1] ; n++ )
						while( done[ blocks.neighbors[n] ].load( std::memory_order_acquire )<c ) bring( blocks.neighbors[n] , c , thread , run );
					if( shared && busy[b].exchange( true , std::memory_order_acquire ) ){ while( busy[b].load( std::memory_order_relaxed ) ) std::this_thread::yield(); continue; }
					if( done[b].load( std::memory_order_relaxed )==c )
					{
						run( c , b , thread );
						done[b].store( (unsigned char)( c+1 ) , std::memory_order_release );
					}
					if( shared ) busy[b].store( false , std::memory_order_release );
				}
			}
		};

		// One sweep by cubes on scratch.size() threads, one run of cubes each, with
		// state made for blocks and that many threads and reset here.
		template< typename Energy , typename ColourLists >
		void _BlockSweep( _BlockSweepState &state , const ColourLists &mcIndices , const Energy &energy , Eigen::VectorXd &x , const Hat::WindowTable &table , std::vector< ChunkWindows > &scratch )
		{
			const SweepBlocks &blocks = state.blocks;
			const unsigned int threads = (unsigned int)scratch.size();
			state.reset();
			auto run = [&]( unsigned int c , size_t b , unsigned int thread )
			{
				const size_t end = blocks.begin( c , b+1 );
				for( size_t j=blocks.begin( c , b ) ; j<end ; j+=SweepChunk )
					if( !_UpdateChunk( energy , x , mcIndices[c] , j , std::min( end , j+SweepChunk ) , thread , table , scratch[thread] ) ) ERROR_OUT( "Expected roots!" );
			};
			ThreadPool::ParallelFor( threads , [&]( unsigned int thread , size_t r )
			{
				const size_t b0 = blocks.blocks * r / threads , b1 = blocks.blocks * (r+1) / threads;
				for( size_t b=b0 ; b<b1 ; b++ ) state.bring( b , 8 , thread , run );
			} , threads , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		}

		// One sweep of the colour lists, each over the whole level in turn.
		template< typename Energy , typename ColourLists >
		void _ColourSweep( const ColourLists &mcIndices , const Energy &energy , Eigen::VectorXd &x , const Hat::WindowTable &table , std::vector< ChunkWindows > &scratch )
		{
			for( const auto &list : mcIndices )
			{
				size_t chunks = ( list.size() + SweepChunk - 1 ) / SweepChunk;
				ThreadPool::ParallelFor( chunks , [&]( unsigned int thread , size_t c )
				{
					if( !_UpdateChunk( energy , x , list , c*SweepChunk , std::min( list.size() , (c+1)*SweepChunk ) , thread , table , scratch[thread] ) ) ERROR_OUT( "Expected roots!" );
				} , _ThreadsFor( list.size() ) , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 128 / SweepChunk );
			}
		}

		// Sweeps of the colour lists by chunks, for an energy that hands out its
		// windows, by cubes when the level is large; at most iters, fewer
		// when stop says so. Returns the sweeps run.
		template< typename Energy , typename ColourLists >
		auto _ChunkedSweeps( const ColourLists &mcIndices , const Energy &energy , Eigen::VectorXd &x , unsigned int iters , SweepStop stop , bool windowTable , int ) -> decltype( energy.coordinateWindow( 0 , 0 , std::declval< Hat::NeighborsAndElements & >() ) , 0u )
		{
			const Hat::WindowTable table = windowTable ? _SweepTable( energy ) : Hat::WindowTable();
			// Levels small enough for a table of their windows fit in the caches as they are.
			const SweepBlocks blocks = !table.size() ? MakeSweepBlocks( mcIndices , energy.indexer , SweepBlockSide ) : SweepBlocks();
			std::vector< ChunkWindows > scratch( std::max< unsigned int >( 1 , ThreadPool::DefaultThreadCount ) );
			_BlockSweepState state( blocks , scratch.size()>1 );
			for( unsigned int it=0 ; it<iters ; it++ )
			{
				for( ChunkWindows &s : scratch ) s.largestStep = 0;
				if( blocks.blocks ) _BlockSweep( state , mcIndices , energy , x , table , scratch );
				else _ColourSweep( mcIndices , energy , x , table , scratch );
				double largest = 0;
				for( const ChunkWindows &s : scratch ) largest = std::max( largest , s.largestStep );
				if( stop.done( largest ) ) return it+1;
			}
			return iters;
		}

		// The same, one coordinate at a time, for any other energy; every sweep runs.
		template< typename Energy , typename ColourLists >
		unsigned int _ChunkedSweeps( const ColourLists &mcIndices , const Energy &energy , Eigen::VectorXd &x , unsigned int iters , SweepStop , bool , long )
		{
			for( unsigned int it=0 ; it<iters ; it++ )
				for( const auto &list : mcIndices )
					ThreadPool::ParallelFor( list.size() , [&]( unsigned int thread , size_t j )
					{
						if( !UpdateCoordinate( energy , x , (size_t)list[j] , thread ) ) ERROR_OUT( "Expected roots!" );
					} , _ThreadsFor( list.size() ) );
			return iters;
		}

		// The serial sweeps in index order, one coordinate at a time; for an energy
		// that hands out its windows, from a table when the level is small enough.
		template< typename Energy >
		void _SerialSweeps( const Energy &energy , Eigen::VectorXd &x , unsigned int iters , long )
		{
			for( unsigned int it=0 ; it<iters ; it++ )
				for( size_t i=0 ; i<energy.indexer.dofNum() ; i++ )
					if( !UpdateCoordinate( energy , x , i , 0 ) ) ERROR_OUT( "Expected roots!" );
		}
		template< typename Energy >
		auto _SerialSweeps( const Energy &energy , Eigen::VectorXd &x , unsigned int iters , int ) -> decltype( energy.coordinateWindow( 0 , 0 , std::declval< Hat::NeighborsAndElements & >() ) , void() )
		{
			const Hat::WindowTable table = _SweepTable( energy );
			if( !table.size() ) return _SerialSweeps( energy , x , iters , 0L );
			for( unsigned int it=0 ; it<iters ; it++ )
				for( size_t i=0 ; i<energy.indexer.dofNum() ; i++ )
					if( !_MoveCoordinate( energy.coordinateQuarticFit( x , i , table.window( i ) , table.offset( i ) ) , x , i ) ) ERROR_OUT( "Expected roots!" );
		}

		// The energy the solvers report: over the level's elements where the energy
		// offers that (see CascadicSystemEnergy::elementValue), else its value.
		template< typename Energy >
		auto ReportedEnergy( const Energy &energy , const Eigen::VectorXd &x , int ) -> decltype( energy.elementValue( x ) ){ return energy.elementValue( x ); }
		template< typename Energy >
		ProductSystem::EnergyPair ReportedEnergy( const Energy &energy , const Eigen::VectorXd &x , long ){ return energy.value( x ); }
		template< typename Energy >
		ProductSystem::EnergyPair ReportedEnergy( const Energy &energy , const Eigen::VectorXd &x ){ return ReportedEnergy( energy , x , 0 ); }

		// The solvers' report line: energies before and after, sweeps and seconds.
		inline void PrintSolveReport( unsigned int depth , double initial , ProductSystem::EnergyPair final , unsigned int iters , double seconds )
		{
			std::ostream &out = Tarsel::Progress();
			std::ios::fmtflags flags = out.flags();
			std::streamsize precision = out.precision();
			out << std::fixed << std::setprecision( 5 );
			out << "\tError[" << std::setw( 3 ) << ( 1u<<depth ) << "]: " << std::setw( 9 ) << initial << " -> " << final.first + final.second << " = " << final.first << " + " << final.second;
			out.flags( flags ) , out.precision( precision );
			out << "\titers = " << iters;
			out << std::fixed << std::setprecision( 2 ) << "\t" << std::setw( 6 ) << seconds << " (s)" << std::endl;
			out.flags( flags ) , out.precision( precision );
		}

		// The energy ReportedEnergy gives as one number, when the report line is due
		// (verbose > 1); else 0, and nothing is evaluated.
		template< typename Energy >
		double InitialReportedEnergy( const Energy &energy , const Eigen::VectorXd &x , int verbose )
		{
			if( verbose<=1 ) return 0;
			ProductSystem::EnergyPair e = ReportedEnergy( energy , x );
			return e.first + e.second;
		}

		// iters sweeps over the degrees of freedom of the level, in index order, on
		// the calling thread. depth is only printed; the report line is printed
		// when verbose > 1. The functions past the degrees of freedom (an adapted
		// level's ring) stand for the function outside the level's band and keep
		// their values, as in the parallel solver.
		template< typename Energy >
		void SerialGaussSeidelSolve( unsigned int depth , const Energy &energy , Eigen::VectorXd &x , unsigned int iters , int verbose )
		{
			double start = Time();
			double initial = InitialReportedEnergy( energy , x , verbose );
			if( iters ) _SerialSweeps( energy , x , iters , 0 );
			if( verbose>1 ) PrintSolveReport( depth , initial , ReportedEnergy( energy , x ) , iters , Time()-start );
		}

		// iters sweeps over the degrees of freedom listed in mcIndices, one colour
		// list after the other. The functions of one colour share no cell of
		// support, so the updates of a list run concurrently and the result does
		// not depend on the thread count. With stopRatio > 0 the sweeps stop once
		// one moves no coefficient by more than stopRatio times the largest move of
		// the first (the same sweep on any thread count). Returns the sweeps run;
		// the report line gives that number. With windowTable false the windows of
		// a small level are walked each sweep rather than kept in a table (about
		// 150 bytes per degree of freedom): worth it for a level that runs few
		// sweeps and is the largest of the run.
		template< typename Energy , typename ColourLists >
		unsigned int ParallelGaussSeidelSolve( unsigned int depth , const ColourLists &mcIndices , const Energy &energy , Eigen::VectorXd &x , unsigned int iters , int verbose , double stopRatio=0 , bool windowTable=true )
		{
			double start = Time();
			double initial = InitialReportedEnergy( energy , x , verbose );
			SweepStop stop;
			stop.stopRatio = stopRatio;
			unsigned int run = iters ? _ChunkedSweeps( mcIndices , energy , x , iters , stop , windowTable , 0 ) : 0;
			if( verbose>1 ) PrintSolveReport( depth , initial , ReportedEnergy( energy , x ) , run , Time()-start );
			return run;
		}
	}
}

#endif // ORVANE_SOLVERS_INCLUDED
