// The corners of a cell of the 3D grid, numbered 4x + 2y + z (CornerSlot):
// the hats at them and the neighbour slots they take around a vertex.
//
// The eight cells around a vertex are numbered like the corners: cell c lies
// at offset -1 + (x,y,z) of corner c from the vertex, so the vertex is the
// cell's opposite corner.
#ifndef HAT_CELL_CORNERS_INCLUDED
#define HAT_CELL_CORNERS_INCLUDED

#include "Include/Hat.hierarchy.h"
#include "Include/Hat.neighborhood.h"

namespace Tarsel
{
	namespace Hat
	{
		// In: a corner c. Out: the corner across the cell from it, 7-c.
		constexpr unsigned int OppositeCorner( unsigned int c ){ return 7-c; }

		// In: corners a and b of one cell. Out: the neighbour slot of corner b in
		// the 3x3x3 neighbourhood of corner a.
		constexpr unsigned int CornerNeighborSlot( unsigned int a , unsigned int b )
		{
			return NeighborSlot( (int)( ( b>>2 )&1 ) + 1 - (int)( ( a>>2 )&1 ) , (int)( ( b>>1 )&1 ) + 1 - (int)( ( a>>1 )&1 ) , (int)( b&1 ) + 1 - (int)( a&1 ) );
		}

		// In: a corner b and a point q in local coordinates of the cell ([0,1]^3).
		// Out: the hat of corner b at q.
		inline double CornerHat( unsigned int b , const double q[3] )
		{
			return ( ( b>>2 )&1 ? q[0] : 1-q[0] ) * ( ( b>>1 )&1 ? q[1] : 1-q[1] ) * ( b&1 ? q[2] : 1-q[2] );
		}

		// In: cell c of the eight around the vertex at offset, at resolution res.
		// Out: false when the cell lies outside the grid; otherwise true, with
		// corner[b] the neighbour slot of the cell's corner b around the vertex
		// (the vertex is its corner OppositeCorner( c )).
		inline bool CellAround( unsigned int c , const Offset &offset , int res , unsigned int corner[8] )
		{
			const int d[3] = { (int)( ( c>>2 )&1 ) , (int)( ( c>>1 )&1 ) , (int)( c&1 ) };
			for( int i=0 ; i<3 ; i++ ) if( offset[i]-1+d[i]<0 || offset[i]-1+d[i]>=res ) return false;
			for( unsigned int b=0 ; b<8 ; b++ ) corner[b] = CornerNeighborSlot( OppositeCorner( c ) , b );
			return true;
		}
	}
}

#endif // HAT_CELL_CORNERS_INCLUDED
