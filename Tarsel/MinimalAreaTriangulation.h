// Triangulation of a (generally non-planar) polygon that minimises the total
// triangle area, by dynamic programming over the polygon's chains.
#ifndef TARSEL_MINIMAL_AREA_TRIANGULATION_INCLUDED
#define TARSEL_MINIMAL_AREA_TRIANGULATION_INCLUDED

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"

namespace Tarsel
{
	namespace MinimalAreaTriangulation
	{
		// Area of triangle (a,b,c), robust to round-off for slivers.
		inline double TriangleArea( const Point< double , 3 > &a , const Point< double , 3 > &b , const Point< double , 3 > &c )
		{
			Point< double , 3 > u = b - a , v = c - a;
			double uv = Point< double , 3 >::Dot( u , v );
			return 0.5 * std::sqrt( std::max( 0. , Point< double , 3 >::SquareNorm( u ) * Point< double , 3 >::SquareNorm( v ) - uv * uv ) );
		}

		// The chain tables of one polygon. Chain (i,j) runs forward j, j+1, ..., i
		// (indices modulo n) and is closed by the edge (i,j).
		class _Solver
		{
		public:
			// In: the polygon's vertices, kept by reference. Out: empty tables.
			_Solver( const std::vector< Point< double , 3 > > &positions )
				: _positions( positions ) , _n( (unsigned int)positions.size() ) , _cost( _n*_n , -1. ) , _split( _n*_n , -1 ) {}

			// Least area of a triangulation of chain (i,j); remembers the best split.
			double cost( unsigned int i , unsigned int j )
			{
				if( _next( j )==i ) return 0;
				double &stored = _cost[ i*_n + j ];
				// Every stored value is a finished minimum, zero included, so any
				// non-negative entry is reused (zero-area chains are not recomputed).
				if( stored>=0 ) return stored;
				double best = std::numeric_limits< double >::infinity();
				int bestSplit = -1;
				for( unsigned int k=_next( j ) ; k!=i ; k=_next( k ) )
				{
					double total = TriangleArea( _positions[k] , _positions[i] , _positions[j] );
					if( total>best ) continue;
					total += cost( i , k );
					if( total>best ) continue;
					total += cost( k , j );
					if( total<best || bestSplit<0 ) best = total , bestSplit = (int)k;
				}
				_split[ i*_n + j ] = bestSplit;
				return stored = best;
			}

			// Appends the triangles of chain (i,j), each in the polygon's cyclic order.
			// After the split k, chain (i,k) is emitted first and chain (k,j) continues the loop.
			void emit( unsigned int i , unsigned int j , std::vector< std::array< unsigned int , 3 > > &triangles ) const
			{
				while( _next( j )!=i )
				{
					unsigned int k = (unsigned int)_split[ i*_n + j ];
					triangles.push_back( { i , j , k } );
					emit( i , k , triangles );
					i = k;
				}
			}

			// The best split vertex of chain (i,j), once cost( i , j ) has been computed.
			unsigned int split( unsigned int i , unsigned int j ) const { return (unsigned int)_split[ i*_n + j ]; }

		private:
			const std::vector< Point< double , 3 > > &_positions;
			unsigned int _n;
			std::vector< double > _cost;
			std::vector< int > _split;
			unsigned int _next( unsigned int i ) const { return i+1==_n ? 0 : i+1; }
		};

		// Replaces triangles by the n-2 triangles (indices into positions, in the
		// polygon's orientation) of the least-area triangulation of the polygon
		// positions[0], ..., positions[n-1]. Ties go to the first split in polygon
		// order. Fatal for fewer than three vertices.
		inline void GetTriangulation( const std::vector< Point< double , 3 > > &positions , std::vector< std::array< unsigned int , 3 > > &triangles )
		{
			const size_t n = positions.size();
			if( n<3 ) ERROR_OUT( "Expected at least three vertices: " , n );
			triangles.clear();
			triangles.reserve( n-2 );
			if( n==3 ){ triangles.push_back( { 0 , 1 , 2 } ) ; return; }
			if( n==4 )
			{
				const std::vector< Point< double , 3 > > &p = positions;
				double a = TriangleArea( p[0] , p[1] , p[2] ) + TriangleArea( p[2] , p[3] , p[0] );
				double b = TriangleArea( p[0] , p[1] , p[3] ) + TriangleArea( p[3] , p[1] , p[2] );
				if( a>b ) triangles.push_back( { 0 , 1 , 3 } ) , triangles.push_back( { 3 , 1 , 2 } );
				else      triangles.push_back( { 0 , 1 , 2 } ) , triangles.push_back( { 2 , 3 , 0 } );
				return;
			}
			// The whole polygon is chain (0,1): 1, 2, ..., n-1, 0.
			_Solver solver( positions );
			solver.cost( 0 , 1 );
			unsigned int m = solver.split( 0 , 1 );
			triangles.push_back( { 0 , 1 , m } );
			solver.emit( 0 , m , triangles );
			solver.emit( m , 1 , triangles );
		}
	}
}

#endif // TARSEL_MINIMAL_AREA_TRIANGULATION_INCLUDED
