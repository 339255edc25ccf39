// A column of an operator over the 3x3x3 neighbourhood of a function: its size
// and the slot order in which its rows come out (nearly) sorted.
#ifndef HAT_NEIGHBOR_COLUMNS_INCLUDED
#define HAT_NEIGHBOR_COLUMNS_INCLUDED

#include <algorithm>
#include <cstddef>

#include "Include/Hat.hierarchy.h"

namespace Tarsel
{
	namespace Hat
	{
		// Neighbour slots (NeighborSlot) in the order z slowest, x fastest.
		// Indexers number functions roughly that way (the regular one exactly),
		// so columns filled in this order need almost no sorting. Swapping the
		// roles of x and z is its own inverse, so the table also gives the
		// position of each slot in that order.
		inline constexpr unsigned int NeighborRowOrder[27] = { 0 , 9 , 18 , 3 , 12 , 21 , 6 , 15 , 24 , 1 , 10 , 19 , 4 , 13 , 22 , 7 , 16 , 25 , 2 , 11 , 20 , 5 , 14 , 23 , 8 , 17 , 26 };

		// In: a list of indices. Out: how many of them are not NoIndex.
		template< typename Indices >
		size_t PresentCount( const Indices &indices ){ return (size_t)std::count_if( indices.begin() , indices.end() , []( size_t i ){ return i!=NoIndex; } ); }
	}
}

#endif // HAT_NEIGHBOR_COLUMNS_INCLUDED
