// Packed symmetric tensor: the lower triangle row by row, so for Dim = 3 the
// six entries are (0,0), (1,0), (1,1), (2,0), (2,1), (2,2).
#ifndef HAT_SQUARE_MATRIX_INCLUDED
#define HAT_SQUARE_MATRIX_INCLUDED

#include <utility>

#include "Tarsel/Geometry.h"

namespace Tarsel
{
	namespace Hat
	{
		template< typename Real , unsigned int Dim , unsigned int Symmetric > struct SquareMatrix;

		template< typename Real , unsigned int Dim >
		struct SquareMatrix< Real , Dim , 1 > : public InnerProductSpace< Real , SquareMatrix< Real , Dim , 1 > >
		{
			static const unsigned int Size = ( Dim * ( Dim+1 ) ) / 2;
			Real entries[Size];

			// Out: the zero matrix.
			SquareMatrix( void ){ for( unsigned int i=0 ; i<Size ; i++ ) entries[i] = 0; }

			// In: a row j and a column k. Out: the index of entry (j,k) in the packed
			// order; (j,k) with k>j reads (k,j).
			static unsigned int Index( unsigned int j , unsigned int k ){ if( k>j ) std::swap( j , k ) ; return ( j*( j+1 ) )/2 + k; }

			// In: a row j and a column k. Out: entry (j,k), the same as (k,j).
			Real &operator()( unsigned int j , unsigned int k ){ return entries[ Index( j , k ) ]; }
			const Real &operator()( unsigned int j , unsigned int k ) const { return entries[ Index( j , k ) ]; }
			// In: a packed index i. Out: the i-th packed entry.
			Real &operator[]( unsigned int i ){ return entries[i]; }
			const Real &operator[]( unsigned int i ) const { return entries[i]; }

			// In: a matrix m. Out: this matrix increased by m.
			void add( const SquareMatrix &m ){ for( unsigned int i=0 ; i<Size ; i++ ) entries[i] += m.entries[i]; }
			// In: a factor s. Out: this matrix scaled by s.
			void scale( Real s ){ for( unsigned int i=0 ; i<Size ; i++ ) entries[i] *= s; }

			// Out: the squared Frobenius norm of the full symmetric matrix.
			Real squareNorm( void ) const
			{
				Real n = 0;
				for( unsigned int j=0 ; j<Dim ; j++ ) for( unsigned int k=0 ; k<=j ; k++ ) n += ( j==k ? 1 : 2 ) * (*this)(j,k) * (*this)(j,k);
				return n;
			}

			// Out: the full matrix, column-major.
			Matrix< Real , Dim , Dim > toMatrix( void ) const
			{
				Matrix< Real , Dim , Dim > m;
				for( unsigned int c=0 ; c<Dim ; c++ ) for( unsigned int r=0 ; r<Dim ; r++ ) m(c,r) = (*this)(r,c);
				return m;
			}
		};
	}

	// One input sample: its position and its packed n n^T tensor.
	typedef std::pair< Point< double , 3 > , Hat::SquareMatrix< double , 3 , 1 > > Sample;
}

#endif // HAT_SQUARE_MATRIX_INCLUDED
