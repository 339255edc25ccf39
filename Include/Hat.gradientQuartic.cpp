#include "Include/Hat.gradientQuartic.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "Include/Hat.neighborhood.h"

namespace Tarsel
{
	namespace Hat
	{
		namespace
		{
			// The number of the Gauss point at nodes x, y, z (0..2 each), x slowest.
			constexpr int GaussPoint( int x , int y , int z ){ return 9*x + 3*y + z; }

			// The 8 cells around the vertex are worked on side by side (one lane
			// each), every cell reflected so that phi_i sits at its corner (0,0,0).
			// A reflection flips one gradient component of both f and phi_i, which
			// leaves a, b and c alone.
			struct Tables
			{
				double lower[3] , upper[3];   // 1-t and t at the Gauss nodes t
				double weight[27];            // w_qx w_qy w_qz
				double hatSlope[9];           // d phi_i / dx at (qy,qz), -(1-t_qy)(1-t_qz); the same table serves y and z
				double weightedC[27];         // weight * |grad phi_i|^2
				double cc;                    // int |grad phi_i|^4 over one cell
				int corner[8][8];             // [cell CornerSlot( cx , cy , cz )][local corner CornerSlot( a , b , d )] -> neighbour slot
				double sign[8][6];            // [cell][packed entry (k,l)]: -1 where the cell's reflection flips exactly one of axes k and l

				Tables( void )
				{
					const double node[3] = { 0.5 - std::sqrt( 0.15 ) , 0.5 , 0.5 + std::sqrt( 0.15 ) } , w[3] = { 5./18 , 8./18 , 5./18 };
					for( int q=0 ; q<3 ; q++ ) lower[q] = 1. - node[q] , upper[q] = node[q];
					for( int a=0 ; a<3 ; a++ ) for( int b=0 ; b<3 ; b++ ) hatSlope[3*a+b] = -lower[a] * lower[b];
					cc = 0;
					for( int x=0 ; x<3 ; x++ ) for( int y=0 ; y<3 ; y++ ) for( int z=0 ; z<3 ; z++ )
					{
						int q = GaussPoint( x , y , z );
						double ex = hatSlope[3*y+z] , ey = hatSlope[3*x+z] , ez = hatSlope[3*x+y];
						double c = ex*ex + ey*ey + ez*ez;
						weight[q] = w[x] * w[y] * w[z];
						weightedC[q] = weight[q] * c;
						cc += weight[q] * c * c;
					}
					// Local corner (a,b,d) of cell (cx,cy,cz) is neighbour (1 +- a, 1 +- b, 1 +- d).
					for( int cell=0 ; cell<8 ; cell++ )
					{
						int sx = ( cell>>2 )&1 ? 1 : -1 , sy = ( cell>>1 )&1 ? 1 : -1 , sz = cell&1 ? 1 : -1;
						for( int k=0 ; k<8 ; k++ ) corner[cell][k] = (int)NeighborSlot( 1 + sx*( ( k>>2 )&1 ) , 1 + sy*( ( k>>1 )&1 ) , 1 + sz*( k&1 ) );
						// Packed entries (0,0) (1,0) (1,1) (2,0) (2,1) (2,2).
						const int s[3] = { sx , sy , sz } , row[6] = { 0 , 1 , 1 , 2 , 2 , 2 } , column[6] = { 0 , 0 , 1 , 0 , 1 , 2 };
						for( int i=0 ; i<6 ; i++ ) sign[cell][i] = (double)( s[ row[i] ] * s[ column[i] ] );
					}
				}
			};

			const Tables &Table( void ){ static const Tables tables ; return tables; }

			// W cells at a time in GCC's portable vector type: four lanes fill an AVX
			// register, two an SSE one.
			template< int W > struct Lanes { typedef double Type __attribute__(( vector_size( W*sizeof( double ) ) )); };

			// Bilinear interpolation of four corner differences at the 3x3 Gauss
			// nodes: out[3 u + v].
			template< typename V >
			inline __attribute__(( always_inline )) void Bilinear( const V &d00 , const V &d01 , const V &d10 , const V &d11 , const Tables &T , V out[9] )
			{
				for( int u=0 ; u<3 ; u++ ) for( int v=0 ; v<3 ; v++ )
					out[3*u+v] = ( T.lower[u] * T.lower[v] ) * d00 + ( T.lower[u] * T.upper[v] ) * d01 + ( T.upper[u] * T.lower[v] ) * d10 + ( T.upper[u] * T.upper[v] ) * d11;
			}

			// The stiffness part of a kernel: the cells' tensors (null: none) and the
			// table of corner 0, or nothing at all.
			struct NoStiffness {};
			struct CellField { const StoredScalar *const *tensors; const double ( *cell )[8]; double product , diagonal; };

			template< int W , typename Stiffness >
			inline __attribute__(( always_inline )) void Quartic( const double values[27] , const int offset[3] , unsigned int res , double c[5] , Stiffness &stiffness )
			{
				constexpr bool WithStiffness = std::is_same< Stiffness , CellField >::value;
				typedef typename Lanes< W >::Type V;
				const Tables &T = Table();
				// Corner values per cell; a cell outside the grid gets zeros, which add
				// nothing. Gathered as plain doubles and read as whole vectors: writing
				// single lanes of a vector stalls on the store forwarding.
				alignas( 64 ) double gathered[8][8];
				// The cells' tensors with the reflections' signs, by entry: zero for a
				// cell without one (outside the grid, or not an element).
				[[maybe_unused]] alignas( 64 ) double field[6][8];
				int cells = 0;
				for( int cell=0 ; cell<8 ; cell++ )
				{
					const int side[3] = { ( cell>>2 )&1 , ( cell>>1 )&1 , cell&1 };
					bool inside = true;
					for( int k=0 ; k<3 ; k++ ) inside &= side[k] ? offset[k]<(int)res : offset[k]>0;
					cells += inside;
					for( int k=0 ; k<8 ; k++ ) gathered[k][cell] = inside ? values[ T.corner[cell][k] ] : 0.;
					if constexpr( WithStiffness )
					{
						const StoredScalar *t = inside ? stiffness.tensors[cell] : nullptr;
						for( int i=0 ; i<6 ; i++ ) field[i][cell] = t ? T.sign[cell][i] * (double)t[i] : 0.;
					}
				}
				[[maybe_unused]] V kf = {} , kd = {};
				V ab = {} , bb = {} , ac = {} , bc = {};
				for( int group=0 ; group<8 ; group+=W )
				{
					V v[8];
					for( int k=0 ; k<8 ; k++ ) std::memcpy( &v[k] , &gathered[k][group] , sizeof( V ) );
					// Gradient components at the Gauss nodes of the two other axes, from the
					// differences along each axis: gx at (qy,qz), gy at (qx,qz), gz at (qx,qy).
					V gx[9] , gy[9] , gz[9];
					Bilinear( v[4]-v[0] , v[5]-v[1] , v[6]-v[2] , v[7]-v[3] , T , gx );
					Bilinear( v[2]-v[0] , v[3]-v[1] , v[6]-v[4] , v[7]-v[5] , T , gy );
					Bilinear( v[1]-v[0] , v[3]-v[2] , v[5]-v[4] , v[7]-v[6] , T , gz );
					for( int x=0 ; x<3 ; x++ ) for( int y=0 ; y<3 ; y++ ) for( int z=0 ; z<3 ; z++ )
					{
						const int q = GaussPoint( x , y , z );
						const V Gx = gx[3*y+z] , Gy = gy[3*x+z] , Gz = gz[3*x+y];
						const V A = Gx*Gx + Gy*Gy + Gz*Gz;
						const V B = Gx*T.hatSlope[3*y+z] + Gy*T.hatSlope[3*x+z] + Gz*T.hatSlope[3*x+y];
						const V wB = T.weight[q] * B;
						ab += wB * A , bb += wB * B , ac += T.weightedC[q] * A , bc += T.weightedC[q] * B;
					}
					if constexpr( WithStiffness )
					{
						for( int i=0 ; i<6 ; i++ )
						{
							V S , row = {};
							std::memcpy( &S , &field[i][group] , sizeof( V ) );
							for( int b=0 ; b<8 ; b++ ) row += stiffness.cell[i][b] * v[b];
							kf += S * row , kd += S * stiffness.cell[i][0];
						}
					}
				}
				if constexpr( WithStiffness )
				{
					double p = 0 , d = 0;
					for( int l=0 ; l<W ; l++ ) p += kf[l] , d += kd[l];
					stiffness.product = p , stiffness.diagonal = d;
				}
				double sab = 0 , sbb = 0 , sac = 0 , sbc = 0;
				for( int l=0 ; l<W ; l++ ) sab += ab[l] , sbb += bb[l] , sac += ac[l] , sbc += bc[l];
				// Local gradients are res times smaller and a cell's volume is res^-3.
				const double r = (double)res;
				c[0] = 0 , c[1] = 4. * sab * r , c[2] = ( 4. * sbb + 2. * sac ) * r , c[3] = 4. * sbc * r , c[4] = cells * T.cc * r;
			}


#if defined( __x86_64__ ) && defined( __GNUC__ ) && !defined( __clang__ )
#define ORVANE_WIDE_QUARTIC
			__attribute__(( target( "arch=x86-64-v3" ) ))
			void QuarticWide( const double values[27] , const int offset[3] , unsigned int res , double c[5] ){ NoStiffness none ; Quartic< 4 >( values , offset , res , c , none ); }
			__attribute__(( target( "arch=x86-64-v3" ) ))
			void QuarticStiffnessWide( const double values[27] , const int offset[3] , unsigned int res , CellField &field , double c[5] ){ Quartic< 4 >( values , offset , res , c , field ); }
#endif
		}

		void GradientQuarticAlongCoordinate( const double values[27] , const int offset[3] , unsigned int res , double c[5] )
		{
#ifdef ORVANE_WIDE_QUARTIC
			// Chosen once per process from what the processor offers.
			static const bool wide = __builtin_cpu_supports( "avx2" ) && __builtin_cpu_supports( "fma" );
			if( wide ) return QuarticWide( values , offset , res , c );
#endif
			GradientQuarticAlongCoordinatePortable( values , offset , res , c );
		}

		void GradientQuarticAlongCoordinatePortable( const double values[27] , const int offset[3] , unsigned int res , double c[5] ){ NoStiffness none ; Quartic< 2 >( values , offset , res , c , none ); }

		void GradientQuarticAndStiffnessAlongCoordinate( const double values[27] , const int offset[3] , unsigned int res , const StoredScalar *const tensors[8] , const double cell[6][8] , double c[5] , double &product , double &diagonal )
		{
#ifdef ORVANE_WIDE_QUARTIC
			static const bool wide = __builtin_cpu_supports( "avx2" ) && __builtin_cpu_supports( "fma" );
			if( wide )
			{
				CellField field{ tensors , cell , 0 , 0 };
				QuarticStiffnessWide( values , offset , res , field , c );
				product = field.product , diagonal = field.diagonal;
				return;
			}
#endif
			GradientQuarticAndStiffnessAlongCoordinatePortable( values , offset , res , tensors , cell , c , product , diagonal );
		}

		void GradientQuarticAndStiffnessAlongCoordinatePortable( const double values[27] , const int offset[3] , unsigned int res , const StoredScalar *const tensors[8] , const double cell[6][8] , double c[5] , double &product , double &diagonal )
		{
			CellField field{ tensors , cell , 0 , 0 };
			Quartic< 2 >( values , offset , res , c , field );
			product = field.product , diagonal = field.diagonal;
		}
	}
}
