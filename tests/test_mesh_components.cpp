/*
 * Checks how a polygon mesh is split into connected pieces, how these are measured, and how small
 * ones are removed. The meshes are built from boxes that share no vertices, so each box is one
 * piece with 8 vertices, 6 quads and a known area and diagonal. The first test passes the labels
 * and count from PolygonComponents on to Components; the others let RemoveCrumbs change the vertex
 * and polygon lists in place and inspect what is left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Include/MeshComponents.h"

using namespace Tarsel;

namespace
{
	typedef Point< double , 3 > P3;

	// A closed box of six quads, facing outward, appended to the mesh.
	void AddBox( std::vector< P3 > &vertices , std::vector< std::vector< unsigned int > > &polygons , P3 lo , P3 size )
	{
		// Taken before the corners are added, so that the quads refer to this box's own vertices.
		unsigned int first = (unsigned int)vertices.size();
		// The bits of c choose the low or high side in x, y and z: corner 5 (binary 101) is high
		// in x, low in y and high in z.
		for( unsigned int c=0 ; c<8 ; c++ ) vertices.push_back( P3( lo[0] + ( c&1 ? size[0] : 0 ) , lo[1] + ( c&2 ? size[1] : 0 ) , lo[2] + ( c&4 ? size[2] : 0 ) ) );
		const unsigned int quads[6][4] = { { 0 , 2 , 3 , 1 } , { 4 , 5 , 7 , 6 } , { 0 , 1 , 5 , 4 } , { 2 , 6 , 7 , 3 } , { 0 , 4 , 6 , 2 } , { 1 , 3 , 7 , 5 } };
		for( const auto &q : quads ) polygons.push_back( { first+q[0] , first+q[1] , first+q[2] , first+q[3] } );
	}

	struct Mesh
	{
		std::vector< P3 > vertices;
		std::vector< std::vector< unsigned int > > polygons;
	};
}

TEST( MeshComponents , PiecesAreLabelledInOrderWithAreaAndBox )
{
	Mesh m;
	AddBox( m.vertices , m.polygons , P3( 0. , 0. , 0. ) , P3( 1. , 2. , 3. ) );
	AddBox( m.vertices , m.polygons , P3( 10. , 0. , 0. ) , P3( 1. , 1. , 1. ) );
	// Labels follow the first polygon of each piece, so the second box becomes 0 and the first
	// becomes 1. Position 7 now holds a quad of the first box.
	std::swap( m.polygons[0] , m.polygons[7] );   // the second box's quad comes first
	unsigned int count;
	std::vector< unsigned int > labels = MeshComponents::PolygonComponents( m.vertices.size() , m.polygons , count );
	ASSERT_EQ( count , 2u );
	EXPECT_EQ( labels[0] , 0u );
	for( size_t p=1 ; p<6 ; p++ ) EXPECT_EQ( labels[p] , 1u );
	for( size_t p=6 ; p<12 ; p++ ) EXPECT_EQ( labels[p] , p==7 ? 1u : 0u );

	std::vector< MeshComponents::Component > c = MeshComponents::Components( m.vertices , m.polygons , labels , count );
	EXPECT_EQ( c[0].polygons , 6u );
	EXPECT_NEAR( c[0].area , 6. , 1e-12 );
	// The 1 by 2 by 3 box has area 22, and its diagonal is the root of 1 + 4 + 9.
	EXPECT_NEAR( c[1].area , 2*( 2. + 3. + 6. ) , 1e-12 );
	EXPECT_NEAR( c[1].diameter() , std::sqrt( 14. ) , 1e-12 );
	EXPECT_EQ( c[0].lo[0] , 10. );
}

TEST( MeshComponents , OnlySmallAndNarrowPiecesAreDropped )
{
	// Against a box 50 on a side (area 15000): a unit crumb goes; a second object
	// 10 across with 1.4 % of the area stays; a sliver with 0.4 % of the area but
	// longer than the limit stays; pieces as large as the largest stay.
	struct Case { const char *name; std::vector< std::pair< P3 , P3 > > boxes; size_t keptBoxes; };
	const P3 big( 50. , 50. , 50. );
	const Case cases[] =
	{
		{ "crumb" , { { P3( 0. , 0. , 0. ) , big } , { P3( 200. , 0. , 0. ) , P3( 1. , 1. , 1. ) } } , 1 } ,
		{ "second object" , { { P3( 0. , 0. , 0. ) , big } , { P3( 200. , 0. , 0. ) , P3( 6. , 6. , 6. ) } } , 2 } ,
		{ "long sliver" , { { P3( 0. , 0. , 0. ) , big } , { P3( 200. , 0. , 0. ) , P3( 0.5 , 0.5 , 30. ) } } , 2 } ,
		{ "equal crumbs" , { { P3( 0. , 0. , 0. ) , P3( 1. , 1. , 1. ) } , { P3( 5. , 0. , 0. ) , P3( 1. , 1. , 1. ) } } , 2 } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Mesh m;
		for( const auto &b : c.boxes ) AddBox( m.vertices , m.polygons , b.first , b.second );
		// With the limits 0.01 and 16, the crumb (area 6, diagonal 1.7) fails both. The 6-unit
		// cube has area 216, above 1 % of 15000, and the sliver has area 60.5 but a diagonal of
		// 30.
		MeshComponents::Removed removed = MeshComponents::RemoveCrumbs( m.vertices , m.polygons , 0.01 , 16. );
		EXPECT_EQ( removed.components , c.boxes.size() - c.keptBoxes );
		EXPECT_EQ( removed.polygons , 6*( c.boxes.size() - c.keptBoxes ) );
		EXPECT_EQ( m.polygons.size() , 6*c.keptBoxes );
		EXPECT_EQ( m.vertices.size() , 8*c.keptBoxes );
	}
}

TEST( MeshComponents , DroppingRenumbersTheKeptVertices )
{
	// The crumb comes first, so every kept index moves down by its 8 vertices.
	Mesh m , expected;
	AddBox( m.vertices , m.polygons , P3( -5. , 0. , 0. ) , P3( 0.5 , 0.5 , 0.5 ) );
	AddBox( m.vertices , m.polygons , P3( 0. , 0. , 0. ) , P3( 100. , 100. , 100. ) );
	// Built without the crumb, so its indices run from 0 to 7, where the same box in m starts out
	// with 8 to 15.
	AddBox( expected.vertices , expected.polygons , P3( 0. , 0. , 0. ) , P3( 100. , 100. , 100. ) );
	MeshComponents::RemoveCrumbs( m.vertices , m.polygons , 0.01 , 16. );
	ASSERT_EQ( m.polygons , expected.polygons );
	ASSERT_EQ( m.vertices.size() , expected.vertices.size() );
	// Exact equality, since kept vertices are to move within the list with their coordinates
	// unchanged.
	for( size_t v=0 ; v<m.vertices.size() ; v++ ) for( unsigned int d=0 ; d<3 ; d++ ) EXPECT_EQ( m.vertices[v][d] , expected.vertices[v][d] );
}
