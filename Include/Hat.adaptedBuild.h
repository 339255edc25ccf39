// Parallel construction of the adapted hierarchy's octree.
//
// Every tree depth is cut into bricks of 8x8x8 nodes (the subtrees of the nodes
// three depths up), each held as 512-bit masks whose bit i is the node of local
// Morton index i (x in the lowest bit, as the children of a node are numbered).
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
#ifndef HAT_ADAPTED_BUILD_INCLUDED
#define HAT_ADAPTED_BUILD_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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
			// Bit 3i+k of the code is bit i of coordinate k.
			inline uint64_t Spread( uint32_t v )
			{
				uint64_t x = v & 0x1fffff;
				x = ( x | x<<32 ) & 0x1f00000000ffffULL;
				x = ( x | x<<16 ) & 0x1f0000ff0000ffULL;
				x = ( x | x<< 8 ) & 0x100f00f00f00f00fULL;
				x = ( x | x<< 4 ) & 0x10c30c30c30c30c3ULL;
				x = ( x | x<< 2 ) & 0x1249249249249249ULL;
				return x;
			}
			inline uint32_t Compact( uint64_t x )
			{
				x &= 0x1249249249249249ULL;
				x = ( x ^ ( x>> 2 ) ) & 0x10c30c30c30c30c3ULL;
				x = ( x ^ ( x>> 4 ) ) & 0x100f00f00f00f00fULL;
				x = ( x ^ ( x>> 8 ) ) & 0x1f0000ff0000ffULL;
				x = ( x ^ ( x>>16 ) ) & 0x1f00000000ffffULL;
				x = ( x ^ ( x>>32 ) ) & 0x1fffffULL;
				return (uint32_t)x;
			}
			// Morton code of a node's offsets: its rank key in depth-first order at its depth.
			inline uint64_t MortonKey( int x , int y , int z ){ return Spread( (uint32_t)x ) | Spread( (uint32_t)y )<<1 | Spread( (uint32_t)z )<<2; }
			inline std::array< int , 3 > MortonCoordinates( uint64_t key ){ return std::array< int , 3 >{ { (int)Compact( key ) , (int)Compact( key>>1 ) , (int)Compact( key>>2 ) } }; }

			// Written out: the build does not assume a popcount instruction, and the library call is slow.
			inline unsigned int PopCount( uint64_t x )
			{
				x = x - ( ( x>>1 ) & 0x5555555555555555ULL );
				x = ( x & 0x3333333333333333ULL ) + ( ( x>>2 ) & 0x3333333333333333ULL );
				x = ( x + ( x>>4 ) ) & 0x0f0f0f0f0f0f0f0fULL;
				return (unsigned int)( ( x * 0x0101010101010101ULL )>>56 );
			}
			inline uint64_t Below( unsigned int bit ){ return ( (uint64_t)1<<( bit&63 ) ) - 1; }

			// The nodes of one brick.
			struct Mask
			{
				uint64_t w[8] = { 0 , 0 , 0 , 0 , 0 , 0 , 0 , 0 };

				bool any( void ) const { return w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]; }
				bool test( unsigned int b ) const { return ( w[b>>6]>>( b&63 ) ) & 1; }
				void set( unsigned int b ){ w[b>>6] |= (uint64_t)1<<( b&63 ); }
				bool contains( const Mask &m ) const { for( int i=0 ; i<8 ; i++ ) if( m.w[i] & ~w[i] ) return false ; return true; }
				// Adds a & b & c.
				void orAnd( const Mask &a , const Mask &b , const Mask &c ){ for( int i=0 ; i<8 ; i++ ) w[i] |= a.w[i] & b.w[i] & c.w[i]; }
				// Calls f( bit ) for every set bit, in increasing order.
				template< typename F > void forEach( F f ) const
				{
					for( unsigned int i=0 ; i<8 ; i++ ) for( uint64_t v=w[i] ; v ; v &= v-1 ) f( 64*i + (unsigned int)__builtin_ctzll( v ) );
				}
			};

			// Constant tables of the brick layout.
			struct Tables
			{
				std::array< std::array< int , 3 > , 512 > local;   // bit -> local offsets
				std::array< unsigned short , 512 > bit;            // 64 x + 8 y + z -> bit
				Mask interval[3][8][8];                            // bits whose coordinate k lies in [lo,hi]
				uint64_t quarter[3][4][4];                         // the same for a 4x4x4 block of 64 bits
				uint64_t bytes[256];                               // bit j -> byte j all set

				static const Tables &Get( void ){ static const Tables t ; return t; }

				unsigned int bitOf( int x , int y , int z ) const { return bit[ 64*x + 8*y + z ]; }
			private:
				Tables( void )
				{
					for( int k=0 ; k<3 ; k++ ) for( int lo=0 ; lo<4 ; lo++ ) for( int hi=0 ; hi<4 ; hi++ ) quarter[k][lo][hi] = 0;
					for( unsigned int b=0 ; b<512 ; b++ )
					{
						std::array< int , 3 > o = MortonCoordinates( b );
						local[b] = o;
						bit[ 64*o[0] + 8*o[1] + o[2] ] = (unsigned short)b;
						for( int k=0 ; k<3 ; k++ ) for( int lo=0 ; lo<8 ; lo++ ) for( int hi=lo ; hi<8 ; hi++ )
							if( o[k]>=lo && o[k]<=hi ) interval[k][lo][hi].set( b );
						if( b<64 ) for( int k=0 ; k<3 ; k++ ) for( int lo=0 ; lo<4 ; lo++ ) for( int hi=lo ; hi<4 ; hi++ )
							if( o[k]>=lo && o[k]<=hi ) quarter[k][lo][hi] |= (uint64_t)1<<b;
					}
					for( unsigned int v=0 ; v<256 ; v++ )
					{
						bytes[v] = 0;
						for( unsigned int j=0 ; j<8 ; j++ ) if( ( v>>j ) & 1 ) bytes[v] |= (uint64_t)0xff<<( 8*j );
					}
				}
				Tables( const Tables & ) = delete;
			};

			// Bit j set when byte j of the 64 bytes of m is not zero.
			inline uint64_t CollapseBytes( const Mask &m )
			{
				uint64_t c = 0;
				for( int i=0 ; i<8 ; i++ )
				{
					uint64_t t = m.w[i] | ( m.w[i]>>4 );
					t |= t>>2 , t |= t>>1;
					t &= 0x0101010101010101ULL;
					c |= ( ( t * 0x0102040810204080ULL )>>56 )<<( 8*i );
				}
				return c;
			}

			// Each bit j of w made into the 8 bits of byte j.
			inline Mask ExpandBits( uint64_t w )
			{
				const Tables &T = Tables::Get();
				Mask m;
				for( int i=0 ; i<8 ; i++ ) m.w[i] = T.bytes[ ( w>>( 8*i ) ) & 0xff ];
				return m;
			}

			// The distinct values, increasing, among the `width` values make( i , out ) writes for
			// each i in [0,count); ~0 marks an unused slot. A sample sort in two parallel passes
			// (chunks sorted, then buckets between splitters drawn from them). The cut changes the
			// work, not the result: one chunk on one thread, else one per 64 values up to 64.
			template< typename Make >
			std::vector< uint64_t > SortedSet( size_t count , unsigned int width , Make make )
			{
				const uint64_t unused = ~(uint64_t)0;
				const size_t n = count*width;
				const size_t chunks = ThreadPool::DefaultThreadCount<=1 ? 1 : std::min< size_t >( 64 , std::max< size_t >( 1 , n/64 ) ) , buckets = 4*chunks , samples = 64;
				std::vector< uint64_t > values( n );
				std::vector< size_t > start( chunks+1 ) , end( chunks );
				for( size_t c=0 ; c<=chunks ; c++ ) start[c] = ( count*c/chunks )*width;
				ThreadPool::ParallelFor( chunks , [&]( unsigned int , size_t c )
				{
					for( size_t i=start[c]/width ; i<start[c+1]/width ; i++ ) make( i , values.data()+i*width );
					std::sort( values.begin()+start[c] , values.begin()+start[c+1] );
					end[c] = (size_t)( std::unique( values.begin()+start[c] , values.begin()+start[c+1] ) - values.begin() );
					if( end[c]>start[c] && values[ end[c]-1 ]==unused ) end[c]--;
				} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				if( chunks==1 ){ values.resize( end[0] ) ; return values; }

				std::vector< uint64_t > splitters;
				for( size_t c=0 ; c<chunks ; c++ ) for( size_t s=0 ; s<samples && end[c]>start[c] ; s++ ) splitters.push_back( values[ start[c] + ( end[c]-start[c] )*s/samples ] );
				std::sort( splitters.begin() , splitters.end() );
				std::vector< uint64_t > bounds( buckets+1 , unused );   // bucket j holds [bounds[j], bounds[j+1])
				bounds[0] = 0;
				for( size_t j=1 ; j<buckets && !splitters.empty() ; j++ ) bounds[j] = splitters[ splitters.size()*j/buckets ];
				std::vector< std::vector< uint64_t > > sorted( buckets );
				ThreadPool::ParallelFor( buckets , [&]( unsigned int , size_t j )
				{
					if( j+1<buckets && bounds[j]==bounds[j+1] ) return;   // empty: a repeated splitter
					std::vector< std::pair< const uint64_t * , const uint64_t * > > parts( chunks );
					size_t size = 0;
					for( size_t c=0 ; c<chunks ; c++ )
					{
						const uint64_t *b = values.data()+start[c] , *e = values.data()+end[c];
						parts[c] = std::make_pair( std::lower_bound( b , e , bounds[j] ) , j+1<buckets ? std::lower_bound( b , e , bounds[j+1] ) : e );
						size += (size_t)( parts[c].second - parts[c].first );
					}
					std::vector< uint64_t > &out = sorted[j];
					out.reserve( size );
					for( const auto &part : parts ) out.insert( out.end() , part.first , part.second );
					std::sort( out.begin() , out.end() );
					out.erase( std::unique( out.begin() , out.end() ) , out.end() );
				} , ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
				size_t size = 0;
				for( const std::vector< uint64_t > &s : sorted ) size += s.size();
				values.resize( size );
				size = 0;
				for( const std::vector< uint64_t > &s : sorted ) std::copy( s.begin() , s.end() , values.begin()+size ) , size += s.size();
				return values;
			}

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
			};

			// The bricks of increasing node keys.
			inline BrickSet Bricks( const std::vector< uint64_t > &nodeKeys )
			{
				BrickSet s;
				for( uint64_t k : nodeKeys )
				{
					if( s.keys.empty() || s.keys.back()!=k>>9 ) s.keys.push_back( k>>9 ) , s.masks.push_back( Mask() );
					s.masks.back().set( (unsigned int)( k & 511 ) );
				}
				return s;
			}

			// The parents' bricks: a node is set when one of its children is.
			inline BrickSet Parents( const BrickSet &s )
			{
				BrickSet p;
				for( size_t i=0 ; i<s.keys.size() ; i++ )
				{
					uint64_t k = s.keys[i]>>3;
					if( p.keys.empty() || p.keys.back()!=k ) p.keys.push_back( k ) , p.masks.push_back( Mask() );
					p.masks.back().w[ s.keys[i] & 7 ] |= CollapseBytes( s.masks[i] );
				}
				return p;
			}

			// One brick of the hierarchy under construction; brick indices are global.
			struct Brick
			{
				uint64_t key = 0;                       // Morton code of the brick's coordinates at its depth
				int depth = 0;                          // tree depth
				int parent = -1;                        // the brick holding the parents (-1 at tree depth 1: the root)
				std::array< int , 8 > children;         // the bricks one depth down, by their key & 7 (-1: none)
				std::array< int , 27 > neighbors;       // brick at displacement 9(dx+1)+3(dy+1)+(dz+1) (-1: none)
				Mask occupied , dofs , nodes;
				Mask rings;                             // ring functions: in-cube vertices next to a degree of freedom, not one
				Mask cells;                             // elements: in-cube cells with a degree of freedom as a corner
				uint64_t refined = 0;                   // of the 4x4x4 parents of the brick, those with children
				size_t nodeBase = 0 , dofBase = 0;      // first node and degree of freedom, counted within the depth
				size_t ringBase = 0 , elementBase = 0;  // first ring function (after the degrees of freedom) and element
				size_t ringCount = 0 , elementCount = 0;   // the ring functions and elements its degrees of freedom come first to
				std::array< unsigned short , 8 > nodeWords;   // nodes in the words before each word

				std::array< int , 3 > origin( void ) const { std::array< int , 3 > o = MortonCoordinates( key ) ; for( int &c : o ) c *= 8 ; return o; }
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

				static int Last( int treeDepth ){ return 1<<( treeDepth-1 ); }

				// The brick holding local offsets l + delta (each delta in [-1,1]) of brick b, and the bit there; false if none.
				bool neighbor( const Brick &b , const std::array< int , 3 > &l , int dx , int dy , int dz , const Brick *&nb , unsigned int &bit ) const
				{
					int x = l[0]+dx , y = l[1]+dy , z = l[2]+dz;
					auto side = []( int c ){ return c<0 ? 0 : ( c>7 ? 2 : 1 ); };
					int n = b.neighbors[ 9*side( x ) + 3*side( y ) + side( z ) ];
					if( n<0 ) return false;
					nb = &bricks[n] , bit = Tables::Get().bitOf( x&7 , y&7 , z&7 );
					return true;
				}
			};

			inline uint64_t Tagged( int depth , uint64_t key ){ return (uint64_t)depth<<52 | key; }

			// Occupied cells of the bricks around b close enough to reach into it (within radius+2
			// of its faces), as global offsets: calls f( a ).
			template< typename F >
			void ForEachOccupiedNear( const Plan &plan , const Brick &b , F f )
			{
				const Tables &T = Tables::Get();
				const int reach = (int)plan.radius+2;
				const int lo[3] = { std::max( 0 , 8-reach ) , 0 , 0 } , hi[3] = { 7 , 7 , std::min( 7 , reach-1 ) };
				for( int s=0 ; s<27 ; s++ )
				{
					int n = b.neighbors[s];
					if( n<0 || !plan.bricks[n].occupied.any() ) continue;
					const int side[3] = { s/9 , ( s/3 )%3 , s%3 };
					Mask near;
					near.orAnd( T.interval[0][ lo[ side[0] ] ][ hi[ side[0] ] ] , T.interval[1][ lo[ side[1] ] ][ hi[ side[1] ] ] , T.interval[2][ lo[ side[2] ] ][ hi[ side[2] ] ] );
					for( int i=0 ; i<8 ; i++ ) near.w[i] &= plan.bricks[n].occupied.w[i];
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
					m.orAnd( T.interval[0][ l[0] ][ h[0] ] , T.interval[1][ l[1] ][ h[1] ] , T.interval[2][ l[2] ][ h[2] ] );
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
				for( int i=0 ; i<8 ; i++ ) rings.w[i] &= ~dofs.w[i];
				b.dofs = dofs , b.rings = rings , b.cells = cells , b.refined = refined , b.nodes = ExpandBits( refined );
			}

			// Links of brick b (neighbours, parent and children bricks).
			inline void LinkBrick( const BrickTable &table , Brick &b )
			{
				std::array< int , 3 > c = MortonCoordinates( b.key );
				for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
				{
					int x = c[0]+dx , y = c[1]+dy , z = c[2]+dz;
					b.neighbors[ 9*( dx+1 ) + 3*( dy+1 ) + dz+1 ] = ( x<0 || y<0 || z<0 ) ? -1 : table.find( Tagged( b.depth , MortonKey( x , y , z ) ) );
				}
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
					const int L = sources[i].first , bricks = L>=3 ? 1<<( L-3 ) : 1;
					std::fill( out , out+27 , ~(uint64_t)0 );
					if( sources[i].second==(size_t)-1 ){ out[0] = Tagged( 1 , 0 ) ; return; }
					std::array< int , 3 > c = MortonCoordinates( occupied[L].keys[ sources[i].second ] );
					for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
					{
						int x = c[0]+dx , y = c[1]+dy , z = c[2]+dz;
						if( x>=0 && y>=0 && z>=0 && x<bricks && y<bricks && z<bricks ) out[ 9*( dx+1 ) + 3*( dy+1 ) + dz+1 ] = Tagged( L , MortonKey( x , y , z ) );
					}
				} );

				plan.bricks.resize( keys.size() );
				for( size_t b=0 , i=0 ; b<keys.size() ; b++ )
				{
					Brick &brick = plan.bricks[b];
					brick.depth = (int)( keys[b]>>52 ) , brick.key = keys[b] & ( ( (uint64_t)1<<52 ) - 1 );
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

			// Raw storage for the nodes of one depth; the nodes' destructors are not run
			// (their children pointers point into these pools, which are freed whole).
			struct PoolDeleter { void operator()( void *p ) const { ::operator delete( p ); } };

			template< typename Node >
			using NodePool = std::unique_ptr< Node , PoolDeleter >;

			// An allocator whose resize leaves new elements uninitialized, for lists filled in parallel.
			template< typename T >
			struct UninitializedAllocator : public std::allocator< T >
			{
				template< typename U > struct rebind { typedef UninitializedAllocator< U > other; };
				UninitializedAllocator( void ) = default;
				template< typename U > UninitializedAllocator( const UninitializedAllocator< U > & ){}
				template< typename U > void construct( U *p ){ ::new( (void *)p ) U; }
				template< typename U , typename ... Args > void construct( U *p , Args && ... args ){ ::new( (void *)p ) U( std::forward< Args >( args ) ... ); }
			};

			// The tree of a plan and its indices.
			template< typename Node >
			struct TreeBuilder
			{
				typedef std::vector< const Node * , UninitializedAllocator< const Node * > > NodeList;

				// Node pools per tree depth (0: the root), each in depth-first order, children in
				// the order of their child index.
				std::vector< NodePool< Node > > pools;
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
						_forFirst( b , [&]( unsigned int , unsigned int slot ){ ( slot<32 ? b.ringCount : b.elementCount )++; } );
					} );
					_count();
					_forBricks( [&]( unsigned int thread , Brick &b ){ _number( thread , b ); } );
				}
			protected:
				Plan &_plan;
				// Per thread, 512 words: for each degree of freedom of the brick being numbered (by bit),
				// the window positions 9x+3y+z of the ring functions at (x,y,z)-1 (bits 0-26) and 4x+2y+z
				// of the cells at (x,y,z)-1 (bits 32-39) it is the first degree of freedom next to.
				// Cleared as it is read.
				std::vector< uint64_t > _found;

				template< typename F >
				void _forBricks( F f )
				{
					ThreadPool::ParallelFor( _plan.bricks.size() , [&]( unsigned int thread , size_t b ){ f( thread , _plan.bricks[b] ); } ,
						ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 8 );
				}

				void _allocate( void )
				{
					pools.resize( _plan.depth+2 );
					for( unsigned int L=0 ; L<=_plan.depth+1 ; L++ )
						pools[L].reset( static_cast< Node * >( ::operator new( std::max< size_t >( 1 , _plan.nodeCount[L] ) * sizeof( Node ) ) ) );
					Node *root = new ( pools[0].get() ) Node();
					root->children = pools[1].get();
				}

				// Constructs the nodes of brick b, sibling block by sibling block, linked to their
				// parent and children; the degrees of freedom get their indices.
				void _makeNodes( const Brick &b )
				{
					typedef decltype( Node::_depth ) Short;
					const Tables &T = Tables::Get();
					const std::array< int , 3 > o = b.origin();
					Node *node = pools[ b.depth ].get() + b.nodeBase;
					size_t f = b.dofBase;
					for( uint64_t w=b.refined ; w ; w &= w-1 )
					{
						const unsigned int j = (unsigned int)__builtin_ctzll( w );
						Node *parent = pools[ b.depth-1 ].get();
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
							next = pools[ b.depth+1 ].get() + cb.nodeBase + 8*PopCount( cb.refined & Below( 8*( j&7 ) ) );
						}
						for( unsigned int k=0 ; k<8 ; k++ , node++ )
						{
							new ( node ) Node();
							node->_depth = (Short)b.depth;
							const std::array< int , 3 > &l = T.local[ 8*j+k ];
							for( int d=0 ; d<3 ; d++ ) node->_offset[d] = (Short)( o[d]+l[d] );
							node->parent = parent;
							if( ( grandchildren>>k ) & 1 ) node->children = next , next += 8;
							if( b.dofs.test( 8*j+k ) ) node->nodeData.functionIndex = f++;
						}
					}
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
						const int n = b.neighbors[ 9*side[0][i] + 3*side[1][j] + side[2][k] ];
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
					for( int s=0 ; s<27 ; s++ )
					{
						if( b.neighbors[s]<0 ) continue;
						const Brick &m = _plan.bricks[ b.neighbors[s] ];
						const int side[3] = { s/9 , ( s/3 )%3 , s%3 };
						Mask near , rings , cells;
						near.orAnd( T.interval[0][ lo[ side[0] ] ][ hi[ side[0] ] ] , T.interval[1][ lo[ side[1] ] ][ hi[ side[1] ] ] , T.interval[2][ lo[ side[2] ] ][ hi[ side[2] ] ] );
						const bool cellsReach = side[0]<2 && side[1]<2 && side[2]<2;
						for( int i=0 ; i<8 ; i++ ) rings.w[i] = near.w[i] & m.rings.w[i] , cells.w[i] = cellsReach ? near.w[i] & m.cells.w[i] : 0;
						int d[3];
						unsigned int bit;
						rings.forEach( [&]( unsigned int n )
						{
							if( _first( m , T.local[n] , -1 , bit , d )==&b ) f( bit , 9*( 1-d[0] ) + 3*( 1-d[1] ) + ( 1-d[2] ) );
						} );
						cells.forEach( [&]( unsigned int n )
						{
							if( _first( m , T.local[n] , 0 , bit , d )==&b ) f( bit , 32 + 4*( 1-d[0] ) + 2*( 1-d[1] ) + ( 1-d[2] ) );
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
					Node *pool = pools[ b.depth ].get();
					NodeList &functions = functionNodes[ b.depth-1 ] , &elements = elementNodes[ b.depth-1 ];
					size_t f = b.dofBase , ring = b.ringBase , element = b.elementBase;
					b.dofs.forEach( [&]( unsigned int bit )
					{
						functions[ f++ ] = pool + b.nodeIndex( bit );
						const std::array< int , 3 > &l = T.local[bit];
						auto nodeAt = [&]( int dx , int dy , int dz )
						{
							const Brick *m ; unsigned int mbit;
							if( !_plan.neighbor( b , l , dx , dy , dz , m , mbit ) ) ERROR_OUT( "Missing neighbour brick at tree depth " , b.depth );
							return pool + m->nodeIndex( mbit );
						};
						const uint64_t v = found[bit];
						found[bit] = 0;
						for( uint64_t w=v & 0xffffffffULL ; w ; w &= w-1 )
						{
							int i = __builtin_ctzll( w );
							Node *n = nodeAt( i/9-1 , ( i/3 )%3-1 , i%3-1 );
							n->nodeData.functionIndex = ring;
							functions[ ring++ ] = n;
						}
						for( uint64_t w=v>>32 ; w ; w &= w-1 )
						{
							int i = __builtin_ctzll( w );
							Node *n = nodeAt( ( i>>2 )-1 , ( ( i>>1 )&1 )-1 , ( i&1 )-1 );
							n->nodeData.elementIndex = element;
							elements[ element++ ] = n;
						}
					} );
				}
			};
		}
	}
}

#endif // HAT_ADAPTED_BUILD_INCLUDED
