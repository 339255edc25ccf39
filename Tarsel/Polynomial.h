// Polynomials of one variable with fixed degree and real-root finding.
//
// The solvers' line minimisation differentiates a quartic along one
// coordinate into a cubic and asks for its real roots, so only degrees 2 and
// 3 need root finding; evaluation works for any degree.
#ifndef TARSEL_POLYNOMIAL_INCLUDED
#define TARSEL_POLYNOMIAL_INCLUDED

#include <cmath>

#include "Tarsel/Messages.h"

namespace Tarsel
{
	namespace Polynomial
	{
		template< unsigned int Dim , unsigned int Degree , typename Real , typename PReal > struct Polynomial;

		// Real cube root without a library call: h is scaled into [1,8] by powers
		// of 8, a linear first guess is refined by five Newton steps, and the
		// scale is undone.
		inline double CubeRoot( double h )
		{
			if( h==0 ) return 0;
			if( h<0 ) return -CubeRoot( -h );
			double scale = 1;
			while( h>8 ) h /= 8 , scale *= 2;
			while( h<1 ) h *= 8 , scale /= 2;
			double g = 1.5 - ( 1.5 - h/2.25 ) / 3;
			for( int i=0 ; i<5 ; i++ ) g -= ( g - h/(g*g) ) / 3;
			return g * scale;
		}

		// p(t) = sum_i coefficients[i] t^i.
		template< unsigned int Degree , typename Real , typename PReal >
		struct Polynomial< 1 , Degree , Real , PReal >
		{
			Real coefficients[Degree+1];

			// The zero polynomial.
			Polynomial( void ){ for( unsigned int i=0 ; i<=Degree ; i++ ) coefficients[i] = 0; }

			// The coefficient of t^i; an index above the degree is fatal.
			Real &coefficient( unsigned int i )
			{
				if( i>Degree ) ERROR_OUT( "degree out of bounds: " , i , " > " , Degree );
				return coefficients[i];
			}
			const Real &coefficient( unsigned int i ) const
			{
				if( i>Degree ) ERROR_OUT( "degree out of bounds: " , i , " > " , Degree );
				return coefficients[i];
			}

			// The value at t (Horner).
			Real operator()( PReal t ) const
			{
				Real v = coefficients[Degree];
				for( int i=(int)Degree-1 ; i>=0 ; i-- ) v = v * t + coefficients[i];
				return v;
			}

			// Writes the real roots into out (room for Degree values) and returns
			// how many were written. A constant term, or the imaginary part of a
			// complex pair, below epsilon in magnitude counts as zero.
			unsigned int roots( Real *out , double epsilon ) const
			{
				static_assert( Degree==2 || Degree==3 , "roots are provided for degrees 2 and 3" );
				if constexpr( Degree==2 ) return _QuadraticRoots( coefficients[0] , coefficients[1] , coefficients[2] , out , epsilon );
				else return _CubicRoots( coefficients , out , epsilon );
			}

		protected:
			static unsigned int _QuadraticRoots( Real c0 , Real c1 , Real c2 , Real *out , double eps )
			{
				if( std::fabs( c0 )<eps )
				{
					// t = 0 is a root; solve the remaining linear factor c1 + c2 t.
					out[0] = 0;
					if( std::fabs( c1 )<eps ){ out[1] = 0 ; return 2; }
					if( c2!=0 ){ out[1] = -c1 / c2 ; return 2; }
					return 1;
				}
				if( c2!=0 )
				{
					Real disc = c1*c1 - 4*c0*c2;
					if( disc<0 ) return 0;
					if( disc!=0 )
					{
						Real s = std::sqrt( disc );
						out[0] = ( -c1 - s ) / ( 2*c2 );
						out[1] = (  s - c1 ) / ( 2*c2 );
						return 2;
					}
					out[0] = -c1 / ( 2*c2 );
					return 1;
				}
				if( c1!=0 ){ out[0] = -c0 / c1 ; return 1; }
				return 0;
			}

			static unsigned int _CubicRoots( const Real *c , Real *out , double eps )
			{
				if( std::fabs( c[0] )<eps )
				{
					out[0] = 0;
					return _QuadraticRoots( c[1] , c[2] , c[3] , out+1 , eps ) + 1;
				}
				if( c[3]==0 ) return _QuadraticRoots( c[0] , c[1] , c[2] , out , eps );

				// Monic form t^3 + a t^2 + b t + cc.
				double a = c[2]/c[3] , b = c[1]/c[3] , cc = c[0]/c[3];
				double Q = ( a*a - 3*b ) / 9;
				double R = ( 2*a*a*a - 9*a*b + 27*cc ) / 54;
				double Q3 = Q*Q*Q , R2 = R*R;
				if( Q3>=R2 )
				{
					// Three real roots. Q3 == 0 means a triple root: any angle will do,
					// and using 0 avoids the 0/0 that would make every root NaN.
					double arg = Q3>0 ? R / std::sqrt( Q3 ) : 0;
					if( arg<-1 ) arg = -1;
					if( arg> 1 ) arg =  1;
					double theta = std::acos( arg );
					double s = -2 * std::sqrt( Q );
					out[0] = (Real)( s * std::cos(   theta            / 3 ) - a/3 );
					out[1] = (Real)( s * std::cos( ( theta + 2*M_PI ) / 3 ) - a/3 );
					out[2] = (Real)( s * std::cos( ( theta - 2*M_PI ) / 3 ) - a/3 );
					return 3;
				}
				double A = CubeRoot( std::fabs( R ) + std::sqrt( R2 - Q3 ) );
				if( R>=0 ) A = -A;
				double B = A==0 ? 0 : Q / A;
				out[0] = (Real)( A + B - a/3 );
				out[1] = (Real)( -( A + B ) / 2 - a/3 );
				double imaginary = std::sqrt( 3. ) / 2 * ( A - B );
				if( std::fabs( imaginary )<eps ){ out[2] = out[1] ; return 2; }
				return 1;
			}
		};
	}
}

#endif // TARSEL_POLYNOMIAL_INCLUDED
