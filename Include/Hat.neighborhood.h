// The fixed slot orders of small neighbourhoods, named once.
//
//   - 3x3x3 neighbourhoods of a vertex or cell: slot 9x + 3y + z, where x, y, z
//     in 0..2 are the displacements -1..1 shifted by one (x slowest); the node
//     itself is CentreSlot;
//   - the corners of a cell and 2x2x2 lists of the hierarchies: 4x + 2y + z
//     (x slowest);
//   - the corners of a cell as the iso-surface extraction numbers them:
//     x + 2y + 4z (x fastest).
#ifndef HAT_NEIGHBORHOOD_INCLUDED
#define HAT_NEIGHBORHOOD_INCLUDED

#include <array>

namespace Tarsel
{
	namespace Hat
	{
		// The slot of the 3x3x3 neighbour at shifted displacement (x,y,z), each in 0..2.
		constexpr unsigned int NeighborSlot( int x , int y , int z ){ return (unsigned int)( 9*x + 3*y + z ); }

		// The slot of the node itself in its 3x3x3 neighbourhood.
		constexpr unsigned int CentreSlot = NeighborSlot( 1 , 1 , 1 );

		// The slot of corner (x,y,z), each 0 or 1, in the hierarchies' x-slowest order.
		constexpr unsigned int CornerSlot( int x , int y , int z ){ return (unsigned int)( 4*x + 2*y + z ); }

		// The shifted displacement (x,y,z), each in 0..2, of 3x3x3 slot s: NeighborSlot undone.
		constexpr std::array< int , 3 > NeighborOfSlot( unsigned int s ){ return std::array< int , 3 >{ { (int)s/9 , ( (int)s/3 )%3 , (int)s%3 } }; }

		// The corner (x,y,z), each 0 or 1, of x-slowest slot k: CornerSlot undone.
		constexpr std::array< int , 3 > CornerOfSlot( unsigned int k ){ return std::array< int , 3 >{ { (int)( k>>2 )&1 , (int)( k>>1 )&1 , (int)k&1 } }; }

		// The slot of corner (x,y,z), each 0 or 1, in the extraction's x-fastest order.
		constexpr unsigned int MarchingCorner( int x , int y , int z ){ return (unsigned int)( x + 2*y + 4*z ); }

		// The x-fastest number of the corner that has x-slowest number k.
		constexpr unsigned int MarchingCornerOf( unsigned int k ){ return MarchingCorner( ( k>>2 )&1 , ( k>>1 )&1 , k&1 ); }
	}
}

#endif // HAT_NEIGHBORHOOD_INCLUDED
