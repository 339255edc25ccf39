// The adapted hierarchy's octree made from its plan, in parallel: the nodes of
// every depth in one pool in depth-first order, and the functions and elements
// numbered.
#ifndef HAT_ADAPTED_TREE_INCLUDED
#define HAT_ADAPTED_TREE_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Include/Hat.adaptedPlan.h"
#include "Include/Hat.brickMask.h"
#include "Include/Hat.neighborhood.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Tarsel/UninitializedVector.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace AdaptedBuild
		{
			// Raw storage for the nodes of every depth in one block, which the nodes'
			// 32-bit links need; their destructors are not run (the links point into
			// the block, which is freed whole).
			struct PoolDeleter
			{
				// Frees the block at p.
				void operator()( void *p ) const { ::operator delete( p ); }
			};

			template< typename Node >
			using NodeBlock = std::unique_ptr< Node , PoolDeleter >;

			// The tree of a plan and its indices.
			template< typename Node >
			struct TreeBuilder
			{
				// Nodes by their place in the pool of their depth: half the bytes of pointers.
				// Left unwritten when sized: they are filled in parallel.
				typedef UninitializedVector< uint32_t > NodeList;

				// The nodes, and where the pool of each tree depth (0: the root) starts in
				// it; each pool in depth-first order, children in the order of their child index.
				NodeBlock< Node > block;
				std::vector< Node * > pools;
				// Per space depth: the function nodes by index (degrees of freedom first) and the element nodes.
				std::vector< NodeList > functionNodes , elementNodes;

				// Builds the tree of the plan and numbers its functions and elements (setting the
				// bricks' ring and element counts and bases).
				TreeBuilder( Plan &plan ) : _plan( plan ) , _found( 512*std::max< size_t >( 1 , ThreadPool::DefaultThreadCount ) , 0 )
				{
					_allocate();
					_forBricks( [&]( unsigned int , Brick &b )
					{
						_makeNodes( b );
						b.ringCount = b.elementCount = 0;
						_forFirst( b , [&]( unsigned int , unsigned int slot ){ ( slot<_CellSlots ? b.ringCount : b.elementCount )++; } );
					} );
					_count();
					_forBricks( [&]( unsigned int thread , Brick &b ){ _number( thread , b ); } );
				}
			protected:
				Plan &_plan;
				// Per thread, 512 words: for each degree of freedom of the brick being numbered (by bit),
				// the window positions NeighborSlot( x , y , z ) of the ring functions at (x,y,z)-1 (bits
				// 0-26) and _CellSlots + CornerSlot( x , y , z ) of the cells at (x,y,z)-1 (bits 32-39) it
				// is the first degree of freedom next to. Cleared as it is read.
				std::vector< uint64_t > _found;
				static constexpr unsigned int _CellSlots = 32;

				template< typename F >
				void _forBricks( F f )
				{
					ThreadPool::ParallelFor( _plan.bricks.size() , [&]( unsigned int thread , size_t b ){ f( thread , _plan.bricks[b] ); } ,
						ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 8 );
				}

				void _allocate( void )
				{
					pools.resize( _plan.depth+2 );
					size_t total = 0;
					for( unsigned int L=0 ; L<=_plan.depth+1 ; L++ ) total += _plan.nodeCount[L];
					if( total>(size_t)INT32_MAX ) ERROR_OUT( "Too many nodes for 32-bit node links: " , total );
					block.reset( static_cast< Node * >( ::operator new( std::max< size_t >( 1 , total ) * sizeof( Node ) ) ) );
					size_t start = 0;
					for( unsigned int L=0 ; L<=_plan.depth+1 ; L++ ) pools[L] = block.get() + start , start += _plan.nodeCount[L];
					Node *root = new ( pools[0] ) Node();
					root->setChildren( pools[1] );
				}

				// Constructs the nodes of brick b, sibling block by sibling block, linked to their
				// parent and children; the degrees of freedom get their indices.
				void _makeNodes( const Brick &b )
				{
					const Tables &T = Tables::Get();
					const std::array< int , 3 > o = b.origin();
					Node *node = pools[ b.depth ] + b.nodeBase;
					size_t f = b.dofBase;
					ForEachBit( b.refined , [&]( unsigned int j )
					{
						Node *parent = pools[ b.depth-1 ];
						if( b.depth>1 )
						{
							unsigned int parentBit = (unsigned int)( ( b.key & 7 )<<6 ) | j;
							if( b.parent<0 || !_plan.bricks[ b.parent ].nodes.test( parentBit ) ) ERROR_OUT( "Children without a parent at tree depth " , b.depth );
							parent += _plan.bricks[ b.parent ].nodeIndex( parentBit );
						}
						// The children of these siblings: byte j&7 of the refined parents of child brick j>>3.
						const int c = b.children[ j>>3 ];
						unsigned int grandchildren = 0;
						Node *next = nullptr;
						if( c>=0 )
						{
							const Brick &cb = _plan.bricks[c];
							grandchildren = (unsigned int)( cb.refined>>( 8*( j&7 ) ) ) & 0xff;
							next = pools[ b.depth+1 ] + cb.nodeBase + 8*PopCount( cb.refined & Below( 8*( j&7 ) ) );
						}
						for( unsigned int k=0 ; k<8 ; k++ , node++ )
						{
							const std::array< int , 3 > &l = T.local[ 8*j+k ];
							new ( node ) Node( b.depth , std::array< int , 3 >{ { o[0]+l[0] , o[1]+l[1] , o[2]+l[2] } } , parent );
							if( ( grandchildren>>k ) & 1 ) node->setChildren( next ) , next += 8;
							if( b.dofs.test( 8*j+k ) ) node->nodeData.functionIndex = f++;
						}
					} );
				}

				// The first degree of freedom next to the node at local offsets l of brick b: the one of
				// least key (they are numbered in key order) at a displacement d in [from,1]^3, from -1
				// for a ring function, 0 for a cell (whose corners are wanted). Returns its brick and
				// sets its bit and d. The window is cut into its parts in up to 8 bricks, each a box
				// mask: bricks of a depth are in key order, and so are the bits of a brick.
				const Brick *_first( const Brick &b , const std::array< int , 3 > &l , int from , unsigned int &bit , int d[3] ) const
				{
					const Tables &T = Tables::Get();
					int parts[3] , side[3][2] , lo[3][2] , hi[3][2];
					for( int k=0 ; k<3 ; k++ )
					{
						int a = l[k]+from , z = l[k]+1 , &p = parts[k];
						p = 0;
						if( a<0 ) side[k][p] = 0 , lo[k][p] = hi[k][p] = 7 , p++ , a = 0;
						side[k][p] = 1 , lo[k][p] = a , hi[k][p] = std::min( z , 7 ) , p++;
						if( z>7 ) side[k][p] = 2 , lo[k][p] = hi[k][p] = 0 , p++;
					}
					const Brick *best = nullptr;
					int bestSide[3] = { 1 , 1 , 1 };
					for( int i=0 ; i<parts[0] ; i++ ) for( int j=0 ; j<parts[1] ; j++ ) for( int k=0 ; k<parts[2] ; k++ )
					{
						const int n = b.neighbors[ NeighborSlot( side[0][i] , side[1][j] , side[2][k] ) ];
						if( n<0 ) continue;
						const Brick *m = &_plan.bricks[n];
						if( best && m>best ) continue;
						const Mask &x = T.interval[0][ lo[0][i] ][ hi[0][i] ] , &y = T.interval[1][ lo[1][j] ][ hi[1][j] ] , &z = T.interval[2][ lo[2][k] ][ hi[2][k] ];
						for( unsigned int w=0 ; w<8 ; w++ )
						{
							const uint64_t v = x.w[w] & y.w[w] & z.w[w] & m->dofs.w[w];
							if( !v ) continue;
							const unsigned int first = 64*w + (unsigned int)__builtin_ctzll( v );
							if( !best || m<best || first<bit ) best = m , bit = first , bestSide[0] = side[0][i] , bestSide[1] = side[1][j] , bestSide[2] = side[2][k];
							break;
						}
					}
					if( !best ) ERROR_OUT( "No degree of freedom next to a ring function or element at tree depth " , b.depth );
					for( int k=0 ; k<3 ; k++ ) d[k] = 8*( bestSide[k]-1 ) + T.local[bit][k] - l[k];
					return best;
				}

				// Calls f( bit , slot ) for every ring function and element whose first degree of
				// freedom is in b: bit is that one's, slot the window position it finds the node at
				// (as in _found). They lie in b or in the layer around it (below it only, for cells),
				// so b's share depends on the masks alone, not on the order bricks are done in.
				template< typename F >
				void _forFirst( const Brick &b , F f ) const
				{
					const Tables &T = Tables::Get();
					const int lo[3] = { 7 , 0 , 0 } , hi[3] = { 7 , 7 , 0 };   // by side: below b, b, above b
					for( unsigned int s=0 ; s<27 ; s++ )
					{
						if( b.neighbors[s]<0 ) continue;
						const Brick &m = _plan.bricks[ b.neighbors[s] ];
						const std::array< int , 3 > side = NeighborOfSlot( s );
						const Mask near = NeighborPart( s , lo , hi );
						const bool cellsReach = side[0]<2 && side[1]<2 && side[2]<2;
						const Mask rings = near & m.rings , cells = cellsReach ? near & m.cells : Mask();
						int d[3];
						unsigned int bit;
						// The node lies at displacement -d from its first degree of freedom.
						rings.forEach( [&]( unsigned int n )
						{
							if( _first( m , T.local[n] , -1 , bit , d )==&b ) f( bit , NeighborSlot( 1-d[0] , 1-d[1] , 1-d[2] ) );
						} );
						cells.forEach( [&]( unsigned int n )
						{
							if( _first( m , T.local[n] , 0 , bit , d )==&b ) f( bit , _CellSlots + CornerSlot( 1-d[0] , 1-d[1] , 1-d[2] ) );
						} );
					}
				}

				// First ring function and element of every brick; sizes the lists.
				void _count( void )
				{
					std::vector< size_t > ring( _plan.depth+2 , 0 ) , elements( _plan.depth+2 , 0 );
					for( Brick &b : _plan.bricks )
					{
						b.ringBase = _plan.dofCount[ b.depth ] + ring[ b.depth ] , b.elementBase = elements[ b.depth ];
						ring[ b.depth ] += b.ringCount , elements[ b.depth ] += b.elementCount;
					}
					functionNodes.resize( _plan.depth+1 ) , elementNodes.resize( _plan.depth+1 );
					for( unsigned int L=1 ; L<=_plan.depth+1 ; L++ )
						functionNodes[L-1].resize( _plan.dofCount[L] + ring[L] ) , elementNodes[L-1].resize( elements[L] );
				}

				// Lists the degrees of freedom of b, and numbers and lists the ring functions and
				// elements they come first to: by degree of freedom, then window position.
				void _number( unsigned int thread , const Brick &b )
				{
					const Tables &T = Tables::Get();
					uint64_t *found = _found.data() + 512*thread;
					_forFirst( b , [&]( unsigned int bit , unsigned int slot ){ found[bit] |= (uint64_t)1<<slot; } );
					Node *pool = pools[ b.depth ];
					NodeList &functions = functionNodes[ b.depth-1 ] , &elements = elementNodes[ b.depth-1 ];
					size_t f = b.dofBase , ring = b.ringBase , element = b.elementBase;
					b.dofs.forEach( [&]( unsigned int bit )
					{
						functions[ f++ ] = (uint32_t)b.nodeIndex( bit );
						const std::array< int , 3 > &l = T.local[bit];
						// The node at window position p of this degree of freedom: displacement p-1.
						auto nodeAt = [&]( const std::array< int , 3 > &p )
						{
							const Brick *m ; unsigned int mbit;
							if( !_plan.neighbor( b , l , p[0]-1 , p[1]-1 , p[2]-1 , m , mbit ) ) ERROR_OUT( "Missing neighbour brick at tree depth " , b.depth );
							return pool + m->nodeIndex( mbit );
						};
						const uint64_t v = found[bit];
						found[bit] = 0;
						ForEachBit( v & ( ( (uint64_t)1<<_CellSlots )-1 ) , [&]( unsigned int i )
						{
							Node *n = nodeAt( NeighborOfSlot( i ) );
							n->nodeData.functionIndex = ring;
							functions[ ring++ ] = (uint32_t)( n - pool );
						} );
						ForEachBit( v>>_CellSlots , [&]( unsigned int i )
						{
							Node *n = nodeAt( CornerOfSlot( i ) );
							n->nodeData.elementIndex = element;
							elements[ element++ ] = (uint32_t)( n - pool );
						} );
					} );
				}
			};
		}
	}
}

#endif // HAT_ADAPTED_TREE_INCLUDED
