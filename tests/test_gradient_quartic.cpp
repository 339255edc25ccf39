#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Include/Hat.gradientQuartic.h"
#include "Include/Hat.scalars.h"

using namespace Tarsel;

namespace
{
	// The kernels sum in single precision from differences taken in double.
	const double SingleRelative = 1e-6;

	// int |grad f|^4 over the in-grid cells around the vertex, f given by its 27
	// neighbour values, by plain 3-point Gauss quadrature on each cell.
	double QuarticTerm( const double v[27] , const int offset[3] , int res )
	{
		const double node[3] = { 0.5 - std::sqrt( 0.15 ) , 0.5 , 0.5 + std::sqrt( 0.15 ) } , w[3] = { 5./18 , 8./18 , 5./18 };
		auto L = []( int c , double u ){ return c ? u : 1-u; };
		double sum = 0;
		for( int cx=0 ; cx<2 ; cx++ ) for( int cy=0 ; cy<2 ; cy++ ) for( int cz=0 ; cz<2 ; cz++ )
		{
			int cell[3] = { cx , cy , cz };
			bool inside = true;
			for( int k=0 ; k<3 ; k++ ) inside &= offset[k]-1+cell[k]>=0 && offset[k]-1+cell[k]<res;
			if( !inside ) continue;
			// The cell spans neighbours cell .. cell+1 per axis.
			double c[2][2][2];
			for( int a=0 ; a<2 ; a++ ) for( int b=0 ; b<2 ; b++ ) for( int d=0 ; d<2 ; d++ ) c[a][b][d] = v[ 9*( cx+a ) + 3*( cy+b ) + ( cz+d ) ];
			for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
			{
				double p[3] = { node[i] , node[j] , node[k] } , g[3] = { 0 , 0 , 0 };
				for( int a=0 ; a<2 ; a++ ) for( int b=0 ; b<2 ; b++ )
				{
					g[0] += ( c[1][a][b] - c[0][a][b] ) * L( a , p[1] ) * L( b , p[2] );
					g[1] += ( c[a][1][b] - c[a][0][b] ) * L( a , p[0] ) * L( b , p[2] );
					g[2] += ( c[a][b][1] - c[a][b][0] ) * L( a , p[0] ) * L( b , p[1] );
				}
				double g2 = g[0]*g[0] + g[1]*g[1] + g[2]*g[2];
				sum += w[i] * w[j] * w[k] * g2 * g2;
			}
		}
		return sum * res;
	}
}

// The coefficients are the quartic s -> Q(f + s phi_i) - Q(f): checked at five
// steps against direct quadrature, inside the grid and at its faces, edges and
// corners, on both code paths.
TEST( GradientQuartic , IsTheChangeOfTheQuarticTermAlongTheCoordinate )
{
	const int res = 8;
	const int offsets[][3] = { { 4 , 4 , 4 } , { 0 , 3 , 5 } , { 8 , 8 , 2 } , { 0 , 0 , 0 } , { 8 , 0 , 8 } };
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< double > u( -1 , 1 );
	for( const auto &o : offsets ) for( int trial=0 ; trial<4 ; trial++ )
	{
		double v[27];
		for( double &x : v ) x = u( rng );
		double base = QuarticTerm( v , o , res );
		double c[2][5];
		Hat::GradientQuarticAlongCoordinate( v , o , res , c[0] );
		Hat::GradientQuarticAlongCoordinatePortable( v , o , res , c[1] );
		for( int path=0 ; path<2 ; path++ )
		{
			EXPECT_EQ( c[path][0] , 0. );
			for( double s : { -2. , -0.5 , 0.75 , 1. , 3. } )
			{
				double z[27];
				for( int k=0 ; k<27 ; k++ ) z[k] = v[k];
				z[13] += s;
				double want = QuarticTerm( z , o , res ) - base;
				double got = 0 , size = 1 , power = 1;
				for( int k=1 ; k<5 ; k++ ) power *= s , got += c[path][k]*power , size += std::fabs( c[path][k]*power );
				EXPECT_NEAR( got , want , SingleRelative * size ) << "offset " << o[0] << " " << o[1] << " " << o[2] << ", s = " << s << ", path " << path;
			}
		}
	}
}

// With the cells' tensors folded in, the same pass gives the quartic unchanged
// and the tensor-weighted stiffness column of the cells that hold a tensor,
// against the per-cell column of ScalarFunctions, on both code paths.
TEST( GradientQuartic , FoldsInTheStiffnessColumnOfTheCellTensors )
{
	const unsigned int res = 8;
	const int offsets[][3] = { { 4 , 4 , 4 } , { 0 , 3 , 5 } , { 8 , 8 , 2 } , { 0 , 0 , 0 } };
	Hat::ScalarFunctions< 3 > sf( res );
	const Hat::ScalarFunctions< 3 >::CellStiffness table = sf.cellStiffness();
	std::mt19937 rng( 11 );
	std::uniform_real_distribution< double > u( -1 , 1 );
	for( const auto &o : offsets ) for( int trial=0 ; trial<4 ; trial++ )
	{
		double v[27];
		for( double &x : v ) x = u( rng );
		// Cell c is element c, but for one cell (by trial) that holds no tensor.
		Hat::StoredArray tensors( 6*8 );
		for( Hat::StoredScalar &t : tensors ) t = (Hat::StoredScalar)u( rng );
		Hat::NeighborsAndElements ne;
		ne.neighbors.fill( Hat::NoIndex );
		const Hat::StoredScalar *cellTensors[8];
		for( int c=0 ; c<8 ; c++ )
		{
			ne.elements[c] = c==2*trial ? Hat::NoIndex : (size_t)c;
			cellTensors[c] = c==2*trial ? nullptr : tensors.data() + 6*c;
		}
		double want , wantDiagonal , plain[5];
		Hat::ScalarFunctions< 3 >::StiffnessColumn( table , tensors , ne , Hat::Offset{ { o[0] , o[1] , o[2] } } , res , v , want , wantDiagonal );
		Hat::GradientQuarticAlongCoordinate( v , o , res , plain );
		for( int path=0 ; path<2 ; path++ )
		{
			double c[5] , product , diagonal;
			if( path ) Hat::GradientQuarticAndStiffnessAlongCoordinatePortable( v , o , res , cellTensors , table.table[0] , c , product , diagonal );
			else Hat::GradientQuarticAndStiffnessAlongCoordinate( v , o , res , cellTensors , table.table[0] , c , product , diagonal );
			const double scale = 1 + std::fabs( want ) + std::fabs( wantDiagonal );
			EXPECT_NEAR( product , want , SingleRelative * scale ) << "offset " << o[0] << " " << o[1] << " " << o[2] << ", path " << path;
			EXPECT_NEAR( diagonal , wantDiagonal , SingleRelative * scale ) << "offset " << o[0] << " " << o[1] << " " << o[2] << ", path " << path;
			for( int k=0 ; k<5 ; k++ ) EXPECT_NEAR( c[k] , plain[k] , SingleRelative * ( 1 + std::fabs( plain[k] ) ) ) << "coefficient " << k;
		}
	}
}
