#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Include/IsoTree.h"
#include "tests/TestSupport.h"

using namespace Tarsel;
typedef IsoTree< 3 , 1 > Tree;
typedef std::function< double ( P3 ) > Field;

namespace
{
	const double Pi = 3.14159265358979323846;

	// Centres slightly off the grid's symmetry so that no vertex value is exactly 0.
	double SphereDistance( P3 p ){ P3 c( 0.5013 , 0.4987 , 0.5021 ) ; return P3::Length( p-c ) - 0.3; }
	double TorusDistance( P3 p )
	{
		P3 q = p - P3( 0.5017 , 0.4991 , 0.5009 );
		double ring = std::sqrt( q[0]*q[0] + q[1]*q[1] ) - 0.25;
		return std::sqrt( ring*ring + q[2]*q[2] ) - 0.1;
	}

	size_t VertexIndex( unsigned int d , int x , int y , int z ){ return Hat::HierarchicalRegularIndexer< 3 >::FunctionIndex( d , x , y , z ); }

	// f at the vertices of the full grid of depth d, in regular function order.
	Eigen::VectorXd Sample( const Field &f , unsigned int d )
	{
		int R = ( 1<<d ) + 1;
		Eigen::VectorXd v( (Eigen::Index)R*R*R );
		for( int z=0 ; z<R ; z++ ) for( int y=0 ; y<R ; y++ ) for( int x=0 ; x<R ; x++ )
			v[ (Eigen::Index)VertexIndex( d , x , y , z ) ] = f( P3( x , y , z ) / (double)( 1<<d ) );
		return v;
	}

	// Trilinear interpolation of depth d-1 vertex values at the vertices of depth d.
	Eigen::VectorXd Prolong( const Eigen::VectorXd &coarse , unsigned int d )
	{
		int R = ( 1<<d ) + 1;
		Eigen::VectorXd fine( (Eigen::Index)R*R*R );
		for( int z=0 ; z<R ; z++ ) for( int y=0 ; y<R ; y++ ) for( int x=0 ; x<R ; x++ )
		{
			double sum = 0 , weight = 0;
			int v[] = { x , y , z };
			for( int c=0 ; c<8 ; c++ )
			{
				int u[3];
				bool ok = true;
				for( int k=0 ; k<3 ; k++ )
				{
					int lo = v[k]/2 , hi = ( v[k]+1 )/2;
					u[k] = ( c>>k ) & 1 ? hi : lo;
					if( ( v[k] & 1 )==0 && ( c>>k ) & 1 ) ok = false;   // even vertex: one coarse vertex only
				}
				if( !ok ) continue;
				double w = 1;
				for( int k=0 ; k<3 ; k++ ) w *= ( v[k] & 1 ) ? 0.5 : 1.;
				sum += w * coarse[ (Eigen::Index)VertexIndex( d-1 , u[0] , u[1] , u[2] ) ];
				weight += w;
			}
			EXPECT_DOUBLE_EQ( weight , 1. );
			fine[ (Eigen::Index)VertexIndex( d , x , y , z ) ] = sum;
		}
		return fine;
	}

	Eigen::VectorXd Zero( unsigned int d ){ int R = ( 1<<d ) + 1 ; return Eigen::VectorXd::Zero( (Eigen::Index)R*R*R ); }

	// f sampled at depth e, zero at every other depth 0 .. depth.
	std::vector< Eigen::VectorXd > SingleLevel( const Field &f , unsigned int e , unsigned int depth )
	{
		std::vector< Eigen::VectorXd > levels;
		for( unsigned int d=0 ; d<=depth ; d++ ) levels.push_back( d==e ? Sample( f , d ) : Zero( d ) );
		return levels;
	}

	// Increments: level d is f at depth d minus the prolongation of f at depth d-1.
	std::vector< Eigen::VectorXd > Increments( const Field &f , unsigned int depth )
	{
		std::vector< Eigen::VectorXd > levels( 1 , Sample( f , 0 ) );
		for( unsigned int d=1 ; d<=depth ; d++ ) levels.push_back( Sample( f , d ) - Prolong( Sample( f , d-1 ) , d ) );
		return levels;
	}

	struct Mesh
	{
		std::vector< P3 > vertices;
		std::vector< std::vector< unsigned int > > polygons;
	};

	// Polygonises the level-set nodes with their corner values looked up by vertex.
	Mesh Extract( const Tree &tree )
	{
		Mesh mesh;
		Tree::Polygonizer polygonizer;
		for( const Tree::Node *node : tree.levelSetNodes() )
		{
			Hat::Offset o = Tree::CellOffset( node );
			double values[8];
			for( int k=0 ; k<8 ; k++ ) values[k] = tree.vertexValue( Hat::Offset{ { o[0]+( k&1 ) , o[1]+( ( k>>1 )&1 ) , o[2]+( ( k>>2 )&1 ) } } );
			polygonizer.addCell( o , values , 0. , mesh.vertices , mesh.polygons );
		}
		return mesh;
	}

	struct Topology
	{
		bool polygonSizesOk = true;   // 3 to 12 distinct vertices each
		bool closedManifold = true;   // every edge in exactly two polygons
		bool oriented = true;         // ... traversed once in each direction
		long euler = 0;
		double volume = 0;            // enclosed volume (positive for outward orientation)
	};

	Topology Analyse( const Mesh &mesh )
	{
		Topology t;
		std::map< std::pair< unsigned int , unsigned int > , int > directed;
		for( const std::vector< unsigned int > &poly : mesh.polygons )
		{
			if( poly.size()<3 || poly.size()>12 || std::set< unsigned int >( poly.begin() , poly.end() ).size()!=poly.size() ) t.polygonSizesOk = false;
			for( size_t i=0 ; i<poly.size() ; i++ ) directed[ { poly[i] , poly[ ( i+1 )%poly.size() ] } ]++;
			for( size_t i=1 ; i+1<poly.size() ; i++ )
			{
				const P3 &a = mesh.vertices[ poly[0] ] , &b = mesh.vertices[ poly[i] ] , &c = mesh.vertices[ poly[i+1] ];
				t.volume += P3::Dot( a , CrossProduct( b , c ) ) / 6.;
			}
		}
		size_t undirected = 0;
		for( const auto &e : directed )
		{
			auto reverse = directed.find( { e.first.second , e.first.first } );
			int back = reverse==directed.end() ? 0 : reverse->second;
			if( e.second + back!=2 ) t.closedManifold = false;
			if( e.second!=1 || back!=1 ) t.oriented = false;
			if( e.first.first<e.first.second || back==0 ) undirected++;
		}
		t.euler = (long)mesh.vertices.size() - (long)undirected + (long)mesh.polygons.size();
		return t;
	}

	// A hierarchy with every function and element of the coarse depths and, at
	// each of the finest depths, only the listed elements and their corner functions.
	struct SparseHierarchy
	{
		unsigned int maxDepth , firstSparse;
		std::vector< std::vector< Hat::Offset > > functions , elements;   // per sparse depth

		SparseHierarchy( unsigned int depth , const std::vector< std::vector< Hat::Offset > > &cells ) : maxDepth( depth ) , firstSparse( depth+1-(unsigned int)cells.size() ) , elements( cells )
		{
			for( const std::vector< Hat::Offset > &level : cells )
			{
				std::set< Hat::Offset > corners;
				for( const Hat::Offset &c : level ) for( int k=0 ; k<8 ; k++ ) corners.insert( Hat::Offset{ { c[0]+( k&1 ) , c[1]+( ( k>>1 )&1 ) , c[2]+( ( k>>2 )&1 ) } } );
				functions.emplace_back( corners.begin() , corners.end() );
			}
		}
		unsigned int depth( void ) const { return maxDepth; }
		size_t functionNum( unsigned int d ) const { return d>=firstSparse ? functions[d-firstSparse].size() : full.functionNum( d ); }
		size_t elementNum( unsigned int d ) const { return d>=firstSparse ? elements[d-firstSparse].size() : full.elementNum( d ); }
		Hat::Offset functionOffset( unsigned int d , size_t f ) const { return d>=firstSparse ? functions[d-firstSparse][f] : full.functionOffset( d , f ); }
		Hat::Offset elementOffset( unsigned int d , size_t e ) const { return d>=firstSparse ? elements[d-firstSparse][e] : full.elementOffset( d , e ); }
		Hat::HierarchicalRegularIndexer< 3 > full{ 16 };

		// f sampled at the last complete depth; zero coefficients at the sparse depths.
		std::vector< Eigen::VectorXd > levels( const Field &f ) const
		{
			std::vector< Eigen::VectorXd > l = SingleLevel( f , firstSparse-1 , firstSparse-1 );
			for( unsigned int d=firstSparse ; d<=maxDepth ; d++ ) l.push_back( Eigen::VectorXd::Zero( (Eigen::Index)functionNum( d ) ) );
			return l;
		}
	};

	Hat::Offset CellOf( P3 p , unsigned int d ){ Hat::Offset o ; for( int k=0 ; k<3 ; k++ ) o[k] = (int)std::floor( p[k] * ( 1<<d ) ) ; return o; }

	// count points spread evenly over the sphere of SphereDistance.
	std::vector< P3 > SphereSamples( size_t count ){ return SpiralSpherePoints( count , P3( 0.5013 , 0.4987 , 0.5021 ) , 0.3 ); }

	// Increments that make the sum of the levels equal f at every function of every
	// depth of the hierarchy; `full` becomes that sum on the complete grid of the finest depth.
	template< typename H >
	std::vector< Eigen::VectorXd > AdaptedLevels( const H &hierarchy , const Field &f , Eigen::VectorXd &full )
	{
		std::vector< Eigen::VectorXd > levels;
		for( unsigned int d=0 ; d<=hierarchy.depth() ; d++ )
		{
			Eigen::VectorXd coarser = d ? Prolong( full , d ) : Zero( d );
			full = coarser;
			levels.push_back( Eigen::VectorXd( (Eigen::Index)hierarchy.functionNum( d ) ) );
			for( size_t i=0 ; i<hierarchy.functionNum( d ) ; i++ )
			{
				Hat::Offset v = hierarchy.functionOffset( d , i );
				Eigen::Index j = (Eigen::Index)VertexIndex( d , v[0] , v[1] , v[2] );
				levels[d][ (Eigen::Index)i ] = f( P3( v[0] , v[1] , v[2] ) / (double)( 1<<d ) ) - coarser[j];
				full[j] = coarser[j] + levels[d][ (Eigen::Index)i ];
			}
		}
		return levels;
	}

	// Every function and element of every depth, except that the finest depth's
	// elements are only the cells with x below 2: the flood has the rest to find.
	struct SlabHierarchy
	{
		unsigned int maxDepth;
		std::vector< Hat::Offset > slab;
		Hat::HierarchicalRegularIndexer< 3 > full{ 16 };

		SlabHierarchy( unsigned int depth ) : maxDepth( depth )
		{
			int r = 1<<depth;
			for( int z=0 ; z<r ; z++ ) for( int y=0 ; y<r ; y++ ) for( int x=0 ; x<2 ; x++ ) slab.push_back( Hat::Offset{ { x , y , z } } );
		}
		unsigned int depth( void ) const { return maxDepth; }
		size_t functionNum( unsigned int d ) const { return full.functionNum( d ); }
		size_t elementNum( unsigned int d ) const { return d==maxDepth ? slab.size() : full.elementNum( d ); }
		Hat::Offset functionOffset( unsigned int d , size_t f ) const { return full.functionOffset( d , f ); }
		Hat::Offset elementOffset( unsigned int d , size_t e ) const { return d==maxDepth ? slab[e] : full.elementOffset( d , e ); }
	};

	// What a dilated tree shows of itself: its elements and its level-set cells at
	// the extraction depth, depth-first, and the corner values of the latter.
	struct Extraction
	{
		std::vector< Hat::Offset > elements , cells;
		std::vector< std::array< double , 8 > > values;
	};

	template< typename H >
	Extraction Extract( const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , unsigned int E , unsigned int threads )
	{
		ThreadCount setting( threads );
		Tree tree( hierarchy , levels , E , 1 );   // every pass shares out its work, however small
		tree.dilate();
		Extraction x;
		int depth = (int)tree.maxDepth();
		tree.root().processNodes( [&]( const Tree::Node *node ){ if( node->depth()==depth && node->nodeData.isElement ) x.elements.push_back( Tree::CellOffset( node ) ); } );
		std::vector< const Tree::Node * > nodes = tree.levelSetNodes();
		x.values = tree.levelSetValues( nodes );
		for( size_t i=0 ; i<nodes.size() ; i++ )
		{
			Hat::Offset o = Tree::CellOffset( nodes[i] );
			x.cells.push_back( o );
			for( int k=0 ; k<8 ; k++ )
				if( x.values[i][k]!=tree.vertexValue( Hat::Offset{ { o[0]+( k&1 ) , o[1]+( ( k>>1 )&1 ) , o[2]+( ( k>>2 )&1 ) } } ) )
					ADD_FAILURE() << "corner " << k << " of cell " << o[0] << "," << o[1] << "," << o[2] << " differs from its vertex value";
		}
		EXPECT_THROW( tree.levelSetValues( { &tree.root() } ) , Tarsel::Exception );
		return x;
	}
}

// The value at a vertex of the extraction depth is the sum of every level's hat expansion there.
TEST( IsoTreeValues , VertexValueIsTheMultiLevelSum )
{
	const unsigned int E = 4;
	Field f = TorusDistance;
	std::vector< Eigen::VectorXd > deeperJunk = Increments( f , E );
	deeperJunk.push_back( Eigen::VectorXd::Constant( Zero( E+1 ).size() , 100. ) );   // depth E+1 must not be read
	struct Case { std::string name ; unsigned int hierarchyDepth ; std::vector< Eigen::VectorXd > levels ; Eigen::VectorXd expected; };
	std::vector< Case > cases =
	{
		{ "one level at the extraction depth" , E , SingleLevel( f , E , E ) , Sample( f , E ) },
		{ "increments over every depth" , E , Increments( f , E ) , Sample( f , E ) },
		{ "one coarse level, zero increments below" , E , SingleLevel( f , E-2 , E ) , Prolong( Prolong( Sample( f , E-2 ) , E-1 ) , E ) },
		{ "levels ending above the extraction depth" , E , Increments( f , E-1 ) , Prolong( Sample( f , E-1 ) , E ) },
		{ "levels deeper than the extraction depth" , E+1 , deeperJunk , Sample( f , E ) },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Hat::HierarchicalRegularIndexer< 3 > hierarchy( c.hierarchyDepth );
		Tree tree( hierarchy , c.levels , E );
		EXPECT_EQ( tree.maxDepth() , E+1 );
		int R = ( 1<<E ) + 1;
		double maxError = 0;
		for( int z=0 ; z<R ; z++ ) for( int y=0 ; y<R ; y++ ) for( int x=0 ; x<R ; x++ )
			maxError = std::max( maxError , std::fabs( tree.vertexValue( Hat::Offset{ { x , y , z } } ) - c.expected[ (Eigen::Index)VertexIndex( E , x , y , z ) ] ) );
		EXPECT_LT( maxError , 1e-12 );
	}
}

// One corner on one side of the iso-value gives one triangle around that corner,
// counter-clockwise seen from the side at or above the iso-value.
TEST( IsoTreePolygonizer , SingleCornerGivesOneOrientedTriangle )
{
	for( int k=0 ; k<8 ; k++ ) for( int lone : { -1 , 1 } )
	{
		SCOPED_TRACE( "corner " + std::to_string( k ) + ( lone<0 ? " below" : " above" ) );
		double values[8];
		for( int c=0 ; c<8 ; c++ ) values[c] = c==k ? 0.5+lone : 0.5-lone;   // iso-value 0.5, crossings at edge midpoints
		Tree::Polygonizer polygonizer;
		std::vector< P3 > vertices;
		std::vector< std::vector< unsigned int > > polygons;
		Hat::Offset o{ { 3 , 5 , 7 } };
		polygonizer.addCell( o , values , 0.5 , vertices , polygons );
		ASSERT_EQ( polygons.size() , 1u );
		ASSERT_EQ( polygons[0].size() , 3u );
		ASSERT_EQ( vertices.size() , 3u );
		P3 corner( o[0]+( k&1 ) , o[1]+( ( k>>1 )&1 ) , o[2]+( ( k>>2 )&1 ) );
		for( unsigned int v : polygons[0] ) EXPECT_NEAR( P3::Length( vertices[v]-corner ) , 0.5 , 1e-12 );
		const P3 &a = vertices[ polygons[0][0] ] , &b = vertices[ polygons[0][1] ] , &c = vertices[ polygons[0][2] ];
		P3 normal = CrossProduct( b-a , c-a );
		P3 towardsCentre = P3( o[0]+0.5 , o[1]+0.5 , o[2]+0.5 ) - corner;
		// Below: the others are above, so the normal points away from the corner; above: towards it.
		if( lone<0 ) EXPECT_GT( P3::Dot( normal , towardsCentre ) , 0 );
		else EXPECT_LT( P3::Dot( normal , towardsCentre ) , 0 );
	}
}

// Two cells sharing a face with diagonally opposite inside corners resolve it the
// same way (by the face mean) and so share its contour segments.
TEST( IsoTreePolygonizer , CellsSharingAnAmbiguousFaceAgree )
{
	for( int axis=0 ; axis<3 ; axis++ ) for( bool meanInside : { false , true } )
	{
		SCOPED_TRACE( "axis " + std::to_string( axis ) + ( meanInside ? ", mean inside" : ", mean outside" ) );
		int u = ( axis+1 )%3 , v = ( axis+2 )%3;
		// Global vertex values: +1 off the shared plane (axis coordinate 1); on it a checkerboard.
		auto value = [&]( const int *g )
		{
			if( g[axis]!=1 ) return 1.;
			bool diagonal = g[u]==g[v];
			return diagonal ? ( meanInside ? -2. : -1. ) : ( meanInside ? 1. : 2. );
		};
		Tree::Polygonizer polygonizer;
		std::vector< P3 > vertices;
		std::vector< std::vector< unsigned int > > polygons[2];
		for( int cell=0 ; cell<2 ; cell++ )
		{
			Hat::Offset o{ { 0 , 0 , 0 } };
			o[axis] = cell;
			double values[8];
			for( int k=0 ; k<8 ; k++ ){ int g[] = { o[0]+( k&1 ) , o[1]+( ( k>>1 )&1 ) , o[2]+( ( k>>2 )&1 ) } ; values[k] = value( g ); }
			polygonizer.addCell( o , values , 0. , vertices , polygons[cell] );
		}
		// Directed polygon edges lying in the shared plane, per cell.
		std::set< std::pair< unsigned int , unsigned int > > onFace[2];
		for( int cell=0 ; cell<2 ; cell++ ) for( const std::vector< unsigned int > &poly : polygons[cell] )
			for( size_t i=0 ; i<poly.size() ; i++ )
			{
				unsigned int a = poly[i] , b = poly[ ( i+1 )%poly.size() ];
				if( vertices[a][axis]==1. && vertices[b][axis]==1. ) onFace[cell].insert( { a , b } );
			}
		ASSERT_EQ( onFace[0].size() , 2u );
		std::set< std::pair< unsigned int , unsigned int > > reversed;
		for( const auto &e : onFace[1] ) reversed.insert( { e.second , e.first } );
		EXPECT_EQ( onFace[0] , reversed );
		// Each segment cuts off the face corner its two end points surround.
		for( const auto &e : onFace[0] )
		{
			P3 a = vertices[e.first] , b = vertices[e.second];
			int g[3];
			for( int k=0 ; k<3 ; k++ ) g[k] = (int)std::lround( ( std::fabs( a[k]-std::round( a[k] ) )<1e-9 ) ? a[k] : b[k] );
			bool cutCornerInside = value( g )<0;
			EXPECT_EQ( cutCornerInside , !meanInside );
		}
	}
}

// A corner exactly at the iso-value makes its cell crossed, but is not inside.
TEST( IsoTreePolygonizer , CornerAtIsoValueIsNotInside )
{
	Tree::Polygonizer polygonizer;
	std::vector< P3 > vertices;
	std::vector< std::vector< unsigned int > > polygons;
	double above[8] = { 0 , 1 , 1 , 1 , 1 , 1 , 1 , 1 };
	polygonizer.addCell( Hat::Offset{ { 0 , 0 , 0 } } , above , 0. , vertices , polygons );
	EXPECT_TRUE( polygons.empty() );
	double below[8] = { 0 , -1 , -1 , -1 , -1 , -1 , -1 , -1 };
	polygonizer.addCell( Hat::Offset{ { 0 , 0 , 0 } } , below , 0. , vertices , polygons );
	ASSERT_EQ( polygons.size() , 1u );
	ASSERT_EQ( polygons[0].size() , 3u );
	for( unsigned int v : polygons[0] ) EXPECT_EQ( vertices[v] , P3( 0 , 0 , 0 ) );
}

TEST( IsoTreeLevelSet , ZeroVertexValueCrossesItsCells )
{
	const unsigned int E = 3;
	struct Case { Hat::Offset vertex ; size_t cells; };
	for( const Case &c : { Case{ { { 3 , 4 , 5 } } , 8 } , Case{ { { 8 , 2 , 3 } } , 4 } , Case{ { { 0 , 0 , 0 } } , 1 } } )
	{
		SCOPED_TRACE( "vertex " + std::to_string( c.vertex[0] ) + "," + std::to_string( c.vertex[1] ) + "," + std::to_string( c.vertex[2] ) );
		Hat::HierarchicalRegularIndexer< 3 > hierarchy( E );
		std::vector< Eigen::VectorXd > levels = SingleLevel( []( P3 ){ return 1.; } , E , E );
		levels[E][ (Eigen::Index)VertexIndex( E , c.vertex[0] , c.vertex[1] , c.vertex[2] ) ] = 0;
		Tree tree( hierarchy , levels , E );
		tree.dilate();
		std::vector< const Tree::Node * > nodes = tree.levelSetNodes();
		ASSERT_EQ( nodes.size() , c.cells );
		for( const Tree::Node *node : nodes ) for( int k=0 ; k<3 ; k++ )
		{
			EXPECT_LE( node->offset(k) , c.vertex[k] );
			EXPECT_GE( node->offset(k) , c.vertex[k]-1 );
		}
		EXPECT_TRUE( Extract( tree ).polygons.empty() );
	}
}

// Closed level sets extract to closed, edge-manifold, consistently oriented meshes
// of the right genus, oriented outwards (the function is negative inside).
TEST( IsoTreeLevelSet , ClosedSurfacesAreWatertight )
{
	const unsigned int E = 5;
	struct Case { std::string name ; Field f ; long euler ; double volume; };
	std::vector< Case > cases =
	{
		{ "sphere" , SphereDistance , 2 , 4./3 * Pi * std::pow( 0.3 , 3 ) },
		{ "torus" , TorusDistance , 0 , 2 * Pi * Pi * 0.25 * 0.1 * 0.1 },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Hat::HierarchicalRegularIndexer< 3 > hierarchy( E );
		Tree tree( hierarchy , Increments( c.f , E ) , E );
		std::vector< const Tree::Node * > before = tree.levelSetNodes();
		tree.dilate();
		EXPECT_EQ( tree.levelSetNodes() , before );   // every cell is already an element
		Mesh mesh = Extract( tree );
		ASSERT_FALSE( mesh.polygons.empty() );
		Topology t = Analyse( mesh );
		EXPECT_TRUE( t.polygonSizesOk );
		EXPECT_TRUE( t.closedManifold );
		EXPECT_TRUE( t.oriented );
		EXPECT_EQ( t.euler , c.euler );
		EXPECT_NEAR( t.volume / std::pow( 2. , 3.*E ) , c.volume , 0.05 * c.volume );
	}
}

// Random values (many ambiguous faces) over a grid whose boundary is outside.
TEST( IsoTreePolygonizer , RandomGridGivesClosedManifold )
{
	const int N = 7;   // cells per axis
	for( unsigned int seed : { 1u , 2u , 3u , 4u } )
	{
		SCOPED_TRACE( "seed " + std::to_string( seed ) );
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > uniform( -1. , 1. );
		std::vector< double > grid( ( N+1 )*( N+1 )*( N+1 ) );
		auto at = [&]( int x , int y , int z ) -> double & { return grid[ x + ( N+1 )*( y + ( N+1 )*z ) ]; };
		for( int z=0 ; z<=N ; z++ ) for( int y=0 ; y<=N ; y++ ) for( int x=0 ; x<=N ; x++ )
		{
			bool boundary = x==0 || y==0 || z==0 || x==N || y==N || z==N;
			at( x , y , z ) = boundary ? 1. : uniform( rng );
		}
		Tree::Polygonizer polygonizer;
		Mesh mesh;
		size_t ambiguousFaces = 0;
		for( int z=0 ; z<N ; z++ ) for( int y=0 ; y<N ; y++ ) for( int x=0 ; x<N ; x++ )
		{
			double values[8];
			for( int k=0 ; k<8 ; k++ ) values[k] = at( x+( k&1 ) , y+( ( k>>1 )&1 ) , z+( ( k>>2 )&1 ) );
			for( int f=0 ; f<6 ; f++ )
			{
				const unsigned int *c = Tree::Polygonizer::FaceCorners[f];
				bool in[4];
				for( int d=0 ; d<4 ; d++ ) in[d] = values[ c[d] ]<0;
				if( in[0]==in[3] && in[1]==in[2] && in[0]!=in[1] ) ambiguousFaces++;
			}
			polygonizer.addCell( Hat::Offset{ { x , y , z } } , values , 0. , mesh.vertices , mesh.polygons );
		}
		ASSERT_GT( ambiguousFaces , 0u );
		// One vertex per crossed grid edge.
		size_t crossedEdges = 0;
		for( int z=0 ; z<=N ; z++ ) for( int y=0 ; y<=N ; y++ ) for( int x=0 ; x<=N ; x++ )
		{
			if( x<N && ( at( x , y , z )<0 )!=( at( x+1 , y , z )<0 ) ) crossedEdges++;
			if( y<N && ( at( x , y , z )<0 )!=( at( x , y+1 , z )<0 ) ) crossedEdges++;
			if( z<N && ( at( x , y , z )<0 )!=( at( x , y , z+1 )<0 ) ) crossedEdges++;
		}
		EXPECT_EQ( mesh.vertices.size() , crossedEdges );
		Topology t = Analyse( mesh );
		EXPECT_TRUE( t.polygonSizesOk );
		EXPECT_TRUE( t.closedManifold );
		EXPECT_TRUE( t.oriented );
		EXPECT_GT( t.volume , 0 );
	}
}

// Blocks of cells on several threads, cells in a scrambled order so that
// many vertices are first met by a later block, two calls sharing the vertices.
TEST( IsoTreePolygonizer , CellsOnManyThreadsGiveTheMeshOfOneCellAtATime )
{
	const int N = 40;
	std::mt19937 rng( 7 );
	std::uniform_real_distribution< double > uniform( -1. , 1. );
	std::vector< double > grid( ( N+1 )*( N+1 )*( N+1 ) );
	for( double &v : grid ) v = uniform( rng );
	std::vector< Hat::Offset > cells;
	for( int z=0 ; z<N ; z++ ) for( int y=0 ; y<N ; y++ ) for( int x=0 ; x<N ; x++ ) cells.push_back( Hat::Offset{ { x , y , z } } );
	std::shuffle( cells.begin() , cells.end() , rng );
	std::vector< std::array< double , 8 > > values( cells.size() );
	for( size_t i=0 ; i<cells.size() ; i++ ) for( int k=0 ; k<8 ; k++ )
		values[i][k] = grid[ ( cells[i][0]+( k&1 ) ) + ( N+1 )*( ( cells[i][1]+( ( k>>1 )&1 ) ) + ( N+1 )*( cells[i][2]+( ( k>>2 )&1 ) ) ) ];

	Mesh expected;
	{
		Tree::Polygonizer polygonizer;
		for( size_t i=0 ; i<cells.size() ; i++ ) polygonizer.addCell( cells[i] , values[i].data() , 0. , expected.vertices , expected.polygons );
	}
	const size_t half = cells.size() / 2;
	for( unsigned int threads : { 1u , 3u , 8u } )
	{
		Tree::Polygonizer polygonizer;
		Mesh mesh;
		for( size_t first : { (size_t)0 , half } )
		{
			size_t count = first ? cells.size()-half : half;
			auto cell = [&]( size_t i , Hat::Offset &offset ){ offset = cells[first+i] ; return values[first+i].data(); };
			polygonizer.addCells( count , cell , 0. , mesh.vertices , mesh.polygons , threads );
		}
		ASSERT_EQ( mesh.vertices.size() , expected.vertices.size() ) << threads << " threads";
		for( size_t i=0 ; i<mesh.vertices.size() ; i++ ) ASSERT_EQ( mesh.vertices[i] , expected.vertices[i] ) << "vertex " << i << ", " << threads << " threads";
		EXPECT_EQ( mesh.polygons , expected.polygons ) << threads << " threads";
	}
}

TEST( IsoTreeConstruction , ExtractionDepthIsClampedToTheHierarchy )
{
	Hat::HierarchicalRegularIndexer< 3 > hierarchy( 2 );
	testing::internal::CaptureStderr();
	Tree tree( hierarchy , Increments( SphereDistance , 2 ) , 4 );
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE( err.find( "[WARNING]" ) , std::string::npos );
	EXPECT_NE( err.find( "Max depth exceeds indexer depth: 4 -> 2" ) , std::string::npos ) << err;
	EXPECT_EQ( tree.maxDepth() , 3u );
	EXPECT_EQ( tree.extractDepth() , 2u );
	EXPECT_NEAR( tree.vertexValue( Hat::Offset{ { 4 , 1 , 2 } } ) , SphereDistance( P3( 1. , 0.25 , 0.5 ) ) , 1e-12 );
}

TEST( IsoTreeConstruction , ElementValuesRejectsNonElements )
{
	Hat::HierarchicalRegularIndexer< 3 > hierarchy( 2 );
	Tree tree( hierarchy , Increments( SphereDistance , 2 ) , 2 );
	const Tree::Node *outsideCell = tree.root().children + 1;   // the cube next to the unit cube
	for( const Tree::Node *node : { (const Tree::Node *)nullptr , &tree.root() , outsideCell } )
	{
		try
		{
			tree.elementValues( node );
			ADD_FAILURE() << "no exception";
		}
		catch( const Tarsel::Exception &e ){ EXPECT_NE( std::string( e.what() ).find( "Expected valid element node" ) , std::string::npos ); }
	}
}

TEST( IsoTreeConstructionDeathTest , InconsistentInputEndsTheRun )
{
	const unsigned int E = 3;
	P3 seed = P3( 0.5013 + 0.3 , 0.4987 , 0.5021 );
	SparseHierarchy sparse( E , { { CellOf( seed , E ) } } );
	Tree tree( sparse , sparse.levels( SphereDistance ) , E );
	EXPECT_ERROR( tree.vertexValue( Hat::Offset{ { 0 , 0 , 0 } } )  , "Iso-tree node missing on the descent" );
	EXPECT_ERROR( tree.vertexValue( Hat::Offset{ { 9 , 0 , 0 } } )  , "Vertex outside the extraction grid" );

	Hat::HierarchicalRegularIndexer< 3 > hierarchy( E );
	std::vector< Eigen::VectorXd > tooShort = SingleLevel( SphereDistance , E , E );
	tooShort[1].resize( 5 );
	EXPECT_ERROR( { Tree rejected( hierarchy , tooShort , E ); }  , "Coefficient count does not match the function count at depth 1" );

	// Offsets outside the grid: the first in list order is named, whether one
	// thread walks the list or several check it in chunks before sharing it out.
	struct OutsideAt : Hat::HierarchicalRegularIndexer< 3 >
	{
		unsigned int badDepth ; std::vector< size_t > bad ; bool functions;
		OutsideAt( unsigned int depth , unsigned int d , std::vector< size_t > b , bool f ) : Hat::HierarchicalRegularIndexer< 3 >( depth ) , badDepth( d ) , bad( b ) , functions( f ) {}
		bool isBad( unsigned int d , size_t i , bool f ) const { return f==functions && d==badDepth && std::find( bad.begin() , bad.end() , i )!=bad.end(); }
		Hat::Offset functionOffset( unsigned int d , size_t i ) const { return isBad( d , i , true ) ? Hat::Offset{ { 0 , ( 1<<d )+1 , 0 } } : Hat::HierarchicalRegularIndexer< 3 >::functionOffset( d , i ); }
		Hat::Offset elementOffset( unsigned int d , size_t i ) const { return isBad( d , i , false ) ? Hat::Offset{ { -1 , 0 , 0 } } : Hat::HierarchicalRegularIndexer< 3 >::elementOffset( d , i ); }
	};
	const unsigned int F = 6;
	std::vector< Eigen::VectorXd > levels = Increments( SphereDistance , F );
	for( unsigned int threads : { 1u , 8u } )
	{
		SCOPED_TRACE( std::to_string( threads ) + " threads" );
		ThreadCount setting( threads );
		EXPECT_ERROR( { Tree rejected( OutsideAt( F , 5 , { 30000 , 1234 } , true ) , levels , F , 1 ); } , "Function offset outside the grid at depth 5: 1234" );
		EXPECT_ERROR( { Tree rejected( OutsideAt( F , 6 , { 200000 , 777 } , false ) , levels , F , 1 ); } , "Element offset outside the grid at depth 6: 777" );
	}
}

// Cells the hierarchy lacks at the extraction depth are created by the flood,
// with values interpolated from the coarser levels (through parents that were
// never elements either).
TEST( IsoTreeLevelSet , FloodCreatesMissingCells )
{
	const unsigned int E = 5;
	// Every crossed cell of the function interpolated from depth E-2, by brute force.
	Eigen::VectorXd fine = Prolong( Prolong( Sample( SphereDistance , E-2 ) , E-1 ) , E );
	std::set< Hat::Offset > expected , found;
	int r = 1<<E;
	for( int z=0 ; z<r ; z++ ) for( int y=0 ; y<r ; y++ ) for( int x=0 ; x<r ; x++ )
	{
		bool below = false , above = false;
		for( int k=0 ; k<8 ; k++ )
		{
			double v = fine[ (Eigen::Index)VertexIndex( E , x+( k&1 ) , y+( ( k>>1 )&1 ) , z+( ( k>>2 )&1 ) ) ];
			below |= v<=0 , above |= v>=0;
		}
		if( below && above ) expected.insert( Hat::Offset{ { x , y , z } } );
	}
	ASSERT_FALSE( expected.empty() );

	// The two finest depths hold one element each: a crossed cell and its parent.
	Hat::Offset seed = *expected.begin() , parent{ { seed[0]/2 , seed[1]/2 , seed[2]/2 } };
	SparseHierarchy sparse( E , { { parent } , { seed } } );
	Tree tree( sparse , sparse.levels( SphereDistance ) , E );
	ASSERT_EQ( tree.levelSetNodes().size() , 1u );
	tree.dilate();

	for( const Tree::Node *node : tree.levelSetNodes() )
	{
		Hat::Offset o = Tree::CellOffset( node );
		found.insert( o );
		for( int k=0 ; k<8 ; k++ )
		{
			Hat::Offset v{ { o[0]+( k&1 ) , o[1]+( ( k>>1 )&1 ) , o[2]+( ( k>>2 )&1 ) } };
			EXPECT_NEAR( tree.vertexValue( v ) , fine[ (Eigen::Index)VertexIndex( E , v[0] , v[1] , v[2] ) ] , 1e-12 );
		}
	}
	EXPECT_EQ( found , expected );
	Topology t = Analyse( Extract( tree ) );
	EXPECT_TRUE( t.closedManifold );
	EXPECT_TRUE( t.oriented );
	EXPECT_EQ( t.euler , 2 );
}

// On the adapted hierarchy (functions near the samples only) the flood reaches
// the crossed cells the hierarchy left out, and the mesh stays closed.
TEST( IsoTreeLevelSet , AdaptedHierarchyExtractsClosedSurface )
{
	const unsigned int E = 5;
	std::vector< P3 > samples = SphereSamples( 150 );   // too few to cover every crossed cell
	Hat::HierarchicalAdaptedIndexer< 3 > hierarchy( samples.size() , [&]( size_t i ){ return samples[i]; } , 0 , E );
	Eigen::VectorXd full;
	std::vector< Eigen::VectorXd > levels = AdaptedLevels( hierarchy , SphereDistance , full );

	std::set< Hat::Offset > expected , before , found;
	int r = 1<<E;
	for( int z=0 ; z<r ; z++ ) for( int y=0 ; y<r ; y++ ) for( int x=0 ; x<r ; x++ )
	{
		bool below = false , above = false;
		for( int k=0 ; k<8 ; k++ )
		{
			double v = full[ (Eigen::Index)VertexIndex( E , x+( k&1 ) , y+( ( k>>1 )&1 ) , z+( ( k>>2 )&1 ) ) ];
			below |= v<=0 , above |= v>=0;
		}
		if( below && above ) expected.insert( Hat::Offset{ { x , y , z } } );
	}

	Tree tree( hierarchy , levels , E );
	for( const Tree::Node *node : tree.levelSetNodes() ) before.insert( Tree::CellOffset( node ) );
	tree.dilate();
	for( const Tree::Node *node : tree.levelSetNodes() ) found.insert( Tree::CellOffset( node ) );
	EXPECT_LT( before.size() , found.size() );
	EXPECT_EQ( found , expected );
	for( const Hat::Offset &o : found ) for( int k=0 ; k<8 ; k++ )
	{
		Hat::Offset v{ { o[0]+( k&1 ) , o[1]+( ( k>>1 )&1 ) , o[2]+( ( k>>2 )&1 ) } };
		EXPECT_NEAR( tree.vertexValue( v ) , full[ (Eigen::Index)VertexIndex( E , v[0] , v[1] , v[2] ) ] , 1e-12 );
	}
	Topology t = Analyse( Extract( tree ) );
	EXPECT_TRUE( t.closedManifold );
	EXPECT_TRUE( t.oriented );
	EXPECT_EQ( t.euler , 2 );
}

// Where the inside reaches the faces of the unit cube, a tree with closed faces
// floods the inside part of the faces too, and the cells CapCells adds close the
// mesh half a cell outside them; with open faces the mesh stays open there.
TEST( IsoTreeLevelSet , InsideReachingTheCubeIsCappedHalfACellOutside )
{
	const unsigned int E = 5;
	const int r = 1<<E;
	const double radius = 0.3;
	struct Case { std::string name ; P3 centre ; bool reaches; };
	std::vector< Case > cases =
	{
		{ "inside the cube" , P3( 0.5013 , 0.4987 , 0.5021 ) , false },
		{ "across a face" , P3( 0.5013 , 0.4987 , 0.0521 ) , true },
		{ "across an edge" , P3( 0.0513 , 0.4987 , 0.9621 ) , true },
		{ "across a corner" , P3( 0.9613 , 0.0387 , 0.9521 ) , true },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Field ball = [&]( P3 p ){ return P3::Length( p-c.centre ) - radius; };
		// Samples on the part of the sphere inside the cube only, so the adapted
		// hierarchy lacks the inside of the faces and the flood must find it.
		std::vector< P3 > samples;
		for( const P3 &p : SpiralSpherePoints( 600 , c.centre , radius ) ) if( p[0]>=0 && p[0]<1 && p[1]>=0 && p[1]<1 && p[2]>=0 && p[2]<1 ) samples.push_back( p );
		Hat::HierarchicalAdaptedIndexer< 3 > hierarchy( samples.size() , [&]( size_t i ){ return samples[i]; } , 0 , E );
		Eigen::VectorXd full;
		std::vector< Eigen::VectorXd > levels = AdaptedLevels( hierarchy , ball , full );

		// The ball's volume within the grid widened by half a cell, by midpoints of a fine grid.
		const int n = 160;
		const double lo = -0.5/r , hi = 1+0.5/r , h = ( hi-lo )/n;
		double expected = 0;
		for( int z=0 ; z<n ; z++ ) for( int y=0 ; y<n ; y++ ) for( int x=0 ; x<n ; x++ )
			if( ball( P3( lo+( x+0.5 )*h , lo+( y+0.5 )*h , lo+( z+0.5 )*h ) )<0 ) expected += h*h*h;

		size_t openPolygons = 0;
		for( Tree::CubeFaces faces : { Tree::CubeFaces::Open , Tree::CubeFaces::Closed } )
		{
			const bool closed = faces==Tree::CubeFaces::Closed;
			SCOPED_TRACE( closed ? "closed faces" : "open faces" );
			Tree tree( hierarchy , levels , E , Tree::DefaultParallelItems , faces );
			tree.dilate();
			std::vector< const Tree::Node * > nodes = tree.levelSetNodes();
			std::vector< std::array< double , 8 > > values = tree.levelSetValues( nodes );
			std::vector< Tree::Polygonizer::CapCell > caps;
			Mesh mesh;
			Tree::Polygonizer polygonizer;
			for( size_t i=0 ; i<nodes.size() ; i++ )
			{
				polygonizer.addCell( Tree::CellOffset( nodes[i] ) , values[i].data() , 0. , mesh.vertices , mesh.polygons );
				if( closed ) Tree::Polygonizer::CapCells( Tree::CellOffset( nodes[i] ) , values[i].data() , r , 0. , caps );
			}
			for( const Tree::Polygonizer::CapCell &cap : caps ) polygonizer.addCell( cap.offset , cap.values.data() , 0. , mesh.vertices , mesh.polygons );
			ASSERT_FALSE( mesh.polygons.empty() );
			EXPECT_EQ( !caps.empty() , closed && c.reaches );
			if( !closed ) openPolygons = mesh.polygons.size();
			else if( !c.reaches ){ EXPECT_EQ( mesh.polygons.size() , openPolygons ); }

			Topology t = Analyse( mesh );
			EXPECT_TRUE( t.polygonSizesOk );
			if( !closed && c.reaches ){ EXPECT_FALSE( t.closedManifold ) ; continue; }
			EXPECT_TRUE( t.closedManifold );
			EXPECT_TRUE( t.oriented );
			EXPECT_EQ( t.euler , 2 );
			EXPECT_NEAR( t.volume / std::pow( (double)r , 3. ) , expected , 0.05 * expected );
			// Outside the grid, a vertex lies exactly half a cell beyond the face.
			for( const P3 &v : mesh.vertices ) for( int d=0 ; d<3 ; d++ ) if( v[d]<0 || v[d]>r )
			{
				EXPECT_TRUE( v[d]==-0.5 || v[d]==r+0.5 ) << "vertex coordinate " << v[d];
			}
		}
	}
}

// Threads share out subtrees while they create nodes; one thread walks the lists
// in order. Both must give the same elements, level-set cells (in order) and
// corner values to the bit, and the corner values must be the vertex values.
TEST( IsoTreeThreads , OneThreadAndSeveralBuildTheSameTree )
{
	const unsigned int E = 6;
	std::vector< P3 > samples = SphereSamples( 2000 );
	Hat::HierarchicalAdaptedIndexer< 3 > adapted( samples.size() , [&]( size_t i ){ return samples[i]; } , 1 , E );
	Eigen::VectorXd full;
	std::vector< Eigen::VectorXd > adaptedLevels = AdaptedLevels( adapted , SphereDistance , full );
	Hat::HierarchicalRegularIndexer< 3 > regular( E ) , deeper( E+1 );
	SlabHierarchy slab( E );
	// Sheets across y and z, each crossing the slab, so the flood runs the length of x.
	Field sheets = []( P3 p ){ return std::cos( 2*Pi*4*p[1] + 0.3 ) * std::cos( 2*Pi*4*p[2] + 0.7 ); };

	struct Case { std::string name ; std::function< Extraction ( unsigned int ) > extract; };
	std::vector< Case > cases =
	{
		{ "regular, nothing to flood" , [&]( unsigned int t ){ return Extract( regular , Increments( TorusDistance , E ) , E , t ); } },
		{ "finest cells in a slab, the flood finds the rest" , [&]( unsigned int t ){ return Extract( slab , Increments( sheets , E ) , E , t ); } },
		{ "adapted" , [&]( unsigned int t ){ return Extract( adapted , adaptedLevels , E , t ); } },
		{ "extraction above the hierarchy's depth" , [&]( unsigned int t ){ return Extract( deeper , Increments( TorusDistance , E+1 ) , E-2 , t ); } },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Extraction one = c.extract( 1 );
		ASSERT_FALSE( one.cells.empty() );
		for( unsigned int threads : { 3u , 8u } )
		{
			SCOPED_TRACE( std::to_string( threads ) + " threads" );
			Extraction several = c.extract( threads );
			EXPECT_EQ( several.elements , one.elements );
			EXPECT_EQ( several.cells , one.cells );
			EXPECT_TRUE( several.values==one.values );
		}
	}
}
