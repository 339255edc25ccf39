// The tensor-weighted stiffness of a fine level seen from the next coarser
// one, P^T K P, formed cell by cell from the fine cell tensors without K, or
// from a K held by window slot; either as a sparse matrix or by window slot.
#ifndef HAT_GALERKIN_STIFFNESS_INCLUDED
#define HAT_GALERKIN_STIFFNESS_INCLUDED

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"
#include "Include/Hat.hierarchy.h"
#include "Include/Hat.neighborColumns.h"
#include "Include/Hat.neighborhood.h"
#include "Include/Hat.scalars.h"
#include "Include/Hat.sparseAssembly.h"
#include "Include/Hat.tensorStiffness.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace GalerkinStiffness
		{
			using TensorStiffness::Packed;

			// In: the offset m of a fine vertex from the coarse vertex 2v, along one
			// axis. Out: the coarse hat at v there.
			inline double CoarseHat( int m ){ return m==0 ? 1. : ( m==1 || m==-1 ? 0.5 : 0. ); }

			// A fine cell under a coarse hat, lower corner at offset in [-2,1]^3 from
			// 2v: the corners' slots in the child window, and the eight coarse
			// neighbours (slots around v, as NeighborSlot) that the cell's corners
			// refine into, two along each axis. H[i][k] is what tensor entry i of the
			// cell hands on to neighbour slot[k]: K_e u, u the coarse hat at the
			// cell's corners, each corner's share passed on to the coarse hats it
			// refines. reach has the bits of the eight slots.
			struct CellHat { double H[Packed][8]; int corner[8]; int offset[3]; int slot[8]; uint32_t reach; };

			// In: the fine CellStiffness table. Out: the 64 fine cells under a coarse
			// hat, cell 16 (cx+2) + 4 (cy+2) + (cz+2).
			inline std::vector< CellHat > CellHats( const double table[8][Packed][8] )
			{
				std::vector< CellHat > cells( 64 );
				// A fine cell with lower corner c along an axis has its corners c and c+1
				// under the coarse hats at q with |m - 2q| <= 1: q in {-1,0} for c < 0,
				// {0,1} otherwise.
				auto firstParent = []( int c ){ return c<0 ? -1 : 0; };
				for( int cx=-2 ; cx<2 ; cx++ ) for( int cy=-2 ; cy<2 ; cy++ ) for( int cz=-2 ; cz<2 ; cz++ )
				{
					CellHat &h = cells[ 16*( cx+2 ) + 4*( cy+2 ) + ( cz+2 ) ];
					h.offset[0] = cx , h.offset[1] = cy , h.offset[2] = cz;
					double u[8];
					for( int a=0 ; a<8 ; a++ )
					{
						int v[3];
						ScalarFunctions< 3 >::CornerVertex( a , v );
						u[a] = CoarseHat( cx+v[0] ) * CoarseHat( cy+v[1] ) * CoarseHat( cz+v[2] );
						h.corner[a] = ChildWindow::Index( cx+v[0] , cy+v[1] , cz+v[2] );
					}
					const int q0[3] = { firstParent( cx ) , firstParent( cy ) , firstParent( cz ) };
					h.reach = 0;
					for( int k=0 ; k<8 ; k++ )
					{
						int q[3];
						ScalarFunctions< 3 >::CornerVertex( k , q );
						h.slot[k] = NeighborSlot( q0[0]+q[0]+1 , q0[1]+q[1]+1 , q0[2]+q[2]+1 );
						h.reach |= (uint32_t)1<<h.slot[k];
					}
					for( unsigned int i=0 ; i<Packed ; i++ ) for( int k=0 ; k<8 ; k++ ) h.H[i][k] = 0;
					for( int b=0 ; b<8 ; b++ )
					{
						int v[3];
						ScalarFunctions< 3 >::CornerVertex( b , v );
						double G[Packed] = {};
						for( unsigned int i=0 ; i<Packed ; i++ ) for( int a=0 ; a<8 ; a++ ) G[i] += table[a][i][b] * u[a];
						for( int k=0 ; k<8 ; k++ )
						{
							int q[3];
							ScalarFunctions< 3 >::CornerVertex( k , q );
							const double share = CoarseHat( cx+v[0]-2*( q0[0]+q[0] ) ) * CoarseHat( cy+v[1]-2*( q0[1]+q[1] ) ) * CoarseHat( cz+v[2]-2*( q0[2]+q[2] ) );
							for( unsigned int i=0 ; i<Packed ; i++ ) h.H[i][k] += share * G[i];
						}
					}
				}
				return cells;
			}

			// In: the fine cell tensors and a fine element e. Out: whether its tensor is not zero.
			inline bool HasTensor( const StoredArray &cellTensors , size_t e )
			{
				const StoredScalar *S = cellTensors.data() + Packed*e;
				bool nonZero = false;
				for( unsigned int i=0 ; i<Packed ; i++ ) nonZero |= S[i]!=0;
				return nonZero;
			}

			// In: as Column. Out: a bound on the entries Column writes, without
			// forming them: the present neighbours of a that the fine cells with a
			// tensor reach. Only products that cancel to zero make it loose.
			template< typename Indexer >
			size_t ColumnBound( const Indexer &coarse , const std::vector< CellHat > &cells , const StoredArray &cellTensors , unsigned int t , size_t a )
			{
				const ChildWindow w = coarse.childWindow( a , t );
				uint32_t reached = 0;
				for( const CellHat &h : cells )
				{
					if( ( reached | h.reach )==reached ) continue;
					size_t e = w.elements[ ChildWindow::Index( h.offset[0] , h.offset[1] , h.offset[2] ) ];
					if( e!=NoIndex && HasTensor( cellTensors , e ) ) reached |= h.reach;
				}
				if( !reached ) return 0;
				const NeighborIndices n = coarse.functionNeighbors( a , t );
				size_t count = 0;
				for( unsigned int slot=0 ; slot<27 ; slot++ ) if( ( ( reached>>slot ) & 1 ) && n[slot]!=NoIndex ) count++;
				return count;
			}

			// In: the coarse indexer, the CellHats, the fine cell tensors and a
			// coarse function a with its neighbours n. Out: column a of P^T K P by
			// window slot (0 where no fine cell couples, and at absent neighbours),
			// and which slots a fine cell reached.
			template< typename Indexer >
			void SlotColumn( const Indexer &coarse , const std::vector< CellHat > &cells , const StoredArray &cellTensors , unsigned int t , size_t a , const NeighborIndices &n , double values[27] , bool touched[27] )
			{
				const ChildWindow w = coarse.childWindow( a , t );
				for( int k=0 ; k<27 ; k++ ) values[k] = 0 , touched[k] = false;
				for( const CellHat &h : cells )
				{
					size_t e = w.elements[ ChildWindow::Index( h.offset[0] , h.offset[1] , h.offset[2] ) ];
					if( e==NoIndex ) continue;
					if( !HasTensor( cellTensors , e ) ) continue;
					const StoredScalar *S = cellTensors.data() + Packed*e;
					// Both hierarchies give every element all eight corner functions.
					for( int b=0 ; b<8 ; b++ ) if( w.functions[ h.corner[b] ]==NoIndex ) ERROR_OUT( "Element without all its corner functions: " , e );
					double v[8] = {};
					for( unsigned int i=0 ; i<Packed ; i++ ) for( int k=0 ; k<8 ; k++ ) v[k] += S[i] * h.H[i][k];
					for( int k=0 ; k<8 ; k++ ) values[ h.slot[k] ] += v[k] , touched[ h.slot[k] ] = true;
				}
				for( int k=0 ; k<27 ; k++ ) if( n[k]==NoIndex ) values[k] = 0 , touched[k] = false;
			}

			// In: as SlotColumn. Out: column a of P^T K P written, rows nearly
			// ascending, entries that come out zero left out.
			template< typename Indexer >
			void Column( const Indexer &coarse , const std::vector< CellHat > &cells , const StoredArray &cellTensors , unsigned int t , size_t a , SparseAssembly::ColumnWriter &column )
			{
				const NeighborIndices n = coarse.functionNeighbors( a , t );
				double values[27];
				bool touched[27];
				SlotColumn( coarse , cells , cellTensors , t , a , n , values , touched );
				for( int k=0 ; k<27 ; k++ )
				{
					unsigned int slot = NeighborRowOrder[k];
					if( touched[slot] && values[slot]!=0 ) column.insert( n[slot] , values[slot] );
				}
			}
		}

		namespace GalerkinStiffness
		{
			// In: the coarse indexer, a fine operator K by window slot (27 entries per
			// fine function, NeighborSlot order, 0 at absent neighbours), a thread
			// and a coarse function a. Out: column a of P^T K P by window slot.
			// P e_a is a's hat on the 3x3x3 fine vertices around 2a, K P e_a lives on
			// the 5x5x5 around it, and P^T hands each of those on to the coarse hats
			// over it.
			template< typename Indexer >
			void SlotColumnFromSlots( const Indexer &coarse , const StoredArray &fineSlots , unsigned int t , size_t a , double values[27] )
			{
				const ChildWindow w = coarse.childWindow( a , t );
				const NeighborIndices n = coarse.functionNeighbors( a , t );
				double u[125] = {};
				for( int gx=-1 ; gx<=1 ; gx++ ) for( int gy=-1 ; gy<=1 ; gy++ ) for( int gz=-1 ; gz<=1 ; gz++ )
				{
					size_t g = w.functions[ ChildWindow::Index( gx , gy , gz ) ];
					if( g==NoIndex ) continue;
					const double weight = CoarseHat( gx ) * CoarseHat( gy ) * CoarseHat( gz );
					const StoredScalar *k = fineSlots.data() + 27*g;
					for( int sx=0 ; sx<3 ; sx++ ) for( int sy=0 ; sy<3 ; sy++ ) for( int sz=0 ; sz<3 ; sz++ )
						u[ ChildWindow::Index( gx+sx-1 , gy+sy-1 , gz+sz-1 ) ] += weight * k[ NeighborSlot( sx , sy , sz ) ];
				}
				for( int qx=0 ; qx<3 ; qx++ ) for( int qy=0 ; qy<3 ; qy++ ) for( int qz=0 ; qz<3 ; qz++ )
				{
					const unsigned int slot = NeighborSlot( qx , qy , qz );
					double v = 0;
					if( n[slot]!=NoIndex )
					{
						// The fine vertices under the coarse hat at q, inside the 5x5x5.
						const int cx = 2*( qx-1 ) , cy = 2*( qy-1 ) , cz = 2*( qz-1 );
						for( int mx=std::max( -2 , cx-1 ) ; mx<=std::min( 2 , cx+1 ) ; mx++ )
							for( int my=std::max( -2 , cy-1 ) ; my<=std::min( 2 , cy+1 ) ; my++ )
								for( int mz=std::max( -2 , cz-1 ) ; mz<=std::min( 2 , cz+1 ) ; mz++ )
								{
									const int m = ChildWindow::Index( mx , my , mz );
									if( w.functions[m]!=NoIndex ) v += CoarseHat( mx-cx ) * CoarseHat( my-cy ) * CoarseHat( mz-cz ) * u[m];
								}
					}
					values[slot] = v;
				}
			}

			// In: the function count N and column( thread , a , values ), which
			// forms column a by window slot in values. Out: the N columns, stored.
			template< typename ColumnFunction >
			StoredArray SlotsByColumn( size_t N , ColumnFunction column )
			{
				StoredArray slots( 27*N );
				ThreadPool::ParallelFor( N , [&]( unsigned int t , size_t a )
				{
					double values[27];
					column( t , a , values );
					for( int k=0 ; k<27 ; k++ ) slots[ 27*a + k ] = (StoredScalar)values[k];
				} );
				return slots;
			}

			// In: an indexer and an operator K by window slot over its functions (as
			// SlotColumnFromSlots takes it). Out: K as a sparse matrix, zeros left out.
			template< typename Indexer >
			SparseMatrix SlotMatrix( const Indexer &indexer , const StoredArray &slots )
			{
				auto count = [&]( unsigned int , size_t a ){ size_t c = 0 ; for( int k=0 ; k<27 ; k++ ) c += slots[ 27*a + k ]!=0 ; return c; };
				auto fill = [&]( unsigned int t , size_t a , SparseAssembly::ColumnWriter &column )
				{
					const NeighborIndices n = indexer.functionNeighbors( a , t );
					for( int k=0 ; k<27 ; k++ )
					{
						const unsigned int slot = NeighborRowOrder[k];
						const double v = slots[ 27*a + slot ];
						if( v!=0 ) column.insert( n[slot] , v );
					}
				};
				size_t N = indexer.functionNum();
				return SparseAssembly::BuildByColumns( N , N , count , fill );
			}
		}

		template< unsigned int D >
		std::vector< GalerkinStiffness::CellHat > ScalarFunctions< D >::_coarseCellHats( unsigned int coarseRes ) const
		{
			if( coarseRes*2!=_res ) ERROR_OUT( "Coarse resolution does not halve this one: " , coarseRes , " * 2 != " , _res );
			const CellStiffness table = cellStiffness();
			return GalerkinStiffness::CellHats( table.table );
		}

		template< unsigned int D >
		template< typename Indexer >
		StoredArray ScalarFunctions< D >::galerkinStiffnessSlots( const Indexer &coarse , const StoredArray &cellTensors ) const
		{
			const std::vector< GalerkinStiffness::CellHat > cells = _coarseCellHats( coarse.resolution() );
			return GalerkinStiffness::SlotsByColumn( coarse.functionNum() , [&]( unsigned int t , size_t a , double values[27] )
			{
				bool touched[27];
				GalerkinStiffness::SlotColumn( coarse , cells , cellTensors , t , a , coarse.functionNeighbors( a , t ) , values , touched );
			} );
		}

		template< unsigned int D >
		template< typename Indexer >
		StoredArray ScalarFunctions< D >::galerkinSlots( const Indexer &coarse , const StoredArray &fineSlots ) const
		{
			if( coarse.resolution()*2!=_res ) ERROR_OUT( "Coarse resolution does not halve this one: " , coarse.resolution() , " * 2 != " , _res );
			return GalerkinStiffness::SlotsByColumn( coarse.functionNum() , [&]( unsigned int t , size_t a , double values[27] ){ GalerkinStiffness::SlotColumnFromSlots( coarse , fineSlots , t , a , values ); } );
		}

		template< unsigned int D >
		template< typename Indexer >
		SparseMatrix ScalarFunctions< D >::galerkinStiffness( const Indexer &coarse , const StoredArray &cellTensors ) const
		{
			const std::vector< GalerkinStiffness::CellHat > cells = _coarseCellHats( coarse.resolution() );
			auto bound = [&]( unsigned int t , size_t a ){ return GalerkinStiffness::ColumnBound( coarse , cells , cellTensors , t , a ); };
			auto fill = [&]( unsigned int t , size_t a , SparseAssembly::ColumnWriter &column ){ GalerkinStiffness::Column( coarse , cells , cellTensors , t , a , column ); };
			size_t N = coarse.functionNum();
			// Far from the samples the field vanishes and so do many columns: the
			// bound gives them no room, and each column is formed only once.
			return SparseAssembly::BuildByColumns( N , N , bound , fill );
		}
	}
}

#endif // HAT_GALERKIN_STIFFNESS_INCLUDED
