// The stiffness of the scalar hat space weighted by a symmetric tensor field:
//   K[g][f] = integral of grad(phi_g)^T T(x) grad(phi_f),
// assembled, or applied column by column from the field's tensor per cell.
#ifndef HAT_TENSOR_STIFFNESS_INCLUDED
#define HAT_TENSOR_STIFFNESS_INCLUDED

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.h"
#include "Include/Hat.SquareMatrix.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.cellCorners.h"
#include "Tarsel/LargePages.h"
#include "Include/Hat.neighborColumns.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.sparseAssembly.h"

namespace Tarsel
{
	namespace Hat
	{
		// int grad phi_a^T grad phi_b over one cell at one resolution, one matrix
		// per packed tensor entry i (T_kl + T_lk off the diagonal): table[a][i][b],
		// corners a and b as in CornerVertex.
		template< unsigned int D >
		struct ScalarFunctions< D >::CellStiffness { double table[8][SquareMatrix< double , 3 , 1 >::Size][8]; };

		namespace TensorStiffness
		{
			static const unsigned int Packed = SquareMatrix< double , 3 , 1 >::Size;

			// Cell tables of the tensor-weighted stiffness at one resolution, cell 0,
			// for corners a (of f), b (of g) and u, with k, l over the axes:
			//   vertex[a][u*6+i][b] <- integral phi_u d_k(phi_a) d_l(phi_b)
			//   cell[a][i][b]       <- integral d_k(phi_a) d_l(phi_b)
			// Each 3x3 matrix is folded onto the packed symmetric order i (T_kl + T_lk
			// off the diagonal), so its Frobenius product with a packed symmetric
			// tensor is a six-term dot product; b runs fastest so that one cell's
			// eight couplings accumulate side by side.
			struct Tables
			{
				double vertex[8][8*Packed][8];
				double cell[8][Packed][8];

				// In: the resolution res. Out: both tables, integrated exactly.
				Tables( unsigned int res )
				{
					int e[3] = { 0 , 0 , 0 };
					ElementFunction< 3 > phi[8];
					std::array< ElementFunction< 3 > , 3 > dPhi[8];
					for( unsigned int a=0 ; a<8 ; a++ )
					{
						int v[3];
						ScalarFunctions< 3 >::CornerVertex( a , v );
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

			// In: a tensor. Out: its packed entries in packed, and whether it is non-zero.
			template< typename Scalar >
			bool KeepTensor( const SquareMatrix< double , 3 , 1 > &t , Scalar *packed )
			{
				for( unsigned int i=0 ; i<Packed ; i++ ) packed[i] = (Scalar)t.entries[i];
				return t.squareNorm()!=0;
			}

			// In: an indexer and a vertex (firstOrder) or cell tensor field F. Out:
			// every tensor of F kept in tensors, and the marks of the functions a
			// non-zero tensor reaches.
			template< typename Indexer , typename TensorField >
			std::vector< unsigned char > Activity( const Indexer &indexer , TensorField &F , bool firstOrder , std::unique_ptr< double[] > &tensors )
			{
				std::vector< unsigned char > active( indexer.functionNum() , 0 );
				auto mark = [&]( size_t f ){ if( f!=NoIndex ) __atomic_store_n( &active[f] , (unsigned char)1 , __ATOMIC_RELAXED ); };
				if( firstOrder )
				{
					// A vertex tensor is felt on every cell having the vertex as a
					// corner, i.e. by all functions of its 3x3x3 neighbourhood.
					tensors.reset( new double[ Packed * indexer.functionNum() ] );
					AdviseLargePages( tensors.get() , sizeof( double ) * Packed * indexer.functionNum() );
					ThreadPool::ParallelFor( indexer.functionNum() , [&]( unsigned int t , size_t u )
					{
						if( !KeepTensor( F( indexer.functionOffset( u ) , t ) , tensors.get() + Packed*u ) ) return;
						for( size_t f : indexer.functionNeighbors( u , t ) ) mark( f );
					} );
				}
				else
				{
					tensors.reset( new double[ Packed * indexer.elementNum() ] );
					AdviseLargePages( tensors.get() , sizeof( double ) * Packed * indexer.elementNum() );
					ThreadPool::ParallelFor( indexer.elementNum() , [&]( unsigned int t , size_t e )
					{
						if( !KeepTensor( F( indexer.elementOffset( e ) , t ) , tensors.get() + Packed*e ) ) return;
						for( size_t f : indexer.elementFunctions( e , t ) ) mark( f );
					} );
				}
				return active;
			}

			// In: the indexer at resolution res, the kept tensors and marks of
			// Activity, the tables and a function f. Out: column f of the
			// tensor-weighted stiffness written, its rows nearly ascending.
			template< typename Indexer , typename Scalar >
			void Column( const Indexer &indexer , unsigned int res , bool firstOrder , const Scalar *tensors , const Tables &tables , const std::vector< unsigned char > &active , unsigned int t , size_t f , SparseAssembly::ColumnWriter &column )
			{
				if( !active[f] ) return;
				NeighborsAndElements ne = indexer.functionNeighborsAndElements( f , t );
				Offset fo = indexer.functionOffset( f );
				double values[27];
				bool touched[27];
				for( unsigned int n=0 ; n<27 ; n++ ) values[n] = 0 , touched[n] = false;

				for( unsigned int c=0 ; c<8 ; c++ )
				{
					unsigned int cornerNeighbor[8];
					if( !CellAround( c , fo , (int)res , cornerNeighbor ) ) continue;
					unsigned int a = OppositeCorner( c );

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
					unsigned int n = NeighborRowOrder[k];
					if( touched[n] && values[n]!=0 ) column.insert( ne.neighbors[n] , values[n] );
				}
			}

			// In: the indexer at resolution res and the kept tensors and marks of
			// Activity. Out: the tensor-weighted stiffness.
			template< typename Indexer , typename Scalar >
			SparseMatrix FromTensors( const Indexer &indexer , unsigned int res , bool firstOrder , const Scalar *tensors , const std::vector< unsigned char > &active )
			{
				std::unique_ptr< Tables > tables( new Tables( res ) );
				auto count = [&]( unsigned int , size_t f )
				{
					if( !active[f] ) return (size_t)0;
					// Grid neighbours of f, the vertex itself included.
					Offset v = indexer.functionOffset( f );
					size_t n = 1;
					for( int i=0 ; i<3 ; i++ ) n *= 1 + ( v[i]>0 ? 1 : 0 ) + ( v[i]<(int)res ? 1 : 0 );
					return n;
				};
				auto fill = [&]( unsigned int t , size_t f , SparseAssembly::ColumnWriter &column ){ Column( indexer , res , firstOrder , tensors , *tables , active , t , f , column ); };
				size_t N = indexer.functionNum();
				return SparseAssembly::BuildByColumns( N , N , count , fill );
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
			std::vector< unsigned char > active = TensorStiffness::Activity( indexer , F , firstOrder , tensors );
			return TensorStiffness::FromTensors( indexer , _res , firstOrder , tensors.get() , active );
		}

		template< unsigned int D >
		template< typename Indexer , typename TensorField >
		StoredArray ScalarFunctions< D >::cellTensors( const Indexer &indexer , TensorField F , double *squareNormSum ) const
		{
			static const unsigned int Packed = TensorStiffness::Packed;
			StoredArray tensors( Packed * indexer.elementNum() );
			double sum = ThreadPool::ParallelSum( indexer.elementNum() , [&]( unsigned int t , size_t e )
			{
				const auto tensor = F( indexer.elementOffset( e ) , t );
				TensorStiffness::KeepTensor( tensor , tensors.data() + Packed*e );
				return tensor.squareNorm();
			} );
			if( squareNormSum ) *squareNormSum = sum;
			return tensors;
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::stiffness( const Indexer &indexer , const StoredArray &cellTensors ) const
		{
			static const unsigned int Packed = TensorStiffness::Packed;
			if( cellTensors.size()!=Packed * indexer.elementNum() ) ERROR_OUT( "Cell tensors do not match the elements: " , cellTensors.size() , " != " , Packed * indexer.elementNum() );
			std::vector< unsigned char > active( indexer.functionNum() , 0 );
			ThreadPool::ParallelFor( indexer.elementNum() , [&]( unsigned int t , size_t e )
			{
				bool nonZero = false;
				for( unsigned int i=0 ; i<Packed ; i++ ) nonZero |= cellTensors[Packed*e+i]!=0;
				if( nonZero ) for( size_t f : indexer.elementFunctions( e , t ) ) if( f!=NoIndex ) __atomic_store_n( &active[f] , (unsigned char)1 , __ATOMIC_RELAXED );
			} );
			return TensorStiffness::FromTensors( indexer , _res , false , cellTensors.data() , active );
		}

		template< unsigned int D >
		typename ScalarFunctions< D >::CellStiffness ScalarFunctions< D >::cellStiffness( void ) const
		{
			std::unique_ptr< TensorStiffness::Tables > tables( new TensorStiffness::Tables( _res ) );
			CellStiffness c;
			std::memcpy( c.table , tables->cell , sizeof( c.table ) );
			return c;
		}

		template< unsigned int D >
		void ScalarFunctions< D >::StiffnessColumn( const CellStiffness &table , const StoredArray &cellTensors , const NeighborsAndElements &ne , const Offset &offset , unsigned int res , const double values[27] , double &product , double &diagonal )
		{
			static const unsigned int Packed = TensorStiffness::Packed;
			// Summed in locals: through the references every step would wait on a
			// store and a load, the outputs possibly aliasing the inputs.
			double p = 0 , d = 0;
			for( unsigned int c=0 ; c<8 ; c++ )
			{
				size_t e = ne.elements[c];
				unsigned int slot[8];
				if( e==NoIndex || !CellAround( c , offset , (int)res , slot ) ) continue;
				const unsigned int a = OppositeCorner( c );
				double corner[8];
				for( unsigned int b=0 ; b<8 ; b++ ) corner[b] = values[ slot[b] ];
				const StoredScalar *S = cellTensors.data() + Packed*e;
				for( unsigned int i=0 ; i<Packed ; i++ )
				{
					double row = 0;
					for( unsigned int b=0 ; b<8 ; b++ ) row += table.table[a][i][b] * corner[b];
					p += S[i] * row;
					d += S[i] * table.table[a][i][a];
				}
			}
			product = p , diagonal = d;
		}
	}
}

#endif // HAT_TENSOR_STIFFNESS_INCLUDED
