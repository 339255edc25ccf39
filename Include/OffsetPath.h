// The path through an octree to the node with given offsets.
//
// The offsets of a node at tree depth t carry t bits; read from the most
// significant one down, bit l of every coordinate picks the child taken l
// steps above the node. Children are numbered as the tree numbers them: bit d
// of the child index set for the upper half in dimension d.
#ifndef OFFSET_PATH_INCLUDED
#define OFFSET_PATH_INCLUDED

namespace Tarsel
{
	// In: the offsets of a node and a level >= 0. Out: the child index of its
	// ancestor `level` depths above it (level 0: the node itself), whose bit d
	// is bit `level` of offset[d].
	template< typename Offsets >
	int ChildOnPath( const Offsets &offset , int level )
	{
		return ( ( offset[0]>>level ) & 1 ) | ( ( ( offset[1]>>level ) & 1 )<<1 ) | ( ( ( offset[2]>>level ) & 1 )<<2 );
	}

	// In: a node and the offsets of a node at the same depth. Out: how many depths
	// above them their nearest common ancestor lies (0 for the node itself).
	template< typename Node , typename Offsets >
	int DepthsToCommonAncestor( const Node *node , const Offsets &offset )
	{
		unsigned int differing = 0;
		for( unsigned int d=0 ; d<3 ; d++ ) differing |= (unsigned int)node->offset( d ) ^ (unsigned int)offset[d];
		int levels = 0;
		while( differing>>levels ) levels++;
		return levels;
	}

	// In: a node and a count. Out: its ancestor that many depths up (the node for 0).
	template< typename NodePointer >
	NodePointer Ancestor( NodePointer node , int levels )
	{
		for( int l=0 ; l<levels ; l++ ) node = node->parentNode();
		return node;
	}

	// In: a node and the offsets of a node of its subtree `levels` depths below it.
	// Out: that node, or null when the tree ends before it; nothing is created.
	template< typename Node , typename Offsets >
	const Node *FindByOffsets( const Node *start , const Offsets &offset , int levels )
	{
		const Node *node = start;
		for( int level=levels-1 ; level>=0 ; level-- )
		{
			if( !node->childBlock() ) return nullptr;
			node = node->childBlock() + ChildOnPath( offset , level );
		}
		return node;
	}
}

#endif // OFFSET_PATH_INCLUDED
