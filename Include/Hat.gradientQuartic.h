// The quartic term int |grad f|^4 along one coordinate of a trilinear hat
// function f, by exact quadrature over the cells around the coordinate's vertex.
//
// With f_s = f + s phi_i, a = |grad f|^2, b = grad f . grad phi_i and
// c = |grad phi_i|^2, |grad f_s|^4 = ( a + 2 s b + s^2 c )^2, so
//   int |grad f_s|^4 = int a^2 + 4 s int ab + s^2 int ( 4 b^2 + 2 ac ) + 4 s^3 int bc + s^4 int c^2.
// On a cell every gradient component is bilinear in the other two coordinates,
// so the integrands have degree at most 4 per axis and three Gauss points per
// axis integrate them exactly. Working on the 27 neighbour coefficients is much
// cheaper than going through the pair stencil of the product space, which
// holds the same numbers; it is the innermost step of the solver.
//
// The differences between neighbour coefficients are taken in double, and the
// gradients and their sums in single precision, the eight cells in one AVX
// register: the coefficients come out to about seven digits of the cells'
// terms, far finer than the solver's steps need.
#ifndef HAT_GRADIENT_QUARTIC_INCLUDED
#define HAT_GRADIENT_QUARTIC_INCLUDED

#include "Include/Hat.storedScalar.h"

namespace Tarsel
{
	namespace Hat
	{
		// The coefficients c[1..4] of s -> int |grad( f + s phi_i )|^4 - int |grad f|^4
		// (c[0] = 0) over the in-grid cells of phi_i's support, in unit-cube units.
		// values holds f's coefficients at the 3x3x3 vertices around phi_i's vertex
		// (in NeighborSlot order, centre CentreSlot; 0 for absent functions),
		// offset is that vertex at resolution res (0 .. res per axis).
		void GradientQuarticAlongCoordinate( const double values[27] , const int offset[3] , unsigned int res , double c[5] );

		// In and out: the same, computed on four-lane (SSE) vectors only: what
		// processors without AVX2 and FMA run. The results agree up to rounding.
		void GradientQuarticAlongCoordinatePortable( const double values[27] , const int offset[3] , unsigned int res , double c[5] );

		// In: as GradientQuarticAlongCoordinate, and the field's packed tensor
		// (six entries, see SquareMatrix< double , 3 , 1 >) of each of the eight
		// cells around the vertex (numbered as CornerSlot, cell c at -1 + c's
		// corner; null for a cell that holds none) with cell, the tensor-weighted
		// stiffness table of a cell's corner 0 at this resolution: cell[i][b] =
		// int d phi_0 . ( E_i d phi_b ) for packed entry i (see
		// Hat::ScalarFunctions::CellStiffness). Out: c as there, and product =
		// (K f)_i and diagonal = K_ii for the tensor-weighted stiffness K of the
		// cells, from the same gathered corners: the reflection that puts phi_i at
		// a cell's corner 0 flips the signs of the off-diagonal entries it crosses.
		void GradientQuarticAndStiffnessAlongCoordinate( const double values[27] , const int offset[3] , unsigned int res , const StoredScalar *const tensors[8] , const double cell[6][8] , double c[5] , double &product , double &diagonal );

		// In and out: the same on four-lane (SSE) vectors only.
		void GradientQuarticAndStiffnessAlongCoordinatePortable( const double values[27] , const int offset[3] , unsigned int res , const StoredScalar *const tensors[8] , const double cell[6][8] , double c[5] , double &product , double &diagonal );
	}
}

#endif // HAT_GRADIENT_QUARTIC_INCLUDED
