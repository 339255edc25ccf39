// Morton codes of 3D offsets: the bits of the three coordinates interleaved, so
// that the codes of the nodes of one depth increase in depth-first order.
#ifndef HAT_MORTON_INCLUDED
#define HAT_MORTON_INCLUDED

#include <array>
#include <cstdint>

namespace Tarsel
{
	namespace Hat
	{
		namespace AdaptedBuild
		{
			// The 21 low bits of v spread out to every third bit: bit i goes to bit 3i.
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
			// Every third bit of x gathered: bit 3i goes to bit i (Spread undone).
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
			// Morton code of a node's offsets (each below 2^21), bit 3i+k being bit i of coordinate
			// k: its rank key in depth-first order at its depth.
			inline uint64_t MortonKey( int x , int y , int z ){ return Spread( (uint32_t)x ) | Spread( (uint32_t)y )<<1 | Spread( (uint32_t)z )<<2; }
			// The offsets of a Morton code (MortonKey undone).
			inline std::array< int , 3 > MortonCoordinates( uint64_t key ){ return std::array< int , 3 >{ { (int)Compact( key ) , (int)Compact( key>>1 ) , (int)Compact( key>>2 ) } }; }
		}
	}
}

#endif // HAT_MORTON_INCLUDED
