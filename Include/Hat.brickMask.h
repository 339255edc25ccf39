// Bricks of 8x8x8 nodes of one tree depth (the subtrees of the nodes three
// depths up), each held as a 512-bit mask whose bit i is the node of local
// Morton index i (x in the lowest bit, as the children of a node are numbered).
#ifndef HAT_BRICK_MASK_INCLUDED
#define HAT_BRICK_MASK_INCLUDED

#include <array>
#include <cstdint>

#include "Include/Hat.morton.h"
#include "Include/Hat.neighborhood.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace AdaptedBuild
		{
			// The number of set bits of x. Written out: the build does not assume a popcount instruction, and the library call is slow.
			inline unsigned int PopCount( uint64_t x )
			{
				x = x - ( ( x>>1 ) & 0x5555555555555555ULL );
				x = ( x & 0x3333333333333333ULL ) + ( ( x>>2 ) & 0x3333333333333333ULL );
				x = ( x + ( x>>4 ) ) & 0x0f0f0f0f0f0f0f0fULL;
				return (unsigned int)( ( x * 0x0101010101010101ULL )>>56 );
			}
			// The bits of a word below bit bit&63.
			inline uint64_t Below( unsigned int bit ){ return ( (uint64_t)1<<( bit&63 ) ) - 1; }

			// Calls f( bit ) for every set bit of w, in increasing order.
			template< typename F > void ForEachBit( uint64_t w , F f ){ for( ; w ; w &= w-1 ) f( (unsigned int)__builtin_ctzll( w ) ); }

			// The nodes of one brick.
			struct Mask
			{
				uint64_t w[8] = { 0 , 0 , 0 , 0 , 0 , 0 , 0 , 0 };

				// Whether any bit is set.
				bool any( void ) const { return w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]; }
				// Whether bit b is set.
				bool test( unsigned int b ) const { return ( w[b>>6]>>( b&63 ) ) & 1; }
				// Sets bit b.
				void set( unsigned int b ){ w[b>>6] |= (uint64_t)1<<( b&63 ); }
				// Whether every bit of m is set here too.
				bool contains( const Mask &m ) const { for( int i=0 ; i<8 ; i++ ) if( m.w[i] & ~w[i] ) return false ; return true; }
				// Adds a & b & c.
				void orAnd( const Mask &a , const Mask &b , const Mask &c ){ for( int i=0 ; i<8 ; i++ ) w[i] |= a.w[i] & b.w[i] & c.w[i]; }
				// Adds the bits of m.
				Mask &operator |= ( const Mask &m ){ for( int i=0 ; i<8 ; i++ ) w[i] |= m.w[i] ; return *this; }
				// The bits set both here and in m.
				Mask operator & ( const Mask &m ) const { Mask a ; for( int i=0 ; i<8 ; i++ ) a.w[i] = w[i] & m.w[i] ; return a; }
				// The bits set here and not in m.
				Mask without( const Mask &m ) const { Mask a ; for( int i=0 ; i<8 ; i++ ) a.w[i] = w[i] & ~m.w[i] ; return a; }
				// Calls f( bit ) for every set bit, in increasing order.
				template< typename F > void forEach( F f ) const
				{
					for( unsigned int i=0 ; i<8 ; i++ ) ForEachBit( w[i] , [&]( unsigned int b ){ f( 64*i + b ); } );
				}
			};

			// Constant tables of the brick layout.
			struct Tables
			{
				std::array< std::array< int , 3 > , 512 > local;   // bit -> local offsets
				std::array< unsigned short , 512 > bit;            // _Lexicographic( x , y , z ) -> bit
				Mask interval[3][8][8];                            // bits whose coordinate k lies in [lo,hi]
				uint64_t quarter[3][4][4];                         // the same for a 4x4x4 block of 64 bits
				uint64_t bytes[256];                               // bit j -> byte j all set

				// The tables, made on first use.
				static const Tables &Get( void ){ static const Tables t ; return t; }

				// The bit of local offsets (x,y,z), each in 0..7.
				unsigned int bitOf( int x , int y , int z ) const { return bit[ _Lexicographic( x , y , z ) ]; }

				// The bits whose local coordinate k lies in [lo[k],hi[k]] (bounds in 0..7) for every k.
				Mask box( const int lo[3] , const int hi[3] ) const
				{
					Mask m;
					m.orAnd( interval[0][ lo[0] ][ hi[0] ] , interval[1][ lo[1] ][ hi[1] ] , interval[2][ lo[2] ][ hi[2] ] );
					return m;
				}
			private:
				// Local offsets (x,y,z) numbered x slowest.
				static unsigned int _Lexicographic( int x , int y , int z ){ return (unsigned int)( 64*x + 8*y + z ); }

				Tables( void )
				{
					for( int k=0 ; k<3 ; k++ ) for( int lo=0 ; lo<4 ; lo++ ) for( int hi=0 ; hi<4 ; hi++ ) quarter[k][lo][hi] = 0;
					for( unsigned int b=0 ; b<512 ; b++ )
					{
						std::array< int , 3 > o = MortonCoordinates( b );
						local[b] = o;
						bit[ _Lexicographic( o[0] , o[1] , o[2] ) ] = (unsigned short)b;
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

			// The bits of the brick at NeighborSlot s from a brick b whose local coordinate along
			// each axis lies in [lo[side],hi[side]], side being 0, 1 or 2 as that brick lies below,
			// level with or above b along the axis.
			inline Mask NeighborPart( unsigned int s , const int lo[3] , const int hi[3] )
			{
				const std::array< int , 3 > side = NeighborOfSlot( s );
				const int l[3] = { lo[ side[0] ] , lo[ side[1] ] , lo[ side[2] ] } , h[3] = { hi[ side[0] ] , hi[ side[1] ] , hi[ side[2] ] };
				return Tables::Get().box( l , h );
			}
		}
	}
}

#endif // HAT_BRICK_MASK_INCLUDED
