// Small fixed-size value types: points, column-major square matrices and the
// affine 4x4 transform. Header-only; nothing here allocates.
#ifndef TARSEL_GEOMETRY_INCLUDED
#define TARSEL_GEOMETRY_INCLUDED

#include <cmath>
#include <cstddef>
#include <ostream>

namespace Tarsel
{
	// Vector-space arithmetic for a concrete element type (CRTP); no data.
	// Element provides add( const Element & ) and scale( Real ); the operators
	// below take elements (and a scalar) and give the sum, difference or
	// multiple, by value or in place.
	template< typename Real , typename Element >
	struct VectorSpace
	{
		friend Element operator + ( Element a , const Element &b ){ a.add( b ) ; return a; }
		friend Element operator - ( Element a , const Element &b ){ Element c = b ; c.scale( (Real)-1 ) ; a.add( c ) ; return a; }
		friend Element operator * ( Element a , Real s ){ a.scale( s ) ; return a; }
		friend Element operator * ( Real s , Element a ){ a.scale( s ) ; return a; }
		friend Element operator / ( Element a , Real s ){ a.scale( (Real)1/s ) ; return a; }
		Element &operator += ( const Element &b ){ static_cast< Element * >( this )->add( b ) ; return *static_cast< Element * >( this ); }
		Element &operator -= ( const Element &b ){ Element c = b ; c.scale( (Real)-1 ) ; static_cast< Element * >( this )->add( c ) ; return *static_cast< Element * >( this ); }
		Element &operator *= ( Real s ){ static_cast< Element * >( this )->scale( s ) ; return *static_cast< Element * >( this ); }
		Element &operator /= ( Real s ){ static_cast< Element * >( this )->scale( (Real)1/s ) ; return *static_cast< Element * >( this ); }
	};

	template< typename Real , typename Element >
	struct InnerProductSpace : public VectorSpace< Real , Element > {};

	// An algebra adds an identity and a multiplication.
	template< typename Real , typename Element >
	struct Algebra : public VectorSpace< Real , Element >
	{
		virtual ~Algebra( void ){}
		// Makes this element the identity.
		virtual void setToIdentity( void ) = 0;
		// Replaces this element by this * e.
		virtual void multiplyRight( const Element &e ) = 0;
	};

	// A point in Dim dimensions.
	template< typename Real , unsigned int Dim , typename Real2=Real >
	struct Point : public InnerProductSpace< Real , Point< Real , Dim , Real2 > >
	{
		Real coords[Dim];

		// The origin.
		Point( void ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] = 0; }
		// The point with the Dim given coordinates, in order.
		template< typename ... Reals , typename = typename std::enable_if< sizeof...( Reals )==Dim >::type >
		Point( Reals ... values ) : coords{ (Real)values ... } {}

		// Coordinate d.
		Real &operator[]( unsigned int d ){ return coords[d]; }
		const Real &operator[]( unsigned int d ) const { return coords[d]; }

		// Adds p coordinate by coordinate; multiplies every coordinate by s.
		void add( const Point &p ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] += p.coords[d]; }
		void scale( Real s ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] *= s; }

		// The dot product, summed in coordinate order; the square of the length;
		// the length; the square of the distance between p and q.
		static Real Dot( const Point &p , const Point &q ){ Real dot = 0 ; for( unsigned int d=0 ; d<Dim ; d++ ) dot += p[d]*q[d] ; return dot; }
		static Real SquareNorm( const Point &p ){ return Dot( p , p ); }
		static Real Length( const Point &p ){ return (Real)std::sqrt( SquareNorm( p ) ); }
		static Real SquareDistance( const Point &p , const Point &q ){ return SquareNorm( p-q ); }

		// True when every coordinate is equal (resp. when one differs).
		bool operator == ( const Point &p ) const { for( unsigned int d=0 ; d<Dim ; d++ ) if( coords[d]!=p[d] ) return false ; return true; }
		bool operator != ( const Point &p ) const { return !( *this==p ); }

		// Writes "( x , y , z )" with the stream's format.
		friend std::ostream &operator << ( std::ostream &os , const Point &p )
		{
			os << "( ";
			for( unsigned int d=0 ; d<Dim ; d++ ){ if( d ) os << " , "; os << p[d]; }
			return os << " )";
		}
	};

	// The cross product u x v.
	template< typename Real >
	Point< Real , 3 > CrossProduct( const Point< Real , 3 > &u , const Point< Real , 3 > &v )
	{
		return Point< Real , 3 >( u[1]*v[2]-u[2]*v[1] , u[2]*v[0]-u[0]*v[2] , u[0]*v[1]-u[1]*v[0] );
	}

	// A Cols x Rows matrix stored column by column: element (column c, row r) at c*Rows + r.
	template< typename Real , unsigned int Cols , unsigned int Rows >
	struct Matrix : public Algebra< Real , Matrix< Real , Cols , Rows > > , public InnerProductSpace< Real , Matrix< Real , Cols , Rows > >
	{
		static_assert( Cols==Rows , "Only square matrices are used" );
		static const unsigned int N = Cols;
		Real coords[Cols*Rows];

		// Both bases bring the vector-space operators; these resolve the ambiguity.
		// In place: the sum, the difference, the multiple by s, the quotient by s.
		Matrix &operator += ( const Matrix &m ){ add( m ) ; return *this; }
		Matrix &operator -= ( const Matrix &m ){ for( unsigned int i=0 ; i<N*N ; i++ ) coords[i] -= m.coords[i] ; return *this; }
		Matrix &operator *= ( Real s ){ scale( s ) ; return *this; }
		Matrix &operator /= ( Real s ){ scale( (Real)1/s ) ; return *this; }

		// The zero matrix.
		Matrix( void ){ for( unsigned int i=0 ; i<N*N ; i++ ) coords[i] = 0; }

		// Element (column c, row r).
		Real &operator()( unsigned int c , unsigned int r ){ return coords[c*N+r]; }
		const Real &operator()( unsigned int c , unsigned int r ) const { return coords[c*N+r]; }

		// Adds m element by element; multiplies every element by s.
		void add( const Matrix &m ){ for( unsigned int i=0 ; i<N*N ; i++ ) coords[i] += m.coords[i]; }
		void scale( Real s ){ for( unsigned int i=0 ; i<N*N ; i++ ) coords[i] *= s; }

		void setToIdentity( void ) override { for( unsigned int c=0 ; c<N ; c++ ) for( unsigned int r=0 ; r<N ; r++ ) (*this)(c,r) = c==r ? (Real)1 : (Real)0; }
		void multiplyRight( const Matrix &m ) override { *this = (*this) * m; }

		// The identity matrix.
		static Matrix Identity( void ){ Matrix m ; m.setToIdentity() ; return m; }

		// Result column k, row j = sum_i A(i,j) * B(k,i).
		friend Matrix operator * ( const Matrix &a , const Matrix &b )
		{
			Matrix m;
			for( unsigned int k=0 ; k<N ; k++ ) for( unsigned int j=0 ; j<N ; j++ )
			{
				Real sum = 0;
				for( unsigned int i=0 ; i<N ; i++ ) sum += a(i,j) * b(k,i);
				m(k,j) = sum;
			}
			return m;
		}

		// Matrix times a column vector.
		Point< Real , N > operator * ( const Point< Real , N > &p ) const
		{
			Point< Real , N > q;
			for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) q[r] += (*this)(c,r) * p[c];
			return q;
		}

		// The transposed matrix.
		Matrix transpose( void ) const { Matrix t ; for( unsigned int c=0 ; c<N ; c++ ) for( unsigned int r=0 ; r<N ; r++ ) t(r,c) = (*this)(c,r) ; return t; }

		// The determinant, by Gaussian elimination with partial pivoting (largest
		// magnitude, earliest row on ties); 0 as soon as a pivot column is all zeros.
		Real determinant( void ) const
		{
			Real a[N][N];   // a[row][col]
			for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) a[r][c] = (*this)(c,r);
			Real det = 1;
			for( unsigned int c=0 ; c<N ; c++ )
			{
				unsigned int pivot = c;
				for( unsigned int r=c+1 ; r<N ; r++ ) if( std::fabs( a[r][c] )>std::fabs( a[pivot][c] ) ) pivot = r;
				if( a[pivot][c]==0 ) return 0;
				if( pivot!=c ){ for( unsigned int k=0 ; k<N ; k++ ) std::swap( a[pivot][k] , a[c][k] ) ; det = -det; }
				det *= a[c][c];
				for( unsigned int r=c+1 ; r<N ; r++ )
				{
					Real f = a[r][c] / a[c][c];
					for( unsigned int k=c ; k<N ; k++ ) a[r][k] -= f * a[c][k];
				}
			}
			return det;
		}

		// The inverse in out, by Gauss-Jordan elimination with the same pivoting.
		// Returns false (leaving the output as far as it got) when a pivot column
		// is all zeros.
		bool inverse( Matrix &out ) const
		{
			Real a[N][N] , b[N][N];
			for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) a[r][c] = (*this)(c,r) , b[r][c] = r==c ? (Real)1 : (Real)0;
			bool success = true;
			for( unsigned int c=0 ; c<N && success ; c++ )
			{
				unsigned int pivot = c;
				for( unsigned int r=c+1 ; r<N ; r++ ) if( std::fabs( a[r][c] )>std::fabs( a[pivot][c] ) ) pivot = r;
				if( a[pivot][c]==0 ){ success = false ; break; }
				if( pivot!=c ) for( unsigned int k=0 ; k<N ; k++ ) std::swap( a[pivot][k] , a[c][k] ) , std::swap( b[pivot][k] , b[c][k] );
				Real p = a[c][c];
				for( unsigned int k=0 ; k<N ; k++ ) a[c][k] /= p , b[c][k] /= p;
				for( unsigned int r=0 ; r<N ; r++ ) if( r!=c )
				{
					Real f = a[r][c];
					if( f==0 ) continue;
					for( unsigned int k=0 ; k<N ; k++ ) a[r][k] -= f * a[c][k] , b[r][k] -= f * b[c][k];
				}
			}
			for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) out(c,r) = b[r][c];
			return success;
		}
	};

	// An affine transform of 3D points held as a 4x4 matrix; translation in column 3.
	template< typename Real , unsigned int Dim >
	struct XForm : public Matrix< Real , Dim , Dim >
	{
		// The zero matrix; a copy of m; the identity transform.
		XForm( void ) : Matrix< Real , Dim , Dim >() {}
		XForm( const Matrix< Real , Dim , Dim > &m ) : Matrix< Real , Dim , Dim >( m ) {}
		static XForm Identity( void ){ XForm x ; x.setToIdentity() ; return x; }

		// The upper-left block times p plus the translation column.
		Point< Real , Dim-1 > apply( const Point< Real , Dim-1 > &p ) const
		{
			Point< Real , Dim-1 > q;
			for( unsigned int r=0 ; r<Dim-1 ; r++ )
			{
				Real v = (*this)(Dim-1,r);
				for( unsigned int c=0 ; c<Dim-1 ; c++ ) v += (*this)(c,r) * p[c];
				q[r] = v;
			}
			return q;
		}
		// The same as apply( p ).
		Point< Real , Dim-1 > operator * ( const Point< Real , Dim-1 > &p ) const { return apply( p ); }
	};

	// The bounding box [lo, hi] of the points point( i ), 0 <= i < count, for
	// which keep( i ) holds (both read in index order). False, lo and hi left
	// as they are, when none does.
	template< typename Real , unsigned int Dim , typename PointAt , typename Keep >
	bool BoundingBox( size_t count , PointAt point , Keep keep , Point< Real , Dim > &lo , Point< Real , Dim > &hi )
	{
		bool any = false;
		for( size_t i=0 ; i<count ; i++ ) if( keep( i ) )
		{
			const Point< Real , Dim > p = point( i );
			if( !any ){ lo = hi = p ; any = true ; continue; }
			for( unsigned int d=0 ; d<Dim ; d++ ) lo[d] = p[d]<lo[d] ? p[d] : lo[d] , hi[d] = p[d]>hi[d] ? p[d] : hi[d];
		}
		return any;
	}

	// The longest side of the BoundingBox of the points point( i ) for which
	// keep( i ) holds; 0 when none does.
	template< typename Real , unsigned int Dim , typename PointAt , typename Keep >
	Real LongestBoxSide( size_t count , PointAt point , Keep keep )
	{
		Point< Real , Dim > lo , hi;
		Real side = 0;
		if( BoundingBox< Real , Dim >( count , point , keep , lo , hi ) ) for( unsigned int d=0 ; d<Dim ; d++ ) side = hi[d]-lo[d]>side ? hi[d]-lo[d] : side;
		return side;
	}
}

#endif // TARSEL_GEOMETRY_INCLUDED
