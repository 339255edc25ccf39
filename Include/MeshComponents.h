// The connected pieces of a polygon mesh, and dropping the crumbs among them.
//
// On noisy samples of thin parts the solved function can change sign at a
// lone vertex or two inside the body or just outside it, and marching cubes
// turns each into a closed crumb a cell or a few across. They carry no data
// of their own; a piece is taken for one when it is both small against the
// largest piece (by area) and only a few cells across, so a second object of
// the scan or the inner sheet of a hollow part is kept.
#ifndef MESH_COMPONENTS_INCLUDED
#define MESH_COMPONENTS_INCLUDED

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "Tarsel/Geometry.h"

namespace Tarsel
{
	namespace MeshComponents
	{
		// One connected piece: polygons joined through shared vertices.
		struct Component
		{
			size_t polygons = 0;
			double area = 0;                   // sum of the polygons' fan-triangle areas
			Point< double , 3 > lo , hi;       // bounding box of its vertices
			double diameter( void ) const { return Point< double , 3 >::Length( hi - lo ); }
		};

		// What RemoveCrumbs dropped.
		struct Removed
		{
			size_t components = 0 , polygons = 0;
		};

		// In: vertexCount and polygons indexing vertices below it. Out: the piece
		// of every polygon, numbered 0, 1, ... in the order of each piece's first
		// polygon; count is the number of pieces.
		inline std::vector< unsigned int > PolygonComponents( size_t vertexCount , const std::vector< std::vector< unsigned int > > &polygons , unsigned int &count );

		// In: the mesh and the pieces of PolygonComponents. Out: one record a piece.
		inline std::vector< Component > Components( const std::vector< Point< double , 3 > > &vertices , const std::vector< std::vector< unsigned int > > &polygons , const std::vector< unsigned int > &labels , unsigned int count );

		// Drops every piece whose area is below areaFraction times the largest
		// piece's and whose bounding box diagonal is below maxDiameter (in the
		// vertices' units), with the vertices only they used. The rest keeps its
		// order; a mesh with nothing to drop is left untouched.
		inline Removed RemoveCrumbs( std::vector< Point< double , 3 > > &vertices , std::vector< std::vector< unsigned int > > &polygons , double areaFraction , double maxDiameter );

		////////////////////
		// Implementation //
		////////////////////

		inline std::vector< unsigned int > PolygonComponents( size_t vertexCount , const std::vector< std::vector< unsigned int > > &polygons , unsigned int &count )
		{
			std::vector< size_t > parent( vertexCount );
			std::iota( parent.begin() , parent.end() , (size_t)0 );
			auto root = [&]( size_t v )
			{
				while( parent[v]!=v ) v = parent[v] = parent[ parent[v] ];
				return v;
			};
			for( const std::vector< unsigned int > &polygon : polygons ) for( size_t k=1 ; k<polygon.size() ; k++ )
			{
				size_t a = root( polygon[0] ) , b = root( polygon[k] );
				if( a!=b ) parent[ std::max( a , b ) ] = std::min( a , b );
			}

			const unsigned int none = (unsigned int)-1;
			std::vector< unsigned int > labelOfRoot( vertexCount , none ) , labels( polygons.size() , none );
			count = 0;
			for( size_t p=0 ; p<polygons.size() ; p++ ) if( !polygons[p].empty() )
			{
				unsigned int &label = labelOfRoot[ root( polygons[p][0] ) ];
				if( label==none ) label = count++;
				labels[p] = label;
			}
			return labels;
		}

		inline std::vector< Component > Components( const std::vector< Point< double , 3 > > &vertices , const std::vector< std::vector< unsigned int > > &polygons , const std::vector< unsigned int > &labels , unsigned int count )
		{
			std::vector< Component > components( count );
			std::vector< bool > seen( count , false );
			for( size_t p=0 ; p<polygons.size() ; p++ )
			{
				const std::vector< unsigned int > &polygon = polygons[p];
				if( polygon.empty() ) continue;
				Component &c = components[ labels[p] ];
				if( !seen[ labels[p] ] ) c.lo = c.hi = vertices[ polygon[0] ] , seen[ labels[p] ] = true;
				c.polygons++;
				for( unsigned int v : polygon ) for( unsigned int d=0 ; d<3 ; d++ )
				{
					c.lo[d] = std::min( c.lo[d] , vertices[v][d] );
					c.hi[d] = std::max( c.hi[d] , vertices[v][d] );
				}
				const Point< double , 3 > &o = vertices[ polygon[0] ];
				for( size_t k=1 ; k+1<polygon.size() ; k++ ) c.area += Point< double , 3 >::Length( CrossProduct( vertices[ polygon[k] ] - o , vertices[ polygon[k+1] ] - o ) ) / 2;
			}
			return components;
		}

		inline Removed RemoveCrumbs( std::vector< Point< double , 3 > > &vertices , std::vector< std::vector< unsigned int > > &polygons , double areaFraction , double maxDiameter )
		{
			unsigned int count;
			std::vector< unsigned int > labels = PolygonComponents( vertices.size() , polygons , count );
			std::vector< Component > components = Components( vertices , polygons , labels , count );
			double largest = 0;
			for( const Component &c : components ) largest = std::max( largest , c.area );

			Removed removed;
			std::vector< bool > crumb( count , false );
			for( unsigned int c=0 ; c<count ; c++ ) if( components[c].area<areaFraction*largest && components[c].diameter()<maxDiameter )
			{
				crumb[c] = true;
				removed.components++ , removed.polygons += components[c].polygons;
			}
			if( !removed.components ) return removed;

			// Pieces share no vertex, so a vertex goes exactly when a crumb used it.
			std::vector< bool > dropped( vertices.size() , false );
			size_t keptPolygons = 0;
			for( size_t p=0 ; p<polygons.size() ; p++ )
			{
				if( !polygons[p].empty() && crumb[ labels[p] ] )
				{
					for( unsigned int v : polygons[p] ) dropped[v] = true;
					continue;
				}
				if( keptPolygons!=p ) polygons[ keptPolygons ] = std::move( polygons[p] );
				keptPolygons++;
			}
			polygons.resize( keptPolygons );

			std::vector< unsigned int > newIndex( vertices.size() );
			size_t keptVertices = 0;
			for( size_t v=0 ; v<vertices.size() ; v++ ) if( !dropped[v] )
			{
				newIndex[v] = (unsigned int)keptVertices;
				vertices[ keptVertices++ ] = vertices[v];
			}
			vertices.resize( keptVertices );
			for( std::vector< unsigned int > &polygon : polygons ) for( unsigned int &v : polygon ) v = newIndex[v];
			return removed;
		}
	}
}

#endif // MESH_COMPONENTS_INCLUDED
