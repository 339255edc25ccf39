// Bodies of IsoTree< 3 , 1 > (included by IsoTree.h).
//
// Parallel node creation. Two threads creating nodes under the same node race,
// so each pass hands out whole subtrees rooted at the partition depth S:
// - coefficients: a function's node lies in one subtree, so every subtree runs
//   at once;
// - elements: the corner windows of a cell in subtree B (and of its ancestors
//   below S) reach into the subtrees B + {0,1}^3. Subtrees whose root offsets
//   have the same parities (one of 8 colours) have disjoint such
//   neighbourhoods, so the colours run one after another and the subtrees of
//   one colour at once.
// The cells at or above S, and the windows of the subtree roots (which reach
// above S), are done serially first. A cumulative value is the vertex's
// coefficient plus the coarser values weighted in window order, whichever cell
// asked for it first, so the values do not depend on the order of the work.

namespace Tarsel
{
	// Output of a parallel loop over tasks: each task appends to its thread's
	// buffer, and the pieces are put together in task order.
	template< typename T >
	struct IsoTree< 3 , 1 >::_InTaskOrder
	{
		_InTaskOrder( size_t tasks , unsigned int threads ) : _buffers( threads ) , _ranges( tasks , Range{ 0 , 0 , 0 } ) {}

		// The buffer task `task` appends to on thread `thread`; close( task ) after.
		std::vector< T > &open( unsigned int thread , size_t task )
		{
			_ranges[task] = Range{ thread , _buffers[thread].size() , _buffers[thread].size() };
			return _buffers[thread];
		}
		void close( size_t task ){ _ranges[task].end = _buffers[ _ranges[task].thread ].size(); }

		// Every task's output, tasks in order.
		std::vector< T > gather( void ) const
		{
			size_t size = 0;
			for( const Range &r : _ranges ) size += r.end - r.begin;
			std::vector< T > all;
			all.reserve( size );
			for( const Range &r : _ranges ) all.insert( all.end() , _buffers[r.thread].begin() + r.begin , _buffers[r.thread].begin() + r.end );
			return all;
		}
	protected:
		struct Range { unsigned int thread ; size_t begin , end; };
		std::vector< std::vector< T > > _buffers;
		std::vector< Range > _ranges;
	};

	// A list of cells (list depth d, index i) grouped by the subtree of the
	// partition depth that holds each, as runs of consecutive indices: a group's
	// runs are in list order, the groups in subtree order, the top group (cells
	// at or above the partition depth) first when there is one.
	struct IsoTree< 3 , 1 >::_Groups
	{
		struct Run { unsigned int depth ; size_t begin , end; };
		struct Group { PackedCell root ; size_t begin , end , cells ; bool top; };   // runs [begin,end)
		std::vector< Run > runs;
		std::vector< Group > groups;

		// f( d , i ) for the cells of group g, in list order.
		template< typename F >
		void forEach( size_t g , F f ) const
		{
			for( size_t r=groups[g].begin ; r<groups[g].end ; r++ ) for( size_t i=runs[r].begin ; i<runs[r].end ; i++ ) f( runs[r].depth , i );
		}
	};

	inline IsoTree< 3 , 1 >::PackedCell IsoTree< 3 , 1 >::_Pack( const Hat::Offset &offset , unsigned int treeDepth )
	{
		return ( (PackedCell)treeDepth<<48 ) | ( (PackedCell)(uint16_t)offset[0]<<32 ) | ( (PackedCell)(uint16_t)offset[1]<<16 ) | (PackedCell)(uint16_t)offset[2];
	}

	inline Hat::Offset IsoTree< 3 , 1 >::_Offset( PackedCell cell )
	{
		return Hat::Offset{ { (int)( ( cell>>32 ) & 0xffff ) , (int)( ( cell>>16 ) & 0xffff ) , (int)( cell & 0xffff ) } };
	}

	inline unsigned int IsoTree< 3 , 1 >::_threads( void ) const
	{
		return std::max< unsigned int >( 1u , std::min< unsigned int >( ThreadPool::DefaultThreadCount , (unsigned int)_lookupKeys.size() ) );
	}

	inline unsigned int IsoTree< 3 , 1 >::_threadsFor( size_t items ) const { return items<_parallelItems ? 1 : _threads(); }

	/////////////////
	// Construction //
	/////////////////

	template< typename Hierarchy >
	IsoTree< 3 , 1 >::IsoTree( const Hierarchy &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int extractDepth , size_t parallelItems , CubeFaces faces )
		: _faces( faces ) , _parallelItems( parallelItems )
	{
		unsigned int hierarchyDepth = hierarchy.depth();
		if( extractDepth>hierarchyDepth )
		{
			WARN( "Max depth exceeds indexer depth: " , extractDepth , " -> " , hierarchyDepth );
			extractDepth = hierarchyDepth;
		}
		if( extractDepth>MaxExtractDepth ) ERROR_OUT( "Extraction depth exceeds the supported maximum: " , extractDepth , " > " , MaxExtractDepth );
		_maxDepth = extractDepth+1;
		// Subtrees 16 extraction cells wide: enough of them to share out, few enough to count cheaply.
		_partitionDepth = (unsigned int)std::min< int >( 6 , std::max< int >( 1 , (int)_maxDepth-4 ) );
		unsigned int threads = std::max< unsigned int >( 1u , ThreadPool::DefaultThreadCount );
		_childBlocks.resize( threads );
		_root.initChildren( _childBlocks[0] );
		_spaceRoot = _root.children;
		_cornerKeys.resize( threads );
		_lookupKeys.resize( threads );
		for( unsigned int t=0 ; t<threads ; t++ ) _cornerKeys[t].set( (int)_maxDepth ) , _cornerKeys[t].setChildBlocks( &_childBlocks[t] );
		for( LookupKey &key : _lookupKeys ) key.set( (int)_maxDepth );

		// Every coefficient must be in place before any value is made cumulative.
		_setCoefficients( hierarchy , levels , (unsigned int)std::min< size_t >( levels.size() , (size_t)extractDepth+1 ) );
		_setElements( hierarchy , extractDepth+1 );
	}

	template< typename Hierarchy >
	void IsoTree< 3 , 1 >::_setCoefficients( const Hierarchy &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int depths )
	{
		// A count mismatch at depth d is reported only if the offsets of the depths before it are valid.
		unsigned int matching = 0;
		while( matching<depths && (size_t)levels[matching].size()==hierarchy.functionNum( matching ) ) matching++;
		std::vector< size_t > counts( matching );
		for( unsigned int d=0 ; d<matching ; d++ ) counts[d] = hierarchy.functionNum( d );
		auto cellOf = [&]( unsigned int d , size_t f )
		{
			Hat::Offset v = hierarchy.functionOffset( d , f );
			int r = 1<<d;
			bool inside = v[0]>=0 && v[0]<=r && v[1]>=0 && v[1]<=r && v[2]>=0 && v[2]<=r;
			return inside ? _Pack( v , d+1 ) : InvalidCell;
		};
		_Groups groups;
		std::pair< unsigned int , size_t > invalid;
		if( _group( counts , cellOf , groups , invalid ) ) _InvalidOffset( "Function" , invalid.first , invalid.second );

		// The top group creates nodes above the subtree roots only, so it runs beside the others.
		std::vector< Node * > roots = _groupRoots( groups );
		ThreadPool::ParallelFor( groups.groups.size() , [&]( unsigned int thread , size_t g )
		{
			Node *node = nullptr;
			groups.forEach( g , [&]( unsigned int d , size_t f )
			{
				PackedCell cell = cellOf( d , f );
				if( cell==InvalidCell ) _InvalidOffset( "Function" , d , f );
				node = _insert( _childBlocks[thread] , _Offset( cell ) , _Depth( cell ) , node , roots[g] );
				node->nodeData.value = levels[d][ (Eigen::Index)f ];
			} );
		} , _threads() , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		if( matching<depths ) ERROR_OUT( "Coefficient count does not match the function count at depth " , matching , ": " , levels[matching].size() , " != " , hierarchy.functionNum( matching ) );
	}

	template< typename Hierarchy >
	void IsoTree< 3 , 1 >::_setElements( const Hierarchy &hierarchy , unsigned int depths )
	{
		std::vector< size_t > counts( depths );
		for( unsigned int d=0 ; d<depths ; d++ ) counts[d] = hierarchy.elementNum( d );
		auto cellOf = [&]( unsigned int d , size_t e )
		{
			Hat::Offset c = hierarchy.elementOffset( d , e );
			int r = 1<<d;
			bool inside = c[0]>=0 && c[0]<r && c[1]>=0 && c[1]<r && c[2]>=0 && c[2]<r;
			return inside ? _Pack( c , d+1 ) : InvalidCell;
		};
		_Groups groups;
		std::pair< unsigned int , size_t > invalid;
		if( _group( counts , cellOf , groups , invalid ) ) _InvalidOffset( "Element" , invalid.first , invalid.second );
		_addElements( groups , cellOf , false );
	}

	inline void IsoTree< 3 , 1 >::_InvalidOffset( const char *what , unsigned int depth , size_t index )
	{
		ERROR_OUT( what , " offset outside the grid at depth " , depth , ": " , index );
	}

	template< typename F >
	void IsoTree< 3 , 1 >::_ForListed( const std::vector< size_t > &start , size_t begin , size_t end , F f )
	{
		if( begin>=end ) return;
		unsigned int d = (unsigned int)( std::upper_bound( start.begin() , start.end() , begin ) - start.begin() ) - 1;
		for( size_t p=begin ; p<end ; p++ )
		{
			while( p>=start[d+1] ) d++;
			f( d , p-start[d] , p );
		}
	}

	// Chunks of the list find their runs at once; the runs are then put in their
	// groups in list order, so the grouping is the same for any number of chunks.
	template< typename CellOf >
	bool IsoTree< 3 , 1 >::_group( const std::vector< size_t > &counts , CellOf cellOf , _Groups &groups , std::pair< unsigned int , size_t > &invalid ) const
	{
		typedef typename _Groups::Run Run;
		std::vector< size_t > start( counts.size()+1 , 0 );
		for( size_t d=0 ; d<counts.size() ; d++ ) start[d+1] = start[d] + counts[d];
		const size_t total = start.back();
		if( _threadsFor( total )==1 )
		{
			groups.runs.clear();
			for( unsigned int d=0 ; d<counts.size() ; d++ ) if( counts[d] ) groups.runs.push_back( Run{ d , 0 , counts[d] } );
			groups.groups.assign( 1 , typename _Groups::Group{ 0 , 0 , groups.runs.size() , total , true } );
			return false;
		}
		const unsigned int chunks = std::max< unsigned int >( 1u , std::min< unsigned int >( _threads() , 32u ) );
		const size_t chunkSize = ( total + chunks - 1 ) / chunks;
		std::vector< std::vector< std::pair< size_t , Run > > > chunkRuns( chunks );   // (group index, run)
		std::vector< size_t > firstInvalid( chunks , total );
		ThreadPool::ParallelFor( chunks , [&]( unsigned int , size_t c )
		{
			std::vector< std::pair< size_t , Run > > &runs = chunkRuns[c];
			_ForListed( start , c*chunkSize , std::min< size_t >( total , ( c+1 )*chunkSize ) , [&]( unsigned int d , size_t i , size_t p )
			{
				PackedCell cell = cellOf( d , i );
				if( cell==InvalidCell ){ firstInvalid[c] = std::min( firstInvalid[c] , p ) ; return; }
				size_t k = _groupIndex( cell );
				if( !runs.empty() && runs.back().first==k && runs.back().second.depth==d && runs.back().second.end==i ) runs.back().second.end++;
				else runs.push_back( std::make_pair( k , Run{ d , i , i+1 } ) );
			} );
		} , chunks , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		for( size_t p : firstInvalid ) if( p<total )
		{
			unsigned int d = (unsigned int)( std::upper_bound( start.begin() , start.end() , p ) - start.begin() ) - 1;
			invalid = std::make_pair( d , p-start[d] );
			return true;
		}

		const size_t width = ( (size_t)1<<( _partitionDepth-1 ) ) + 1 , groupCount = 1 + width*width*width;
		std::vector< size_t > runCount( groupCount , 0 ) , cellCount( groupCount , 0 );
		for( const auto &runs : chunkRuns ) for( const auto &r : runs ) runCount[r.first]++ , cellCount[r.first] += r.second.end - r.second.begin;
		groups.groups.clear();
		size_t position = 0;
		for( size_t k=0 ; k<groupCount ; k++ ) if( runCount[k] )
		{
			Hat::Offset root{ { 0 , 0 , 0 } };
			if( k ) root = Hat::Offset{ { (int)( ( k-1 )/( width*width ) ) , (int)( ( ( k-1 )/width )%width ) , (int)( ( k-1 )%width ) } };
			groups.groups.push_back( typename _Groups::Group{ _Pack( root , _partitionDepth ) , position , position+runCount[k] , cellCount[k] , k==0 } );
			runCount[k] = position;
			position += groups.groups.back().end - groups.groups.back().begin;
		}
		groups.runs.resize( position );
		for( const auto &runs : chunkRuns ) for( const auto &r : runs ) groups.runs[ runCount[r.first]++ ] = r.second;
		return false;
	}

	inline size_t IsoTree< 3 , 1 >::_groupIndex( PackedCell cell ) const
	{
		unsigned int t = _Depth( cell );
		if( t<=_partitionDepth ) return 0;
		unsigned int shift = t - _partitionDepth;
		size_t width = ( (size_t)1<<( _partitionDepth-1 ) ) + 1;
		Hat::Offset o = _Offset( cell );
		return 1 + ( (size_t)( o[0]>>shift ) * width + (size_t)( o[1]>>shift ) ) * width + (size_t)( o[2]>>shift );
	}

	inline std::vector< IsoTree< 3 , 1 >::Node * > IsoTree< 3 , 1 >::_groupRoots( const _Groups &groups )
	{
		std::vector< Node * > roots( groups.groups.size() , nullptr );
		Node *near = nullptr;
		for( size_t g=0 ; g<groups.groups.size() ; g++ ) if( !groups.groups[g].top )
			near = roots[g] = _insert( _childBlocks[0] , _Offset( groups.groups[g].root ) , _partitionDepth , near );
		return roots;
	}

	template< typename CellOf >
	std::vector< IsoTree< 3 , 1 >::Node * > IsoTree< 3 , 1 >::_addElements( const _Groups &groups , CellOf cellOf , bool listAdded )
	{
		typedef typename _Groups::Group Group;
		const std::vector< Group > &list = groups.groups;
		std::vector< Node * > roots = _groupRoots( groups );
		_InTaskOrder< Node * > added( list.size() , _threads() );
		auto addGroup = [&]( unsigned int thread , size_t g )
		{
			std::vector< Node * > &out = added.open( thread , g );
			Node *node = nullptr;
			groups.forEach( g , [&]( unsigned int d , size_t i )
			{
				PackedCell cell = cellOf( d , i );
				if( cell==InvalidCell ) _InvalidOffset( "Element" , d , i );
				node = _insert( _childBlocks[thread] , _Offset( cell ) , _Depth( cell ) , node , roots[g] );
				if( node->nodeData.isElement ) return;
				_setElementCumulative( node , _cornerKeys[thread] );
				if( listAdded ) out.push_back( node );
			} );
			added.close( g );
		};

		// Serially: the cells at or above the partition depth, then the windows of
		// the subtree roots, which reach above it.
		for( size_t g=0 ; g<list.size() ; g++ ) if( list[g].top ) addGroup( 0 , g );
		for( size_t g=0 ; g<list.size() ; g++ ) if( !list[g].top ) _accumulateCorners( roots[g] , _cornerKeys[0] );

		std::vector< size_t > colourGroups;
		for( unsigned int colour=0 ; colour<8 ; colour++ )
		{
			colourGroups.clear();
			for( size_t g=0 ; g<list.size() ; g++ ) if( !list[g].top )
			{
				Hat::Offset r = _Offset( list[g].root );
				if( (unsigned int)( ( r[0]&1 ) | ( ( r[1]&1 )<<1 ) | ( ( r[2]&1 )<<2 ) )==colour ) colourGroups.push_back( g );
			}
			// Largest first, so that no thread is left with a big one at the end.
			std::stable_sort( colourGroups.begin() , colourGroups.end() , [&]( size_t a , size_t b ){ return list[a].cells>list[b].cells; } );
			ThreadPool::ParallelFor( colourGroups.size() , [&]( unsigned int thread , size_t j ){ addGroup( thread , colourGroups[j] ); } , _threads() , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		}
		return listAdded ? added.gather() : std::vector< Node * >();
	}

	inline IsoTree< 3 , 1 >::Node *IsoTree< 3 , 1 >::_insert( ChildBlockPool< Node > &blocks , const Hat::Offset &offset , unsigned int treeDepth , Node *near , Node *start )
	{
		// The bits of the offsets, most significant first, are the child indices of the path.
		Node *node = start ? start : &_root;
		int level = (int)treeDepth - node->depth();
		if( near && near->depth()==(int)treeDepth )
		{
			int shared = DepthsToCommonAncestor( near , offset );
			if( shared<level )
			{
				node = Ancestor( near , shared );
				level = shared;
			}
		}
		for( level-- ; level>=0 ; level-- )
		{
			if( !node->children ) node->initChildren( blocks );
			node = node->children + ChildOnPath( offset , level );
		}
		return node;
	}

	inline const IsoTree< 3 , 1 >::Node *IsoTree< 3 , 1 >::_find( const Hat::Offset &offset , unsigned int treeDepth ) const
	{
		return FindByOffsets( static_cast< const Node * >( &_root ) , offset , (int)treeDepth );
	}

	inline const IsoTree< 3 , 1 >::Node *IsoTree< 3 , 1 >::_FindNear( const Node *near , const Hat::Offset &offset )
	{
		int levels = DepthsToCommonAncestor( near , offset );
		return FindByOffsets( Ancestor( near , levels ) , offset , levels );
	}

	inline void IsoTree< 3 , 1 >::_accumulateCorners( Node *node , CornerKey &key )
	{
		// Filling the key creates the corner vertices of the cell and of every ancestor's cell.
		CornerKey::Neighbors &corners = key.getNeighbors( node );
		for( unsigned int k=0 ; k<CornerKey::Neighbors::Size ; k++ )
		{
			Node *corner = corners.neighbors[k];
			if( !corner ) ERROR_OUT( "Missing corner node of an element at tree depth " , node->depth() );
			if( !corner->nodeData.isCumulative ) _setCumulative( corner , key );
		}
	}

	inline void IsoTree< 3 , 1 >::_setElementCumulative( Node *node , CornerKey &key )
	{
		_accumulateCorners( node , key );
		node->nodeData.isElement = true;
	}

	inline void IsoTree< 3 , 1 >::_setCumulative( Node *vertexNode , CornerKey &key )
	{
		// Trilinear interpolation of the coarser level's full values at this vertex,
		// added to the vertex's own coefficient. The corner key's window one depth up
		// holds the coarser cell around it (the key was filled for a descendant).
		int t = vertexNode->depth();
		if( t>=2 )
		{
			CornerKey::Neighbors &coarse = key.neighbors( t-1 );
			for( unsigned int k=0 ; k<CornerKey::Neighbors::Size ; k++ )
			{
				Node *c = coarse.neighbors[k];
				if( !c ) continue;
				double w = 1.;
				for( unsigned int d=0 ; d<3 && w!=0 ; d++ )
				{
					int diff = 2*c->offset(d) - vertexNode->offset(d);
					w *= diff==0 ? 1. : ( diff==1 || diff==-1 ) ? 0.5 : 0.;
				}
				if( w==0 ) continue;
				if( !c->nodeData.isCumulative ) _setCumulative( c , key );
				vertexNode->nodeData.value += w * c->nodeData.value;
			}
		}
		vertexNode->nodeData.isCumulative = true;
	}

	////////////////////
	// Value queries //
	////////////////////

	inline const IsoTree< 3 , 1 >::LookupKey::Neighbors &IsoTree< 3 , 1 >::_cornerWindow( const Node *node , unsigned int thread ) const
	{
		if( thread>=_lookupKeys.size() ) ERROR_OUT( "Thread number beyond the lookup keys: " , thread , " >= " , _lookupKeys.size() );
		LookupKey &key = _lookupKeys[thread];
		const LookupKey::Neighbors *window = &key.getNeighbors( node );
		bool complete = true;
		for( unsigned int k=0 ; k<LookupKey::Neighbors::Size ; k++ ) if( !window->neighbors[k] ) complete = false;
		if( !complete )
		{
			// A window cached before the tree grew; start the key afresh once.
			key.set( (int)_maxDepth );
			window = &key.getNeighbors( node );
		}
		return *window;
	}

	inline bool IsoTree< 3 , 1 >::elementValues( const Node *node , double values[8] , unsigned int thread ) const
	{
		if( !node || !node->nodeData.isElement ) THROW( "Expected valid element node" );
		const LookupKey::Neighbors &window = _cornerWindow( node , thread );
		bool below = false , above = false;
		// The window holds the corners in the hierarchies' order, the values take the extraction's.
		for( unsigned int k=0 ; k<LookupKey::Neighbors::Size ; k++ )
		{
			const Node *corner = window.neighbors[k];
			if( !corner || !corner->nodeData.isCumulative ) THROW( "Expected valid element node" );
			double v = corner->nodeData.value;
			values[ Hat::MarchingCornerOf( k ) ] = v;
			if( v<=0 ) below = true;
			if( v>=0 ) above = true;
		}
		return below && above;
	}

	inline bool IsoTree< 3 , 1 >::elementValues( const Node *node , unsigned int thread ) const
	{
		double values[8];
		return elementValues( node , values , thread );
	}

	inline double IsoTree< 3 , 1 >::vertexValue( const Hat::Offset &vertex ) const
	{
		int r = 1<<( _maxDepth-1 );
		if( vertex[0]<0 || vertex[0]>r || vertex[1]<0 || vertex[1]>r || vertex[2]<0 || vertex[2]>r )
			ERROR_OUT( "Vertex outside the extraction grid: ( " , vertex[0] , " , " , vertex[1] , " , " , vertex[2] , " ) @ " , _maxDepth-1 );
		const Node *node = _find( vertex , _maxDepth );
		if( !node ) ERROR_OUT( "Iso-tree node missing on the descent to vertex ( " , vertex[0] , " , " , vertex[1] , " , " , vertex[2] , " ) @ " , _maxDepth-1 );
		if( !node->nodeData.isCumulative ) ERROR_OUT( "Vertex value was never accumulated: ( " , vertex[0] , " , " , vertex[1] , " , " , vertex[2] , " ) @ " , _maxDepth-1 );
		return node->nodeData.value;
	}

	inline std::vector< std::array< double , 8 > > IsoTree< 3 , 1 >::levelSetValues( const std::vector< const Node * > &nodes ) const
	{
		std::vector< std::array< double , 8 > > values( nodes.size() );
		ThreadPool::ParallelFor( nodes.size() , [&]( unsigned int thread , size_t i ){ elementValues( nodes[i] , values[i].data() , thread ); } ,
			_threadsFor( nodes.size() ) , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1024 );
		return values;
	}

	//////////////////////////////////
	// The flood and the level set //
	//////////////////////////////////

	template< typename NodePointer >
	void IsoTree< 3 , 1 >::_CollectAtDepth( NodePointer node , int depth , std::vector< NodePointer > &roots )
	{
		if( node->depth()==depth ){ roots.push_back( node ) ; return; }
		if( node->children ) for( unsigned int c=0 ; c<Node::ChildCount ; c++ ) _CollectAtDepth< NodePointer >( node->children + c , depth , roots );
	}

	inline bool IsoTree< 3 , 1 >::_isCrossed( const Node *node , unsigned int thread ) const
	{
		// Values never change once cumulative, so the flood's verdict stands.
		if( node->nodeData.flags & QueuedFlag ) return true;
		if( node->nodeData.flags & DoneFlag ) return false;
		return _crossesLevelSet( node , thread );
	}

	inline bool IsoTree< 3 , 1 >::_crossesLevelSet( const Node *node , unsigned int thread ) const
	{
		double values[8];
		if( elementValues( node , values , thread ) ) return true;
		return _faces==CubeFaces::Closed && Polygonizer::InsideOnCubeFace( CellOffset( node ) , values , 1<<( _maxDepth-1 ) , 0. );
	}

	inline std::vector< IsoTree< 3 , 1 >::Node * > IsoTree< 3 , 1 >::_evaluateElements( void )
	{
		std::vector< Node * > roots;
		_CollectAtDepth< Node * >( &_root , (int)std::min( _partitionDepth , _maxDepth ) , roots );
		_InTaskOrder< Node * > crossed( roots.size() , _threads() );
		const int depth = (int)_maxDepth;
		ThreadPool::ParallelFor( roots.size() , [&]( unsigned int thread , size_t r )
		{
			std::vector< Node * > &out = crossed.open( thread , r );
			roots[r]->processNodes( [&]( Node *node )
			{
				if( node->depth()!=depth || !node->nodeData.isElement ) return;
				unsigned char &flags = node->nodeData.flags;
				if( !flags ) flags = _crossesLevelSet( node , thread ) ? QueuedFlag : DoneFlag;
				if( flags==QueuedFlag ) out.push_back( node );
			} );
			crossed.close( r );
		} , _threads() , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		return crossed.gather();
	}

	inline std::vector< IsoTree< 3 , 1 >::PackedCell > IsoTree< 3 , 1 >::_uncoveredFaceNeighbors( const std::vector< Node * > &frontier )
	{
		const size_t blockSize = 256 , blocks = ( frontier.size() + blockSize - 1 ) / blockSize;
		const int resolution = 1<<( _maxDepth-1 );
		_InTaskOrder< PackedCell > cells( blocks , _threads() );
		ThreadPool::ParallelFor( blocks , [&]( unsigned int thread , size_t b )
		{
			std::vector< PackedCell > &out = cells.open( thread , b );
			for( size_t i=b*blockSize ; i<std::min( frontier.size() , ( b+1 )*blockSize ) ; i++ )
			{
				Node *node = frontier[i];
				for( unsigned int d=0 ; d<3 ; d++ ) for( int step=-1 ; step<=1 ; step+=2 )
				{
					Hat::Offset n = CellOffset( node );
					n[d] += step;
					if( n[d]<0 || n[d]>=resolution ) continue;
					const Node *neighbor = _FindNear( node , n );
					if( !neighbor || !neighbor->nodeData.isElement ) out.push_back( _Pack( n , _maxDepth ) );
				}
				node->nodeData.flags |= DoneFlag;
			}
			cells.close( b );
		} , _threadsFor( frontier.size() ) , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		return cells.gather();
	}

	inline std::vector< IsoTree< 3 , 1 >::Node * > IsoTree< 3 , 1 >::_crossedOf( const std::vector< Node * > &nodes )
	{
		const size_t blockSize = 256 , blocks = ( nodes.size() + blockSize - 1 ) / blockSize;
		_InTaskOrder< Node * > crossed( blocks , _threads() );
		ThreadPool::ParallelFor( blocks , [&]( unsigned int thread , size_t b )
		{
			std::vector< Node * > &out = crossed.open( thread , b );
			for( size_t i=b*blockSize ; i<std::min( nodes.size() , ( b+1 )*blockSize ) ; i++ )
			{
				bool isCrossed = _crossesLevelSet( nodes[i] , thread );
				nodes[i]->nodeData.flags = isCrossed ? QueuedFlag : DoneFlag;
				if( isCrossed ) out.push_back( nodes[i] );
			}
			crossed.close( b );
		} , _threadsFor( nodes.size() ) , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		return crossed.gather();
	}

	inline void IsoTree< 3 , 1 >::dilate( void )
	{
		// Breadth-first rounds: the set the flood closes to does not depend on its order.
		std::vector< Node * > frontier = _evaluateElements();
		while( !frontier.empty() )
		{
			std::vector< PackedCell > cells = _uncoveredFaceNeighbors( frontier );
			auto cellOf = [&]( unsigned int , size_t i ){ return cells[i]; };
			_Groups groups;
			std::pair< unsigned int , size_t > invalid;
			_group( std::vector< size_t >( 1 , cells.size() ) , cellOf , groups , invalid );
			frontier = _crossedOf( _addElements( groups , cellOf , true ) );
		}
	}

	inline std::vector< const IsoTree< 3 , 1 >::Node * > IsoTree< 3 , 1 >::levelSetNodes( void ) const
	{
		std::vector< const Node * > roots;
		_CollectAtDepth< const Node * >( &_root , (int)std::min( _partitionDepth , _maxDepth ) , roots );
		_InTaskOrder< const Node * > nodes( roots.size() , _threads() );
		const int depth = (int)_maxDepth;
		ThreadPool::ParallelFor( roots.size() , [&]( unsigned int thread , size_t r )
		{
			std::vector< const Node * > &out = nodes.open( thread , r );
			roots[r]->processNodes( [&]( const Node *node ){ if( node->depth()==depth && node->nodeData.isElement && _isCrossed( node , thread ) ) out.push_back( node ); } );
			nodes.close( r );
		} , _threads() , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , 1 );
		return nodes.gather();
	}
}
