// The plan of the adapted hierarchy's octree, made in parallel: which nodes of
// every tree depth exist and what they carry, as brick masks (Include/Hat.brickMask.h).
//
// Bricks are kept in increasing Morton order, so "brick order, then bit order"
// is the depth-first order of the tree, and ranks in that order are prefix sums
// of popcounts. Each brick is computed from its 26 neighbours alone, so the
// result does not depend on how bricks are shared out among threads.
//
// What the masks hold, at tree depth L (space depth L-1, last vertex 2^(L-1)),
// with r the dilation radius and a an occupied cell:
//   - degrees of freedom: the in-cube vertices of the windows [a-r, a+r+1]^3;
//   - refined parents: those covering an in-tree entry of such a dilation window
//     or of the 3x3x3 window around a degree of freedom (the windows whose nodes
//     the queries need); the nodes are their children;
//   - ring functions (in-cube vertices next to a degree of freedom) and elements
//     (in-cube cells with a degree of freedom as a corner), numbered as if found
//     by going through the degrees of freedom in order and through each one's
//     3x3x3 window in order: by ( first degree of freedom next to them , position
//     in its window ).
#ifndef HAT_ADAPTED_PLAN_INCLUDED
#define HAT_ADAPTED_PLAN_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "Include/Hat.brickMask.h"
#include "Include/Hat.morton.h"
#include "Include/Hat.neighborhood.h"
#include "Include/Hat.sortedSet.h"
#include "Include/OrderedSampler.h"
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace AdaptedBuild
		{
			// Morton keys of the distinct finest cells (tree depth depth+1) holding a position, increasing.
			inline std::vector< uint64_t > FinestCellKeys( size_t count , const std::function< Point< double , 3 > ( size_t ) > &positions , unsigned int depth )
			{
				return SortedSet( count , 1 , [&]( size_t i , uint64_t *key )
				{
					std::array< int , 3 > c = SamplerCell< 3 >( positions( i ) , 1u<<depth );
					*key = MortonKey( c[0] , c[1] , c[2] );
				} );
			}

			// Bricks with a mask each, in increasing key order.
			struct BrickSet
			{
				std::vector< uint64_t > keys;
				std::vector< Mask > masks;

				// The mask of brick key, appended unless it is the last one already (keys
				// come in increasing order).
				Mask &last( uint64_t key )
				{
					if( keys.empty() || keys.back()!=key ) keys.push_back( key ) , masks.push_back( Mask() );
					return masks.back();
				}
			};

			// The bricks of increasing node keys.
			inline BrickSet Bricks( const std::vector< uint64_t > &nodeKeys )
			{
				BrickSet s;
				for( uint64_t k : nodeKeys ) s.last( k>>9 ).set( (unsigned int)( k & 511 ) );
				return s;
			}

			// The parents' bricks: a node is set when one of its children is.
			inline BrickSet Parents( const BrickSet &s )
			{
				BrickSet p;
				for( size_t i=0 ; i<s.keys.size() ; i++ ) p.last( s.keys[i]>>3 ).w[ s.keys[i] & 7 ] |= CollapseBytes( s.masks[i] );
				return p;
			}

			// One brick of the hierarchy under construction; brick indices are global.
			struct Brick
			{
				uint64_t key = 0;                       // Morton code of the brick's coordinates at its depth
				int depth = 0;                          // tree depth
				int parent = -1;                        // the brick holding the parents (-1 at tree depth 1: the root)
				std::array< int , 8 > children;         // the bricks one depth down, by their key & 7 (-1: none)
				std::array< int , 27 > neighbors;       // the 3x3x3 bricks around, by NeighborSlot (-1: none)
				Mask occupied , dofs , nodes;
				Mask rings;                             // ring functions: in-cube vertices next to a degree of freedom, not one
				Mask cells;                             // elements: in-cube cells with a degree of freedom as a corner
				uint64_t refined = 0;                   // of the 4x4x4 parents of the brick, those with children
				size_t nodeBase = 0 , dofBase = 0;      // first node and degree of freedom, counted within the depth
				size_t ringBase = 0 , elementBase = 0;  // first ring function (after the degrees of freedom) and element
				size_t ringCount = 0 , elementCount = 0;   // the ring functions and elements its degrees of freedom come first to
				std::array< unsigned short , 8 > nodeWords;   // nodes in the words before each word

				// The global offsets of the brick's bit 0.
				std::array< int , 3 > origin( void ) const { std::array< int , 3 > o = MortonCoordinates( key ) ; for( int &c : o ) c *= 8 ; return o; }
				// The rank within its depth's pool of the node at bit (set in nodes).
				size_t nodeIndex( unsigned int bit ) const { return nodeBase + nodeWords[bit>>6] + PopCount( nodes.w[bit>>6] & Below( bit ) ); }
			};

			// Brick indices by tagged key (depth and brick key): open addressing, filled once.
			struct BrickTable
			{
				// The table of keys[i] -> i.
				BrickTable( const std::vector< uint64_t > &keys )
				{
					size_t size = 16;
					while( size<2*keys.size() ) size *= 2;
					_mask = size-1;
					_slots.assign( size , std::make_pair( ~(uint64_t)0 , -1 ) );
					for( size_t i=0 ; i<keys.size() ; i++ )
					{
						size_t s = _slot( keys[i] );
						while( _slots[s].second>=0 ) s = ( s+1 ) & _mask;
						_slots[s] = std::make_pair( keys[i] , (int)i );
					}
				}
				// The index of the key, -1 if absent.
				int find( uint64_t key ) const
				{
					for( size_t s=_slot( key ) ; _slots[s].second>=0 ; s=( s+1 ) & _mask ) if( _slots[s].first==key ) return _slots[s].second;
					return -1;
				}
			protected:
				size_t _mask;
				std::vector< std::pair< uint64_t , int > > _slots;
				size_t _slot( uint64_t key ) const { return (size_t)( ( key * 0x9e3779b97f4a7c15ULL )>>20 ) & _mask; }
			};

			// The bricks of every tree depth 1..depth+1 (by depth, then key): those holding an
			// occupied cell and their neighbours, which hold every node the windows reach.
			struct Plan
			{
				unsigned int depth = 0 , radius = 0;
				std::vector< Brick > bricks;
				std::vector< size_t > nodeCount , dofCount;    // per tree depth

				// The last vertex offset of the unit cube at a tree depth.
				static int Last( int treeDepth ){ return 1<<( treeDepth-1 ); }

				// The brick holding local offsets l + delta (each delta in [-1,1]) of brick b, and the bit there; false if none.
				bool neighbor( const Brick &b , const std::array< int , 3 > &l , int dx , int dy , int dz , const Brick *&nb , unsigned int &bit ) const
				{
					int x = l[0]+dx , y = l[1]+dy , z = l[2]+dz;
					auto side = []( int c ){ return c<0 ? 0 : ( c>7 ? 2 : 1 ); };
					int n = b.neighbors[ NeighborSlot( side( x ) , side( y ) , side( z ) ) ];
					if( n<0 ) return false;
					nb = &bricks[n] , bit = Tables::Get().bitOf( x&7 , y&7 , z&7 );
					return true;
				}
			};

			// A brick's key tagged with its tree depth, to tell bricks of all depths apart.
			inline uint64_t Tagged( int depth , uint64_t key ){ return (uint64_t)depth<<52 | key; }
			// The tree depth of a tagged key.
			inline int TaggedDepth( uint64_t tagged ){ return (int)( tagged>>52 ); }
			// The brick key of a tagged key.
			inline uint64_t TaggedKey( uint64_t tagged ){ return tagged & ( ( (uint64_t)1<<52 ) - 1 ); }

			// Bricks per side at a tree depth (the tree spans twice the unit cube).
			inline int BricksPerSide( int treeDepth ){ return treeDepth>=3 ? 1<<( treeDepth-3 ) : 1; }

			// Calls f( slot , key ) for the bricks of the 3x3x3 window around brick coordinates c
			// that lie in the tree, bricks being its bricks per side: slot is the NeighborSlot of
			// the brick, key its Morton key.
			template< typename F >
			void ForEachBrickAround( const std::array< int , 3 > &c , int bricks , F f )
			{
				for( int dx=0 ; dx<3 ; dx++ ) for( int dy=0 ; dy<3 ; dy++ ) for( int dz=0 ; dz<3 ; dz++ )
				{
					const int x = c[0]+dx-1 , y = c[1]+dy-1 , z = c[2]+dz-1;
					if( x>=0 && y>=0 && z>=0 && x<bricks && y<bricks && z<bricks ) f( NeighborSlot( dx , dy , dz ) , MortonKey( x , y , z ) );
				}
			}

			// Occupied cells of the bricks around b close enough to reach into it (within radius+2
			// of its faces), as global offsets: calls f( a ).
			template< typename F >
			void ForEachOccupiedNear( const Plan &plan , const Brick &b , F f )
			{
				const Tables &T = Tables::Get();
				const int reach = (int)plan.radius+2;
				const int lo[3] = { std::max( 0 , 8-reach ) , 0 , 0 } , hi[3] = { 7 , 7 , std::min( 7 , reach-1 ) };
				for( unsigned int s=0 ; s<27 ; s++ )
				{
					int n = b.neighbors[s];
					if( n<0 || !plan.bricks[n].occupied.any() ) continue;
					const Mask near = NeighborPart( s , lo , hi ) & plan.bricks[n].occupied;
					std::array< int , 3 > o = plan.bricks[n].origin();
					near.forEach( [&]( unsigned int bit )
					{
						const std::array< int , 3 > &l = T.local[bit];
						f( std::array< int , 3 >{ { o[0]+l[0] , o[1]+l[1] , o[2]+l[2] } } );
					} );
				}
			}

			// The masks of brick b from the occupied cells a around it. Degrees of freedom: the
			// in-cube vertices of [a-r, a+r+1]^3; ring functions and elements: the in-cube vertices
			// and cells one step further (not degrees of freedom, and with a degree of freedom as a
			// corner). Refined parents: those covering an in-tree entry of a dilation window
			// [a-r, a+r+1]^3 or of the 3x3x3 window of a degree of freedom. Nodes: their children.
			inline void MarkBrick( const Plan &plan , Brick &b )
			{
				const Tables &T = Tables::Get();
				const int r = (int)plan.radius , last = Plan::Last( b.depth );
				const std::array< int , 3 > o = b.origin();
				const int p[3] = { o[0]/2 , o[1]/2 , o[2]/2 };   // the parents' block
				Mask dofs , rings , cells;
				uint64_t refined = 0;
				// Adds the bits of the global box [lo,hi] clipped to [0,top] (all three if not empty).
				auto add = [&]( Mask &m , const int lo[3] , const int hi[3] , int top )
				{
					int l[3] , h[3];
					for( int k=0 ; k<3 ; k++ )
					{
						l[k] = std::max( lo[k]-o[k] , 0 ) , h[k] = std::min( std::min( hi[k] , top )-o[k] , 7 );
						if( l[k]>h[k] ) return;
					}
					m |= T.box( l , h );
				};
				// Adds the parents of the entries in [lo,hi] (clipped to the tree).
				auto refine = [&]( const int lo[3] , const int hi[3] )
				{
					int l[3] , h[3];
					for( int k=0 ; k<3 ; k++ )
					{
						l[k] = std::max( std::max( lo[k] , 0 )/2 - p[k] , 0 ) , h[k] = std::min( std::min( hi[k]/2 , last-1 ) - p[k] , 3 );
						if( l[k]>h[k] ) return;
					}
					refined |= T.quarter[0][ l[0] ][ h[0] ] & T.quarter[1][ l[1] ][ h[1] ] & T.quarter[2][ l[2] ][ h[2] ];
				};
				ForEachOccupiedNear( plan , b , [&]( const std::array< int , 3 > &a )
				{
					int lo[3] , hi[3] , dofLo[3] , dofHi[3] , ringLo[3] , ringHi[3];
					for( int k=0 ; k<3 ; k++ )
					{
						lo[k] = a[k]-r , hi[k] = a[k]+r+1;
						dofLo[k] = std::max( 0 , a[k]-r ) , dofHi[k] = std::min( last , a[k]+r+1 );
						ringLo[k] = dofLo[k]-1 , ringHi[k] = dofHi[k]+1;
					}
					add( dofs , dofLo , dofHi , last );
					add( rings , ringLo , ringHi , last );
					add( cells , ringLo , dofHi , last-1 );
					refine( lo , hi );
					refine( ringLo , ringHi );
				} );
				if( b.depth==1 ) refined = 1;   // the root
				b.dofs = dofs , b.rings = rings.without( dofs ) , b.cells = cells , b.refined = refined , b.nodes = ExpandBits( refined );
			}

			// Links of brick b (neighbours, parent and children bricks).
			inline void LinkBrick( const BrickTable &table , Brick &b )
			{
				b.neighbors.fill( -1 );
				ForEachBrickAround( MortonCoordinates( b.key ) , BricksPerSide( b.depth ) , [&]( unsigned int s , uint64_t key ){ b.neighbors[s] = table.find( Tagged( b.depth , key ) ); } );
				b.parent = b.depth>1 ? table.find( Tagged( b.depth-1 , b.key>>3 ) ) : -1;
				for( unsigned int k=0 ; k<8 ; k++ ) b.children[k] = table.find( Tagged( b.depth+1 , b.key<<3 | k ) );
			}

			// Node and degree-of-freedom ranks of every brick, and the totals per depth.
			inline void CountNodes( Plan &plan )
			{
				plan.nodeCount.assign( plan.depth+2 , 0 ) , plan.dofCount.assign( plan.depth+2 , 0 );
				plan.nodeCount[0] = 1;
				for( Brick &b : plan.bricks )
				{
					if( !b.nodes.contains( b.dofs ) || !b.nodes.contains( b.rings ) || !b.nodes.contains( b.cells ) )
						ERROR_OUT( "Function or element without a node at tree depth " , b.depth );
					b.nodeBase = plan.nodeCount[ b.depth ] , b.dofBase = plan.dofCount[ b.depth ];
					unsigned int nodes = 0 , dofs = 0;
					for( int i=0 ; i<8 ; i++ ) b.nodeWords[i] = (unsigned short)nodes , nodes += PopCount( b.nodes.w[i] ) , dofs += PopCount( b.dofs.w[i] );
					plan.nodeCount[ b.depth ] += nodes , plan.dofCount[ b.depth ] += dofs;
				}
			}

			// The plan of the hierarchy for the finest occupied cells (Morton keys at tree depth
			// depth+1, increasing) and dilation radius: bricks, links, masks and ranks.
			inline Plan BuildPlan( const std::vector< uint64_t > &finestKeys , unsigned int radius , unsigned int depth )
			{
				Plan plan;
				plan.depth = depth , plan.radius = radius;
				std::vector< BrickSet > occupied( depth+2 );
				occupied[depth+1] = Bricks( finestKeys );
				for( unsigned int L=depth+1 ; L>1 ; L-- ) occupied[L-1] = Parents( occupied[L] );

				// The bricks: the occupied ones and their neighbours inside the tree, and the root's children.
				std::vector< std::pair< int , size_t > > sources( 1 , std::make_pair( 1 , (size_t)-1 ) );
				for( unsigned int L=1 ; L<=depth+1 ; L++ ) for( size_t i=0 ; i<occupied[L].keys.size() ; i++ ) sources.emplace_back( (int)L , i );
				std::vector< uint64_t > keys = SortedSet( sources.size() , 27 , [&]( size_t i , uint64_t *out )
				{
					const int L = sources[i].first;
					std::fill( out , out+27 , ~(uint64_t)0 );
					if( sources[i].second==(size_t)-1 ){ out[0] = Tagged( 1 , 0 ) ; return; }
					ForEachBrickAround( MortonCoordinates( occupied[L].keys[ sources[i].second ] ) , BricksPerSide( L ) , [&]( unsigned int s , uint64_t key ){ out[s] = Tagged( L , key ); } );
				} );

				plan.bricks.resize( keys.size() );
				for( size_t b=0 , i=0 ; b<keys.size() ; b++ )
				{
					Brick &brick = plan.bricks[b];
					brick.depth = TaggedDepth( keys[b] ) , brick.key = TaggedKey( keys[b] );
					const BrickSet &o = occupied[ brick.depth ];
					if( b && brick.depth!=plan.bricks[b-1].depth ) i = 0;
					if( i<o.keys.size() && o.keys[i]==brick.key ) brick.occupied = o.masks[i++];
				}
				BrickTable table( keys );
				// Marking reads the neighbours' links, so it waits for all of them.
				ThreadPool::ParallelFor( keys.size() , [&]( unsigned int , size_t b ){ LinkBrick( table , plan.bricks[b] ); } ,
					ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 64 );
				ThreadPool::ParallelFor( keys.size() , [&]( unsigned int , size_t b ){ MarkBrick( plan , plan.bricks[b] ); } ,
					ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 8 );
				CountNodes( plan );
				return plan;
			}
		}
	}
}

#endif // HAT_ADAPTED_PLAN_INCLUDED
