// Element functions: hat functions, their derivatives and products of them,
// restricted to one cell of a regular grid.
//
// On one cell every such restriction is a single monomial
//   c * prod_i x_i^a[i] (1-x_i)^b[i]
// in the cell's local coordinates x in [0,1]^D, so products, first
// derivatives and exact integrals are closed-form; the integration tables of
// the hat spaces are computed from it, with no quadrature anywhere.
#ifndef HAT_INCLUDED
#define HAT_INCLUDED

#include <algorithm>
#include <array>
#include <cmath>

#include "Tarsel/Messages.h"

namespace Tarsel
{
	namespace Hat
	{
		template< unsigned int D >
		struct ElementFunction
		{
			double coefficient;
			int xPower[D] , oneMinusXPower[D];
			// Derivatives taken along each axis: each contributes a factor res
			// when the function is integrated in global coordinates.
			int derivatives[D];

			// The zero function.
			ElementFunction( void ) : coefficient( 0 )
			{
				for( unsigned int i=0 ; i<D ; i++ ) xPower[i] = oneMinusXPower[i] = derivatives[i] = 0;
			}

			// The restriction to element e of the hat function centred at vertex f
			// (D coordinates each); zero when e is outside the support of f.
			ElementFunction( const int *e , const int *f ) : ElementFunction()
			{
				for( unsigned int i=0 ; i<D ; i++ ) if( e[i]<f[i]-1 || e[i]>=f[i]+1 ) return;
				coefficient = 1.;
				for( unsigned int i=0 ; i<D ; i++ )
				{
					// Lower corner of the cell: the hat falls as 1-x; upper corner: rises as x.
					if( e[i]==f[i] ) oneMinusXPower[i] = 1;
					else xPower[i] = 1;
				}
			}

			// The gradient: component i is the derivative along axis i. Only
			// defined for restrictions of single hat functions (one linear factor
			// per axis); anything else is fatal.
			std::array< ElementFunction , D > d( void ) const
			{
				std::array< ElementFunction , D > g;
				for( unsigned int i=0 ; i<D ; i++ )
				{
					ElementFunction &di = g[i];
					di = *this;
					if( di.derivatives[i] ) ERROR_OUT( "Cannot compute second derivative" );
					if( di.xPower[i] )
					{
						if( di.oneMinusXPower[i] ) ERROR_OUT( "Derivative is not an ElementFunction" );
						di.coefficient *= di.xPower[i];
						di.xPower[i]--;
						di.derivatives[i] = 1;
					}
					else if( di.oneMinusXPower[i] )
					{
						di.coefficient *= -di.oneMinusXPower[i];
						di.oneMinusXPower[i]--;
						di.derivatives[i] = 1;
					}
				}
				return g;
			}

			// The product: coefficients multiply, exponents and derivative counts add.
			ElementFunction operator * ( const ElementFunction &f ) const
			{
				ElementFunction p;
				p.coefficient = coefficient * f.coefficient;
				for( unsigned int i=0 ; i<D ; i++ )
				{
					p.xPower[i] = xPower[i] + f.xPower[i];
					p.oneMinusXPower[i] = oneMinusXPower[i] + f.oneMinusXPower[i];
					p.derivatives[i] = derivatives[i] + f.derivatives[i];
				}
				return p;
			}

			// The exact integral over the element in global coordinates at
			// resolution res (cells of side 1/res).
			double integral( unsigned int res ) const
			{
				double value = coefficient;
				for( unsigned int i=0 ; i<D ; i++ )
					value *= _Beta( xPower[i] , oneMinusXPower[i] ) * _Power( (double)res , derivatives[i] ) / res;
				return value;
			}

		protected:
			// base^exponent by repeated products: exact, as std::pow is, while the
			// result is an integer below 2^53, and the tables call it hundreds of
			// thousands of times.
			static double _Power( double base , int exponent ){ double p = 1 ; for( int i=0 ; i<exponent ; i++ ) p *= base ; return p; }

			// Product of the integers lo..hi, 1 for an empty range.
			static double _RangeProduct( int lo , int hi ){ double p = 1 ; for( int i=lo ; i<=hi ; i++ ) p *= i ; return p; }

			// Integral of x^a (1-x)^b over [0,1] = a! b! / (a+b+1)!.
			static double _Beta( int a , int b )
			{
				int lo = std::min( a , b ) , hi = std::max( a , b );
				return _RangeProduct( 1 , lo ) / _RangeProduct( hi+1 , a+b+1 );
			}
		};
	}
}

#endif // HAT_INCLUDED
