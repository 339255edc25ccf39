// The octree node shared by every spatial hierarchy, with its point descents,
// depth-first traversal and cached neighbour windows ("keys").
//
// Space convention of the owners: the root spans [0,2)^Dim and its child 0,
// the space root, is the unit cube; a node at tree depth t is at space depth
// t-1 and stands for the vertex and the cell at its own offsets.
#ifndef TARSEL_REGULAR_TREE_INCLUDED
#define TARSEL_REGULAR_TREE_INCLUDED

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "Tarsel/ChildBlockPool.h"
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ParameterPack.h"

namespace Tarsel
{
	// One flag for the whole process (every tree and key type), so that the
	// "Center parent node not set" warning is reported at most once per run.
	inline std::atomic< bool > &CenterParentWarningPending( void )
	{
		static std::atomic< bool > pending( true );
		return pending;
	}

	// How a node reaches its parent and its block of children: plain pointers
	// (parent, children), or, Compact, 32-bit distances in nodes from the node
	// itself, for trees whose owner lays out all their nodes in one block and
	// never grows them; either way through parentNode() and childBlock().
	template< typename Node , bool Compact > struct RegularTreeLinks;

	template< typename Node >
	struct RegularTreeLinks< Node , false >
	{
		Node *parent = nullptr;
		Node *children = nullptr;   // block of ChildCount nodes, or null for a leaf

		Node *parentNode( void ) const { return parent; }
		Node *childBlock( void ) const { return children; }
		void setParent( Node *p ){ parent = p; }
		void setChildren( Node *c ){ children = c; }
	};

	template< typename Node >
	struct RegularTreeLinks< Node , true >
	{
		Node *parentNode( void ) const { return _at( _parent ); }
		Node *childBlock( void ) const { return _at( _children ); }
		void setParent( Node *p ){ _parent = _distance( p ); }
		void setChildren( Node *c ){ _children = _distance( c ); }
	protected:
		// 0 for none: no node is its own parent or child.
		int32_t _parent = 0 , _children = 0;

		Node *_self( void ) const { return const_cast< Node * >( static_cast< const Node * >( this ) ); }
		Node *_at( int32_t distance ) const { return distance ? _self() + distance : nullptr; }
		int32_t _distance( Node *n ) const
		{
			if( !n ) return 0;
			const std::ptrdiff_t distance = n - _self();
			if( distance==0 || distance<INT32_MIN || distance>INT32_MAX ) ERROR_OUT( "Node link out of range: " , distance );
			return (int32_t)distance;
		}
	};

	template< unsigned int Dim , class NodeData , class DepthAndOffsetType , bool CompactLinks=false >
	struct RegularTreeNode : public RegularTreeLinks< RegularTreeNode< Dim , NodeData , DepthAndOffsetType , CompactLinks > , CompactLinks >
	{
	protected:
		DepthAndOffsetType _depth , _offset[Dim];
	public:
		static const unsigned int ChildCount = 1<<Dim;

		NodeData nodeData;

		// A root: tree depth 0, offsets 0, no parent and no children.
		RegularTreeNode( void ) : _depth( 0 ) , nodeData() { for( unsigned int d=0 ; d<Dim ; d++ ) _offset[d] = 0; }
		// A leaf at tree depth `depth` with offsets `offset` below `parent`, for trees that
		// lay out their nodes themselves: the caller places it in the parent's children block.
		RegularTreeNode( int depth , const std::array< int , Dim > &offset , RegularTreeNode *parent ) : _depth( (DepthAndOffsetType)depth ) , nodeData()
		{
			this->setParent( parent );
			for( unsigned int d=0 ; d<Dim ; d++ ) _offset[d] = (DepthAndOffsetType)offset[d];
		}
		~RegularTreeNode( void ){ if constexpr( !CompactLinks ) delete[] this->children; }
		RegularTreeNode( const RegularTreeNode & ) = delete;
		RegularTreeNode &operator = ( const RegularTreeNode & ) = delete;

		int depth( void ) const { return (int)_depth; }
		int offset( unsigned int d ) const { return (int)_offset[d]; }
		// Index of this node within its parent's block (bit d set: upper half in dimension d).
		int childIndex( void ) const { const RegularTreeNode *p = this->parentNode() ; return p ? (int)( this - p->childBlock() ) : 0; }

		// Creates the children of a leaf (trees of plain pointers only).
		void initChildren( void )
		{
			static_assert( !CompactLinks , "a tree of compact links is laid out by its owner" );
			this->children = new ( std::nothrow ) RegularTreeNode[ ChildCount ];
			if( !this->children ) ERROR_OUT( "Failed to initialize children" );
			for( unsigned int c=0 ; c<ChildCount ; c++ )
			{
				this->children[c].parent = this;
				this->children[c]._depth = _depth+1;
				for( unsigned int d=0 ; d<Dim ; d++ ) this->children[c]._offset[d] = (DepthAndOffsetType)( 2*_offset[d] + ( ( c>>d ) & 1 ) );
			}
		}

		// The same with the block taken from `pool`. A tree takes either all its
		// blocks from pools or none: its owner clears the root's link before the
		// pools go (see ChildBlockPool.h), and the pooled nodes are never destroyed.
		void initChildren( ChildBlockPool< RegularTreeNode > &pool )
		{
			static_assert( !CompactLinks , "a tree of compact links is laid out by its owner" );
			static_assert( std::is_trivially_destructible< NodeData >::value , "pooled nodes are never destroyed" );
			RegularTreeNode *block = pool.take();
			for( unsigned int c=0 ; c<ChildCount ; c++ )
			{
				std::array< int , Dim > offset;
				for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = 2*(int)_offset[d] + (int)( ( c>>d ) & 1 );
				new ( block+c ) RegularTreeNode( (int)_depth+1 , offset , this );
			}
			this->children = block;
		}

		// One step of a point descent: the child of a cell (centre, half of the new
		// width) that holds p, ties going to the lower child; moves the centre into it.
		static int _ChildTowards( const Point< double , Dim > &p , Point< double , Dim > &centre , double childWidth )
		{
			int c = 0;
			for( unsigned int d=0 ; d<Dim ; d++ )
				if( p[d]>centre[d] ) c |= 1<<d , centre[d] += childWidth/2;
				else centre[d] -= childWidth/2;
			return c;
		}

		static Point< double , Dim > _UnitCubeCentre( void ){ Point< double , Dim > c ; for( unsigned int d=0 ; d<Dim ; d++ ) c[d] = 0.5 ; return c; }

		// Creating descent: steps `levels` times into the child holding p, the start
		// node's cell being the unit cube; ties go to the lower child.
		static RegularTreeNode *InsertPoint( RegularTreeNode *start , const Point< double , Dim > &p , unsigned int levels )
		{
			Point< double , Dim > centre = _UnitCubeCentre();
			double width = 1.;
			RegularTreeNode *node = start;
			for( unsigned int l=0 ; l<levels ; l++ )
			{
				if( !node->childBlock() ) node->initChildren();
				width /= 2;
				node = node->childBlock() + _ChildTowards( p , centre , width );
			}
			return node;
		}

		// Read-only descent: as InsertPoint, but stops early at a leaf.
		static const RegularTreeNode *FindPoint( const RegularTreeNode *start , const Point< double , Dim > &p , unsigned int maxLevels )
		{
			Point< double , Dim > centre = _UnitCubeCentre();
			double width = 1.;
			const RegularTreeNode *node = start;
			for( unsigned int l=0 ; l<maxLevels && node->childBlock() ; l++ )
			{
				width /= 2;
				node = node->childBlock() + _ChildTowards( p , centre , width );
			}
			return node;
		}

		// Depth-first, pre-order: a node, then children 0 .. ChildCount-1 with their subtrees.
		template< typename NodeFunctor >
		void processNodes( NodeFunctor f )
		{
			f( this );
			if( RegularTreeNode *children = this->childBlock() ) for( unsigned int c=0 ; c<ChildCount ; c++ ) children[c].processNodes( f );
		}
		template< typename NodeFunctor >
		void processNodes( NodeFunctor f ) const
		{
			f( this );
			if( const RegularTreeNode *children = this->childBlock() ) for( unsigned int c=0 ; c<ChildCount ; c++ ) children[c].processNodes( f );
		}

		// A window of node pointers of width L+R+1 per dimension around a centre node,
		// stored flat with dimension 0 slowest.
		template< typename NodePointer , typename LeftRadii , typename RightRadii >
		struct Window
		{
			static constexpr unsigned int Width( unsigned int d ){ return LeftRadii::Get( d ) + RightRadii::Get( d ) + 1; }
			static constexpr unsigned int _Size( unsigned int d ){ return d==Dim ? 1 : Width( d ) * _Size( d+1 ); }
			static const unsigned int Size = _Size( 0 );
			static constexpr unsigned int _CenterIndex( unsigned int d ){ return d==Dim ? 0 : LeftRadii::Get( d ) * _Size( d+1 ) + _CenterIndex( d+1 ); }
			static const unsigned int CenterIndex = _CenterIndex( 0 );

			NodePointer neighbors[ Size ];
			Window( void ){ clear(); }
			void clear( void ){ for( unsigned int i=0 ; i<Size ; i++ ) neighbors[i] = nullptr; }
			NodePointer &center( void ){ return neighbors[ CenterIndex ]; }
			NodePointer center( void ) const { return neighbors[ CenterIndex ]; }
			NodePointer &operator[]( unsigned int i ){ return neighbors[i]; }
			NodePointer operator[]( unsigned int i ) const { return neighbors[i]; }
		};

		// For each child c of a window's centre and each entry of the child window: the
		// parent-window entry covering it and which child of that node it is. Position i in
		// dimension d stands for offset 2*parent + c_d + ( i - L_d ), covered by parent entry
		// L_d + floor( s/2 ) with s = c_d + i - L_d, as child bit s mod 2.
		template< typename LeftRadii , typename RightRadii >
		struct _ChildWindowTable
		{
			static constexpr unsigned int Width( unsigned int d ){ return LeftRadii::Get( d ) + RightRadii::Get( d ) + 1; }
			static constexpr unsigned int _Size( unsigned int d ){ return d==Dim ? 1 : Width( d ) * _Size( d+1 ); }
			static const unsigned int Size = _Size( 0 );
			struct Entry { unsigned short parent; unsigned char child; };
			Entry entries[ ChildCount ][ Size ];

			_ChildWindowTable( void )
			{
				for( unsigned int c=0 ; c<ChildCount ; c++ )
				{
					int pos[Dim];
					for( unsigned int d=0 ; d<Dim ; d++ ) pos[d] = 0;
					for( unsigned int idx=0 ; idx<Size ; idx++ )
					{
						unsigned int parent = 0 , child = 0;
						for( unsigned int d=0 ; d<Dim ; d++ )
						{
							int s = (int)( ( c>>d ) & 1 ) + pos[d] - (int)LeftRadii::Get( d );
							int half = s>=0 ? s/2 : -( ( -s+1 )/2 );
							parent = parent * Width( d ) + (unsigned int)( (int)LeftRadii::Get( d ) + half );
							child |= (unsigned int)( s - 2*half )<<d;
						}
						entries[c][idx].parent = (unsigned short)parent;
						entries[c][idx].child = (unsigned char)child;
						// Advance the position, last dimension fastest.
						for( int d=Dim-1 ; d>=0 ; d-- ){ if( ++pos[d]<(int)Width( d ) ) break; pos[d] = 0; }
					}
				}
			}
			static const _ChildWindowTable &Get( void ){ static const _ChildWindowTable table; return table; }
		};

		// Fills `w` with the entries around child c of the centre of `pw`; with Create,
		// covering nodes without children get them first, from `blocks` if given.
		// Returns the number of entries set.
		template< bool Create , typename NodePointer , typename LeftRadii , typename RightRadii >
		static unsigned int _FillChildWindow( const Window< NodePointer , LeftRadii , RightRadii > &pw , int c , Window< NodePointer , LeftRadii , RightRadii > &w , ChildBlockPool< RegularTreeNode > *blocks=nullptr )
		{
			typedef Window< NodePointer , LeftRadii , RightRadii > W;
			typedef _ChildWindowTable< LeftRadii , RightRadii > Table;
			const typename Table::Entry *table = Table::Get().entries[c];
			unsigned int count = 0;
			for( unsigned int idx=0 ; idx<W::Size ; idx++ )
			{
				NodePointer cover = pw.neighbors[ table[idx].parent ];
				NodePointer entry = nullptr;
				if( cover )
				{
					if constexpr( Create ) if( !cover->childBlock() )
					{
						if( blocks ) const_cast< RegularTreeNode * >( cover )->initChildren( *blocks );
						else const_cast< RegularTreeNode * >( cover )->initChildren();
					}
					if( RegularTreeNode *children = cover->childBlock() ) entry = children + table[idx].child;
				}
				w.neighbors[idx] = entry;
				if( entry ) count++;
			}
			return count;
		}

		// Calls f( cover ) for each entry of the window around child c of pw's
		// centre, cover being the node of pw that holds it (null for none): the
		// nodes that _FillChildWindow< true > gives children to.
		template< typename NodePointer , typename LeftRadii , typename RightRadii , typename F >
		static void ForEachChildWindowCover( const Window< NodePointer , LeftRadii , RightRadii > &pw , int c , F f )
		{
			typedef _ChildWindowTable< LeftRadii , RightRadii > Table;
			const typename Table::Entry *table = Table::Get().entries[c];
			for( unsigned int idx=0 ; idx<Window< NodePointer , LeftRadii , RightRadii >::Size ; idx++ ) f( pw.neighbors[ table[idx].parent ] );
		}

		// True when every entry of w is set.
		template< typename NodePointer , typename LeftRadii , typename RightRadii >
		static bool _Complete( const Window< NodePointer , LeftRadii , RightRadii > &w )
		{
			for( unsigned int i=0 ; i<Window< NodePointer , LeftRadii , RightRadii >::Size ; i++ ) if( !w.neighbors[i] ) return false;
			return true;
		}

		// One window per depth, cached between queries. Create = true makes the
		// creating key, which adds children wherever a window needs them.
		template< bool Create , typename LeftRadii , typename RightRadii >
		struct _NeighborKey
		{
			typedef typename std::conditional< Create , RegularTreeNode * , const RegularTreeNode * >::type NodePointer;
			typedef Window< NodePointer , LeftRadii , RightRadii > Neighbors;

			_NeighborKey( void ) : _depth( -1 ) {}
			int depth( void ) const { return _depth; }

			// The creating key of a pooled tree takes the blocks it makes from `blocks`
			// (null: plain allocations); the pool must outlive the key's use.
			void setChildBlocks( ChildBlockPool< RegularTreeNode > *blocks ){ static_assert( Create , "only a creating key makes blocks" ) ; _blocks = blocks; }

			void set( int depth )
			{
				_neighbors.clear();
				_depth = depth;
				if( depth>=0 ) _neighbors.resize( depth+1 );
			}

			Neighbors &neighbors( int depth ){ return _neighbors[depth]; }
			const Neighbors &neighbors( int depth ) const { return _neighbors[depth]; }

			// The window at node's depth, filled for node (and its ancestors' windows on the way).
			// A window whose centre is already node is returned as cached; the creating key
			// also requires every entry to be set, so windows reaching beyond the root are
			// always refilled (in depth-first use that only happens at coarse depths).
			Neighbors &getNeighbors( NodePointer node )
			{
				int d = node->depth();
				Neighbors &w = _neighbors[d];
				if( w.center()==node && ( !Create || _Complete( w ) ) ) return w;
				w.center() = nullptr;
				for( int dd=d+1 ; dd<=_depth ; dd++ )
				{
					if( !_neighbors[dd].center() ) break;
					_neighbors[dd].center() = nullptr;
				}
				w.clear();
				if( !node->parentNode() ){ w.center() = node ; return w; }
				Neighbors &pw = getNeighbors( node->parentNode() );
				_FillChildWindow< Create >( pw , node->childIndex() , w , _blocks );
				return w;
			}

			// Fills `childNeighbors` (a window one depth deeper) around child c of the
			// centre of this key's window at `depth`. Returns the number of entries set;
			// 0, with a once-per-run warning, when that window has no centre.
			unsigned int getChildNeighbors( int c , int depth , Neighbors &childNeighbors ) const
			{
				if( depth<0 || depth>_depth || !_neighbors[depth].center() )
				{
					if( CenterParentWarningPending().exchange( false ) ) WARN( "Center parent node not set" );
					return 0;
				}
				return _FillChildWindow< false >( _neighbors[depth] , c , childNeighbors );
			}
		protected:
			int _depth;
			std::vector< Neighbors > _neighbors;
			ChildBlockPool< RegularTreeNode > *_blocks = nullptr;
		};

		template< typename LeftRadii , typename RightRadii > using NeighborKey = _NeighborKey< true , LeftRadii , RightRadii >;
		template< typename LeftRadii , typename RightRadii > using ConstNeighborKey = _NeighborKey< false , LeftRadii , RightRadii >;
	};
}

#endif // TARSEL_REGULAR_TREE_INCLUDED
