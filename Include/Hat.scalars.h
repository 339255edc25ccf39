// Scalar hat-function spaces on a regular grid of resolution res: integration
// stencils, the enumeration of neighbouring function pairs, and the assembled
// operators (stencil matrices, prolongation, tensor-weighted stiffness and
// point-sample mass).
//
// On a regular grid every integral of hat products depends only on the offset
// between the vertices and on the boundary class of each vertex (lower face,
// interior or upper face along each axis), so everything is precomputed on one
// cell and assembled for at most 3^D class representatives.
#ifndef HAT_SCALARS_INCLUDED
#define HAT_SCALARS_INCLUDED

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>
#include <sys/mman.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Include/Hat.h"
#include "Include/Hat.SquareMatrix.h"
#include "Include/Hat.adaptive.h"
#include "Include/OrderedSampler.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

namespace Tarsel
{
	namespace Hat
	{
		typedef Eigen::SparseMatrix< double , 0 , int > SparseMatrix;

		// Writes "( x , y , z )" for Dim coordinates.
		template< unsigned int Dim >
		std::string OffsetString( const int *v )
		{
			std::stringstream stream;
			stream << "( ";
			for( unsigned int i=0 ; i<Dim ; i++ ) stream << ( i ? " , " : "" ) << v[i];
			stream << " )";
			return stream.str();
		}

		template< unsigned int D >
		struct ScalarFunctions
		{
			static_assert( D==2 || D==3 , "scalar functions are provided in 2D and 3D" );
			static const unsigned int ClassCount = D==3 ? 27 : 9;
			static const unsigned int CornerCount = 1<<D;

			ScalarFunctions( unsigned int res ) : _res( res ) {}
			unsigned int resolution( void ) const { return _res; }

			// Vertex of corner a of cell 0 (axis 0 is the most significant bit).
			static void CornerVertex( unsigned int a , int *v ){ for( unsigned int i=0 ; i<D ; i++ ) v[i] = ( a>>( D-1-i ) ) & 1; }

			// Corner index of vertex v in the cell with lower corner e.
			static unsigned int CornerIndex( const int *v , const int *e ){ unsigned int a = 0 ; for( unsigned int i=0 ; i<D ; i++ ) a = 2*a + ( v[i]-e[i] ) ; return a; }

			// Index of an offset in {-1,0,1}^D, axis 0 slowest (centre 13 in 3D, 4 in 2D).
			static unsigned int OffsetIndex( const int *o ){ unsigned int i = 0 ; for( unsigned int k=0 ; k<D ; k++ ) i = 3*i + ( o[k]+1 ) ; return i; }

			// Inverse of OffsetIndex.
			static void IndexOffset( unsigned int i , int *o ){ for( int k=(int)D-1 ; k>=0 ; k-- ) o[k] = (int)( i%3 ) - 1 , i /= 3; }

			// Element table over cell 0 at resolution res. Only the scalar
			// stiffness table <double,2,0> exists:
			//   values[a][b] = sum_k integral d_k(phi_a) d_k(phi_b)
			// for corners a, b of the cell.
			template< typename Real , unsigned int Rank , unsigned int Zero >
			struct IntegrationStencil
			{
				static_assert( Rank==2 && Zero==0 , "only the stiffness table is provided" );
				Real values[CornerCount][CornerCount];

				IntegrationStencil( unsigned int res )
				{
					int e[D];
					for( unsigned int i=0 ; i<D ; i++ ) e[i] = 0;
					for( unsigned int a=0 ; a<CornerCount ; a++ ) for( unsigned int b=0 ; b<CornerCount ; b++ )
					{
						int va[D] , vb[D];
						CornerVertex( a , va ) , CornerVertex( b , vb );
						std::array< ElementFunction< D > , D > da = ElementFunction< D >( e , va ).d() , db = ElementFunction< D >( e , vb ).d();
						Real v = 0;
						for( unsigned int k=0 ; k<D ; k++ ) v += (Real)( da[k] * db[k] ).integral( res );
						values[a][b] = v;
					}
				}
			};

			// The table assembled per boundary class: for each class, the couplings
			// of a vertex of that class with its neighbours, summed over the cells
			// they share, in increasing offset order.
			template< typename Real , unsigned int Zero >
			struct FullIntegrationStencil
			{
				struct Entry { Real value; long long offsetIndex; int offset[D]; };

				int resolution;
				std::vector< Entry > rows[ ClassCount ];

				FullIntegrationStencil( void ) : resolution( 0 ) {}

				// Assembles the rows of every class from the element table at res.
				FullIntegrationStencil( const IntegrationStencil< Real , 2 , Zero > &table , unsigned int res ) : resolution( (int)res )
				{
					for( unsigned int c=0 ; c<ClassCount ; c++ ) _assembleRow( table , c );
				}

				// The row of the class of the given vertex.
				const std::vector< Entry > &row( const int *vertexOffset ) const { return rows[ StencilIndex( vertexOffset , resolution ) ]; }

				// The class index of a vertex: per axis 0 (lower face), 1 (interior) or
				// 2 (upper face), axis 0 most significant. Fatal outside [0,res].
				static unsigned int StencilIndex( const int *vertexOffset , int res )
				{
					unsigned int index = 0;
					for( unsigned int i=0 ; i<D ; i++ )
					{
						int c = vertexOffset[i];
						if( c<0 || c>res ) ERROR_OUT( "Bad function index: " , OffsetString< D >( vertexOffset ) , " / " , res );
						index = 3*index + ( c==0 ? 0 : ( c==res ? 2 : 1 ) );
					}
					return index;
				}

			protected:
				void _assembleRow( const IntegrationStencil< Real , 2 , Zero > &table , unsigned int classIndex )
				{
					static const unsigned int NeighborCount = ClassCount;
					int f[D];
					for( int i=(int)D-1 , c=(int)classIndex ; i>=0 ; i-- , c/=3 ) f[i] = c%3==0 ? 0 : ( c%3==1 ? resolution/2 : resolution );

					Real values[NeighborCount];
					bool present[NeighborCount];
					for( unsigned int n=0 ; n<NeighborCount ; n++ ) values[n] = 0 , present[n] = false;

					// Cells e in [f-1,f] per axis that lie in the grid.
					for( unsigned int de=0 ; de<CornerCount ; de++ )
					{
						int e[D] , d[D];
						CornerVertex( de , d );
						bool inside = true;
						for( unsigned int i=0 ; i<D ; i++ ) e[i] = f[i]-1+d[i] , inside &= e[i]>=0 && e[i]<resolution;
						if( !inside ) continue;
						unsigned int cf = CornerIndex( f , e );
						for( unsigned int cg=0 ; cg<CornerCount ; cg++ )
						{
							int g[D] , o[D];
							CornerVertex( cg , g );
							for( unsigned int i=0 ; i<D ; i++ ) o[i] = e[i]+g[i]-f[i];
							unsigned int n = OffsetIndex( o );
							values[n] += table.values[cf][cg] , present[n] = true;
						}
					}
					std::vector< Entry > &r = rows[classIndex];
					r.clear();
					for( unsigned int n=0 ; n<NeighborCount ; n++ ) if( present[n] )
					{
						Entry entry;
						entry.value = values[n] , entry.offsetIndex = n;
						IndexOffset( n , entry.offset );
						r.push_back( entry );
					}
				}
			};

			// The assembled scalar stiffness stencil at res.
			static FullIntegrationStencil< double , 0 > StiffnessStencil( unsigned int res )
			{
				return FullIntegrationStencil< double , 0 >( IntegrationStencil< double , 2 , 0 >( res ) , res );
			}

			// Enumeration of the unordered pairs of neighbouring vertices (f,g),
			// f <= g lexicographically with axis 0 most significant. Pairs are
			// grouped by the class of f, then by vertex within the class, so the
			// number of a pair is found arithmetically. Only <1,1> in 3D exists.
			template< unsigned int A , unsigned int B >
			struct MatrixInfo
			{
				static_assert( A==1 && B==1 && D==3 , "only the 3D neighbour-pair enumeration is provided" );

				// Builds the per-class slot tables for resolution res.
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

				unsigned int resolution( void ) const { return (unsigned int)_res; }

				// The pair number of (f,g), f <= g. Fatal when g is not a neighbour of
				// f ("Bad index pair: ") or g < f ("No entry: ").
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

				// Calls callback( pairNumber , g ) for every pair (f,g) with g >= f,
				// in increasing pair number.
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

				// The number of unordered pairs (false) or of ordered neighbour pairs (true).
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
						bool above = r[0]*9+r[1]*3+r[2] >= 13;
						if( above ) slot = record.count++;
						else record.countBelow++;
					}
				}
			};

			//////////////////////////////////////////////////////////////////
			// Operators (3D). Every operator works over any per-depth indexer;
			// neighbours and elements it reports as NoIndex are skipped.
			//////////////////////////////////////////////////////////////////

			// M[g][f] = stencil value of f's class at offset g-f.
			template< typename Indexer >
			SparseMatrix systemMatrix( const Indexer &indexer , FullIntegrationStencil< double , 0 > stencil ) const;

			// sum over f, g of x[f] M[g][f] y[g] for M = systemMatrix( indexer , stencil ),
			// without forming M.
			template< typename Indexer >
			double operator()( const Indexer &indexer , const FullIntegrationStencil< double , 0 > &stencil , const Eigen::VectorXd &x , const Eigen::VectorXd &y ) const;

			// P[fine][coarse]: the refinement of the coarse hats (resolution res)
			// into the hats at resolution 2 res; fineFunctionNum rows.
			template< typename Indexer >
			SparseMatrix prolongation( const Indexer &coarse , size_t fineFunctionNum ) const;

			// P coarseX, without forming P.
			template< typename Indexer >
			Eigen::VectorXd prolongation( const Eigen::VectorXd &coarseX , const Indexer &coarse , size_t fineFunctionNum ) const;

			// K[g][f] = integral of grad(phi_g)^T T(x) grad(phi_f). F( offset , thread )
			// returns the tensor of a vertex (firstOrder: T interpolated
			// trilinearly) or of a cell (otherwise: T constant per cell).
			template< typename Indexer , typename TensorField >
			SparseMatrix stiffness( const Indexer &indexer , TensorField F , bool firstOrder ) const;

			// The tensor of F( offset , thread ) at every element (cell offsets) of the
			// indexer, packed: SquareMatrix< double , 3 , 1 >::Size doubles per element.
			// They determine stiffness( indexer , F , false ) completely.
			template< typename Indexer , typename TensorField >
			std::vector< double > cellTensors( const Indexer &indexer , TensorField F ) const;

			// stiffness( indexer , F , false ) from F's cellTensors.
			template< typename Indexer >
			SparseMatrix stiffness( const Indexer &indexer , const std::vector< double > &cellTensors ) const;

			// P^T K P for K = stiffness( fine , cellTensors ) at this resolution and P
			// the prolongation from coarse (resolution res/2) into the fine level,
			// without forming K: each fine cell's coupling goes straight to the
			// coarse hats over it. The same matrix as GalerkinProduct( P , K ) up to
			// rounding, at a fraction of the memory.
			template< typename Indexer >
			SparseMatrix galerkinStiffness( const Indexer &coarse , const std::vector< double > &cellTensors ) const;

			// int grad phi_a^T grad phi_b over one cell at this resolution, one matrix
			// per packed tensor entry i (T_kl + T_lk off the diagonal): table[a][i][b],
			// corners a and b as in CornerVertex.
			struct CellStiffness { double table[8][SquareMatrix< double , 3 , 1 >::Size][8]; };
			CellStiffness cellStiffness( void ) const;

			// (K x)_f and K_ff for K = stiffness( indexer , cellTensors ), without
			// forming K: values holds x at the 27 neighbours of f (0 where absent),
			// ne and offset are f's neighbours, elements and vertex.
			static void StiffnessColumn( const CellStiffness &table , const std::vector< double > &cellTensors , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal );

			// The samples of deltaMass laid out by element, for the form of D that is
			// applied without its matrix: element e holds samples [begin[e], begin[e+1]),
			// each with its position in the cell (local, three per sample, in [0,1])
			// and its weight. About 32 bytes a sample in place of 27 matrix entries
			// per function near the samples.
			struct SampleMass
			{
				std::vector< size_t > begin;
				std::vector< double > local , weight;
				bool empty( void ) const { return begin.empty(); }
			};

			// deltaMass( indexer , position , sampler , weights ) as a SampleMass, for a
			// sampler at this resolution whose occupied cells are elements of the indexer.
			template< typename Indexer , typename PositionFunctor >
			SampleMass sampleMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const;

			// The matrix of a SampleMass (deltaMass up to rounding).
			template< typename Indexer >
			SparseMatrix deltaMass( const Indexer &indexer , const SampleMass &mass ) const;

			// (D x)_f and D_ff for D given as a SampleMass, as StiffnessColumn does for K.
			static void SampleMassColumn( const SampleMass &mass , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal );

			// D[f][g] = sum over samples s of w_s phi_f(p_s) phi_g(p_s), with
			// position( i ) the position of sample i and weight( p , thread ) its
			// weight. The sampler's resolution must be res times a power of two.
			// Entries that sum to exactly zero are not stored; the result is
			// exactly symmetric and the same for any number of threads.
			template< typename Indexer , typename PositionFunctor , typename WeightFunctor >
			SparseMatrix deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , WeightFunctor weight ) const;

			// The same with the weight of sample i given as weights[i].
			template< typename Indexer , typename PositionFunctor >
			SparseMatrix deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const;

		protected:
			unsigned int _res;

			// Appends entries to one column of a matrix under assembly, keeping the
			// rows sorted. It writes only into that column's reserved room, so
			// writers of distinct columns can run concurrently.
			struct _ColumnWriter
			{
				int *rows;
				double *values;
				int *count;
				int capacity;

				void insert( size_t row , double value )
				{
					if( *count>=capacity ) ERROR_OUT( "Column capacity exceeded: " , capacity );
					int p = (*count)++ , r = (int)row;
					for( ; p>0 && rows[p-1]>r ; p-- ) rows[p] = rows[p-1] , values[p] = values[p-1];
					rows[p] = r , values[p] = value;
				}
			};

			// Sizes the storage for count( thread , column ) entries per column
			// (computed in parallel), fills each column with one call
			// fill( thread , column , writer ) (in parallel, no column shared) and
			// drops the unused room.
			template< typename ColumnCount , typename ColumnFill >
			static SparseMatrix _BuildByColumns( size_t rows , size_t cols , ColumnCount count , ColumnFill fill );

			// The same for a count( thread , column ) that only bounds the entries
			// fill writes (entries that come out zero are not stored): each column
			// is filled twice, first into per-thread scratch to learn its exact
			// size. The storage is then allocated once at its final size; filling
			// into the bound and shrinking afterwards would hold the matrix twice.
			template< typename ColumnBound , typename ColumnFill >
			static SparseMatrix _BuildByColumnsExact( size_t rows , size_t cols , ColumnBound bound , ColumnFill fill );

			// Sets the column starts of M, whose column c holds filled[c] entries
			// at start[c]. If some room went unused, the columns are moved down
			// in place; the storage keeps its size.
			static void _Compress( SparseMatrix &M , const std::vector< size_t > &start , const std::vector< int > &filled );

			// The storage of a large matrix is first touched by many threads at
			// once, and faulting it in page by page serialises them in the kernel;
			// asking for large pages removes most of those faults. Advice only.
			static void _AdviseLargePages( void *start , size_t bytes )
			{
#ifdef MADV_HUGEPAGE
				const size_t Large = (size_t)1<<21;
				size_t begin = ( (size_t)start + Large - 1 ) & ~( Large-1 ) , end = ( (size_t)start + bytes ) & ~( Large-1 );
				if( end>begin ) madvise( (void *)begin , end-begin , MADV_HUGEPAGE );
#endif
			}

			// Copies t into packed and tells whether it is non-zero.
			static bool _KeepTensor( const SquareMatrix< double , 3 , 1 > &t , double *packed )
			{
				for( unsigned int i=0 ; i<SquareMatrix< double , 3 , 1 >::Size ; i++ ) packed[i] = t.entries[i];
				return t.squareNorm()!=0;
			}

			// Neighbour slots (9 dx + 3 dy + dz) in the order z slowest, x fastest.
			// Indexers number functions roughly that way (the regular one exactly),
			// so columns filled in this order need almost no sorting. Swapping the
			// roles of x and z is its own inverse, so the table also gives the
			// position of each slot in that order.
			static constexpr unsigned int _RowOrder[27] = { 0 , 9 , 18 , 3 , 12 , 21 , 6 , 15 , 24 , 1 , 10 , 19 , 4 , 13 , 22 , 7 , 16 , 25 , 2 , 11 , 20 , 5 , 14 , 23 , 8 , 17 , 26 };

			// The number of listed indices that are not NoIndex.
			template< typename Indices >
			static size_t _Present( const Indices &indices ){ return (size_t)std::count_if( indices.begin() , indices.end() , []( size_t i ){ return i!=NoIndex; } ); }

			// Cell c (as in CornerVertex) of the eight around the vertex at offset sits
			// at offset-1+d; the vertex is its corner 7-c, and its corner b is the
			// neighbour slot corner[b] of the vertex. False for a cell outside the grid.
			static bool _CellAround( unsigned int c , const Offset &offset , int res , unsigned int corner[8] )
			{
				int d[3];
				CornerVertex( c , d );
				for( int i=0 ; i<3 ; i++ ) if( offset[i]-1+d[i]<0 || offset[i]-1+d[i]>=res ) return false;
				for( unsigned int b=0 ; b<8 ; b++ ) corner[b] = 9*( d[0]+( b>>2 ) ) + 3*( d[1]+( ( b>>1 )&1 ) ) + ( d[2]+( b&1 ) );
				return true;
			}

			// Refinement weight of the fine vertex at offset d in {-1,0,1}^3 from 2v.
			static double _ProlongationWeight( const int *d ){ double w = 1 ; for( int i=0 ; i<3 ; i++ ) if( d[i] ) w *= 0.5 ; return w; }

			struct _StiffnessTables;
			// Marks the functions a non-zero tensor reaches and keeps every vertex
			// (firstOrder) or cell tensor in tensors.
			template< typename Indexer , typename TensorField >
			std::vector< unsigned char > _stiffnessActivity( const Indexer &indexer , TensorField &F , bool firstOrder , std::unique_ptr< double[] > &tensors ) const;
			// The tensor-weighted stiffness from the kept tensors and activity.
			template< typename Indexer >
			SparseMatrix _stiffnessFromTensors( const Indexer &indexer , bool firstOrder , const double *tensors , const std::vector< unsigned char > &active ) const;
			// Fills column f of the tensor-weighted stiffness.
			template< typename Indexer >
			void _stiffnessColumn( const Indexer &indexer , bool firstOrder , const double *tensors , const _StiffnessTables &tables , const std::vector< unsigned char > &active , unsigned int thread , size_t f , _ColumnWriter &column ) const;

			// The smallest n with res 2^n = samplerResolution; the reason why there
			// is none, or nullptr.
			const char *_deltaMassRefinement( unsigned int samplerResolution , unsigned int &n ) const;

			// deltaMass for the refinement n, weigh( i , p , thread ) the weight of
			// sample i at position p.
			template< typename Indexer , typename PositionFunctor , typename Weigh >
			SparseMatrix _deltaMass( const Indexer &indexer , PositionFunctor &position , const OrderedSampler< 3 > &sampler , Weigh &weigh , unsigned int n ) const;

			// One cell of the space as the mass matrix sees it: its corner functions
			// (-1 where there is none, and everywhere when none of its samples has
			// weight) and, for corners a >= b, the sum over its samples of
			// w phi_a phi_b at sums[ _MassPair( a , b ) ].
			struct _MassCell
			{
				int corners[8];
				double sums[36];
			};

			// The sampler's entries grouped by the cell of the space (a power-of-two
			// coarsening of theirs) that holds them: cell c owns the entries
			// entry( begin( c ) ) .. entry( end( c )-1 ), in sampler order, and cells
			// ascend in the sampler's cell order. Without coarsening every entry is
			// a cell of its own and nothing is stored.
			struct _SamplerCells
			{
				std::vector< size_t > order , start;
				size_t count;

				size_t size( void ) const { return count; }
				size_t begin( size_t c ) const { return start.empty() ? c : start[c]; }
				size_t end( size_t c ) const { return start.empty() ? c+1 : start[c+1]; }
				size_t entry( size_t j ) const { return order.empty() ? j : order[j]; }
			};

			// Zero-filled storage straight from the allocator, whose large blocks
			// arrive as untouched zero pages: nothing is written before use.
			struct _Free { void operator()( void *p ) const { std::free( p ); } };
			typedef std::unique_ptr< int[] , _Free > _ZeroInts;
			static _ZeroInts _AllocateZeros( size_t count );

			// Groups the entries of sampler by their cell at resolution res, the
			// sampler's resolution being res 2^n.
			static _SamplerCells _GroupSamplerCells( const OrderedSampler< 3 > &sampler , unsigned int n , unsigned int res );

			// The corners and pair sums of every cell of groups; sets marks[f] to 1
			// for every corner function f of a cell with weight.
			template< typename Indexer , typename PositionFunctor , typename Weigh >
			std::unique_ptr< _MassCell[] > _massCells( const Indexer &indexer , PositionFunctor &position , const OrderedSampler< 3 > &sampler , Weigh &weigh , const _SamplerCells &groups , unsigned int n , int *marks ) const;

			// Replaces each non-zero mark in marks[0..count) by its rank among the
			// marked entries and each zero by -1; returns the number marked.
			// before[b] is the number marked ahead of block b (blocks of _RankBlock
			// entries; one more entry for the total).
			static const size_t _RankBlock = (size_t)1<<16;
			static size_t _RankMarks( int *marks , size_t count , std::vector< size_t > &before );

			// For the functions of ranks 0..columns-1 (rank[f] their rank, -1 for the
			// others): entry 8 r + k is 1 + the cell whose lower corner is
			// f - 1 + (k>>2,(k>>1)&1,k&1), 0 if there is none.
			static _ZeroInts _CellsAround( const _MassCell *cells , size_t cellCount , const int *rank , size_t columns );

			// Index of the unordered corner pair (a,b) among the 36.
			static unsigned int _MassPair( unsigned int a , unsigned int b ){ unsigned int h = std::max( a , b ) , l = std::min( a , b ) ; return h*(h+1)/2 + l; }

			// Neighbour slot (9 dx + 3 dy + dz) of corner b seen from corner a of one cell.
			static unsigned int _CornerSlot( unsigned int a , unsigned int b )
			{
				unsigned int s = 0;
				for( int i=2 ; i>=0 ; i-- ) s = 3*s + ( ( b>>i )&1 ) + 1 - ( ( a>>i )&1 );
				return s;
			}

			// One column of the mass matrix from the 8 entries of _CellsAround of its
			// function: writes its non-zero rows and values, rows nearly ascending,
			// and returns their number (at most 27). The cells a pair of functions
			// shares are summed in the same order from both columns, so the matrix
			// is exactly symmetric.
			static unsigned int _MassColumn( const int *around , const _MassCell *cells , int *rows , double *values );

			// Fills M (N x N, column starts holding the ranks of _RankMarks) with the
			// columns of the ranked functions.
			static void _FillMass( SparseMatrix &M , const int *around , const _MassCell *cells , size_t columns , const std::vector< size_t > &before );

			// ParallelFor with blocks of blockSize, but serial when the loop is small
			// (work, roughly in memory accesses, below _SerialWork): waking a team of
			// threads costs more than such a loop, and far more on a busy machine,
			// where every wake-up waits for the slowest thread to be scheduled.
			static const size_t _SerialWork = (size_t)1<<16;
			template< typename Body >
			static void _MassLoop( size_t count , size_t work , size_t blockSize , Body body )
			{
				ThreadPool::ParallelFor( count , body , work<_SerialWork ? 1 : ThreadPool::DefaultThreadCount , ThreadPool::OPEN_MP , ThreadPool::DYNAMIC , blockSize );
			}
		};

		////////////////////////////////////////////////////////////////////////
		// Operator bodies
		////////////////////////////////////////////////////////////////////////

		template< unsigned int D >
		template< typename ColumnCount , typename ColumnFill >
		SparseMatrix ScalarFunctions< D >::_BuildByColumns( size_t rows , size_t cols , ColumnCount count , ColumnFill fill )
		{
			// Column c owns the room [start[c], start[c+1]) of the storage.
			std::vector< size_t > start( cols+1 );
			start[0] = 0;
			ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c ){ start[c+1] = count( t , c ); } );
			for( size_t c=0 ; c<cols ; c++ ) start[c+1] += start[c];
			if( start[cols]>(size_t)std::numeric_limits< int >::max() ) ERROR_OUT( "Too many matrix entries for 32-bit indices: " , start[cols] );

			SparseMatrix M( (Eigen::Index)rows , (Eigen::Index)cols );
			M.resizeNonZeros( (Eigen::Index)start[cols] );
			int *inner = M.innerIndexPtr();
			double *values = M.valuePtr();
			_AdviseLargePages( values , sizeof( double ) * start[cols] );
			_AdviseLargePages( inner , sizeof( int ) * start[cols] );
			std::vector< int > filled( cols , 0 );
			ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c )
			{
				_ColumnWriter writer{ inner + start[c] , values + start[c] , &filled[c] , (int)( start[c+1]-start[c] ) };
				fill( t , c , writer );
			} );
			_Compress( M , start , filled );
			return M;
		}

		template< unsigned int D >
		template< typename ColumnBound , typename ColumnFill >
		SparseMatrix ScalarFunctions< D >::_BuildByColumnsExact( size_t rows , size_t cols , ColumnBound bound , ColumnFill fill )
		{
			std::vector< int > capacity( cols );
			ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c ){ capacity[c] = (int)bound( t , c ); } );
			int most = 0;
			for( int k : capacity ) most = std::max( most , k );
			std::vector< std::vector< int > > scratchRows( ThreadPool::DefaultThreadCount , std::vector< int >( (size_t)most ) );
			std::vector< std::vector< double > > scratchValues( ThreadPool::DefaultThreadCount , std::vector< double >( (size_t)most ) );
			// The bounds give way to the exact sizes in place.
			ThreadPool::ParallelFor( cols , [&]( unsigned int t , size_t c )
			{
				int filled = 0;
				_ColumnWriter writer{ scratchRows[t].data() , scratchValues[t].data() , &filled , capacity[c] };
				fill( t , c , writer );
				capacity[c] = filled;
			} );
			scratchRows.clear() , scratchValues.clear();
			return _BuildByColumns( rows , cols , [&]( unsigned int , size_t c ){ return (size_t)capacity[c]; } , fill );
		}

		template< unsigned int D >
		void ScalarFunctions< D >::_Compress( SparseMatrix &M , const std::vector< size_t > &start , const std::vector< int > &filled )
		{
			size_t cols = filled.size();
			int *outer = M.outerIndexPtr();
			outer[0] = 0;
			for( size_t c=0 ; c<cols ; c++ ) outer[c+1] = outer[c] + filled[c];
			// Without gaps the columns already sit where they belong.
			if( (size_t)outer[cols]==start[cols] ) return;

			// Closing the gaps in place: a compressed copy would hold the largest
			// matrix of the run twice at its memory peak. Columns only move towards
			// the front, so moving them in order never overwrites one still to be
			// moved. The unused room stays allocated at the end.
			int *inner = M.innerIndexPtr();
			double *values = M.valuePtr();
			for( size_t c=0 ; c<cols ; c++ ) if( start[c]!=(size_t)outer[c] && filled[c] )
			{
				std::memmove( inner + outer[c] , inner + start[c] , sizeof( int ) * (size_t)filled[c] );
				std::memmove( values + outer[c] , values + start[c] , sizeof( double ) * (size_t)filled[c] );
			}
			M.resizeNonZeros( outer[cols] );
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::systemMatrix( const Indexer &indexer , FullIntegrationStencil< double , 0 > stencil ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			size_t N = indexer.functionNum();
			// The copy's rows are put in the order that makes rows ascend in a column.
			for( auto &row : stencil.rows ) std::sort( row.begin() , row.end() , []( const auto &a , const auto &b ){ return _RowOrder[a.offsetIndex]<_RowOrder[b.offsetIndex]; } );
			auto count = [&]( unsigned int , size_t f ){ return stencil.row( indexer.functionOffset( f ).data() ).size(); };
			auto fill = [&]( unsigned int t , size_t f , _ColumnWriter &column )
			{
				NeighborIndices n = indexer.functionNeighbors( f , t );
				for( const auto &e : stencil.row( indexer.functionOffset( f ).data() ) )
				{
					size_t g = n[ e.offsetIndex ];
					if( g!=NoIndex ) column.insert( g , e.value );
				}
			};
			return _BuildByColumns( N , N , count , fill );
		}

		template< unsigned int D >
		template< typename Indexer >
		double ScalarFunctions< D >::operator()( const Indexer &indexer , const FullIntegrationStencil< double , 0 > &stencil , const Eigen::VectorXd &x , const Eigen::VectorXd &y ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			// One accumulator per thread, a cache line apart.
			static const unsigned int Stride = 8;
			std::vector< double > sums( (size_t)ThreadPool::DefaultThreadCount * Stride , 0. );
			ThreadPool::ParallelFor( indexer.functionNum() , [&]( unsigned int t , size_t f )
			{
				NeighborIndices n = indexer.functionNeighbors( f , t );
				double xf = x[(Eigen::Index)f] , s = 0;
				for( const auto &e : stencil.row( indexer.functionOffset( f ).data() ) )
				{
					size_t g = n[ e.offsetIndex ];
					if( g!=NoIndex ) s += e.value * y[(Eigen::Index)g];
				}
				sums[ t*Stride ] += xf * s;
			} );
			double sum = 0;
			for( unsigned int t=0 ; t<ThreadPool::DefaultThreadCount ; t++ ) sum += sums[ t*Stride ];
			return sum;
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::prolongation( const Indexer &coarse , size_t fineFunctionNum ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			auto count = [&]( unsigned int t , size_t c )
			{
				return _Present( coarse.childFunctions( c , t ) );
			};
			auto fill = [&]( unsigned int t , size_t c , _ColumnWriter &column )
			{
				NeighborIndices children = coarse.childFunctions( c , t );
				Offset v = coarse.functionOffset( c );
				int d[3];
				for( d[2]=-1 ; d[2]<=1 ; d[2]++ ) for( d[1]=-1 ; d[1]<=1 ; d[1]++ ) for( d[0]=-1 ; d[0]<=1 ; d[0]++ )
				{
					bool inside = true;
					for( int i=0 ; i<3 ; i++ ) inside &= 2*v[i]+d[i]>=0 && 2*v[i]+d[i]<=2*(int)_res;
					size_t u = children[ OffsetIndex( d ) ];
					if( inside && u!=NoIndex ) column.insert( u , _ProlongationWeight( d ) );
				}
			};
			return _BuildByColumns( fineFunctionNum , coarse.functionNum() , count , fill );
		}

		template< unsigned int D >
		template< typename Indexer >
		Eigen::VectorXd ScalarFunctions< D >::prolongation( const Eigen::VectorXd &coarseX , const Indexer &coarse , size_t fineFunctionNum ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			Eigen::VectorXd fineX = Eigen::VectorXd::Zero( (Eigen::Index)fineFunctionNum );
			// Coarse functions of one parity class share no fine function: each class
			// adds in parallel without races, and taking the classes in turn fixes the
			// order of every sum, whatever the thread count.
			std::vector< unsigned char > parity( coarse.functionNum() );
			ThreadPool::ParallelFor( coarse.functionNum() , [&]( unsigned int , size_t c )
			{
				Offset v = coarse.functionOffset( c );
				parity[c] = (unsigned char)( ( v[0]&1 ) | ( ( v[1]&1 )<<1 ) | ( ( v[2]&1 )<<2 ) );
			} );
			for( unsigned char colour=0 ; colour<8 ; colour++ ) ThreadPool::ParallelFor( coarse.functionNum() , [&]( unsigned int t , size_t c )
			{
				double xc = coarseX[(Eigen::Index)c];
				if( parity[c]!=colour || xc==0 ) return;
				NeighborIndices children = coarse.childFunctions( c , t );
				Offset v = coarse.functionOffset( c );
				int d[3];
				for( d[2]=-1 ; d[2]<=1 ; d[2]++ ) for( d[1]=-1 ; d[1]<=1 ; d[1]++ ) for( d[0]=-1 ; d[0]<=1 ; d[0]++ )
				{
					bool inside = true;
					for( int i=0 ; i<3 ; i++ ) inside &= 2*v[i]+d[i]>=0 && 2*v[i]+d[i]<=2*(int)_res;
					size_t u = children[ OffsetIndex( d ) ];
					if( inside && u!=NoIndex ) fineX[(Eigen::Index)u] += _ProlongationWeight( d ) * xc;
				}
			} );
			return fineX;
		}

		// Cell tables of the tensor-weighted stiffness at one resolution, cell 0,
		// for corners a (of f), b (of g) and u, with k, l over the axes:
		//   vertex[a][u*6+i][b] <- integral phi_u d_k(phi_a) d_l(phi_b)
		//   cell[a][i][b]       <- integral d_k(phi_a) d_l(phi_b)
		// Each 3x3 matrix is folded onto the packed symmetric order i (T_kl + T_lk
		// off the diagonal), so its Frobenius product with a packed symmetric
		// tensor is a six-term dot product; b runs fastest so that one cell's
		// eight couplings accumulate side by side.
		template< unsigned int D >
		struct ScalarFunctions< D >::_StiffnessTables
		{
			static const unsigned int Packed = SquareMatrix< double , 3 , 1 >::Size;
			double vertex[8][8*Packed][8];
			double cell[8][Packed][8];

			_StiffnessTables( unsigned int res )
			{
				int e[3] = { 0 , 0 , 0 };
				ElementFunction< 3 > phi[8];
				std::array< ElementFunction< 3 > , 3 > dPhi[8];
				for( unsigned int a=0 ; a<8 ; a++ )
				{
					int v[3];
					CornerVertex( a , v );
					phi[a] = ElementFunction< 3 >( e , v );
					dPhi[a] = phi[a].d();
				}
				for( int a=0 ; a<8 ; a++ ) for( int b=0 ; b<8 ; b++ )
				{
					for( unsigned int i=0 ; i<Packed ; i++ ) cell[a][i][b] = 0;
					for( unsigned int i=0 ; i<8*Packed ; i++ ) vertex[a][i][b] = 0;
					for( unsigned int k=0 ; k<3 ; k++ ) for( unsigned int l=0 ; l<3 ; l++ )
					{
						unsigned int i = SquareMatrix< double , 3 , 1 >::Index( k , l );
						ElementFunction< 3 > g = dPhi[a][k] * dPhi[b][l];
						cell[a][i][b] += g.integral( res );
						for( int u=0 ; u<8 ; u++ ) vertex[a][u*Packed+i][b] += ( phi[u] * g ).integral( res );
					}
				}
			}
		};

		template< unsigned int D >
		template< typename Indexer , typename TensorField >
		std::vector< unsigned char > ScalarFunctions< D >::_stiffnessActivity( const Indexer &indexer , TensorField &F , bool firstOrder , std::unique_ptr< double[] > &tensors ) const
		{
			static const unsigned int Packed = SquareMatrix< double , 3 , 1 >::Size;
			std::vector< unsigned char > active( indexer.functionNum() , 0 );
			auto mark = [&]( size_t f ){ if( f!=NoIndex ) __atomic_store_n( &active[f] , (unsigned char)1 , __ATOMIC_RELAXED ); };
			if( firstOrder )
			{
				// A vertex tensor is felt on every cell having the vertex as a
				// corner, i.e. by all functions of its 3x3x3 neighbourhood.
				tensors.reset( new double[ Packed * indexer.functionNum() ] );
				_AdviseLargePages( tensors.get() , sizeof( double ) * Packed * indexer.functionNum() );
				ThreadPool::ParallelFor( indexer.functionNum() , [&]( unsigned int t , size_t u )
				{
					if( !_KeepTensor( F( indexer.functionOffset( u ) , t ) , tensors.get() + Packed*u ) ) return;
					for( size_t f : indexer.functionNeighbors( u , t ) ) mark( f );
				} );
			}
			else
			{
				tensors.reset( new double[ Packed * indexer.elementNum() ] );
				_AdviseLargePages( tensors.get() , sizeof( double ) * Packed * indexer.elementNum() );
				ThreadPool::ParallelFor( indexer.elementNum() , [&]( unsigned int t , size_t e )
				{
					if( !_KeepTensor( F( indexer.elementOffset( e ) , t ) , tensors.get() + Packed*e ) ) return;
					for( size_t f : indexer.elementFunctions( e , t ) ) mark( f );
				} );
			}
			return active;
		}

		template< unsigned int D >
		template< typename Indexer >
		void ScalarFunctions< D >::_stiffnessColumn( const Indexer &indexer , bool firstOrder , const double *tensors , const _StiffnessTables &tables , const std::vector< unsigned char > &active , unsigned int t , size_t f , _ColumnWriter &column ) const
		{
			if( !active[f] ) return;
			static const unsigned int Packed = _StiffnessTables::Packed;
			const int res = (int)_res;
			NeighborsAndElements ne = indexer.functionNeighborsAndElements( f , t );
			Offset fo = indexer.functionOffset( f );
			double values[27];
			bool touched[27];
			for( unsigned int n=0 ; n<27 ; n++ ) values[n] = 0 , touched[n] = false;

			for( unsigned int c=0 ; c<8 ; c++ )
			{
				unsigned int cornerNeighbor[8];
				if( !_CellAround( c , fo , res , cornerNeighbor ) ) continue;
				unsigned int a = 7-c;

				// The tensors felt on this cell: its 8 vertex tensors, or its own.
				double S[8*Packed];
				if( firstOrder )
				{
					for( unsigned int u=0 ; u<8 ; u++ )
					{
						size_t fu = ne.neighbors[ cornerNeighbor[u] ];
						for( unsigned int i=0 ; i<Packed ; i++ ) S[u*Packed+i] = fu==NoIndex ? 0 : tensors[Packed*fu+i];
					}
				}
				else
				{
					size_t e = ne.elements[c];
					if( e==NoIndex ) continue;
					for( unsigned int i=0 ; i<Packed ; i++ ) S[i] = tensors[Packed*e+i];
				}

				const double ( *T )[8] = firstOrder ? tables.vertex[a] : tables.cell[a];
				unsigned int length = firstOrder ? 8*Packed : Packed;
				double v[8] = { 0 , 0 , 0 , 0 , 0 , 0 , 0 , 0 };
				for( unsigned int i=0 ; i<length ; i++ ) for( unsigned int b=0 ; b<8 ; b++ ) v[b] += S[i] * T[i][b];
				for( unsigned int b=0 ; b<8 ; b++ )
				{
					unsigned int n = cornerNeighbor[b];
					size_t g = ne.neighbors[n];
					if( g!=NoIndex && active[g] ) values[n] += v[b] , touched[n] = true;
				}
			}
			for( unsigned int k=0 ; k<27 ; k++ )
			{
				unsigned int n = _RowOrder[k];
				if( touched[n] && values[n]!=0 ) column.insert( ne.neighbors[n] , values[n] );
			}
		}

		template< unsigned int D >
		template< typename Indexer , typename TensorField >
		SparseMatrix ScalarFunctions< D >::stiffness( const Indexer &indexer , TensorField F , bool firstOrder ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			// Each vertex (or cell) tensor is evaluated once and kept for the fill
			// pass, which reads it from up to 27 (or 8) columns.
			std::unique_ptr< double[] > tensors;
			std::vector< unsigned char > active = _stiffnessActivity( indexer , F , firstOrder , tensors );
			return _stiffnessFromTensors( indexer , firstOrder , tensors.get() , active );
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::_stiffnessFromTensors( const Indexer &indexer , bool firstOrder , const double *tensors , const std::vector< unsigned char > &active ) const
		{
			std::unique_ptr< _StiffnessTables > tables( new _StiffnessTables( _res ) );
			int res = (int)_res;
			auto count = [&]( unsigned int , size_t f )
			{
				if( !active[f] ) return (size_t)0;
				// Grid neighbours of f, the vertex itself included.
				Offset v = indexer.functionOffset( f );
				size_t n = 1;
				for( int i=0 ; i<3 ; i++ ) n *= 1 + ( v[i]>0 ? 1 : 0 ) + ( v[i]<res ? 1 : 0 );
				return n;
			};
			auto fill = [&]( unsigned int t , size_t f , _ColumnWriter &column ){ _stiffnessColumn( indexer , firstOrder , tensors , *tables , active , t , f , column ); };
			size_t N = indexer.functionNum();
			return _BuildByColumns( N , N , count , fill );
		}
		template< unsigned int D >
		template< typename Indexer , typename TensorField >
		std::vector< double > ScalarFunctions< D >::cellTensors( const Indexer &indexer , TensorField F ) const
		{
			static const unsigned int Packed = SquareMatrix< double , 3 , 1 >::Size;
			std::vector< double > tensors( Packed * indexer.elementNum() );
			ThreadPool::ParallelFor( indexer.elementNum() , [&]( unsigned int t , size_t e ){ _KeepTensor( F( indexer.elementOffset( e ) , t ) , tensors.data() + Packed*e ); } );
			return tensors;
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::stiffness( const Indexer &indexer , const std::vector< double > &cellTensors ) const
		{
			static const unsigned int Packed = SquareMatrix< double , 3 , 1 >::Size;
			if( cellTensors.size()!=Packed * indexer.elementNum() ) ERROR_OUT( "Cell tensors do not match the elements: " , cellTensors.size() , " != " , Packed * indexer.elementNum() );
			std::vector< unsigned char > active( indexer.functionNum() , 0 );
			ThreadPool::ParallelFor( indexer.elementNum() , [&]( unsigned int t , size_t e )
			{
				bool nonZero = false;
				for( unsigned int i=0 ; i<Packed ; i++ ) nonZero |= cellTensors[Packed*e+i]!=0;
				if( nonZero ) for( size_t f : indexer.elementFunctions( e , t ) ) if( f!=NoIndex ) __atomic_store_n( &active[f] , (unsigned char)1 , __ATOMIC_RELAXED );
			} );
			return _stiffnessFromTensors( indexer , false , cellTensors.data() , active );
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::galerkinStiffness( const Indexer &coarse , const std::vector< double > &cellTensors ) const
		{
			static const unsigned int Packed = SquareMatrix< double , 3 , 1 >::Size;
			if( coarse.resolution()*2!=_res ) ERROR_OUT( "Coarse resolution does not halve this one: " , coarse.resolution() , " * 2 != " , _res );
			const CellStiffness table = cellStiffness();
			// The coarse hat at fine vertex offset m from its own vertex (2v), per axis.
			auto hat = []( int m ){ return m==0 ? 1. : ( m==1 || m==-1 ? 0.5 : 0. ); };
			// For each fine cell under the hat (lower corner at offset c in [-2,1]^3 from 2v,
			// cell 16 (cx+2) + 4 (cy+2) + (cz+2)): the hat at the cell's corners, and the
			// corners' couplings summed against it, G[cell][i][b] = sum_a table[a][i][b] u_a.
			// Each corner b refines into the coarse neighbours parent[b][0..parents[b]) with
			// the weights share[b][...] (slots 9 qx + 3 qy + qz around v).
			struct CellHat { double u[8]; double G[Packed][8]; int corner[8]; int offset[3]; int parents[8]; int parent[8][8]; double share[8][8]; };
			std::vector< CellHat > cells( 64 );
			for( int cx=-2 ; cx<2 ; cx++ ) for( int cy=-2 ; cy<2 ; cy++ ) for( int cz=-2 ; cz<2 ; cz++ )
			{
				CellHat &h = cells[ 16*( cx+2 ) + 4*( cy+2 ) + ( cz+2 ) ];
				h.offset[0] = cx , h.offset[1] = cy , h.offset[2] = cz;
				for( int a=0 ; a<8 ; a++ )
				{
					int v[3];
					CornerVertex( a , v );
					h.u[a] = hat( cx+v[0] ) * hat( cy+v[1] ) * hat( cz+v[2] );
					h.corner[a] = ChildWindow::Index( cx+v[0] , cy+v[1] , cz+v[2] );
				}
				for( int b=0 ; b<8 ; b++ )
				{
					int v[3];
					CornerVertex( b , v );
					h.parents[b] = 0;
					for( int qx=-1 ; qx<=1 ; qx++ ) for( int qy=-1 ; qy<=1 ; qy++ ) for( int qz=-1 ; qz<=1 ; qz++ )
					{
						double weight = hat( cx+v[0]-2*qx ) * hat( cy+v[1]-2*qy ) * hat( cz+v[2]-2*qz );
						if( weight==0 ) continue;
						h.parent[b][ h.parents[b] ] = 9*( qx+1 ) + 3*( qy+1 ) + ( qz+1 );
						h.share[b][ h.parents[b]++ ] = weight;
					}
				}
				for( unsigned int i=0 ; i<Packed ; i++ ) for( int b=0 ; b<8 ; b++ )
				{
					h.G[i][b] = 0;
					for( int a=0 ; a<8 ; a++ ) h.G[i][b] += table.table[a][i][b] * h.u[a];
				}
			}
			auto count = [&]( unsigned int t , size_t a )
			{
				return _Present( coarse.functionNeighbors( a , t ) );
			};
			auto fill = [&]( unsigned int t , size_t a , _ColumnWriter &column )
			{
				const ChildWindow w = coarse.childWindow( a , t );
				const NeighborIndices n = coarse.functionNeighbors( a , t );
				double values[27] = {};
				bool touched[27] = {};
				for( const CellHat &h : cells )
				{
					size_t e = w.elements[ ChildWindow::Index( h.offset[0] , h.offset[1] , h.offset[2] ) ];
					if( e==NoIndex ) continue;
					const double *S = cellTensors.data() + Packed*e;
					bool nonZero = false;
					for( unsigned int i=0 ; i<Packed ; i++ ) nonZero |= S[i]!=0;
					if( !nonZero ) continue;
					// Both hierarchies give every element all eight corner functions.
					for( int b=0 ; b<8 ; b++ ) if( w.functions[ h.corner[b] ]==NoIndex ) ERROR_OUT( "Element without all its corner functions: " , e );
					// K_e u, u the coarse hat at the cell's corners; each corner passes its
					// share on to the coarse hats it refines.
					double Ku[8] = {};
					for( unsigned int i=0 ; i<Packed ; i++ ) for( int b=0 ; b<8 ; b++ ) Ku[b] += S[i] * h.G[i][b];
					for( int b=0 ; b<8 ; b++ ) if( Ku[b]!=0 ) for( int j=0 ; j<h.parents[b] ; j++ )
					{
						int slot = h.parent[b][j];
						if( n[slot]!=NoIndex ) values[slot] += h.share[b][j] * Ku[b] , touched[slot] = true;
					}
				}
				for( int k=0 ; k<27 ; k++ )
				{
					unsigned int slot = _RowOrder[k];
					if( touched[slot] && values[slot]!=0 ) column.insert( n[slot] , values[slot] );
				}
			};
			size_t N = coarse.functionNum();
			// Far from the samples the field vanishes and so do many columns: sized
			// exactly, the matrix never holds room for them.
			return _BuildByColumnsExact( N , N , count , fill );
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor >
		typename ScalarFunctions< D >::SampleMass ScalarFunctions< D >::sampleMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const
		{
			if( sampler.resolution()!=_res ) ERROR_OUT( "Sampler resolution does not match: " , sampler.resolution() , " != " , _res );
			if( weights.size()!=sampler.sampleCount() ) ERROR_OUT( "Sample weights do not match the samples: " , weights.size() , " != " , sampler.sampleCount() );
			// The sampler lists its cells in lexicographic order: each element finds its own.
			const size_t E = indexer.elementNum();
			std::vector< size_t > entry( E , NoIndex );
			ThreadPool::ParallelFor( E , [&]( unsigned int , size_t e )
			{
				Offset o = indexer.elementOffset( e );
				std::array< int , 3 > cell = { { o[0] , o[1] , o[2] } };
				size_t lo = 0 , hi = sampler.size();
				while( lo<hi ){ size_t m = ( lo+hi )/2 ; if( sampler[m].cell<cell ) lo = m+1 ; else hi = m; }
				if( lo<sampler.size() && sampler[lo].cell==cell ) entry[e] = lo;
			} );
			SampleMass mass;
			mass.begin.assign( E+1 , 0 );
			for( size_t e=0 ; e<E ; e++ ) mass.begin[e+1] = mass.begin[e] + ( entry[e]==NoIndex ? 0 : sampler[ entry[e] ].sampleIndices.size() );
			size_t placed = mass.begin[E];
			if( placed!=sampler.sampleCount() ) ERROR_OUT( "Samples outside the elements of the level: " , sampler.sampleCount()-placed );
			mass.local.resize( 3*placed ) , mass.weight.resize( placed );
			ThreadPool::ParallelFor( E , [&]( unsigned int , size_t e )
			{
				if( entry[e]==NoIndex ) return;
				const auto &cell = sampler[ entry[e] ].cell;
				size_t k = mass.begin[e];
				for( size_t i : sampler[ entry[e] ].sampleIndices )
				{
					Point< double , 3 > p = position( i );
					for( int d=0 ; d<3 ; d++ ) mass.local[3*k+d] = p[d]*_res - cell[d];
					mass.weight[k++] = weights[i];
				}
			} );
			return mass;
		}

		template< unsigned int D >
		void ScalarFunctions< D >::SampleMassColumn( const SampleMass &mass , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal )
		{
			product = diagonal = 0;
			if( mass.empty() ) return;
			for( unsigned int c=0 ; c<8 ; c++ )
			{
				size_t e = ne.elements[c];
				unsigned int slot[8];
				if( e==NoIndex || mass.begin[e]==mass.begin[e+1] || !_CellAround( c , offset , (int)res , slot ) ) continue;
				const unsigned int a = 7-c;
				double corner[8];
				for( unsigned int b=0 ; b<8 ; b++ ) corner[b] = values[ slot[b] ];
				for( size_t s=mass.begin[e] ; s<mass.begin[e+1] ; s++ )
				{
					const double *u = mass.local.data() + 3*s;
					double hat[8] , f = 0;
					for( unsigned int b=0 ; b<8 ; b++ )
					{
						hat[b] = ( b&4 ? u[0] : 1-u[0] ) * ( b&2 ? u[1] : 1-u[1] ) * ( b&1 ? u[2] : 1-u[2] );
						f += hat[b] * corner[b];
					}
					product += mass.weight[s] * hat[a] * f;
					diagonal += mass.weight[s] * hat[a] * hat[a];
				}
			}
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::deltaMass( const Indexer &indexer , const SampleMass &mass ) const
		{
			size_t N = indexer.functionNum();
			auto count = [&]( unsigned int t , size_t f )
			{
				return _Present( indexer.functionNeighbors( f , t ) );
			};
			// Column f: the unit vector at each neighbour g gives D_gf.
			auto fill = [&]( unsigned int t , size_t f , _ColumnWriter &column )
			{
				NeighborsAndElements ne = indexer.functionNeighborsAndElements( f , t );
				Offset o = indexer.functionOffset( f );
				for( unsigned int k=0 ; k<27 ; k++ )
				{
					unsigned int slot = _RowOrder[k];
					if( ne.neighbors[slot]==NoIndex ) continue;
					double values[27] = {} , product , diagonal;
					values[slot] = 1;
					SampleMassColumn( mass , ne , o , _res , values , product , diagonal );
					if( product!=0 ) column.insert( ne.neighbors[slot] , product );
				}
			};
			return _BuildByColumnsExact( N , N , count , fill );
		}

		template< unsigned int D >
		typename ScalarFunctions< D >::CellStiffness ScalarFunctions< D >::cellStiffness( void ) const
		{
			std::unique_ptr< _StiffnessTables > tables( new _StiffnessTables( _res ) );
			CellStiffness c;
			std::memcpy( c.table , tables->cell , sizeof( c.table ) );
			return c;
		}

		template< unsigned int D >
		void ScalarFunctions< D >::StiffnessColumn( const CellStiffness &table , const std::vector< double > &cellTensors , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal )
		{
			static const unsigned int Packed = SquareMatrix< double , 3 , 1 >::Size;
			product = diagonal = 0;
			for( unsigned int c=0 ; c<8 ; c++ )
			{
				size_t e = ne.elements[c];
				unsigned int slot[8];
				if( e==NoIndex || !_CellAround( c , offset , (int)res , slot ) ) continue;
				const unsigned int a = 7-c;
				double corner[8];
				for( unsigned int b=0 ; b<8 ; b++ ) corner[b] = values[ slot[b] ];
				const double *S = cellTensors.data() + Packed*e;
				for( unsigned int i=0 ; i<Packed ; i++ )
				{
					double row = 0;
					for( unsigned int b=0 ; b<8 ; b++ ) row += table.table[a][i][b] * corner[b];
					product += S[i] * row;
					diagonal += S[i] * table.table[a][i][a];
				}
			}
		}

		template< unsigned int D >
		const char *ScalarFunctions< D >::_deltaMassRefinement( unsigned int samplerResolution , unsigned int &n ) const
		{
			if( samplerResolution<_res ) return "Ordered sampler insufficiently refined";
			n = 0;
			while( ( (unsigned long long)_res<<n ) < samplerResolution ) n++;
			if( ( (unsigned long long)_res<<n )!=samplerResolution ) return "Resolutions are not power of two multiples";
			return nullptr;
		}

		template< unsigned int D >
		typename ScalarFunctions< D >::_ZeroInts ScalarFunctions< D >::_AllocateZeros( size_t count )
		{
			_ZeroInts p( (int *)std::calloc( std::max< size_t >( count , 1 ) , sizeof( int ) ) );
			if( !p ) ERROR_OUT( "Could not allocate " , count , " indices" );
			_AdviseLargePages( p.get() , sizeof( int ) * count );
			return p;
		}

		template< unsigned int D >
		typename ScalarFunctions< D >::_SamplerCells ScalarFunctions< D >::_GroupSamplerCells( const OrderedSampler< 3 > &sampler , unsigned int n , unsigned int res )
		{
			_SamplerCells cells;
			size_t E = sampler.size();
			cells.count = E;
			if( !n ) return cells;

			// Entries are in cell order, x first, so each slab of one coarse x is a
			// contiguous run; within a slab, sorting by the coarse (y,z) and then by
			// entry number groups the cells and keeps the sampler order inside them.
			std::vector< size_t > slab( res+1 );
			for( unsigned int X=0 ; X<=res ; X++ )
			{
				size_t lo = 0 , hi = E;
				while( lo<hi ){ size_t mid = ( lo+hi )/2 ; if( ( sampler[mid].cell[0]>>n )<(int)X ) lo = mid+1 ; else hi = mid; }
				slab[X] = lo;
			}
			typedef std::pair< unsigned long long , size_t > Keyed;
			std::vector< Keyed > keyed( E );
			std::vector< size_t > runs( res+1 , 0 );
			auto key = [&]( size_t i ){ const auto &c = sampler[i].cell ; return ( (unsigned long long)( c[1]>>n ) )*res + (unsigned long long)( c[2]>>n ); };
			// Slabs are few and heavy: one per block.
			_MassLoop( res , E , 1 , [&]( unsigned int , size_t X )
			{
				Keyed *k = keyed.data();
				for( size_t i=slab[X] ; i<slab[X+1] ; i++ ) k[i] = Keyed( key( i ) , i );
				std::sort( k + slab[X] , k + slab[X+1] );
				size_t r = 0;
				for( size_t i=slab[X] ; i<slab[X+1] ; i++ ) if( i==slab[X] || k[i].first!=k[i-1].first ) r++;
				runs[X+1] = r;
			} );
			for( unsigned int X=0 ; X<res ; X++ ) runs[X+1] += runs[X];

			cells.count = runs[res];
			cells.order.resize( E );
			cells.start.resize( cells.count+1 );
			cells.start[ cells.count ] = E;
			_MassLoop( res , E , 1 , [&]( unsigned int , size_t X )
			{
				size_t c = runs[X];
				for( size_t i=slab[X] ; i<slab[X+1] ; i++ )
				{
					if( i==slab[X] || keyed[i].first!=keyed[i-1].first ) cells.start[c++] = i;
					cells.order[i] = keyed[i].second;
				}
			} );
			return cells;
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor , typename Weigh >
		std::unique_ptr< typename ScalarFunctions< D >::_MassCell[] > ScalarFunctions< D >::_massCells( const Indexer &indexer , PositionFunctor &position , const OrderedSampler< 3 > &sampler , Weigh &weigh , const _SamplerCells &groups , unsigned int n , int *marks ) const
		{
			size_t C = groups.size();
			double res = (double)_res;
			std::unique_ptr< _MassCell[] > cells( new _MassCell[C] );
			_AdviseLargePages( cells.get() , sizeof( _MassCell ) * C );
			// Small blocks: at coarse depths a few cells hold all the samples.
			_MassLoop( C , sampler.sampleCount() + 8*C , 16 , [&]( unsigned int t , size_t c )
			{
				const std::array< int , 3 > &fine = sampler[ groups.entry( groups.begin( c ) ) ].cell;
				int cell[3] = { fine[0]>>n , fine[1]>>n , fine[2]>>n };
				double sums[36] = { 0 };
				bool anyWeight = false;
				for( size_t j=groups.begin( c ) ; j<groups.end( c ) ; j++ ) for( size_t i : sampler[ groups.entry( j ) ].sampleIndices )
				{
					Point< double , 3 > p = position( i );
					double w = weigh( i , p , t );
					if( w==0 ) continue;
					anyWeight = true;
					double q[3] , phi[8];
					for( int k=0 ; k<3 ; k++ ) q[k] = res * p[k] - cell[k];
					for( unsigned int a=0 ; a<8 ; a++ ) phi[a] = ( ( a>>2 )&1 ? q[0] : 1-q[0] ) * ( ( a>>1 )&1 ? q[1] : 1-q[1] ) * ( a&1 ? q[2] : 1-q[2] );
					for( unsigned int a=0 , k=0 ; a<8 ; a++ ) for( unsigned int b=0 ; b<=a ; b++ , k++ ) sums[k] += phi[a] * phi[b] * w;
				}
				_MassCell &out = cells[c];
				std::copy( sums , sums+36 , out.sums );
				if( !anyWeight ){ std::fill( out.corners , out.corners+8 , -1 ) ; return; }
				Point< double , 3 > centre;
				for( int k=0 ; k<3 ; k++ ) centre[k] = ( cell[k] + 0.5 ) / res;
				CornerIndices corners = indexer.fNeighbors( centre , t );
				for( unsigned int m=0 ; m<8 ; m++ )
				{
					out.corners[m] = corners[m]==NoIndex ? -1 : (int)corners[m];
					if( corners[m]!=NoIndex ) __atomic_store_n( marks + corners[m] , 1 , __ATOMIC_RELAXED );
				}
			} );
			return cells;
		}

		template< unsigned int D >
		size_t ScalarFunctions< D >::_RankMarks( int *marks , size_t count , std::vector< size_t > &before )
		{
			size_t blocks = ( count + _RankBlock - 1 ) / _RankBlock;
			before.assign( blocks+1 , 0 );
			auto blockEnd = [&]( size_t b ){ return std::min( count , (b+1)*_RankBlock ); };
			_MassLoop( blocks , count/8 , 1 , [&]( unsigned int , size_t b )
			{
				size_t r = 0;
				for( size_t i=b*_RankBlock ; i<blockEnd( b ) ; i++ ) r += marks[i]!=0;
				before[b+1] = r;
			} );
			for( size_t b=0 ; b<blocks ; b++ ) before[b+1] += before[b];
			_MassLoop( blocks , count/8 , 1 , [&]( unsigned int , size_t b )
			{
				int r = (int)before[b];
				for( size_t i=b*_RankBlock ; i<blockEnd( b ) ; i++ ) marks[i] = marks[i] ? r++ : -1;
			} );
			return before[blocks];
		}

		template< unsigned int D >
		typename ScalarFunctions< D >::_ZeroInts ScalarFunctions< D >::_CellsAround( const _MassCell *cells , size_t cellCount , const int *rank , size_t columns )
		{
			_ZeroInts around = _AllocateZeros( 8*columns );
			// Corner m of a cell sees it at position 7-m, so every entry has one writer.
			_MassLoop( cellCount , 8*cellCount , 128 , [&]( unsigned int , size_t c )
			{
				for( unsigned int m=0 ; m<8 ; m++ ) if( cells[c].corners[m]>=0 ) around[ 8*(size_t)rank[ cells[c].corners[m] ] + 7-m ] = (int)c+1;
			} );
			return around;
		}

		template< unsigned int D >
		unsigned int ScalarFunctions< D >::_MassColumn( const int *around , const _MassCell *cells , int *rows , double *values )
		{
			double v[27] = { 0 };
			int g[27];
			// Increasing k is increasing cell order, whichever corner the cells
			// are seen from.
			for( unsigned int k=0 ; k<8 ; k++ )
			{
				if( !around[k] ) continue;
				const _MassCell &cell = cells[ around[k]-1 ];
				unsigned int a = 7-k;
				for( unsigned int b=0 ; b<8 ; b++ ) if( cell.corners[b]>=0 )
				{
					unsigned int s = _CornerSlot( a , b );
					v[s] += cell.sums[ _MassPair( a , b ) ];
					g[s] = cell.corners[b];
				}
			}
			unsigned int count = 0;
			for( unsigned int k=0 ; k<27 ; k++ )
			{
				unsigned int s = _RowOrder[k];
				if( v[s]!=0 ) rows[count] = g[s] , values[count++] = v[s];
			}
			return count;
		}

		template< unsigned int D >
		void ScalarFunctions< D >::_FillMass( SparseMatrix &M , const int *around , const _MassCell *cells , size_t columns , const std::vector< size_t > &before )
		{
			// Column sizes, then their starts among the ranked columns.
			std::vector< size_t > start( columns+1 );
			start[0] = 0;
			_MassLoop( columns , 27*columns , 128 , [&]( unsigned int , size_t r )
			{
				int rows[27];
				double values[27];
				start[r+1] = _MassColumn( around+8*r , cells , rows , values );
			} );
			for( size_t r=0 ; r<columns ; r++ ) start[r+1] += start[r];
			if( start[columns]>(size_t)std::numeric_limits< int >::max() ) ERROR_OUT( "Too many matrix entries for 32-bit indices: " , start[columns] );

			M.resizeNonZeros( (Eigen::Index)start[columns] );
			int *inner = M.innerIndexPtr();
			double *values = M.valuePtr();
			_AdviseLargePages( values , sizeof( double ) * start[columns] );
			_AdviseLargePages( inner , sizeof( int ) * start[columns] );
			_MassLoop( columns , 27*columns , 128 , [&]( unsigned int , size_t r )
			{
				int rows[27] , filled = 0;
				double v[27];
				unsigned int k = _MassColumn( around+8*r , cells , rows , v );
				_ColumnWriter writer{ inner + start[r] , values + start[r] , &filled , (int)k };
				for( unsigned int i=0 ; i<k ; i++ ) writer.insert( (size_t)rows[i] , v[i] );
			} );

			// Ranks become column starts: a column starts after the ranked columns before it.
			size_t N = (size_t)M.cols();
			int *outer = M.outerIndexPtr();
			_MassLoop( before.size()-1 , N/8 , 1 , [&]( unsigned int , size_t b )
			{
				size_t r = before[b];
				for( size_t f=b*_RankBlock ; f<std::min( N , (b+1)*_RankBlock ) ; f++ )
				{
					bool ranked = outer[f]>=0;
					outer[f] = (int)start[r];
					r += ranked;
				}
			} );
			outer[N] = (int)start[columns];
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor , typename WeightFunctor >
		SparseMatrix ScalarFunctions< D >::deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , WeightFunctor weight ) const
		{
			unsigned int n;
			if( const char *error = _deltaMassRefinement( sampler.resolution() , n ) ) ERROR_OUT( error );
			auto weigh = [&]( size_t , Point< double , 3 > p , unsigned int t ){ return weight( p , t ); };
			return _deltaMass( indexer , position , sampler , weigh , n );
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor >
		SparseMatrix ScalarFunctions< D >::deltaMass( const Indexer &indexer , PositionFunctor position , const OrderedSampler< 3 > &sampler , const std::vector< double > &weights ) const
		{
			unsigned int n;
			if( const char *error = _deltaMassRefinement( sampler.resolution() , n ) ) ERROR_OUT( error );
			if( weights.size()!=sampler.sampleCount() ) ERROR_OUT( "Sample weights do not match the samples: " , weights.size() , " != " , sampler.sampleCount() );
			auto weigh = [&]( size_t i , Point< double , 3 > , unsigned int ){ return weights[i]; };
			return _deltaMass( indexer , position , sampler , weigh , n );
		}

		template< unsigned int D >
		template< typename Indexer , typename PositionFunctor , typename Weigh >
		SparseMatrix ScalarFunctions< D >::_deltaMass( const Indexer &indexer , PositionFunctor &position , const OrderedSampler< 3 > &sampler , Weigh &weigh , unsigned int n ) const
		{
			static_assert( D==3 , "operators are provided in 3D" );
			size_t N = indexer.functionNum();
			if( N>(size_t)std::numeric_limits< int >::max() ) ERROR_OUT( "Too many functions for 32-bit indices: " , N );
			_SamplerCells groups = _GroupSamplerCells( sampler , n , _res );
			if( groups.size()>(size_t)std::numeric_limits< int >::max()-1 ) ERROR_OUT( "Too many sample cells for 32-bit indices: " , groups.size() );

			// Only the columns of the functions some cell touches hold entries. Until
			// the fill, the matrix's column starts mark those functions, then hold
			// their ranks among them.
			SparseMatrix M( (Eigen::Index)N , (Eigen::Index)N );
			int *outer = M.outerIndexPtr();
			std::unique_ptr< _MassCell[] > cells = _massCells( indexer , position , sampler , weigh , groups , n , outer );
			std::vector< size_t > before;
			size_t columns = _RankMarks( outer , N , before );
			_ZeroInts around = _CellsAround( cells.get() , groups.size() , outer , columns );
			_FillMass( M , around.get() , cells.get() , columns , before );
			return M;
		}
	}
}

#endif // HAT_SCALARS_INCLUDED
