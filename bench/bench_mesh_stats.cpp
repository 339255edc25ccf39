// One line of quality figures for a reconstructed mesh of an analytic shape.
//
// Reads a binary little-endian PLY mesh (any scalar vertex properties with
// x, y, z among them; one face list property) and compares it with the shape
// SampleShapes draws from: topology (closed and edge-manifold, Euler
// characteristic, connected components), enclosed signed volume against the
// analytic one, and the mean and maximum distance of the vertices to the
// analytic surface, absolute and in finest cells. The cell is the shape's
// bounding-box extent times the box scale over 2^depth, which is the width of
// a finest-level cell of the program's grid.
//
// Usage: bench_mesh_stats <mesh.ply> <sphere|torus|peanut> <depth> [scale=1.25]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
	struct Vec { double x , y , z; };

	[[noreturn]] void Fail( const std::string &message )
	{
		fprintf( stderr , "bench_mesh_stats: %s\n" , message.c_str() );
		exit( 1 );
	}

	// Byte size of a PLY scalar type name, 0 if unknown.
	size_t TypeSize( const std::string &t )
	{
		if( t=="char" || t=="uchar" || t=="int8" || t=="uint8" ) return 1;
		if( t=="short" || t=="ushort" || t=="int16" || t=="uint16" ) return 2;
		if( t=="int" || t=="uint" || t=="float" || t=="int32" || t=="uint32" || t=="float32" ) return 4;
		if( t=="double" || t=="float64" ) return 8;
		return 0;
	}

	// Reads one little-endian scalar of the named type as a double.
	double ReadScalar( const std::string &t , const unsigned char *p )
	{
		if( t=="char" || t=="int8" ){ int8_t v ; memcpy( &v , p , 1 ) ; return v; }
		if( t=="uchar" || t=="uint8" ){ uint8_t v ; memcpy( &v , p , 1 ) ; return v; }
		if( t=="short" || t=="int16" ){ int16_t v ; memcpy( &v , p , 2 ) ; return v; }
		if( t=="ushort" || t=="uint16" ){ uint16_t v ; memcpy( &v , p , 2 ) ; return v; }
		if( t=="int" || t=="int32" ){ int32_t v ; memcpy( &v , p , 4 ) ; return v; }
		if( t=="uint" || t=="uint32" ){ uint32_t v ; memcpy( &v , p , 4 ) ; return v; }
		if( t=="float" || t=="float32" ){ float v ; memcpy( &v , p , 4 ) ; return v; }
		double v ; memcpy( &v , p , 8 ) ; return v;
	}

	struct Property { std::string name , type , countType; bool list = false; };
	struct Element { std::string name; size_t count = 0; std::vector< Property > properties; };

	struct Mesh { std::vector< Vec > vertices; std::vector< std::vector< uint32_t > > faces; };

	// Parses the header of a binary little-endian PLY file; returns the elements and the data offset.
	std::vector< Element > ReadHeader( const std::string &data , size_t &offset )
	{
		size_t end = data.find( "end_header\n" );
		if( data.compare( 0 , 4 , "ply\n" ) || end==std::string::npos ) Fail( "not a PLY file" );
		offset = end + strlen( "end_header\n" );
		std::istringstream header( data.substr( 0 , end ) );
		std::vector< Element > elements;
		std::string line;
		while( std::getline( header , line ) )
		{
			std::istringstream words( line );
			std::string key;
			words >> key;
			if( key=="format" )
			{
				std::string format;
				words >> format;
				if( format!="binary_little_endian" ) Fail( "only binary little-endian PLY is read, not " + format );
			}
			else if( key=="element" )
			{
				elements.emplace_back();
				words >> elements.back().name >> elements.back().count;
			}
			else if( key=="property" )
			{
				if( elements.empty() ) Fail( "property before any element" );
				Property p;
				words >> p.type;
				if( p.type=="list" ){ p.list = true ; words >> p.countType >> p.type; }
				words >> p.name;
				if( !TypeSize( p.type ) || ( p.list && !TypeSize( p.countType ) ) ) Fail( "unknown property type in: " + line );
				elements.back().properties.push_back( p );
			}
		}
		return elements;
	}

	Mesh ReadMesh( const std::string &fileName )
	{
		std::ifstream in( fileName , std::ios::binary );
		if( !in ) Fail( "cannot open " + fileName );
		std::string data( ( std::istreambuf_iterator< char >( in ) ) , std::istreambuf_iterator< char >() );
		size_t offset;
		std::vector< Element > elements = ReadHeader( data , offset );
		const unsigned char *bytes = (const unsigned char *)data.data();
		auto need = [&]( size_t n ){ if( offset + n>data.size() ) Fail( "file is truncated" ); };

		Mesh mesh;
		for( const Element &e : elements )
		{
			bool isVertex = e.name=="vertex" , isFace = e.name=="face";
			if( isVertex ) mesh.vertices.resize( e.count );
			for( size_t i=0 ; i<e.count ; i++ ) for( const Property &p : e.properties )
			{
				if( p.list )
				{
					need( TypeSize( p.countType ) );
					double n = ReadScalar( p.countType , bytes + offset );
					offset += TypeSize( p.countType );
					if( n<0 ) Fail( "negative list length" );
					need( (size_t)n * TypeSize( p.type ) );
					std::vector< uint32_t > list( (size_t)n );
					for( uint32_t &v : list ){ v = (uint32_t)ReadScalar( p.type , bytes + offset ) ; offset += TypeSize( p.type ); }
					if( isFace && ( p.name=="vertex_indices" || p.name=="vertex_index" ) ) mesh.faces.push_back( std::move( list ) );
					continue;
				}
				need( TypeSize( p.type ) );
				double v = ReadScalar( p.type , bytes + offset );
				offset += TypeSize( p.type );
				if( !isVertex ) continue;
				if( p.name=="x" ) mesh.vertices[i].x = v;
				else if( p.name=="y" ) mesh.vertices[i].y = v;
				else if( p.name=="z" ) mesh.vertices[i].z = v;
			}
		}
		for( const std::vector< uint32_t > &f : mesh.faces ) for( uint32_t v : f ) if( v>=mesh.vertices.size() ) Fail( "face index out of range" );
		return mesh;
	}

	// Distance to the part of the unit sphere about centre c on the side side*x >= 0:
	// the radial projection when it lands on that part, else the rim circle x = 0, radius rim.
	double CapDistance( Vec p , double c , double side , double rim )
	{
		double dx = p.x - c , r = std::sqrt( dx*dx + p.y*p.y + p.z*p.z );
		if( r>0 && side*( c + dx/r )>=0 ) return std::fabs( r - 1 );
		double rho = std::sqrt( p.y*p.y + p.z*p.z );
		return std::sqrt( p.x*p.x + ( rho - rim )*( rho - rim ) );
	}

	struct Shape
	{
		double volume , extent;
		double ( *distance )( Vec );
	};

	// The shapes SampleShapes writes: unit sphere; torus R=1, r=0.4 about z; union of unit spheres at (+-0.6,0,0).
	Shape ShapeNamed( const std::string &name )
	{
		if( name=="sphere" ) return Shape{ 4. / 3. * M_PI , 2. , []( Vec p ){ return std::fabs( std::sqrt( p.x*p.x + p.y*p.y + p.z*p.z ) - 1 ); } };
		if( name=="torus" ) return Shape{ 2. * M_PI * M_PI * 1. * 0.4 * 0.4 , 2.8 , []( Vec p ){ return std::fabs( std::hypot( std::hypot( p.x , p.y ) - 1. , p.z ) - 0.4 ); } };
		if( name=="peanut" )
		{
			// Two unit balls minus their lens (distance 1.2 between centres); they meet on x = 0 in a circle of radius 0.8.
			double d = 1.2 , lens = M_PI * ( 4 + d ) * ( 2 - d ) * ( 2 - d ) / 12.;
			return Shape{ 2 * 4. / 3. * M_PI - lens , 3.2 , []( Vec p ){ return std::min( CapDistance( p , 0.6 , 1 , 0.8 ) , CapDistance( p , -0.6 , -1 , 0.8 ) ); } };
		}
		Fail( "unknown shape " + name );
	}

	struct Topology { bool closedManifold; size_t edges , components; };

	// Closed and edge-manifold: every directed edge exactly once and its reverse exactly once.
	Topology MeshTopology( const Mesh &mesh )
	{
		std::unordered_map< uint64_t , unsigned int > directed;
		directed.reserve( 4 * mesh.faces.size() );
		auto key = []( uint64_t a , uint64_t b ){ return ( a<<32 ) | b; };
		std::vector< size_t > parent( mesh.vertices.size() );
		std::iota( parent.begin() , parent.end() , 0 );
		auto root = [&]( size_t v ){ while( parent[v]!=v ) v = parent[v] = parent[ parent[v] ] ; return v; };
		for( const std::vector< uint32_t > &f : mesh.faces ) for( size_t i=0 ; i<f.size() ; i++ )
		{
			uint32_t a = f[i] , b = f[ (i+1)%f.size() ];
			directed[ key( a , b ) ]++;
			parent[ root( a ) ] = root( b );
		}
		Topology t{ !mesh.faces.empty() , 0 , 0 };
		for( const auto &[k , count] : directed )
		{
			uint64_t a = k>>32 , b = k & 0xffffffffu;
			auto twin = directed.find( key( b , a ) );
			if( count!=1 || twin==directed.end() || twin->second!=1 ) t.closedManifold = false;
			if( a<b || twin==directed.end() ) t.edges++;
		}
		std::vector< bool > used( mesh.vertices.size() , false );
		for( const std::vector< uint32_t > &f : mesh.faces ) for( uint32_t v : f ) used[v] = true;
		for( size_t v=0 ; v<mesh.vertices.size() ; v++ ) if( used[v] && root( v )==v ) t.components++;
		return t;
	}

	// Volume enclosed by the faces (fan-triangulated), positive for outward orientation.
	double SignedVolume( const Mesh &mesh )
	{
		double volume = 0;
		for( const std::vector< uint32_t > &f : mesh.faces ) for( size_t i=1 ; i+1<f.size() ; i++ )
		{
			Vec a = mesh.vertices[ f[0] ] , b = mesh.vertices[ f[i] ] , c = mesh.vertices[ f[i+1] ];
			volume += ( a.x*( b.y*c.z - b.z*c.y ) - a.y*( b.x*c.z - b.z*c.x ) + a.z*( b.x*c.y - b.y*c.x ) ) / 6.;
		}
		return volume;
	}
}

int main( int argc , char *argv[] )
{
	if( argc<4 ) Fail( "usage: bench_mesh_stats <mesh.ply> <sphere|torus|peanut> <depth> [scale=1.25]" );
	Shape shape = ShapeNamed( argv[2] );
	int depth = atoi( argv[3] );
	double scale = argc>4 ? atof( argv[4] ) : 1.25;
	if( depth<0 || depth>30 || !( scale>0 ) ) Fail( "bad depth or scale" );
	Mesh mesh = ReadMesh( argv[1] );

	Topology topology = MeshTopology( mesh );
	double volume = SignedVolume( mesh ) , cell = shape.extent * scale / (double)( 1u<<depth );
	double sum = 0 , maxDistance = 0;
	for( const Vec &v : mesh.vertices )
	{
		double d = shape.distance( v );
		sum += d , maxDistance = std::max( maxDistance , d );
	}
	double meanDistance = mesh.vertices.empty() ? 0 : sum / mesh.vertices.size();
	long long euler = (long long)mesh.vertices.size() - (long long)topology.edges + (long long)mesh.faces.size();

	printf( "vertices=%zu faces=%zu closed=%s euler=%lld components=%zu volume=%.6g volume_error=%.3e"
		" mean_dist=%.3e max_dist=%.3e mean_cells=%.4f max_cells=%.4f\n" ,
		mesh.vertices.size() , mesh.faces.size() , topology.closedManifold ? "yes" : "no" , euler , topology.components ,
		volume , ( volume - shape.volume ) / shape.volume , meanDistance , maxDistance , meanDistance / cell , maxDistance / cell );
	return 0;
}
