// Children blocks of a growing tree, for one thread: handed out from chunks of
// many blocks. A tree grown on all threads at once with one small allocation
// per block spends much of its time in the heap's growth, which the kernel
// serialises. Chunks of a few dozen blocks make that a few dozen times rarer
// and still fit the holes that freed structures leave in the heap (chunks of
// a thousand blocks grew the tree a little faster, but a 100k-point run's
// peak by 3 %).
//
// The nodes are never destroyed one by one: the chunks are freed whole when
// the pool goes. So the nodes' payload must be trivially destructible, and the
// tree's owner, who keeps the pools, clears the links into them (at the root,
// when every block of the tree is pooled) before the pools are freed.
#ifndef TARSEL_CHILD_BLOCK_POOL_INCLUDED
#define TARSEL_CHILD_BLOCK_POOL_INCLUDED

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "Tarsel/Messages.h"

namespace Tarsel
{
	template< typename Node >
	class ChildBlockPool
	{
	public:
		// blocksPerChunk: the blocks of one allocation.
		explicit ChildBlockPool( size_t blocksPerChunk=32 ) : _blocksPerChunk( blocksPerChunk ? blocksPerChunk : 1 ) {}

		ChildBlockPool( ChildBlockPool && ) = default;
		ChildBlockPool &operator = ( ChildBlockPool && ) = default;

		// Out: room for Node::ChildCount nodes, not constructed; valid until the pool goes.
		Node *take( void )
		{
			if( !_left )
			{
				void *raw = ::operator new( _blocksPerChunk * Node::ChildCount * sizeof( Node ) , std::nothrow );
				if( !raw ) ERROR_OUT( "Failed to initialize children" );
				_chunks.emplace_back( (Node *)raw );
				_next = (Node *)raw;
				_left = _blocksPerChunk;
			}
			Node *block = _next;
			_next += Node::ChildCount;
			_left--;
			return block;
		}

		// The blocks handed out so far.
		size_t blocks( void ) const { return _chunks.size()*_blocksPerChunk - _left; }

	protected:
		struct _RawDeleter { void operator()( Node *p ) const { ::operator delete( (void *)p ); } };
		std::vector< std::unique_ptr< Node , _RawDeleter > > _chunks;
		Node *_next = nullptr;
		size_t _left = 0;
		size_t _blocksPerChunk;
	};
}

#endif // TARSEL_CHILD_BLOCK_POOL_INCLUDED
