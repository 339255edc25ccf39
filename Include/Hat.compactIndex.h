// An index held in 32 bits that reads and writes as a size_t, NoIndex
// included: the octree keeps two per node and a node per list entry, and at
// full width they were a third of the hierarchy's bytes.
#ifndef HAT_COMPACT_INDEX_INCLUDED
#define HAT_COMPACT_INDEX_INCLUDED

#include <cstddef>
#include <cstdint>

#include "Tarsel/Messages.h"
#include "Include/Hat.hierarchy.h"

namespace Tarsel
{
	namespace Hat
	{
		class CompactIndex
		{
		public:
			// The largest index it holds; all ones stands for NoIndex.
			static constexpr size_t Max = (size_t)UINT32_MAX - 1;

			// Out: NoIndex.
			CompactIndex( void ) : _value( UINT32_MAX ) {}
			// In: an index at most Max, or NoIndex (anything else is fatal).
			explicit CompactIndex( size_t index ){ *this = index; }

			// In: an index at most Max, or NoIndex (anything else is fatal). Out: it is held.
			CompactIndex &operator = ( size_t index )
			{
				if( index!=NoIndex && index>Max ) ERROR_OUT( "Index beyond 32 bits: " , index );
				_value = index==NoIndex ? UINT32_MAX : (uint32_t)index;
				return *this;
			}

			// Out: the index held, NoIndex for none.
			operator size_t( void ) const { return _value==UINT32_MAX ? NoIndex : (size_t)_value; }

		private:
			uint32_t _value;
		};
	}
}

#endif // HAT_COMPACT_INDEX_INCLUDED
