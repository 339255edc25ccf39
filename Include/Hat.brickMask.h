// Bricks of 8x8x8 nodes of one tree depth (the subtrees of the nodes three
// depths up), each held as a 512-bit mask whose bit i is the node of local
// Morton index i (x in the lowest bit, as the children of a node are numbered).
#ifndef HAT_BRICK_MASK_INCLUDED
#define HAT_BRICK_MASK_INCLUDED

#include <array>
#include <cstdint>

#include "Include/Hat.morton.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace AdaptedBuild
		{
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
		}
	}
}

#endif // HAT_BRICK_MASK_INCLUDED
