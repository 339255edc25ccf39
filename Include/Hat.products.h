// The space of products of pairs of neighbouring hat functions on a regular
// grid of resolution res.
//
// With f = sum_v x_v phi_v, the outer product grad f grad f^T is a linear
// combination of the symmetric fields S(u,v) = sym( grad phi_u grad phi_v^T )
// over unordered pairs {u,v} of vertices whose supports overlap. The pair
// coefficients are the "product form" of two scalar vectors:
//   p(a,b)_uv = a_u b_v + a_v b_u  (u != v) ,   p(a,b)_uu = a_u b_u ,
// so p(x,x) holds the coefficients of grad f grad f^T. This header numbers the
// pairs, maps scalar vectors to pair vectors and back, and applies the Gram
// matrix of the fields S (Frobenius product integrated over the unit cube).
//
// Scalar vectors here are indexed by the regular vertex index
// x + (res+1)*( y + (res+1)*z ); only operator() works through an indexer.
#ifndef HAT_PRODUCTS_INCLUDED
#define HAT_PRODUCTS_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.neighborhood.h"
#include "Include/Hat.offsetString.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.sparseAssembly.h"

namespace Tarsel
{
	namespace Hat
	{
		template< unsigned int D , unsigned int Degree > struct ProductFunctions;

		template<>
		struct ProductFunctions< 3 , 1 >
		{
			typedef Eigen::SparseMatrix< double , 0 , int > SparseMatrix;

			// In: the resolution res. Out: the pair space of its grid.
			ProductFunctions( unsigned int res ) : _res( res ) , _matrixInfo( res ) {}

			// Out: the resolution res.
			unsigned int resolution( void ) const { return _res; }

			// Out: the number of pairs N (the length of a pair vector).
			size_t size( void ) const { return _matrixInfo.size( false ); }

			// Out: the number of vertices (res+1)^3 (the length of a scalar vector).
			size_t vertexNum( void ) const { size_t R = _res+1 ; return R*R*R; }

			template< typename Real , unsigned int Rank , unsigned int Zero > struct IntegrationStencil;

			// Integrals over cell 0 at resolution res of the Frobenius product
			// S(a,b) : S(c,d) for the corners a,b,c,d of the cell (as CornerSlot).
			template< typename Real >
			struct IntegrationStencil< Real , 4 , 0 >
			{
				Real values[8][8][8][8];

				// In: the resolution res. Out: the 8^4 table, computed exactly from the
				// element functions of the corners.
				IntegrationStencil( unsigned int res );
			};

			// The element table summed over the cells shared by the vertices involved,
			// per boundary class of the vertex f (27 classes, axis 0 most significant).
			template< typename Real >
			struct FullIntegrationStencil
			{
				// A pair (h,k), h <= k lexicographically, with offsets relative to f;
				// hIndex / kIndex are their slots in a 3x3x3 neighbourhood (NeighborSlot).
				struct Entry { int hOffset[3] , kOffset[3]; Real value; int hIndex , kIndex; };

				// The pair (f,g): g = f + offset. Entries with h == f come first (the one with
				// h == k == f leading), then those with k == f, then the rest; count1 and count2
				// are the ends of the first two groups.
				struct Row { int offset[3]; std::vector< Entry > entries; int offsetIndex; int count1 , count2; };

				int resolution;
				std::vector< Row > rows[27];   // per class; the row with g == f first

				// Out: a stencil without rows, at resolution 0.
				FullIntegrationStencil( void ) : resolution( 0 ) {}

				// In: the element table at resolution res and res. Out: the 27 class row lists.
				FullIntegrationStencil( const IntegrationStencil< Real , 4 , 0 > &table , unsigned int res );

				// In: a vertex. Out: the rows of its class (fatal when the vertex is
				// outside [0,res]^3).
				const std::vector< Row > &classRows( const int *vertexOffset ) const
				{
					return rows[ ScalarFunctions< 3 >::FullIntegrationStencil< double , 0 >::StencilIndex( vertexOffset , resolution ) ];
				}
			protected:
				void _setClassRows( const IntegrationStencil< Real , 4 , 0 > &table , const int f[3] , std::vector< Row > &classRows ) const;
				static void _SortRow( Row &row );
			};

			// In: the resolution res. Out: the assembled product stencil at res.
			static FullIntegrationStencil< double > ProductStencil( unsigned int res )
			{
				IntegrationStencil< double , 4 , 0 > table( res );
				return FullIntegrationStencil< double >( table , res );
			}

			// In: two vertices u, v. Out: the pair number of {u,v}, and swapped set
			// when u comes after v (axis 0 first). Throws when the vertices are
			// outside the grid or not neighbours.
			size_t index( const int *u , const int *v , bool &swapped ) const;

			// In: a scalar vector x. Out: the Jacobian J(x) of a -> p(x,a): N rows,
			// (res+1)^3 columns.
			SparseMatrix product( const Eigen::VectorXd &x ) const;

			// In: scalar vectors a, b. Out: the pair vector p(a,b).
			Eigen::VectorXd product( const Eigen::VectorXd &a , const Eigen::VectorXd &b ) const;

			// In: a scalar vector x and a pair vector z. Out: J(x)^T z, without forming J.
			Eigen::VectorXd productTranspose( const Eigen::VectorXd &x , const Eigen::VectorXd &z ) const;

			// In: a pair vector y. Out: the symmetric (res+1)^3 square matrix holding
			// y_{uv} at (u,v) and (v,u).
			SparseMatrix toMatrix( const Eigen::VectorXd &y ) const;

			// In: a (res+1)^3 square matrix. Out: the pair vector read from its lower
			// triangle (row v >= column u). A stored entry of two non-neighbours is fatal.
			Eigen::VectorXd toVector( const SparseMatrix &M ) const;

			// In: a pair vector y. Out: A y for the Gram matrix A of the fields S,
			// computed cell by cell without forming A.
			Eigen::VectorXd valueDual( const Eigen::VectorXd &y ) const;

			// In: the element table at this resolution. Out: the N x N Gram matrix
			// A[Q][P] = integral of S(P) : S(Q) over the unit cube.
			SparseMatrix systemMatrix( IntegrationStencil< double , 4 , 0 > table ) const;

			// In: an indexer, the product stencil at its resolution and vectors a, b,
			// c, d indexed by function index. Out: the sum over pairs P,Q of
			// p(a,b)_P A_PQ p(c,d)_Q on the functions of the indexer.
			template< typename Indexer >
			double operator()( const Indexer &indexer , const FullIntegrationStencil< double > &stencil , const Eigen::VectorXd &a , const Eigen::VectorXd &b , const Eigen::VectorXd &c , const Eigen::VectorXd &d ) const;

		protected:
			unsigned int _res;
			ScalarFunctions< 3 >::MatrixInfo< 1 , 1 > _matrixInfo;

			static int _OffsetIndex( const int o[3] ){ return (int)NeighborSlot( o[0]+1 , o[1]+1 , o[2]+1 ); }
			static int _CornerIndex( const int v[3] , const int e[3] ){ return (int)CornerSlot( v[0]-e[0] , v[1]-e[1] , v[2]-e[2] ); }
			static bool _LexLess( const int a[3] , const int b[3] ){ return a[0]!=b[0] ? a[0]<b[0] : ( a[1]!=b[1] ? a[1]<b[1] : a[2]<b[2] ); }

			bool _inGrid( const int v[3] ) const { for( int k=0 ; k<3 ; k++ ) if( v[k]<0 || v[k]>(int)_res ) return false; return true; }
			size_t _vertexIndex( const int v[3] ) const { size_t R = _res+1 ; return (size_t)v[0] + R*( (size_t)v[1] + R*(size_t)v[2] ); }
			void _vertex( size_t i , int v[3] ) const { size_t R = _res+1 ; v[0] = (int)( i%R ) , v[1] = (int)( (i/R)%R ) , v[2] = (int)( i/R/R ); }

			// Pair number of {u,v} for neighbours inside the grid with u <= v.
			size_t _pair( const int u[3] , const int v[3] ) const { return (size_t)_matrixInfo.entry( u , v ); }

			// Pair number of {u,v} for neighbours inside the grid in either order.
			size_t _unorderedPair( const int u[3] , const int v[3] ) const { return _LexLess( v , u ) ? _pair( v , u ) : _pair( u , v ); }

			// The per-axis range of cells containing both u and v, clipped to the grid
			// of resolution res.
			static void _SharedCells( const int u[3] , const int v[3] , int res , int lo[3] , int hi[3] );

			// Calls pair( P , u , v ) for every pair P = {u,v} with u <= v (vertex
			// indices), serially, u ascending and P ascending for each u.
			template< typename PairFunctor >
			void _forEachPair( PairFunctor pair ) const;
		};

		////////////////////////////////////////////
		// ProductFunctions< 3 , 1 >::IntegrationStencil
		template< typename Real >
		ProductFunctions< 3 , 1 >::IntegrationStencil< Real , 4 , 0 >::IntegrationStencil( unsigned int res )
		{
			// The two element functions of entry (i,j) of S(a,b), for every corner pair.
			static const int Entries[6][2] = { {0,0} , {1,0} , {1,1} , {2,0} , {2,1} , {2,2} };
			ElementFunction< 3 > terms[8][8][6][2];
			{
				std::array< ElementFunction< 3 > , 3 > gradients[8];
				int e[3] = { 0 , 0 , 0 };
				for( int a=0 ; a<8 ; a++ )
				{
					int f[3] = { (a>>2)&1 , (a>>1)&1 , a&1 };
					gradients[a] = ElementFunction< 3 >( e , f ).d();
				}
				for( int a=0 ; a<8 ; a++ ) for( int b=0 ; b<8 ; b++ ) for( int n=0 ; n<6 ; n++ )
				{
					int i = Entries[n][0] , j = Entries[n][1];
					terms[a][b][n][0] = gradients[a][i] * gradients[b][j];
					terms[a][b][n][1] = gradients[a][j] * gradients[b][i];
					terms[a][b][n][0].coefficient *= 0.5;
					terms[a][b][n][1].coefficient *= 0.5;
				}
			}
			for( int a=0 ; a<8 ; a++ ) for( int b=0 ; b<8 ; b++ ) for( int c=0 ; c<8 ; c++ ) for( int d=0 ; d<8 ; d++ )
			{
				double sum = 0;
				for( int n=0 ; n<6 ; n++ )
				{
					double entry = 0;
					for( int s=0 ; s<2 ; s++ ) for( int t=0 ; t<2 ; t++ ) entry += ( terms[a][b][n][s] * terms[c][d][n][t] ).integral( res );
					// Off-diagonal entries appear twice in the Frobenius product.
					sum += ( Entries[n][0]==Entries[n][1] ? 1. : 2. ) * entry;
				}
				values[a][b][c][d] = (Real)sum;
			}
		}

		////////////////////////////////////////////
		// ProductFunctions< 3 , 1 >::FullIntegrationStencil
		template< typename Real >
		ProductFunctions< 3 , 1 >::FullIntegrationStencil< Real >::FullIntegrationStencil( const IntegrationStencil< Real , 4 , 0 > &table , unsigned int res ) : resolution( (int)res )
		{
			for( int c0=0 ; c0<3 ; c0++ ) for( int c1=0 ; c1<3 ; c1++ ) for( int c2=0 ; c2<3 ; c2++ )
			{
				int cls[3] = { c0 , c1 , c2 } , f[3];
				for( int k=0 ; k<3 ; k++ ) f[k] = cls[k]==0 ? 0 : ( cls[k]==1 ? (int)res/2 : (int)res );
				_setClassRows( table , f , rows[ (c0*3+c1)*3+c2 ] );
			}
		}

		template< typename Real >
		void ProductFunctions< 3 , 1 >::FullIntegrationStencil< Real >::_setClassRows( const IntegrationStencil< Real , 4 , 0 > &table , const int f[3] , std::vector< Row > &classRows ) const
		{
			classRows.clear();
			for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
			{
				int g[3] = { f[0]+dx , f[1]+dy , f[2]+dz };
				if( g[0]<0 || g[0]>resolution || g[1]<0 || g[1]>resolution || g[2]<0 || g[2]>resolution ) continue;

				// Accumulated values keyed by the slots of (h,k) around f.
				Real values[27][27];
				bool present[27][27];
				for( int i=0 ; i<27 ; i++ ) for( int j=0 ; j<27 ; j++ ) values[i][j] = 0 , present[i][j] = false;

				int lo[3] , hi[3];
				_SharedCells( f , g , resolution , lo , hi );
				int e[3];
				for( e[0]=lo[0] ; e[0]<=hi[0] ; e[0]++ ) for( e[1]=lo[1] ; e[1]<=hi[1] ; e[1]++ ) for( e[2]=lo[2] ; e[2]<=hi[2] ; e[2]++ )
				{
					int cf = _CornerIndex( f , e ) , cg = _CornerIndex( g , e );
					// Corner indices and slots around f are both lexicographic, so ch <= ck means h <= k.
					for( int ch=0 ; ch<8 ; ch++ ) for( int ck=ch ; ck<8 ; ck++ )
					{
						int h[3] = { e[0]+((ch>>2)&1)-f[0] , e[1]+((ch>>1)&1)-f[1] , e[2]+(ch&1)-f[2] };
						int k[3] = { e[0]+((ck>>2)&1)-f[0] , e[1]+((ck>>1)&1)-f[1] , e[2]+(ck&1)-f[2] };
						int hSlot = _OffsetIndex( h ) , kSlot = _OffsetIndex( k );
						values[hSlot][kSlot] += table.values[cf][cg][ch][ck];
						present[hSlot][kSlot] = true;
					}
				}

				Row row;
				row.offset[0] = dx , row.offset[1] = dy , row.offset[2] = dz;
				row.offsetIndex = _OffsetIndex( row.offset );
				for( int i=0 ; i<27 ; i++ ) for( int j=i ; j<27 ; j++ ) if( present[i][j] )
				{
					Entry entry;
					ScalarFunctions< 3 >::IndexOffset( (unsigned int)i , entry.hOffset );
					ScalarFunctions< 3 >::IndexOffset( (unsigned int)j , entry.kOffset );
					entry.value = values[i][j];
					entry.hIndex = i , entry.kIndex = j;
					row.entries.push_back( entry );
				}
				_SortRow( row );
				classRows.push_back( std::move( row ) );
			}
			std::stable_sort( classRows.begin() , classRows.end() , []( const Row &r1 , const Row &r2 ){ return ( r1.offsetIndex!=(int)CentreSlot ) < ( r2.offsetIndex!=(int)CentreSlot ); } );
		}

		template< typename Real >
		void ProductFunctions< 3 , 1 >::FullIntegrationStencil< Real >::_SortRow( Row &row )
		{
			auto key = []( const Entry &e ){ return 2*( e.hIndex!=(int)CentreSlot ? 1 : 0 ) + ( e.kIndex!=(int)CentreSlot ? 1 : 0 ); };
			std::stable_sort( row.entries.begin() , row.entries.end() , [&]( const Entry &e1 , const Entry &e2 ){ return key( e1 )<key( e2 ); } );
			row.count1 = row.count2 = 0;
			for( const Entry &e : row.entries )
			{
				int k = key( e );
				if( k<2 ) row.count1++;
				if( k<3 ) row.count2++;
			}
		}

		////////////////////////////////////////////
		// ProductFunctions< 3 , 1 >
		inline void ProductFunctions< 3 , 1 >::_SharedCells( const int u[3] , const int v[3] , int res , int lo[3] , int hi[3] )
		{
			for( int k=0 ; k<3 ; k++ ) lo[k] = std::max( std::max( u[k] , v[k] )-1 , 0 ) , hi[k] = std::min( std::min( u[k] , v[k] ) , res-1 );
		}

		template< typename PairFunctor >
		void ProductFunctions< 3 , 1 >::_forEachPair( PairFunctor pair ) const
		{
			size_t V = vertexNum();
			int uo[3];
			for( size_t u=0 ; u<V ; u++ )
			{
				_vertex( u , uo );
				_matrixInfo.process( uo , [&]( long long P , const int *g ){ pair( P , u , _vertexIndex( g ) ); } );
			}
		}

		inline size_t ProductFunctions< 3 , 1 >::index( const int *u , const int *v , bool &swapped ) const
		{
			swapped = _LexLess( v , u );
			const int *lo = swapped ? v : u , *hi = swapped ? u : v;
			for( int k=0 ; k<3 ; k++ )
				if( lo[k]<0 || lo[k]>(int)_res || hi[k]<0 || hi[k]>(int)_res || hi[k]-lo[k]>1 || lo[k]-hi[k]>1 )
					THROW( "Bad index pair: " , OffsetString< 3 >( lo ) , " <-> " , OffsetString< 3 >( hi ) );
			long long P = _matrixInfo.entry( lo , hi );
			if( P<0 ) THROW( "Could not find index for: " , OffsetString< 3 >( lo ) , " <-> " , OffsetString< 3 >( hi ) );
			return (size_t)P;
		}

		inline ProductFunctions< 3 , 1 >::SparseMatrix ProductFunctions< 3 , 1 >::product( const Eigen::VectorXd &x ) const
		{
			size_t V = vertexNum();
			if( (size_t)x.size()!=V ) ERROR_OUT( "Resolutions don't match: " , x.size() , " != " , V );
			std::vector< Eigen::Triplet< double , int > > triplets;
			triplets.reserve( _matrixInfo.size( true ) );
			_forEachPair( [&]( long long P , size_t u , size_t v )
			{
				if( v==u ) triplets.emplace_back( (int)P , (int)u , x[u] );
				else
				{
					triplets.emplace_back( (int)P , (int)u , x[v] );
					triplets.emplace_back( (int)P , (int)v , x[u] );
				}
			} );
			SparseMatrix J( (Eigen::Index)size() , (Eigen::Index)V );
			J.setFromTriplets( triplets.begin() , triplets.end() );
			return J;
		}

		inline Eigen::VectorXd ProductFunctions< 3 , 1 >::product( const Eigen::VectorXd &a , const Eigen::VectorXd &b ) const
		{
			size_t V = vertexNum();
			if( (size_t)a.size()!=V ) ERROR_OUT( "Resolutions don't match: " , a.size() , " != " , V );
			if( (size_t)b.size()!=V ) ERROR_OUT( "Resolutions don't match: " , b.size() , " != " , V );
			Eigen::VectorXd p = Eigen::VectorXd::Zero( (Eigen::Index)size() );
			_forEachPair( [&]( long long P , size_t u , size_t v )
			{
				p[P] = a[u]*b[v] + a[v]*b[u];
				if( v==u ) p[P] *= 0.5;
			} );
			return p;
		}

		inline Eigen::VectorXd ProductFunctions< 3 , 1 >::productTranspose( const Eigen::VectorXd &x , const Eigen::VectorXd &z ) const
		{
			size_t V = vertexNum();
			if( (size_t)x.size()!=V ) ERROR_OUT( "Resolutions don't match: " , x.size() , " != " , V );
			if( (size_t)z.size()!=size() ) ERROR_OUT( "Pair counts don't match: " , z.size() , " != " , size() );
			Eigen::VectorXd result( (Eigen::Index)V );
			ThreadPool::ParallelFor( V , [&]( unsigned int , size_t u )
			{
				int uo[3] , vo[3];
				_vertex( u , uo );
				double sum = 0;
				for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
				{
					vo[0] = uo[0]+dx , vo[1] = uo[1]+dy , vo[2] = uo[2]+dz;
					if( _inGrid( vo ) ) sum += x[ _vertexIndex( vo ) ] * z[ _unorderedPair( uo , vo ) ];
				}
				result[u] = sum;
			} );
			return result;
		}

		inline ProductFunctions< 3 , 1 >::SparseMatrix ProductFunctions< 3 , 1 >::toMatrix( const Eigen::VectorXd &y ) const
		{
			size_t V = vertexNum();
			if( (size_t)y.size()!=size() ) ERROR_OUT( "Pair counts don't match: " , y.size() , " != " , size() );
			auto neighborCount = [&]( unsigned int , size_t u )
			{
				int uo[3];
				size_t count = 1;
				_vertex( u , uo );
				for( int k=0 ; k<3 ; k++ ) count *= ( uo[k]>0 ? 1 : 0 ) + 1 + ( uo[k]<(int)_res ? 1 : 0 );
				return count;
			};
			// Rows ascend in this order, so every entry is appended.
			auto fillColumn = [&]( unsigned int , size_t u , SparseAssembly::ColumnWriter &column )
			{
				int uo[3] , vo[3];
				_vertex( u , uo );
				for( int dz=-1 ; dz<=1 ; dz++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dx=-1 ; dx<=1 ; dx++ )
				{
					vo[0] = uo[0]+dx , vo[1] = uo[1]+dy , vo[2] = uo[2]+dz;
					if( _inGrid( vo ) ) column.insert( _vertexIndex( vo ) , y[ _unorderedPair( uo , vo ) ] );
				}
			};
			return SparseAssembly::BuildByColumns( V , V , neighborCount , fillColumn );
		}

		inline Eigen::VectorXd ProductFunctions< 3 , 1 >::toVector( const SparseMatrix &M ) const
		{
			size_t V = vertexNum();
			if( (size_t)M.rows()!=V || (size_t)M.cols()!=V ) ERROR_OUT( "Resolutions don't match: " , M.rows() , " x " , M.cols() , " != " , V , " x " , V );
			Eigen::VectorXd y = Eigen::VectorXd::Zero( (Eigen::Index)size() );
			ThreadPool::ParallelFor( V , [&]( unsigned int , size_t u )
			{
				int uo[3] , vo[3];
				_vertex( u , uo );
				for( SparseMatrix::InnerIterator it( M , (Eigen::Index)u ) ; it ; ++it )
				{
					_vertex( (size_t)it.row() , vo );
					if( _LexLess( vo , uo ) ) continue;
					// A coupling of two non-neighbours has no pair to go to.
					for( int k=0 ; k<3 ; k++ ) if( vo[k]-uo[k]>1 || uo[k]-vo[k]>1 ) ERROR_OUT( "Bad index pair: " , OffsetString< 3 >( uo ) , " <-> " , OffsetString< 3 >( vo ) );
					y[ _pair( uo , vo ) ] = it.value();
				}
			} );
			return y;
		}

		inline Eigen::VectorXd ProductFunctions< 3 , 1 >::valueDual( const Eigen::VectorXd &y ) const
		{
			if( (size_t)y.size()!=size() ) ERROR_OUT( "Pair counts don't match: " , y.size() , " != " , size() );
			IntegrationStencil< double , 4 , 0 > table( _res );
			Eigen::VectorXd result( (Eigen::Index)size() );
			ThreadPool::ParallelFor( vertexNum() , [&]( unsigned int , size_t u )
			{
				int uo[3];
				_vertex( u , uo );
				_matrixInfo.process( uo , [&]( long long P , const int *vo )
				{
					int lo[3] , hi[3] , e[3];
					_SharedCells( uo , vo , (int)_res , lo , hi );
					double value = 0;
					for( e[0]=lo[0] ; e[0]<=hi[0] ; e[0]++ ) for( e[1]=lo[1] ; e[1]<=hi[1] ; e[1]++ ) for( e[2]=lo[2] ; e[2]<=hi[2] ; e[2]++ )
					{
						const auto &T = table.values[ _CornerIndex( uo , e ) ][ _CornerIndex( vo , e ) ];
						for( int ch=0 ; ch<8 ; ch++ ) for( int ck=ch ; ck<8 ; ck++ )
						{
							int h[3] = { e[0]+((ch>>2)&1) , e[1]+((ch>>1)&1) , e[2]+(ch&1) };
							int k[3] = { e[0]+((ck>>2)&1) , e[1]+((ck>>1)&1) , e[2]+(ck&1) };
							bool swapped;
							size_t Q = index( h , k , swapped );
							if( swapped ) ERROR_OUT( "WTF!" );
							value += T[ch][ck] * y[Q];
						}
					}
					result[P] = value;
				} );
			} );
			return result;
		}

		inline ProductFunctions< 3 , 1 >::SparseMatrix ProductFunctions< 3 , 1 >::systemMatrix( IntegrationStencil< double , 4 , 0 > table ) const
		{
			FullIntegrationStencil< double > stencil( table , _res );
			size_t V = vertexNum() , N = size();

			// Column P = {u,v} is owned by its first vertex u, so the passes run per vertex.
			auto forPairsOf = [&]( size_t u , auto &&f )
			{
				int uo[3] , vo[3];
				_vertex( u , uo );
				for( const auto &row : stencil.classRows( uo ) )
				{
					for( int k=0 ; k<3 ; k++ ) vo[k] = uo[k]+row.offset[k];
					if( !_inGrid( vo ) || _LexLess( vo , uo ) ) continue;
					f( uo , vo , _pair( uo , vo ) , row );
				}
			};
			SparseAssembly::ColumnStorage storage( N , N );
			ThreadPool::ParallelFor( V , [&]( unsigned int , size_t u )
			{
				forPairsOf( u , [&]( const int * , const int * , size_t P , const FullIntegrationStencil< double >::Row &row ){ storage.setRoom( P , row.entries.size() ); } );
			} );
			storage.allocate();
			ThreadPool::ParallelFor( V , [&]( unsigned int , size_t u )
			{
				forPairsOf( u , [&]( const int *uo , const int * , size_t P , const FullIntegrationStencil< double >::Row &row )
				{
					SparseAssembly::ColumnWriter column = storage.column( P );
					for( const auto &entry : row.entries )
					{
						int h[3] , k[3];
						for( int j=0 ; j<3 ; j++ ) h[j] = uo[j]+entry.hOffset[j] , k[j] = uo[j]+entry.kOffset[j];
						column.insert( _pair( h , k ) , entry.value );
					}
				} );
			} );
			return storage.finish();
		}

		template< typename Indexer >
		double ProductFunctions< 3 , 1 >::operator()( const Indexer &indexer , const FullIntegrationStencil< double > &stencil , const Eigen::VectorXd &a , const Eigen::VectorXd &b , const Eigen::VectorXd &c , const Eigen::VectorXd &d ) const
		{
			size_t F = indexer.functionNum();
			if( stencil.resolution!=(int)indexer.resolution() ) ERROR_OUT( "Resolutions don't match: " , stencil.resolution , " != " , indexer.resolution() );
			for( const Eigen::VectorXd *v : { &a , &b , &c , &d } )
				if( (size_t)v->size()!=F ) ERROR_OUT( "Function counts don't match: " , v->size() , " != " , F );

			// In fixed blocks: the same to the bit for any thread count (the solver
			// scales its initial guess by this value).
			return ThreadPool::ParallelSum( F , [&]( unsigned int thread , size_t u )
			{
				NeighborIndices n = indexer.functionNeighbors( u , thread );
				Offset o = indexer.functionOffset( u );
				double sum = 0;
				for( const auto &row : stencil.classRows( o.data() ) )
				{
					size_t v = n[ row.offsetIndex ];
					if( v==NoIndex || v<u ) continue;   // each unordered pair once, from its smaller index
					double e = a[v]*b[u] + a[u]*b[v];
					if( v==u ) e *= 0.5;
					double inner = 0;
					for( const auto &entry : row.entries )
					{
						size_t h = n[ entry.hIndex ] , k = n[ entry.kIndex ];
						if( h==NoIndex || k==NoIndex ) continue;
						double q = c[h]*d[k] + c[k]*d[h];
						if( h==k ) q *= 0.5;
						inner += entry.value * q;
					}
					sum += e * inner;
				}
				return sum;
			} );
		}
	}
}

#endif // HAT_PRODUCTS_INCLUDED
