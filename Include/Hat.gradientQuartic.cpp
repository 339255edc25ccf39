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
				}
			};

			// The neighbour slot of local corner k = CornerSlot( a , b , d ) of cell
			// CornerSlot( cx , cy , cz ): (1 +- a, 1 +- b, 1 +- d). A constant once the
			// loops over cells and corners are unrolled.
			constexpr int CellCorner( int cell , int k )
			{
				const int sx = ( cell>>2 )&1 ? 1 : -1 , sy = ( cell>>1 )&1 ? 1 : -1 , sz = cell&1 ? 1 : -1;
				return (int)NeighborSlot( 1 + sx*( ( k>>2 )&1 ) , 1 + sy*( ( k>>1 )&1 ) , 1 + sz*( k&1 ) );
			}

			// -1 where the reflection of cell CornerSlot( cx , cy , cz ) flips exactly
			// one of the two axes of packed tensor entry i, (0,0) (1,0) (1,1) (2,0)
			// (2,1) (2,2), else 1.
			constexpr float CellSign( int cell , int i )
			{
				const int row[6] = { 0 , 1 , 1 , 2 , 2 , 2 } , column[6] = { 0 , 0 , 1 , 0 , 1 , 2 };
				auto flips = [cell]( int axis ){ return ( ( cell>>( 2-axis ) )&1 )==0; };
				return flips( row[i] )!=flips( column[i] ) ? -1.f : 1.f;
			}

			// W cells at a time in GCC's portable vector type: eight single-precision
			// lanes fill an AVX register, four an SSE one.
			template< int W > struct Lanes { typedef float Type __attribute__(( vector_size( W*sizeof( float ) ) )); };
			template< int W > struct DoubleLanes { typedef double Type __attribute__(( vector_size( W*sizeof( double ) ) )); };

			// Bilinear interpolation of four corner differences at the 3x3 Gauss
			// nodes: out[3 u + v].
			template< typename V >
			inline __attribute__(( always_inline )) void Bilinear( const V &d00 , const V &d01 , const V &d10 , const V &d11 , const float lower[3] , const float upper[3] , V out[9] )
			{
				for( int u=0 ; u<3 ; u++ ) for( int v=0 ; v<3 ; v++ )
					out[3*u+v] = ( lower[u] * lower[v] ) * d00 + ( lower[u] * upper[v] ) * d01 + ( upper[u] * lower[v] ) * d10 + ( upper[u] * upper[v] ) * d11;
			}

			// The stiffness part of a kernel: the cells' tensors (null: none) and the
			// table of corner 0, or nothing at all.
			struct NoStiffness {};
			struct CellField { const StoredScalar *const *tensors; const double ( *cell )[8]; double product , diagonal; };

			// The tables of Tables in single precision, for the lanes, and the exact
			// quartic coefficient.
			struct FloatTables
			{
				float lower[3] , upper[3] , weight[27] , hatSlope[9] , weightedC[27];
				double cc;
				FloatTables( const Tables &T ) : cc( T.cc )
				{
					for( int q=0 ; q<3 ; q++ ) lower[q] = (float)T.lower[q] , upper[q] = (float)T.upper[q];
					for( int q=0 ; q<9 ; q++ ) hatSlope[q] = (float)T.hatSlope[q];
					for( int q=0 ; q<27 ; q++ ) weight[q] = (float)T.weight[q] , weightedC[q] = (float)T.weightedC[q];
				}
			};
			const FloatTables &FloatTable( void ){ static const FloatTables tables{ Tables() } ; return tables; }

			// The corner differences are taken in double and the rest is summed in
			// single precision: f's coefficients are large against its differences
			// between neighbours, so differences of rounded coefficients would lose
			// most of their digits, while the products and sums of the differences
			// keep about seven, far more than the solver's steps need.
			template< int W , typename Stiffness >
			inline __attribute__(( always_inline )) void Quartic( const double values[27] , const int offset[3] , unsigned int res , double c[5] , Stiffness &stiffness )
			{
				constexpr bool WithStiffness = std::is_same< Stiffness , CellField >::value;
				typedef typename Lanes< W >::Type V;
				const FloatTables &F = FloatTable();
				typedef typename DoubleLanes< W >::Type D;
				// Corner values per cell (one lane each), and 1 for a cell inside the
				// grid, 0 for one outside, whose terms are then zero. Gathered as plain
				// doubles and read as whole vectors: writing single lanes of a vector
				// stalls on the store forwarding.
				alignas( 64 ) double gathered[8][8] , inside[8];
				// The cells' tensors with the reflections' signs, by entry: zero for a
				// cell without one (outside the grid, or not an element).
				[[maybe_unused]] alignas( 64 ) float field[6][8];
				int cells = 0;
#pragma GCC unroll 8
				for( int cell=0 ; cell<8 ; cell++ )
				{
					const int side[3] = { ( cell>>2 )&1 , ( cell>>1 )&1 , cell&1 };
					bool in = true;
					for( int k=0 ; k<3 ; k++ ) in &= side[k] ? offset[k]<(int)res : offset[k]>0;
					cells += in , inside[cell] = in ? 1. : 0.;
#pragma GCC unroll 8
					for( int k=0 ; k<8 ; k++ ) gathered[k][cell] = values[ CellCorner( cell , k ) ];
					if constexpr( WithStiffness )
					{
						const StoredScalar *t = in ? stiffness.tensors[cell] : nullptr;
#pragma GCC unroll 6
						for( int i=0 ; i<6 ; i++ ) field[i][cell] = t ? CellSign( cell , i ) * t[i] : 0.f;
					}
				}
				// The difference high - low of two corners of the group's cells, taken
				// in double and rounded to single precision.
				auto difference = [&]( V &out , int high , int low , int group )
				{
					D h , l , m;
					std::memcpy( &h , &gathered[high][group] , sizeof( D ) );
					std::memcpy( &l , &gathered[low][group] , sizeof( D ) );
					std::memcpy( &m , &inside[group] , sizeof( D ) );
					out = __builtin_convertvector( ( h-l ) * m , V );
				};
				[[maybe_unused]] V kf = {} , kd = {};
				V ab = {} , bb = {} , ac = {} , bc = {};
				for( int group=0 ; group<8 ; group+=W )
				{
					// Along x corners 4-0, 5-1, 6-2, 7-3, along y 2-0, 3-1, 6-4, 7-5 and
					// along z 1-0, 3-2, 5-4, 7-6.
					static const int High[12] = { 4 , 5 , 6 , 7 , 2 , 3 , 6 , 7 , 1 , 3 , 5 , 7 } , Low[12] = { 0 , 1 , 2 , 3 , 0 , 1 , 4 , 5 , 0 , 2 , 4 , 6 };
					V d[12];
					for( int k=0 ; k<12 ; k++ ) difference( d[k] , High[k] , Low[k] , group );
					// Gradient components at the Gauss nodes of the two other axes: gx at
					// (qy,qz), gy at (qx,qz), gz at (qx,qy).
					V gx[9] , gy[9] , gz[9];
					Bilinear( d[0] , d[1] , d[2] , d[3] , F.lower , F.upper , gx );
					Bilinear( d[4] , d[5] , d[6] , d[7] , F.lower , F.upper , gy );
					Bilinear( d[8] , d[9] , d[10] , d[11] , F.lower , F.upper , gz );
					for( int x=0 ; x<3 ; x++ ) for( int y=0 ; y<3 ; y++ ) for( int z=0 ; z<3 ; z++ )
					{
						const int q = GaussPoint( x , y , z );
						const V Gx = gx[3*y+z] , Gy = gy[3*x+z] , Gz = gz[3*x+y];
						const V A = Gx*Gx + Gy*Gy + Gz*Gz;
						const V B = Gx*F.hatSlope[3*y+z] + Gy*F.hatSlope[3*x+z] + Gz*F.hatSlope[3*x+y];
						const V wB = F.weight[q] * B;
						ab += wB * A , bb += wB * B , ac += F.weightedC[q] * A , bc += F.weightedC[q] * B;
					}
					if constexpr( WithStiffness )
					{
						// Corner 0's row of the cell table sums to zero (constants have no
						// gradient), so the row applied to the values is the rest of the
						// row applied to the differences to corner 0.
						V e[8];
						for( int b=1 ; b<8 ; b++ ) difference( e[b] , b , 0 , group );
						for( int i=0 ; i<6 ; i++ )
						{
							V S , row = {};
							std::memcpy( &S , &field[i][group] , sizeof( V ) );
							for( int b=1 ; b<8 ; b++ ) row += (float)stiffness.cell[i][b] * e[b];
							kf += S * row , kd += S * (float)stiffness.cell[i][0];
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
				c[0] = 0 , c[1] = 4. * sab * r , c[2] = ( 4. * sbb + 2. * sac ) * r , c[3] = 4. * sbc * r , c[4] = cells * F.cc * r;
			}


#if defined( __x86_64__ ) && defined( __GNUC__ ) && !defined( __clang__ )
#define ORVANE_WIDE_QUARTIC
			__attribute__(( target( "arch=x86-64-v3" ) ))
			void QuarticWide( const double values[27] , const int offset[3] , unsigned int res , double c[5] ){ NoStiffness none ; Quartic< 8 >( values , offset , res , c , none ); }
			__attribute__(( target( "arch=x86-64-v3" ) ))
			void QuarticStiffnessWide( const double values[27] , const int offset[3] , unsigned int res , CellField &field , double c[5] ){ Quartic< 8 >( values , offset , res , c , field ); }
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

		void GradientQuarticAlongCoordinatePortable( const double values[27] , const int offset[3] , unsigned int res , double c[5] ){ NoStiffness none ; Quartic< 4 >( values , offset , res , c , none ); }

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
			Quartic< 4 >( values , offset , res , c , field );
			product = field.product , diagonal = field.diagonal;
		}
	}
}
