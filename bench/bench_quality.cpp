// One row of quality figures for a mesh reconstructed from samples of an analytic shape.
//
// Usage: bench_quality --mesh MESH.ply --shape NAME [--shapeScale S] [--offset X,Y,Z]
//                      --depth D [--points POINTS.ply|.xyz] [--scale 1.25] [--partial]
//                      [--samples N] [--seed N]
//        bench_quality --header
// The shape is one of Shapes::Names(), scaled and moved as SampleShapes --scale
// and --offset did. The finest cell is the longest side of the input points'
// bounding box times --scale over 2^depth, as the program's grid has it (without
// --points, the shape's box stands in); distances are given in those cells and
// relative to the same box's diagonal.
//
// Columns (whitespace separated; --header prints the names):
//   shape verts faces     shape name, mesh size (faces as written, polygons count once)
//   cell                  finest cell width, absolute
//   mean_c p99_c max_c    two-sided distance in cells: mean of the two one-sided means,
//                         larger of the two 99th percentiles, and the larger maximum (Hausdorff)
//   mean_rel p99_rel      mean_c and p99_c relative to the box diagonal
//   m2s_mean_c m2s_p99_c  mesh to surface, from points drawn uniformly by area on the mesh faces
//                         (the maximum also covers every vertex)
//   s2m_mean_c s2m_p99_c  surface to mesh, from points drawn uniformly by area on the true
//                         surface, to the nearest point of the fan-triangulated faces
//   orient                area fraction of faces whose normal (vertex order; Newell's normal for
//                         polygons) points along the true outward normal at the nearest surface point
//   orient_near           the same over faces within r_near of an input point (--partial only)
//   closed manifold oriented  every edge in exactly two faces / no edge in more than two /
//                         every two-face edge used once in each direction
//   comps comps_exp       connected components of the mesh, and of the true surface
//   euler euler_exp       Euler characteristic V - E + F (vertices used by faces), and the true one
//   volume vol_err        signed enclosed volume, and (volume - true) / true
//   hole_max_c hole_area  (--partial only) the closing patch: the largest distance to the true
//                         surface, in cells, of the vertices farther than r_near from every input
//                         point, and the area fraction of the faces whose centroid is that far
// r_near is the larger of 3 cells and 6 times the median distance from an input
// point to its nearest neighbour (so ordinary gaps between samples do not count
// as unsampled). "-" marks a figure that does not apply (no faces, no --partial).
//
// Mesh-to-surface distances use the exact distance where the shape has one, else
// the smaller of the Newton projection's distance and the distance to the nearest
// dense true-surface sample (both are upper bounds of the true distance). Nearest
// searches may overshoot by 1% of the distance, which keeps meshes far from the
// surface (a spurious shell around it) quick to measure. For --partial the true
// surface still includes the unsampled cap, so the distances count the hole too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "examples/Shapes.h"

namespace
{
	using Shapes::P;
	using Shapes::Dot;
	using Shapes::Cross;
	using Shapes::Length;

	[[noreturn]] void Fail( const std::string &message )
	{
		fprintf( stderr , "bench_quality: %s\n" , message.c_str() );
		exit( 1 );
	}

	// ---- PLY reading -----------------------------------------------------------------

	enum class Type { None , I8 , U8 , I16 , U16 , I32 , U32 , F32 , F64 };

	Type TypeNamed( const std::string &t )
	{
		if( t=="char" || t=="int8" ) return Type::I8;
		if( t=="uchar" || t=="uint8" ) return Type::U8;
		if( t=="short" || t=="int16" ) return Type::I16;
		if( t=="ushort" || t=="uint16" ) return Type::U16;
		if( t=="int" || t=="int32" ) return Type::I32;
		if( t=="uint" || t=="uint32" ) return Type::U32;
		if( t=="float" || t=="float32" ) return Type::F32;
		if( t=="double" || t=="float64" ) return Type::F64;
		return Type::None;
	}

	size_t SizeOf( Type t )
	{
		switch( t )
		{
			case Type::I8: case Type::U8: return 1;
			case Type::I16: case Type::U16: return 2;
			case Type::I32: case Type::U32: case Type::F32: return 4;
			case Type::F64: return 8;
			default: return 0;
		}
	}

	// One little-endian scalar as a double.
	double Read( Type t , const unsigned char *p )
	{
		switch( t )
		{
			case Type::I8: { int8_t v ; memcpy( &v , p , 1 ) ; return v; }
			case Type::U8: { uint8_t v ; memcpy( &v , p , 1 ) ; return v; }
			case Type::I16: { int16_t v ; memcpy( &v , p , 2 ) ; return v; }
			case Type::U16: { uint16_t v ; memcpy( &v , p , 2 ) ; return v; }
			case Type::I32: { int32_t v ; memcpy( &v , p , 4 ) ; return v; }
			case Type::U32: { uint32_t v ; memcpy( &v , p , 4 ) ; return v; }
			case Type::F32: { float v ; memcpy( &v , p , 4 ) ; return v; }
			default: { double v ; memcpy( &v , p , 8 ) ; return v; }
		}
	}

	struct Property { std::string name; Type type = Type::None , countType = Type::None; bool list = false; };
	struct Element { std::string name; size_t count = 0; std::vector< Property > properties; };

	// Polygons in compressed rows: face f has the vertices index[ start[f] .. start[f+1] ).
	struct Mesh
	{
		std::vector< P > vertices;
		std::vector< uint32_t > start{ 0 } , index;
		size_t Faces( void ) const { return start.size()-1; }
	};

	std::vector< unsigned char > Slurp( const std::string &fileName )
	{
		FILE *fp = fopen( fileName.c_str() , "rb" );
		if( !fp ) Fail( "cannot open " + fileName );
		std::vector< unsigned char > data;
		unsigned char buffer[1<<16];
		size_t n;
		while( ( n = fread( buffer , 1 , sizeof( buffer ) , fp ) )>0 ) data.insert( data.end() , buffer , buffer + n );
		fclose( fp );
		return data;
	}

	// Reads the vertices (x, y, z) and the faces (vertex_indices list) of a binary little-endian PLY file.
	Mesh ReadPly( const std::string &fileName , bool needFaces )
	{
		std::vector< unsigned char > data = Slurp( fileName );
		std::string text( data.begin() , data.begin() + std::min< size_t >( data.size() , 1<<16 ) );
		size_t end = text.find( "end_header\n" );
		if( text.compare( 0 , 4 , "ply\n" ) || end==std::string::npos ) Fail( fileName + " is not a PLY file" );
		size_t offset = end + strlen( "end_header\n" );
		std::vector< Element > elements;
		size_t lineStart = 0;
		while( lineStart<end )
		{
			size_t lineEnd = text.find( '\n' , lineStart );
			char key[64] = "" , a[64] = "" , b[64] = "" , c[64] = "" , d[64] = "";
			int n = sscanf( text.substr( lineStart , lineEnd - lineStart ).c_str() , "%63s %63s %63s %63s %63s" , key , a , b , c , d );
			lineStart = lineEnd + 1;
			std::string k = key;
			if( k=="format" && std::string( a )!="binary_little_endian" ) Fail( fileName + ": only binary little-endian PLY is read" );
			if( k=="element" && n>=3 ){ elements.emplace_back() ; elements.back().name = a ; elements.back().count = strtoull( b , nullptr , 10 ); }
			if( k=="property" )
			{
				if( elements.empty() ) Fail( fileName + ": property before any element" );
				Property p;
				if( std::string( a )=="list" && n>=5 ) p.list = true , p.countType = TypeNamed( b ) , p.type = TypeNamed( c ) , p.name = d;
				else if( n>=3 ) p.type = TypeNamed( a ) , p.name = b;
				if( SizeOf( p.type )==0 || ( p.list && SizeOf( p.countType )==0 ) ) Fail( fileName + ": unknown property type" );
				elements.back().properties.push_back( p );
			}
		}

		Mesh mesh;
		const unsigned char *bytes = data.data();
		auto need = [&]( size_t n ){ if( offset + n>data.size() ) Fail( fileName + " is truncated" ); };
		for( const Element &e : elements )
		{
			bool isVertex = e.name=="vertex" , isFace = e.name=="face";
			if( isFace && !needFaces ) break;
			if( isVertex ) mesh.vertices.resize( e.count );
			if( isFace ) mesh.start.reserve( e.count + 1 ) , mesh.index.reserve( 3 * e.count );
			int coordinate[64];
			for( size_t j=0 ; j<e.properties.size() && j<64 ; j++ )
			{
				const std::string &n = e.properties[j].name;
				coordinate[j] = n=="x" ? 0 : n=="y" ? 1 : n=="z" ? 2 : -1;
			}
			for( size_t i=0 ; i<e.count ; i++ ) for( size_t j=0 ; j<e.properties.size() ; j++ )
			{
				const Property &p = e.properties[j];
				if( p.list )
				{
					need( SizeOf( p.countType ) );
					double n = Read( p.countType , bytes + offset );
					offset += SizeOf( p.countType );
					if( n<0 ) Fail( fileName + ": negative list length" );
					need( (size_t)n * SizeOf( p.type ) );
					bool keep = isFace && ( p.name=="vertex_indices" || p.name=="vertex_index" );
					for( size_t k=0 ; k<(size_t)n ; k++ , offset += SizeOf( p.type ) ) if( keep ) mesh.index.push_back( (uint32_t)Read( p.type , bytes + offset ) );
					if( keep ) mesh.start.push_back( (uint32_t)mesh.index.size() );
					continue;
				}
				need( SizeOf( p.type ) );
				if( isVertex && j<64 && coordinate[j]>=0 ) mesh.vertices[i][ coordinate[j] ] = Read( p.type , bytes + offset );
				offset += SizeOf( p.type );
			}
		}
		for( uint32_t v : mesh.index ) if( v>=mesh.vertices.size() ) Fail( fileName + ": face index out of range" );
		return mesh;
	}

	// Input points: a PLY file's vertices, or a text file with x y z first on each line.
	std::vector< P > ReadPoints( const std::string &fileName )
	{
		if( fileName.size()>=4 && fileName.compare( fileName.size()-4 , 4 , ".ply" )==0 ) return ReadPly( fileName , false ).vertices;
		std::vector< unsigned char > data = Slurp( fileName );
		data.push_back( 0 );
		std::vector< P > points;
		const char *s = (const char *)data.data();
		while( *s )
		{
			char *e;
			P p;
			p.x = strtod( s , &e );
			if( e!=s ){ s = e ; p.y = strtod( s , &e ) ; s = e ; p.z = strtod( s , &e ) ; s = e ; points.push_back( p ); }
			while( *s && *s!='\n' ) s++;
			if( *s ) s++;
		}
		return points;
	}

	// ---- nearest-item queries --------------------------------------------------------

	// Bounding-volume hierarchy over items with boxes: median splits on the longest
	// axis of the item centres, leaves of at most 4 items.
	class Bvh
	{
	public:
		struct Node { P lo , hi; uint32_t first , count , right; };

		// box( i , lo , hi ) gives item i's box.
		template< class BoxOf >
		void Build( size_t n , BoxOf box )
		{
			_items.resize( n );
			std::iota( _items.begin() , _items.end() , 0u );
			_nodes.clear();
			if( !n ) return;
			std::vector< P > lo( n ) , hi( n ) , centre( n );
			for( size_t i=0 ; i<n ; i++ ) box( i , lo[i] , hi[i] ) , centre[i] = 0.5*( lo[i] + hi[i] );
			_nodes.reserve( 2*( n/2 + 1 ) );
			struct Task { uint32_t node , first , count; };
			std::vector< Task > tasks;
			_nodes.push_back( Node{} );
			tasks.push_back( Task{ 0 , 0 , (uint32_t)n } );
			while( !tasks.empty() )
			{
				Task t = tasks.back();
				tasks.pop_back();
				P blo = lo[ _items[t.first] ] , bhi = hi[ _items[t.first] ] , clo = centre[ _items[t.first] ] , chi = clo;
				for( uint32_t k=t.first ; k<t.first+t.count ; k++ ) for( int d=0 ; d<3 ; d++ )
				{
					uint32_t i = _items[k];
					blo[d] = std::min( blo[d] , lo[i][d] ) , bhi[d] = std::max( bhi[d] , hi[i][d] );
					clo[d] = std::min( clo[d] , centre[i][d] ) , chi[d] = std::max( chi[d] , centre[i][d] );
				}
				_nodes[t.node].lo = blo , _nodes[t.node].hi = bhi;
				if( t.count<=4 ){ _nodes[t.node].first = t.first , _nodes[t.node].count = t.count ; continue; }
				int axis = 0;
				for( int d=1 ; d<3 ; d++ ) if( chi[d] - clo[d]>chi[axis] - clo[axis] ) axis = d;
				uint32_t half = t.count/2;
				std::nth_element( _items.begin() + t.first , _items.begin() + t.first + half , _items.begin() + t.first + t.count ,
					[&]( uint32_t a , uint32_t b ){ return centre[a][axis]<centre[b][axis]; } );
				uint32_t left = (uint32_t)_nodes.size();
				_nodes.push_back( Node{} ) , _nodes.push_back( Node{} );
				_nodes[t.node].count = 0 , _nodes[t.node].first = left , _nodes[t.node].right = left+1;
				tasks.push_back( Task{ left , t.first , half } );
				tasks.push_back( Task{ left+1 , t.first + half , t.count - half } );
			}
		}

		// Nearest item to q by dist2( item , q ) (squared), among those closer than sqrt( best2 ).
		// Returns the item, or -1 if none; best2 is lowered to its squared distance. With
		// slack > 1 the item found may be up to slack times farther than the nearest: boxes
		// are skipped unless slack times closer than the best so far. That keeps queries
		// fast where many items are almost equally far (say from the middle of a spurious
		// shell around the surface).
		template< class Dist2 >
		long Nearest( P q , Dist2 dist2 , double &best2 , double slack=1 ) const
		{
			if( _nodes.empty() ) return -1;
			long best = -1;
			const double s2 = slack*slack;
			uint32_t stack[128];
			int top = 0;
			stack[top++] = 0;
			while( top )
			{
				const Node &node = _nodes[ stack[--top] ];
				if( BoxDistance2( node , q )*s2>=best2 ) continue;
				if( node.count )
				{
					for( uint32_t k=node.first ; k<node.first+node.count ; k++ )
					{
						double d2 = dist2( _items[k] , q );
						if( d2<best2 ) best2 = d2 , best = _items[k];
					}
					continue;
				}
				uint32_t a = node.first , b = node.right;
				double da = BoxDistance2( _nodes[a] , q ) , db = BoxDistance2( _nodes[b] , q );
				if( da>db ) std::swap( a , b ) , std::swap( da , db );
				if( db*s2<best2 && top<128 ) stack[top++] = b;
				if( da*s2<best2 && top<128 ) stack[top++] = a;
			}
			return best;
		}

	private:
		std::vector< uint32_t > _items;
		std::vector< Node > _nodes;

		static double BoxDistance2( const Node &n , P q )
		{
			double s = 0;
			for( int d=0 ; d<3 ; d++ )
			{
				double e = std::max( 0. , std::max( n.lo[d] - q[d] , q[d] - n.hi[d] ) );
				s += e*e;
			}
			return s;
		}
	};

	// Squared distance from p to the triangle abc (closest point by Voronoi regions of the vertices and edges).
	double TriangleDistance2( P p , P a , P b , P c )
	{
		P ab = b - a , ac = c - a , ap = p - a , q;
		double d1 = Dot( ab , ap ) , d2 = Dot( ac , ap );
		if( d1<=0 && d2<=0 ) q = a;
		else
		{
			P bp = p - b;
			double d3 = Dot( ab , bp ) , d4 = Dot( ac , bp );
			P cp = p - c;
			double d5 = Dot( ab , cp ) , d6 = Dot( ac , cp );
			double vc = d1*d4 - d3*d2 , vb = d5*d2 - d1*d6 , va = d3*d6 - d5*d4;
			if( d3>=0 && d4<=d3 ) q = b;
			else if( vc<=0 && d1>=0 && d3<=0 ) q = a + ( d1/( d1 - d3 ) )*ab;
			else if( d6>=0 && d5<=d6 ) q = c;
			else if( vb<=0 && d2>=0 && d6<=0 ) q = a + ( d2/( d2 - d6 ) )*ac;
			else if( va<=0 && d4 - d3>=0 && d5 - d6>=0 ) q = b + ( ( d4 - d3 )/( ( d4 - d3 ) + ( d5 - d6 ) ) )*( c - b );
			else
			{
				double den = va + vb + vc;
				if( !( den>0 ) ) q = a; // degenerate triangle: its vertices were already tried above
				else q = a + ( vb/den )*ab + ( vc/den )*ac;
			}
		}
		P d = p - q;
		return Dot( d , d );
	}

	// ---- figures ---------------------------------------------------------------------

	struct Topology { bool closed = true , manifold = true , oriented = true; size_t edges = 0 , components = 0 , usedVertices = 0; };

	// Edge uses bucketed by their smaller vertex, so each edge's uses are found in a short list.
	Topology MeshTopology( const Mesh &mesh )
	{
		size_t nv = mesh.vertices.size();
		std::vector< uint32_t > count( nv + 1 , 0 );
		for( size_t f=0 ; f<mesh.Faces() ; f++ ) for( uint32_t k=mesh.start[f] ; k<mesh.start[f+1] ; k++ )
		{
			uint32_t a = mesh.index[k] , b = mesh.index[ k+1<mesh.start[f+1] ? k+1 : mesh.start[f] ];
			count[ std::min( a , b ) + 1 ]++;
		}
		for( size_t v=0 ; v<nv ; v++ ) count[v+1] += count[v];
		struct Use { uint32_t other; bool forward; };
		std::vector< Use > uses( mesh.index.size() );
		std::vector< uint32_t > fill( count.begin() , count.end()-1 );
		std::vector< size_t > parent( nv );
		std::iota( parent.begin() , parent.end() , 0 );
		auto root = [&]( size_t v ){ while( parent[v]!=v ) v = parent[v] = parent[ parent[v] ] ; return v; };
		std::vector< bool > used( nv , false );
		for( size_t f=0 ; f<mesh.Faces() ; f++ ) for( uint32_t k=mesh.start[f] ; k<mesh.start[f+1] ; k++ )
		{
			uint32_t a = mesh.index[k] , b = mesh.index[ k+1<mesh.start[f+1] ? k+1 : mesh.start[f] ];
			uses[ fill[ std::min( a , b ) ]++ ] = Use{ std::max( a , b ) , a<b };
			parent[ root( a ) ] = root( b );
			used[a] = true;
		}
		Topology t;
		if( !mesh.Faces() ) t.closed = false;
		for( size_t v=0 ; v<nv ; v++ )
		{
			if( used[v] ) t.usedVertices++ , t.components += root( v )==v;
			std::sort( uses.begin() + count[v] , uses.begin() + count[v+1] , []( const Use &a , const Use &b ){ return a.other<b.other; } );
			for( uint32_t i=count[v] ; i<count[v+1] ; )
			{
				uint32_t j = i;
				int forward = 0;
				while( j<count[v+1] && uses[j].other==uses[i].other ) forward += uses[j].forward , j++;
				uint32_t n = j - i;
				t.edges++;
				if( n!=2 ) t.closed = false;
				if( n>2 ) t.manifold = false;
				if( n==2 && forward!=1 ) t.oriented = false;
				i = j;
			}
		}
		return t;
	}

	struct Stats { double mean = NAN , p99 = NAN , max = NAN; };

	Stats Summarise( std::vector< double > d )
	{
		Stats s;
		if( d.empty() ) return s;
		double sum = 0;
		for( double x : d ) sum += x;
		s.mean = sum / d.size();
		s.max = *std::max_element( d.begin() , d.end() );
		size_t k = std::min( d.size()-1 , (size_t)std::floor( 0.99 * ( d.size()-1 ) ) );
		std::nth_element( d.begin() , d.begin() + k , d.end() );
		s.p99 = d[k];
		return s;
	}

	// Deterministic parallel drawing: fixed chunks, each with its own seeded generator.
	template< class Draw >
	void ForChunks( size_t count , uint64_t seed , Draw draw )
	{
		const size_t chunk = 4096;
		long chunks = (long)( ( count + chunk - 1 ) / chunk );
#pragma omp parallel for schedule( dynamic )
		for( long c=0 ; c<chunks ; c++ )
		{
			std::mt19937_64 rng( seed * 1000003u + (uint64_t)c );
			for( size_t i=c*chunk ; i<std::min( count , ( c+1 )*chunk ) ; i++ ) draw( rng , i );
		}
	}

	// Nearest-point searches may return up to 1% more than the exact distance (see Bvh::Nearest).
	const double Slack = 1.01;

	const char *Columns = "shape verts faces cell mean_c p99_c max_c mean_rel p99_rel m2s_mean_c m2s_p99_c s2m_mean_c s2m_p99_c"
		" orient orient_near closed manifold oriented comps comps_exp euler euler_exp volume vol_err hole_max_c hole_area";

	std::string Num( double v , const char *format="%.4g" )
	{
		if( !std::isfinite( v ) ) return "-";
		char b[64];
		snprintf( b , sizeof( b ) , format , v );
		return b;
	}
}

int main( int argc , char *argv[] )
{
	std::string meshName , shapeName , pointsName;
	double shapeScale = 1 , scale = 1.25;
	P offset;
	int depth = -1;
	long samples = 500000;
	uint64_t seed = 1;
	bool partial = false;
	for( int i=1 ; i<argc ; i++ )
	{
		std::string a = argv[i];
		auto value = [&]( void ) -> const char * { if( i+1>=argc ) Fail( "missing value after " + a ) ; return argv[++i]; };
		if( a=="--header" ){ printf( "%s\n" , Columns ) ; return 0; }
		else if( a=="--mesh" ) meshName = value();
		else if( a=="--shape" ) shapeName = value();
		else if( a=="--shapeScale" ) shapeScale = atof( value() );
		else if( a=="--offset" ){ if( sscanf( value() , "%lf,%lf,%lf" , &offset.x , &offset.y , &offset.z )!=3 ) Fail( "bad --offset" ); }
		else if( a=="--depth" ) depth = atoi( value() );
		else if( a=="--points" ) pointsName = value();
		else if( a=="--scale" ) scale = atof( value() );
		else if( a=="--samples" ) samples = atol( value() );
		else if( a=="--seed" ) seed = strtoull( value() , nullptr , 10 );
		else if( a=="--partial" ) partial = true;
		else Fail( "unknown argument " + a + " (see the usage at the top of bench/bench_quality.cpp)" );
	}
	if( meshName.empty() || shapeName.empty() || depth<0 || depth>30 ) Fail( "need --mesh, --shape and --depth (or --header)" );
	if( !( scale>0 ) || !( shapeScale>0 ) || samples<1000 ) Fail( "bad --scale, --shapeScale or --samples" );
	if( partial && pointsName.empty() ) Fail( "--partial needs --points" );

	Shapes::ShapePtr shape;
	try{ shape = Shapes::Transform( Shapes::Named( shapeName ) , shapeScale , offset ); }
	catch( const std::exception &e ){ Fail( e.what() ); }
	const Shapes::Shape &S = *shape;
	const double tolerance = Shapes::ProjectionTolerance( S );

	Mesh mesh = ReadPly( meshName , true );
	std::vector< P > points;
	Shapes::Box box = S.bounds;
	if( !pointsName.empty() )
	{
		points = ReadPoints( pointsName );
		if( points.empty() ) Fail( pointsName + " has no points" );
		box = Shapes::Box{ points[0] , points[0] };
		for( const P &p : points ) for( int d=0 ; d<3 ; d++ ) box.min[d] = std::min( box.min[d] , p[d] ) , box.max[d] = std::max( box.max[d] , p[d] );
	}
	const double cell = box.Extent() * scale / std::ldexp( 1. , depth ) , diagonal = box.Diagonal();
	const size_t nf = mesh.Faces();

	Topology topology = MeshTopology( mesh );
	long long euler = (long long)topology.usedVertices - (long long)topology.edges + (long long)nf;

	// Fan triangles, their areas, and per face the Newell normal and centroid.
	std::vector< uint32_t > tri;
	tri.reserve( 3 * nf );
	for( size_t f=0 ; f<nf ; f++ ) for( uint32_t k=mesh.start[f]+1 ; k+1<mesh.start[f+1] ; k++ )
		tri.push_back( mesh.index[ mesh.start[f] ] ) , tri.push_back( mesh.index[k] ) , tri.push_back( mesh.index[k+1] );
	const size_t nt = tri.size()/3;
	auto corner = [&]( size_t t , int c ){ return mesh.vertices[ tri[3*t+c] ]; };

	P reference = box.Centre();
	double volume = 0;
	std::vector< double > cumulative( nt );
	for( size_t t=0 ; t<nt ; t++ )
	{
		P a = corner( t , 0 ) - reference , b = corner( t , 1 ) - reference , c = corner( t , 2 ) - reference;
		volume += Dot( a , Cross( b , c ) ) / 6.;
		cumulative[t] = ( t ? cumulative[t-1] : 0. ) + 0.5 * Length( Cross( b - a , c - a ) );
	}
	const double meshArea = nt ? cumulative.back() : 0.;

	Bvh triangles;
	triangles.Build( nt , [&]( size_t t , P &lo , P &hi )
	{
		lo = hi = corner( t , 0 );
		for( int c=1 ; c<3 ; c++ ) for( int d=0 ; d<3 ; d++ ) lo[d] = std::min( lo[d] , corner( t , c )[d] ) , hi[d] = std::max( hi[d] , corner( t , c )[d] );
	} );
	auto meshDistance = [&]( P q )
	{
		double best2 = std::numeric_limits< double >::infinity();
		triangles.Nearest( q , [&]( uint32_t t , P p ){ return TriangleDistance2( p , corner( t , 0 ) , corner( t , 1 ) , corner( t , 2 ) ); } , best2 , Slack );
		return std::sqrt( best2 );
	};

	// Dense true-surface samples with their normals.
	Shapes::Sampler sampler( shape );
	std::vector< P > surface( samples ) , surfaceNormal( samples );
	ForChunks( surface.size() , seed , [&]( std::mt19937_64 &rng , size_t i ){ sampler.DrawOnSurface( rng , surface[i] , surfaceNormal[i] ); } );
	Bvh surfaceTree;
	surfaceTree.Build( surface.size() , [&]( size_t i , P &lo , P &hi ){ lo = hi = surface[i]; } );
	auto pointDistance2 = [&]( const std::vector< P > &set ){ return [&set]( uint32_t i , P q ){ P d = q - set[i] ; return Dot( d , d ); }; };

	// Distance to the true surface and the nearest surface point known.
	auto trueDistance = [&]( P q , P *nearest )
	{
		double d = std::numeric_limits< double >::infinity();
		P p = q;
		if( Shapes::Project( S , p , tolerance ) ) d = Length( p - q );
		if( S.exactDistance && std::isfinite( d ) ){ if( nearest ) *nearest = p ; return d; }
		double best2 = d*d;
		long i = surfaceTree.Nearest( q , pointDistance2( surface ) , best2 , Slack );
		if( i>=0 ){ p = surface[i] ; d = std::sqrt( best2 ); }
		if( nearest ) *nearest = p;
		return d;
	};

	// Surface to mesh.
	std::vector< double > s2m( nt ? surface.size() : 0 );
#pragma omp parallel for schedule( dynamic , 1024 )
	for( long i=0 ; i<(long)s2m.size() ; i++ ) s2m[i] = meshDistance( surface[i] );

	// Mesh to surface: area-uniform points on the faces, then every vertex (for the maximum).
	std::vector< double > m2s( nt ? samples : 0 );
	ForChunks( m2s.size() , seed + 1 , [&]( std::mt19937_64 &rng , size_t i )
	{
		std::uniform_real_distribution< double > u( 0 , 1 );
		size_t t = std::min( nt-1 , (size_t)( std::upper_bound( cumulative.begin() , cumulative.end() , u( rng ) * meshArea ) - cumulative.begin() ) );
		double r1 = std::sqrt( u( rng ) ) , r2 = u( rng );
		P q = ( 1 - r1 )*corner( t , 0 ) + ( r1*( 1 - r2 ) )*corner( t , 1 ) + ( r1*r2 )*corner( t , 2 );
		m2s[i] = trueDistance( q , nullptr );
	} );
	std::vector< double > vertexDistance( mesh.vertices.size() , 0. );
	std::vector< char > usedVertex( mesh.vertices.size() , 0 );
	for( uint32_t v : mesh.index ) usedVertex[v] = 1;
#pragma omp parallel for schedule( dynamic , 1024 )
	for( long v=0 ; v<(long)mesh.vertices.size() ; v++ ) if( usedVertex[v] ) vertexDistance[v] = trueDistance( mesh.vertices[v] , nullptr );

	// Near input points (partial scans): faces by centroid, vertices by position.
	Bvh inputTree;
	double nearRadius = 0;
	if( partial )
	{
		inputTree.Build( points.size() , [&]( size_t i , P &lo , P &hi ){ lo = hi = points[i]; } );
		size_t probes = std::min< size_t >( 2000 , points.size() );
		std::vector< double > spacing( probes );
#pragma omp parallel for
		for( long k=0 ; k<(long)probes ; k++ )
		{
			size_t i = (size_t)k * points.size() / probes;
			double best2 = std::numeric_limits< double >::infinity();
			inputTree.Nearest( points[i] , [&]( uint32_t j , P q ){ if( j==i ) return std::numeric_limits< double >::infinity() ; P d = q - points[j] ; return Dot( d , d ); } , best2 );
			spacing[k] = std::sqrt( best2 );
		}
		std::nth_element( spacing.begin() , spacing.begin() + probes/2 , spacing.end() );
		nearRadius = std::max( 3*cell , 6*spacing[ probes/2 ] );
	}
	auto nearInput = [&]( P q ){ double best2 = nearRadius*nearRadius ; return inputTree.Nearest( q , pointDistance2( points ) , best2 )>=0; };

	// Orientation against the true normal at the nearest surface point.
	double agree = 0 , total = 0 , agreeNear = 0 , totalNear = 0 , farArea = 0;
#pragma omp parallel for schedule( dynamic , 1024 ) reduction( + : agree , total , agreeNear , totalNear , farArea )
	for( long f=0 ; f<(long)nf ; f++ )
	{
		P n , c;
		uint32_t b = mesh.start[f] , e = mesh.start[f+1];
		for( uint32_t k=b ; k<e ; k++ )
		{
			P p = mesh.vertices[ mesh.index[k] ] - reference , q = mesh.vertices[ mesh.index[ k+1<e ? k+1 : b ] ] - reference;
			n = n + Cross( p , q ) , c = c + p;
		}
		if( e==b ) continue;
		c = c/( e - b ) + reference;
		double area = 0.5 * Length( n );
		P nearest;
		trueDistance( c , &nearest );
		double a = Dot( n , Shapes::Normal( S , nearest ) )>0 ? area : 0;
		agree += a , total += area;
		if( partial )
		{
			if( nearInput( c ) ) agreeNear += a , totalNear += area;
			else farArea += area;
		}
	}
	double holeMax = NAN;
	if( partial )
	{
		double worst = -1;
#pragma omp parallel for schedule( dynamic , 1024 ) reduction( max : worst )
		for( long v=0 ; v<(long)mesh.vertices.size() ; v++ ) if( usedVertex[v] && !nearInput( mesh.vertices[v] ) ) worst = std::max( worst , vertexDistance[v] );
		holeMax = worst>=0 ? worst / cell : 0.;
	}

	Stats sm = Summarise( s2m ) , ms = Summarise( m2s );
	double maxDistance = std::max( ms.max , sm.max );
	for( double d : vertexDistance ) maxDistance = std::max( maxDistance , d );
	double meanCells = 0.5*( ms.mean + sm.mean ) / cell , p99Cells = std::max( ms.p99 , sm.p99 ) / cell;
	double trueVolume = S.Volume();

	std::string row = S.name + " " + std::to_string( mesh.vertices.size() ) + " " + std::to_string( nf ) + " " + Num( cell );
	for( double v : { meanCells , p99Cells , nt ? maxDistance / cell : NAN , meanCells * cell / diagonal , p99Cells * cell / diagonal ,
	                  ms.mean / cell , ms.p99 / cell , sm.mean / cell , sm.p99 / cell } ) row += " " + Num( v );
	row += " " + Num( total>0 ? agree / total : NAN , "%.5f" ) + " " + Num( partial && totalNear>0 ? agreeNear / totalNear : NAN , "%.5f" );
	row += std::string( " " ) + ( topology.closed ? "yes" : "no" ) + " " + ( topology.manifold ? "yes" : "no" ) + " " + ( topology.oriented ? "yes" : "no" );
	row += " " + std::to_string( topology.components ) + " " + std::to_string( S.components ) + " " + std::to_string( euler ) + " " + std::to_string( S.euler );
	row += " " + Num( volume , "%.6g" ) + " " + Num( nf ? ( volume - trueVolume ) / trueVolume : NAN , "%.3e" );
	row += " " + Num( holeMax ) + " " + Num( partial && total>0 ? farArea / total : NAN );
	printf( "%s\n" , row.c_str() );
	return 0;
}
