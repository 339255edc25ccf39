// Analytic closed shapes for generating test inputs and judging reconstructions.
//
// Each shape is a signed distance function (negative inside, 1-Lipschitz, exact
// or close to exact near the surface) with its gradient, plus what a benchmark
// compares against: a box containing the surface, the number of connected
// surface pieces, the genus, the expected Euler characteristic and the enclosed
// volume. Sample() draws points uniformly by area on the zero set, optionally
// with normal noise, a denser side or an unsampled cap. Transform() scales and
// moves any shape, so tests can use the same shapes at any size and place.
//
// Standard library only: the sample writer is built without other dependencies.
#ifndef SHAPES_INCLUDED
#define SHAPES_INCLUDED

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace Shapes
{
	struct P
	{
		double x = 0 , y = 0 , z = 0;
		double &operator[]( int i ){ return i==0 ? x : i==1 ? y : z; }
		double operator[]( int i ) const { return i==0 ? x : i==1 ? y : z; }
	};
	inline P operator+( P a , P b ){ return P{ a.x+b.x , a.y+b.y , a.z+b.z }; }
	inline P operator-( P a , P b ){ return P{ a.x-b.x , a.y-b.y , a.z-b.z }; }
	inline P operator*( double s , P a ){ return P{ s*a.x , s*a.y , s*a.z }; }
	inline P operator*( P a , double s ){ return s*a; }
	inline P operator/( P a , double s ){ return P{ a.x/s , a.y/s , a.z/s }; }
	inline double Dot( P a , P b ){ return a.x*b.x + a.y*b.y + a.z*b.z; }
	inline P Cross( P a , P b ){ return P{ a.y*b.z - a.z*b.y , a.z*b.x - a.x*b.z , a.x*b.y - a.y*b.x }; }
	inline double Length( P a ){ return std::sqrt( Dot( a , a ) ); }

	// Axis-aligned box.
	struct Box
	{
		P min , max;
		P Centre( void ) const { return 0.5*( min + max ); }
		P Size( void ) const { return max - min; }
		// Longest side: the program's grid spans this times its box scale.
		double Extent( void ) const { P s = Size() ; return std::max( s.x , std::max( s.y , s.z ) ); }
		double Diagonal( void ) const { return Length( Size() ); }
	};

	class Shape;
	// Enclosed volume by adaptive cell integration of the distance function; defined below.
	inline double IntegrateVolume( const Shape &shape , int cellsPerExtent=1024 );

	// A closed surface given by its signed distance function.
	class Shape
	{
	public:
		std::string name;
		Box bounds;               // contains the surface (tight up to the blend widths of smooth unions)
		int components = 1;       // connected pieces of the surface (a hollow ball has two: outer and inner sheet)
		int genus = 0;            // total genus over the pieces, -1 if unknown
		int euler = 2;            // expected Euler characteristic of the surface
		double featureSize = 1;   // smallest radius of curvature or wall half-thickness that matters
		bool exactDistance = true;// |Eval| is the Euclidean distance to the surface (not only near it)

		virtual ~Shape( void ) = default;

		// Signed distance at p, negative inside; writes the (outward) gradient when gradient is not null.
		virtual double Eval( P p , P *gradient=nullptr ) const = 0;

		// Enclosed volume: analytic, or a stored value integrated once at high resolution,
		// or else integrated on first use (relative precision about 1e-5, see IntegrateVolume).
		virtual double Volume( void ) const
		{
			if( analyticVolume>0 ) return analyticVolume;
			if( storedVolume>0 ) return storedVolume;
			std::call_once( _volumeOnce , [this]{ _numericVolume = IntegrateVolume( *this ); } );
			return _numericVolume;
		}
		virtual bool VolumeIsAnalytic( void ) const { return analyticVolume>0; }

	protected:
		double analyticVolume = -1 , storedVolume = -1;
	private:
		mutable std::once_flag _volumeOnce;
		mutable double _numericVolume = 0;
	};

	using ShapePtr = std::shared_ptr< const Shape >;

	// Outward unit normal at p (the normalised gradient); +x where the gradient vanishes.
	inline P Normal( const Shape &shape , P p )
	{
		P g;
		shape.Eval( p , &g );
		double l = Length( g );
		return l>0 ? g/l : P{ 1 , 0 , 0 };
	}

	// Moves p onto the zero set by Newton steps along the gradient, p -= f g / |g|^2.
	// Returns false when the steps do not reach |f| <= tolerance (vanishing gradient, no convergence).
	inline bool Project( const Shape &shape , P &p , double tolerance , int maxSteps=32 )
	{
		for( int i=0 ; i<maxSteps ; i++ )
		{
			P g;
			double f = shape.Eval( p , &g ) , g2 = Dot( g , g );
			if( std::fabs( f )<=tolerance ) return true;
			if( !( g2>1e-24 ) ) return false;
			p = p - ( f/g2 )*g;
		}
		return std::fabs( shape.Eval( p ) )<=tolerance;
	}

	// Tolerance of Project() for a shape: far below any benchmark resolution, above rounding.
	inline double ProjectionTolerance( const Shape &shape ){ return 1e-11 * shape.bounds.Extent(); }

	// Smooth minimum of two distances with blend width k (polynomial), and its gradient:
	// the blend term's derivative cancels, leaving the h-weighted mix of the two gradients.
	inline double SmoothMin( double a , P ga , double b , P gb , double k , P *g )
	{
		double h = std::min( 1. , std::max( 0. , 0.5 + 0.5*( b - a )/k ) );
		if( g ) *g = h*ga + ( 1-h )*gb;
		return b*( 1-h ) + a*h - k*h*( 1-h );
	}

	// Smooth maximum: -SmoothMin( -a , -b ).
	inline double SmoothMax( double a , P ga , double b , P gb , double k , P *g )
	{
		double h = std::min( 1. , std::max( 0. , 0.5 + 0.5*( a - b )/k ) );
		if( g ) *g = h*ga + ( 1-h )*gb;
		return a*h + b*( 1-h ) + k*h*( 1-h );
	}

	// ---- primitive distances (exact) -------------------------------------------------

	inline double SphereDistance( P p , P c , double r , P *g )
	{
		P d = p - c;
		double l = Length( d );
		if( g ) *g = l>0 ? d/l : P{ 1 , 0 , 0 };
		return l - r;
	}

	// Torus about the z axis through c, major radius R, tube radius r.
	inline double TorusDistance( P p , P c , double R , double r , P *g )
	{
		P d = p - c;
		double rho = std::hypot( d.x , d.y ) , qx = rho - R , l = std::hypot( qx , d.z );
		if( g )
		{
			double cx = rho>0 ? d.x/rho : 1 , cy = rho>0 ? d.y/rho : 0;
			*g = l>0 ? P{ qx/l*cx , qx/l*cy , d.z/l } : P{ cx , cy , 0 };
		}
		return l - r;
	}

	// Capsule: points within r of the segment ab.
	inline double CapsuleDistance( P p , P a , P b , double r , P *g )
	{
		P ab = b - a , ap = p - a;
		double l2 = Dot( ab , ab ) , t = l2>0 ? std::min( 1. , std::max( 0. , Dot( ap , ab ) / l2 ) ) : 0.;
		return SphereDistance( p , a + t*ab , r , g );
	}

	// Box of half sizes h about c with edges and corners rounded by radius r (r <= every half size).
	inline double RoundedBoxDistance( P p , P c , P h , double r , P *g )
	{
		P d = p - c , q , s;
		for( int i=0 ; i<3 ; i++ ) s[i] = d[i]<0 ? -1 : 1 , q[i] = std::fabs( d[i] ) - ( h[i] - r );
		P out{ std::max( q.x , 0. ) , std::max( q.y , 0. ) , std::max( q.z , 0. ) };
		double lo = Length( out );
		int axis = q.x>=q.y && q.x>=q.z ? 0 : q.y>=q.z ? 1 : 2;
		if( g )
		{
			if( lo>0 ) *g = P{ s.x*out.x/lo , s.y*out.y/lo , s.z*out.z/lo };
			else{ *g = P{} ; ( *g )[axis] = s[axis]; }
		}
		return lo + std::min( q[axis] , 0. ) - r;
	}

	// ---- the shapes ------------------------------------------------------------------

	class Sphere : public Shape
	{
	public:
		double r;
		explicit Sphere( double radius=1 ) : r( radius )
		{
			name = "sphere" , bounds = Box{ P{ -r , -r , -r } , P{ r , r , r } } , featureSize = r;
			analyticVolume = 4./3. * M_PI * r*r*r;
		}
		double Eval( P p , P *g ) const override { return SphereDistance( p , P{} , r , g ); }
	};

	// Torus about the z axis.
	class Torus : public Shape
	{
	public:
		double R , r;
		Torus( double major , double minor , const std::string &n ) : R( major ) , r( minor )
		{
			name = n , bounds = Box{ P{ -R-r , -R-r , -r } , P{ R+r , R+r , r } };
			genus = 1 , euler = 0 , featureSize = r;
			analyticVolume = 2. * M_PI * M_PI * R * r * r;
		}
		double Eval( P p , P *g ) const override { return TorusDistance( p , P{} , R , r , g ); }
	};

	// Union of two unit balls whose centres are 1.2 apart on the x axis; a crease where they meet.
	class Peanut : public Shape
	{
	public:
		Peanut( void )
		{
			name = "peanut" , bounds = Box{ P{ -1.6 , -1 , -1 } , P{ 1.6 , 1 , 1 } } , featureSize = 1;
			exactDistance = false; // min() of the two distances is exact outside only
			double d = 1.2 , lens = M_PI * ( 4 + d ) * ( 2 - d ) * ( 2 - d ) / 12.;
			analyticVolume = 2 * 4. / 3. * M_PI - lens;
		}
		double Eval( P p , P *g ) const override
		{
			P ga , gb;
			double a = SphereDistance( p , P{ -0.6 , 0 , 0 } , 1 , &ga ) , b = SphereDistance( p , P{ 0.6 , 0 , 0 } , 1 , &gb );
			if( g ) *g = a<b ? ga : gb;
			return std::min( a , b );
		}
	};

	// Box with rounded edges and corners (exact distance).
	class RoundedBox : public Shape
	{
	public:
		P h;
		double r;
		RoundedBox( P halfSizes , double radius ) : h( halfSizes ) , r( radius )
		{
			name = "rounded_box" , bounds = Box{ P{} - h , h } , featureSize = r;
			// Steiner: inner box, plus faces times r, edges times a quarter disc, plus one ball.
			double a = h.x - r , b = h.y - r , c = h.z - r;
			analyticVolume = 8*a*b*c + 8*( a*b + b*c + a*c )*r + 2*M_PI*( a + b + c )*r*r + 4./3.*M_PI*r*r*r;
		}
		double Eval( P p , P *g ) const override { return RoundedBoxDistance( p , P{} , h , r , g ); }
	};

	// Ball shell between two concentric spheres: one solid piece bounded by two sheets.
	class HollowSphere : public Shape
	{
	public:
		double outer , inner;
		HollowSphere( double outerRadius , double innerRadius ) : outer( outerRadius ) , inner( innerRadius )
		{
			name = "hollow_sphere" , bounds = Box{ P{ -outer , -outer , -outer } , P{ outer , outer , outer } };
			components = 2 , genus = 0 , euler = 4 , featureSize = 0.5*( outer - inner );
			analyticVolume = 4./3. * M_PI * ( outer*outer*outer - inner*inner*inner );
		}
		double Eval( P p , P *g ) const override
		{
			double l = Length( p ) , mid = 0.5*( outer + inner ) , s = l<mid ? -1 : 1;
			if( g ) *g = l>0 ? ( s/l )*p : P{ 1 , 0 , 0 };
			return s*( l - mid ) - 0.5*( outer - inner );
		}
	};

	// A stick figure of capsules, z up, 2 tall: head and torso, two arms and two
	// legs with feet. The limbs are thin on purpose (see the limb radius); the
	// pieces are joined by smooth minima so the surface has no creases.
	class CapsuleFigure : public Shape
	{
	public:
		struct Capsule { P a , b; double r; };
		Capsule head , torso;
		std::vector< std::vector< Capsule > > limbs;    // each a chain of segments
		double bodyBlend = 0.05 , limbBlend = 0.02 , jointBlend = 0.006;

		// Limb radius: 1.5 finest cells at depth 8 for a 2-tall figure (cell = 2 * 1.25 / 256),
		// so limbs are 3 cells thick there and 1.5 at depth 7.
		static constexpr double LimbRadius = 1.5 * 2. * 1.25 / 256.;

		CapsuleFigure( void )
		{
			const double r = LimbRadius;
			name = "figure";
			head = Capsule{ P{ 0 , 0 , 0.8 } , P{ 0 , 0 , 0.8 } , 0.2 };
			torso = Capsule{ P{ 0 , 0 , 0 } , P{ 0 , 0 , 0.55 } , 0.12 };
			for( double s : { -1. , 1. } )
			{
				limbs.push_back( { Capsule{ P{ 0.1*s , 0 , 0.5 } , P{ 0.45*s , 0 , 0.3 } , r } , Capsule{ P{ 0.45*s , 0 , 0.3 } , P{ 0.7*s , 0 , 0.5 } , r } } );
				limbs.push_back( { Capsule{ P{ 0.07*s , 0 , 0 } , P{ 0.2*s , 0 , -0.5 } , r } , Capsule{ P{ 0.2*s , 0 , -0.5 } , P{ 0.25*s , 0 , -1+r } , r } ,
				                   Capsule{ P{ 0.25*s , 0 , -1+r } , P{ 0.25*s , 0.15 , -1+r } , r } } );
			}
			// Smooth minima grow the solid by at most a quarter of their blend width where they act.
			// Only the ankle joints act next to the box (below the soles): neck, shoulders, hips,
			// elbows and knees lie well inside it.
			double pad = 0.25*jointBlend;
			Box b{ P{ 1e9 , 1e9 , 1e9 } , P{ -1e9 , -1e9 , -1e9 } };
			auto grow = [&]( const Capsule &c ){ for( int i=0 ; i<3 ; i++ ) b.min[i] = std::min( b.min[i] , std::min( c.a[i] , c.b[i] ) - c.r ) , b.max[i] = std::max( b.max[i] , std::max( c.a[i] , c.b[i] ) + c.r ); };
			grow( head ) , grow( torso );
			for( const std::vector< Capsule > &l : limbs ) for( const Capsule &c : l ) grow( c );
			for( int i=0 ; i<3 ; i++ ) b.min[i] -= pad , b.max[i] += pad;
			bounds = b;
			components = 1 , genus = 0 , euler = 2 , featureSize = r , exactDistance = false;
			// IntegrateVolume at 4096 cells per extent; 2048 gives 0.06734067, 1024 gives 0.06734333,
			// so this is good to about 1e-5 relative. Integrate again after changing the figure.
			storedVolume = 0.0673402;
		}

		double Eval( P p , P *g ) const override
		{
			P gd , gc;
			double d = CapsuleDistance( p , head.a , head.b , head.r , g ? &gd : nullptr );
			double c = CapsuleDistance( p , torso.a , torso.b , torso.r , g ? &gc : nullptr );
			d = SmoothMin( d , gd , c , gc , bodyBlend , g ? &gd : nullptr );
			for( const std::vector< Capsule > &limb : limbs )
			{
				P gl , gs;
				double l = CapsuleDistance( p , limb[0].a , limb[0].b , limb[0].r , g ? &gl : nullptr );
				for( size_t i=1 ; i<limb.size() ; i++ )
				{
					double s = CapsuleDistance( p , limb[i].a , limb[i].b , limb[i].r , g ? &gs : nullptr );
					l = SmoothMin( l , gl , s , gs , jointBlend , g ? &gl : nullptr );
				}
				d = SmoothMin( d , gd , l , gl , limbBlend , g ? &gd : nullptr );
			}
			if( g ) *g = gd;
			return d;
		}
	};

	// A rounded slab with a 4 x 3 grid of round through-holes (genus 12); the hole
	// rims are rounded by a smooth maximum.
	class HolePlate : public Shape
	{
	public:
		P half{ 1 , 0.7 , 0.1 };
		double corner = 0.05 , holeRadius = 0.12 , rimBlend = 0.04;
		std::vector< P > holes; // centres in the z = 0 plane

		HolePlate( void )
		{
			name = "plate";
			for( double x : { -0.66 , -0.22 , 0.22 , 0.66 } ) for( double y : { -0.4 , 0. , 0.4 } ) holes.push_back( P{ x , y , 0 } );
			bounds = Box{ P{} - half , half };
			components = 1 , genus = (int)holes.size() , euler = 2 - 2*genus , featureSize = rimBlend , exactDistance = false;
			// IntegrateVolume at 4096 cells per extent; 2048 gives 0.4387218, 1024 gives 0.4387251,
			// so this is good to about 2e-6 relative. Integrate again after changing the plate.
			storedVolume = 0.4387213;
		}

		double Eval( P p , P *g ) const override
		{
			P gs , gh;
			double s = RoundedBoxDistance( p , P{} , half , corner , g ? &gs : nullptr );
			// Distance to the nearest hole's cylinder wall, negated: positive inside a hole.
			double best = std::numeric_limits< double >::max();
			for( const P &c : holes )
			{
				double dx = p.x - c.x , dy = p.y - c.y , l = std::hypot( dx , dy ) - holeRadius;
				if( l<best )
				{
					best = l;
					double rho = l + holeRadius;
					gh = rho>0 ? P{ -dx/rho , -dy/rho , 0 } : P{ -1 , 0 , 0 };
				}
			}
			// Holes are far enough apart (gap 0.16 > 2 blends) that the hard min leaves no crease on the surface.
			return SmoothMax( s , gs , -best , gh , rimBlend , g );
		}
	};

	// Another shape scaled by s about the origin, then moved by offset.
	class Transformed : public Shape
	{
	public:
		ShapePtr inner;
		double s;
		P offset;
		Transformed( ShapePtr shape , double scale , P off ) : inner( std::move( shape ) ) , s( scale ) , offset( off )
		{
			if( !( s>0 ) ) throw std::invalid_argument( "shape scale must be positive" );
			name = inner->name , components = inner->components , genus = inner->genus , euler = inner->euler;
			featureSize = s * inner->featureSize , exactDistance = inner->exactDistance;
			bounds = Box{ s*inner->bounds.min + offset , s*inner->bounds.max + offset };
		}
		double Eval( P p , P *g ) const override { return s * inner->Eval( ( p - offset )/s , g ); }
		double Volume( void ) const override { return s*s*s * inner->Volume(); }
		bool VolumeIsAnalytic( void ) const override { return inner->VolumeIsAnalytic(); }
	};

	// The shape scaled by s and moved by offset (volume scales by s^3, topology is kept).
	inline ShapePtr Transform( ShapePtr shape , double scale , P offset ){ return std::make_shared< Transformed >( std::move( shape ) , scale , offset ); }

	// The shape scaled so its bounding-box diagonal is diagonal, with its box centred at centre.
	inline ShapePtr Fit( ShapePtr shape , double diagonal , P centre )
	{
		double s = diagonal / shape->bounds.Diagonal();
		return Transform( shape , s , centre - s*shape->bounds.Centre() );
	}

	// Names Named() knows.
	inline std::vector< std::string > Names( void )
	{
		return { "sphere" , "torus" , "peanut" , "torus35" , "thin_torus" , "figure" , "rounded_box" , "plate" , "hollow_sphere" };
	}

	// The shape of that name, in its own units (about 2 across, centred near 0); throws on an unknown name.
	//   sphere         radius 1
	//   torus          R 1, r 0.4 (the example's torus)
	//   peanut         union of two unit balls 1.2 apart
	//   torus35        R 1, r 0.35
	//   thin_torus     R 1, r 0.05 (r/R = 1/20)
	//   figure         capsule stick figure, limbs 3 finest cells thick at depth 8
	//   rounded_box    half sizes 1, 0.7, 0.5, edge radius 0.05
	//   plate          rounded slab 2 x 1.4 x 0.2 with 12 holes
	//   hollow_sphere  shell of radii 1 and 1 - 3 finest cells at depth 8
	inline ShapePtr Named( const std::string &name )
	{
		if( name=="sphere" ) return std::make_shared< Sphere >( 1. );
		if( name=="torus" ) return std::make_shared< Torus >( 1. , 0.4 , name );
		if( name=="peanut" ) return std::make_shared< Peanut >();
		if( name=="torus35" ) return std::make_shared< Torus >( 1. , 0.35 , name );
		if( name=="thin_torus" ) return std::make_shared< Torus >( 1. , 0.05 , name );
		if( name=="figure" ) return std::make_shared< CapsuleFigure >();
		if( name=="rounded_box" ) return std::make_shared< RoundedBox >( P{ 1 , 0.7 , 0.5 } , 0.05 );
		if( name=="plate" ) return std::make_shared< HolePlate >();
		if( name=="hollow_sphere" ) return std::make_shared< HollowSphere >( 1. , 1. - 3. * 2. * 1.25 / 256. );
		throw std::invalid_argument( "unknown shape " + name );
	}

	// ---- volume ----------------------------------------------------------------------

	// Integrates the inside over an octree of cubes: a cube whose centre is farther
	// from the surface than its half diagonal is all in or all out (the distance is
	// 1-Lipschitz); finest cubes crossing the surface count the fraction of a plane
	// cut, clamp( 1/2 - d / ( h |n|_1 ) ), whose error is odd in the offset and so
	// mostly cancels over the surface. Finest cube: extent / cellsPerExtent, and at
	// most a quarter feature. At the default 1024, measured against the analytic
	// volumes: relative error 3e-7 to 3e-6 (sphere, tori, rounded box, hollow
	// sphere), 7e-5 for the thin torus; the error falls by 3 to 6 per halving.
	inline double IntegrateVolume( const Shape &shape , int cellsPerExtent )
	{
		const Box &b = shape.bounds;
		double side = 1.02 * b.Extent();
		P origin = b.Centre() - P{ side/2 , side/2 , side/2 };
		int maxLevel = 0;
		while( maxLevel<16 && ( side / ( 1<<maxLevel )>b.Extent() / cellsPerExtent || side / ( 1<<maxLevel )>shape.featureSize / 4 ) ) maxLevel++;
		struct Cell { P corner; int level; };
		std::vector< Cell > stack;
		const int start = 4;
		for( int i=0 ; i<( 1<<start ) ; i++ ) for( int j=0 ; j<( 1<<start ) ; j++ ) for( int k=0 ; k<( 1<<start ) ; k++ )
			stack.push_back( Cell{ origin + ( side / ( 1<<start ) )*P{ (double)i , (double)j , (double)k } , start } );
		double volume = 0 , compensation = 0;
		auto add = [&]( double v ){ double y = v - compensation , t = volume + y ; compensation = ( t - volume ) - y ; volume = t; };
		while( !stack.empty() )
		{
			Cell c = stack.back();
			stack.pop_back();
			double h = side / ( 1<<c.level );
			P g , centre = c.corner + P{ h/2 , h/2 , h/2 };
			double d = shape.Eval( centre , &g );
			if( d>=0.8660254038*h ) continue;
			if( d<=-0.8660254038*h ){ add( h*h*h ) ; continue; }
			if( c.level==maxLevel )
			{
				double l = Length( g );
				if( !( l>0 ) ){ add( d<0 ? h*h*h : 0 ) ; continue; }
				double width = h * ( std::fabs( g.x ) + std::fabs( g.y ) + std::fabs( g.z ) ) / l;
				add( h*h*h * std::min( 1. , std::max( 0. , 0.5 - ( d/l ) / width ) ) );
				continue;
			}
			for( int i=0 ; i<8 ; i++ ) stack.push_back( Cell{ c.corner + ( h/2 )*P{ (double)( i&1 ) , (double)( ( i>>1 )&1 ) , (double)( i>>2 ) } , c.level+1 } );
		}
		return volume;
	}

	// ---- sampling --------------------------------------------------------------------

	struct SampleOptions
	{
		double sigma = 0;          // Gaussian displacement along the normal, absolute units
		int denseAxis = 0;         // points above the box centre on this axis ...
		double denseFactor = 1;    // ... are kept this many times more often than the others
		int capAxis = 2;           // points whose coordinate on this axis ...
		double capLevel = std::numeric_limits< double >::infinity(); // ... exceeds centre + capLevel * half size are dropped
		double outliers = 0;       // this share of the points, the last ones, is drawn uniformly in the shape's box instead, as stray returns of a scan
		double noisierSigma = -1;  // when not negative, the noise of the points whose x is above the box centre + 0.3 half sizes (a noisier far side)
		double lineGap = 0;        // when positive, only points within lineGap / 80 of the planes x = min x + ( i + 1/2 ) lineGap are kept (the lines of a line scanner)
	};

	// Draws points uniformly by area on a shape's zero set. Built once per shape
	// (a list of small cubes that may touch a thin band |f| < eps about the
	// surface); Draw() is then thread-safe given one generator per thread.
	//
	// A point is drawn uniformly in the band |f / |grad f|| < eps and moved onto the
	// surface by Newton steps. Per unit area the band holds 2 eps (1 + eps^2 K / 3)
	// of volume (K the Gaussian curvature), so with eps a tenth of the shape's
	// feature size the density is uniform to about 0.3%.
	class Sampler
	{
	public:
		explicit Sampler( ShapePtr shape ) : _shape( std::move( shape ) )
		{
			const Box &b = _shape->bounds;
			_eps = std::min( 0.1 * _shape->featureSize , 0.01 * b.Extent() );
			_tolerance = ProjectionTolerance( *_shape );
			double target = std::max( 4*_eps , b.Extent() / 512 );
			int n = 16;
			double side = ( b.Extent() + 4*_eps ) / n;
			P origin = b.min - P{ 2*_eps , 2*_eps , 2*_eps };
			std::vector< P > cells , next;
			P size = b.Size() + P{ 4*_eps , 4*_eps , 4*_eps };
			int nx = (int)std::ceil( size.x / side ) , ny = (int)std::ceil( size.y / side ) , nz = (int)std::ceil( size.z / side );
			for( int i=0 ; i<nx ; i++ ) for( int j=0 ; j<ny ; j++ ) for( int k=0 ; k<nz ; k++ ) cells.push_back( origin + side*P{ (double)i , (double)j , (double)k } );
			for( ;; )
			{
				next.clear();
				for( const P &c : cells )
					if( std::fabs( _shape->Eval( c + P{ side/2 , side/2 , side/2 } ) )<=0.8660254038*side + _eps + _tolerance ) next.push_back( c );
				cells.swap( next );
				if( side<=target || cells.empty() ) break;
				next.clear();
				side /= 2;
				for( const P &c : cells ) for( int i=0 ; i<8 ; i++ ) next.push_back( c + side*P{ (double)( i&1 ) , (double)( ( i>>1 )&1 ) , (double)( i>>2 ) } );
				cells.swap( next );
			}
			if( cells.empty() ) throw std::runtime_error( "shape " + _shape->name + " has no surface inside its bounds" );
			_cells = std::move( cells ) , _side = side;
		}

		const Shape &shape( void ) const { return *_shape; }

		// One point on the surface (before noise) and its unit outward normal.
		template< class Rng >
		void DrawOnSurface( Rng &rng , P &p , P &normal ) const
		{
			std::uniform_int_distribution< size_t > pick( 0 , _cells.size()-1 );
			std::uniform_real_distribution< double > u( 0 , 1 );
			for( ;; )
			{
				P q = _cells[ pick( rng ) ] + _side*P{ u( rng ) , u( rng ) , u( rng ) } , g;
				double f = _shape->Eval( q , &g ) , l = Length( g );
				if( !( l>0 ) || std::fabs( f )>=_eps*l ) continue;
				P start = q;
				// A projection that wanders off (near a medial axis) would bias the density: drop it.
				if( !Project( *_shape , q , _tolerance ) || Length( q - start )>3*_eps ) continue;
				p = q , normal = Normal( *_shape , q );
				return;
			}
		}

		// One sample under the options: density and cap filters on the surface point, then noise.
		template< class Rng >
		P Draw( Rng &rng , const SampleOptions &o , P *normal=nullptr ) const
		{
			std::uniform_real_distribution< double > u( 0 , 1 );
			std::normal_distribution< double > gauss( 0 , 1 );
			const Box &b = _shape->bounds;
			P centre = b.Centre() , half = 0.5*b.Size();
			for( ;; )
			{
				P p , n;
				DrawOnSurface( rng , p , n );
				if( o.denseFactor>1 && p[ o.denseAxis ]<=centre[ o.denseAxis ] && u( rng )*o.denseFactor>1 ) continue;
				if( p[ o.capAxis ]>centre[ o.capAxis ] + o.capLevel*half[ o.capAxis ] ) continue;
				if( o.lineGap>0 )
				{
					double along = ( p.x - b.min.x ) / o.lineGap;
					if( std::fabs( along - std::floor( along ) - 0.5 )*80>1 ) continue;
				}
				double sigma = o.noisierSigma>=0 && p.x>centre.x + 0.3*half.x ? o.noisierSigma : o.sigma;
				if( sigma>0 ) p = p + ( sigma * gauss( rng ) )*n;
				if( normal ) *normal = n;
				return p;
			}
		}

		// Half width of the sampling band.
		double BandWidth( void ) const { return _eps; }

	private:
		ShapePtr _shape;
		std::vector< P > _cells;
		double _side = 0 , _eps = 0 , _tolerance = 0;
	};

	// count points drawn with the options from a generator seeded with seed; the
	// true outward normals at the surface points go to normals when it is not null
	// (zero for the outliers). The surface points are those of the same call
	// without outliers, up to their count.
	inline std::vector< P > Sample( ShapePtr shape , size_t count , uint64_t seed , const SampleOptions &options={} , std::vector< P > *normals=nullptr )
	{
		const Box bounds = shape->bounds;
		Sampler sampler( std::move( shape ) );
		std::mt19937_64 rng( seed );
		std::vector< P > points( count );
		if( normals ) normals->assign( count , P{ 0 , 0 , 0 } );
		size_t outliers = std::min( count , (size_t)std::llround( std::max( 0. , options.outliers ) * (double)count ) );
		for( size_t i=0 ; i<count-outliers ; i++ ) points[i] = sampler.Draw( rng , options , normals ? &( *normals )[i] : nullptr );
		std::uniform_real_distribution< double > unit( 0 , 1 );
		for( size_t i=count-outliers ; i<count ; i++ )
		{
			P size = bounds.Size();
			points[i] = bounds.min + P{ unit( rng ) * size.x , unit( rng ) * size.y , unit( rng ) * size.z };
		}
		return points;
	}
}

#endif // SHAPES_INCLUDED
