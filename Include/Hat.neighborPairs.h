// The numbering of the unordered pairs of neighbouring vertices of the 3D
// grid: the index of a pair vector of the product space.
#ifndef HAT_NEIGHBOR_PAIRS_INCLUDED
#define HAT_NEIGHBOR_PAIRS_INCLUDED

#include <algorithm>
#include <cstddef>

#include "Tarsel/Messages.h"
#include "Include/Hat.neighborhood.h"
#include "Include/Hat.offsetString.h"
#include "Include/Hat.scalars.h"

namespace Tarsel
{
	namespace Hat
	{
		// Enumeration of the unordered pairs of neighbouring vertices (f,g),
		// f <= g lexicographically with axis 0 most significant. Pairs are
		// grouped by the class of f, then by vertex within the class, so the
		// number of a pair is found arithmetically. Only <1,1> in 3D exists.
		template< unsigned int D >
		template< unsigned int A , unsigned int B >
		struct ScalarFunctions< D >::MatrixInfo
		{
			static_assert( A==1 && B==1 && D==3 , "only the 3D neighbour-pair enumeration is provided" );

			// In: the resolution res. Out: the per-class slot tables of its grid.
			MatrixInfo( unsigned int res ) : _res( (int)res ) , _classRange( std::min( (int)res+1 , 3 ) )
			{
				long long total = 0;
				_forEachClass( [&]( const int *c )
				{
					_ClassRecord &record = _classes[c[0]][c[1]][c[2]];
					_initClass( c , record );
					record.base = total;
					total += record.count * _classSize( c );
				} );
			}

			// Out: the resolution res.
			unsigned int resolution( void ) const { return (unsigned int)_res; }

			// In: neighbouring vertices f <= g. Out: the pair number of (f,g). Fatal
			// when g is not a neighbour of f ("Bad index pair: ") or g < f ("No entry: ").
			long long entry( const int *f , const int *g ) const
			{
				int c[3] , r[3];
				bool valid = true;
				for( int i=0 ; i<3 ; i++ )
				{
					r[i] = g[i]-f[i]+1;
					valid &= r[i]>=0 && r[i]<3 && f[i]>=0 && f[i]<=_res;
				}
				if( !valid ) ERROR_OUT( "Bad index pair: " , OffsetString< 3 >( f ) , " : " , OffsetString< 3 >( g ) );
				_vertexClass( f , c );
				const _ClassRecord &record = _classes[c[0]][c[1]][c[2]];
				long long slot = record.slots[r[0]][r[1]][r[2]];
				if( slot==-1 ) ERROR_OUT( "No entry: " , OffsetString< 3 >( f ) , " : " , OffsetString< 3 >( g ) );
				return record.base + record.count * _interiorIndex( f , c ) + slot;
			}

			// In: a vertex f in the grid. Out: callback( pairNumber , g ) called for
			// every pair (f,g) with g >= f, in increasing pair number.
			template< typename F >
			void process( const int *f , F callback ) const
			{
				if( !_inGrid( f ) ) ERROR_OUT( "Bad vertex: " , OffsetString< 3 >( f ) , " / " , _res );
				int c[3];
				_vertexClass( f , c );
				const _ClassRecord &record = _classes[c[0]][c[1]][c[2]];
				long long start = record.base + record.count * _interiorIndex( f , c );
				int r[3];
				for( r[0]=0 ; r[0]<3 ; r[0]++ ) for( r[1]=0 ; r[1]<3 ; r[1]++ ) for( r[2]=0 ; r[2]<3 ; r[2]++ )
				{
					long long slot = record.slots[r[0]][r[1]][r[2]];
					if( slot==-1 ) continue;
					int g[] = { f[0]+r[0]-1 , f[1]+r[1]-1 , f[2]+r[2]-1 };
					if( !_inGrid( g ) ) ERROR_OUT( "should not be happening" );
					callback( start + slot , (const int *)g );
				}
			}

			// In: whether to count both orders. Out: the number of unordered pairs
			// (false) or of ordered neighbour pairs (true).
			size_t size( bool withTransposed ) const
			{
				size_t sz = 0;
				_forEachClass( [&]( const int *c )
				{
					const _ClassRecord &record = _classes[c[0]][c[1]][c[2]];
					sz += (size_t)_classSize( c ) * (size_t)( record.count + ( withTransposed ? record.countBelow : 0 ) );
				} );
				return sz;
			}

		protected:
			struct _ClassRecord
			{
				long long slots[3][3][3];
				long long count , countBelow , base;
			};

			int _res , _classRange;
			_ClassRecord _classes[3][3][3];

			// Below resolution 3 the interior has at most one coordinate, so each
			// coordinate is its own class and its own representative.
			bool _coordinateClasses( void ) const { return _res<3; }

			// Calls f( classTriple ) for every class, axis 0 outermost.
			template< typename F >
			void _forEachClass( F f ) const
			{
				for( int i=0 ; i<27 ; i++ )
				{
					int c[] = { i/9 , (i/3)%3 , i%3 };
					if( c[0]<_classRange && c[1]<_classRange && c[2]<_classRange ) f( (const int *)c );
				}
			}

			bool _inGrid( const int *v ) const { return v[0]>=0 && v[0]<=_res && v[1]>=0 && v[1]<=_res && v[2]>=0 && v[2]<=_res; }

			int _representative( int c ) const { return _coordinateClasses() ? c : ( c==0 ? 0 : ( c==1 ? _res/2 : _res ) ); }

			void _vertexClass( const int *v , int *c ) const
			{
				for( int i=0 ; i<3 ; i++ ) c[i] = _coordinateClasses() ? v[i] : ( v[i]==0 ? 0 : ( v[i]==_res ? 2 : 1 ) );
			}

			// The number of vertices in the class.
			long long _classSize( const int *c ) const
			{
				long long L = 1;
				if( !_coordinateClasses() ) for( int i=0 ; i<3 ; i++ ) if( c[i]==1 ) L *= _res-1;
				return L;
			}

			// Position of v among the vertices of its class: mixed radix over the
			// interior axes, digit v-1, radix res-1, axis 0 least significant.
			long long _interiorIndex( const int *v , const int *c ) const
			{
				if( _coordinateClasses() ) return 0;
				long long index = 0;
				for( int i=2 ; i>=0 ; i-- ) if( c[i]==1 ) index = index * ( _res-1 ) + ( v[i]-1 );
				return index;
			}

			void _initClass( const int *c , _ClassRecord &record ) const
			{
				int f[3] = { _representative( c[0] ) , _representative( c[1] ) , _representative( c[2] ) };
				record.count = record.countBelow = 0;
				int r[3];
				for( r[0]=0 ; r[0]<3 ; r[0]++ ) for( r[1]=0 ; r[1]<3 ; r[1]++ ) for( r[2]=0 ; r[2]<3 ; r[2]++ )
				{
					long long &slot = record.slots[r[0]][r[1]][r[2]];
					slot = -1;
					int g[] = { f[0]+r[0]-1 , f[1]+r[1]-1 , f[2]+r[2]-1 };
					if( !_inGrid( g ) ) continue;
					// Offsets run in lexicographic order, so g >= f exactly from the centre on.
					bool above = NeighborSlot( r[0] , r[1] , r[2] )>=CentreSlot;
					if( above ) slot = record.count++;
					else record.countBelow++;
				}
			}
		};
	}
}

#endif // HAT_NEIGHBOR_PAIRS_INCLUDED
