// Writes points sampled uniformly on an analytic surface, for trying the tool
// and for tests: a sphere, a torus, or a "peanut" (two overlapping spheres).
//
// Usage: SampleShapes <sphere|torus|peanut> <count> <output.ply|output.xyz> [noise] [seed]
// A .ply name gets a binary PLY with x, y, z as floats; any other name a text
// file with one "x y z" line per point. noise is a Gaussian displacement along
// the normal, relative to the shape's size.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{
	struct P { double x , y , z; };

	P SampleSphere( std::mt19937_64 &rng , double r , P c )
	{
		std::normal_distribution< double > n( 0 , 1 );
		double x = n( rng ) , y = n( rng ) , z = n( rng ) , l = std::sqrt( x*x + y*y + z*z );
		if( l==0 ) x = 1 , l = 1;
		return P{ c.x + r*x/l , c.y + r*y/l , c.z + r*z/l };
	}

	// Area-uniform torus samples: the tube angle is drawn with density proportional to R + r cos v.
	P SampleTorus( std::mt19937_64 &rng , double R , double r )
	{
		std::uniform_real_distribution< double > u( 0 , 2*M_PI ) , w( 0 , 1 );
		for( ;; )
		{
			double a = u( rng ) , b = u( rng );
			if( w( rng )*( R+r )>R + r*std::cos( b ) ) continue;
			return P{ ( R + r*std::cos( b ) ) * std::cos( a ) , ( R + r*std::cos( b ) ) * std::sin( a ) , r*std::sin( b ) };
		}
	}

	// Union of two unit spheres whose centres are 1.2 apart: keep samples outside the other sphere.
	P SamplePeanut( std::mt19937_64 &rng )
	{
		std::uniform_int_distribution< int > pick( 0 , 1 );
		for( ;; )
		{
			int s = pick( rng );
			P c{ s ? 0.6 : -0.6 , 0 , 0 } , o{ s ? -0.6 : 0.6 , 0 , 0 };
			P p = SampleSphere( rng , 1. , c );
			double dx = p.x-o.x , dy = p.y-o.y , dz = p.z-o.z;
			if( dx*dx + dy*dy + dz*dz>=1. ) return p;
		}
	}
}

int main( int argc , char *argv[] )
{
	if( argc<4 )
	{
		fprintf( stderr , "Usage: %s <sphere|torus|peanut> <count> <output.ply|output.xyz> [noise] [seed]\n" , argv[0] );
		return 1;
	}
	std::string shape = argv[1] , out = argv[3];
	long count = atol( argv[2] );
	double noise = argc>4 ? atof( argv[4] ) : 0.;
	unsigned long seed = argc>5 ? strtoul( argv[5] , nullptr , 10 ) : 1;
	if( count<=0 || ( shape!="sphere" && shape!="torus" && shape!="peanut" ) ){ fprintf( stderr , "Bad shape or count\n" ) ; return 1; }

	std::mt19937_64 rng( seed );
	std::normal_distribution< double > gauss( 0 , 1 );
	std::vector< P > points( count );
	for( P &p : points )
	{
		if( shape=="sphere" ) p = SampleSphere( rng , 1. , P{ 0 , 0 , 0 } );
		else if( shape=="torus" ) p = SampleTorus( rng , 1. , 0.4 );
		else p = SamplePeanut( rng );
		if( noise>0 )
		{
			// Displace radially: exact normal for the sphere, close enough for the others.
			double l = std::sqrt( p.x*p.x + p.y*p.y + p.z*p.z ) , e = noise * gauss( rng );
			if( l>0 ) p.x += e*p.x/l , p.y += e*p.y/l , p.z += e*p.z/l;
		}
	}

	bool ply = out.size()>=4 && out.compare( out.size()-4 , 4 , ".ply" )==0;
	FILE *fp = fopen( out.c_str() , ply ? "wb" : "w" );
	if( !fp ){ fprintf( stderr , "Cannot open %s for writing\n" , out.c_str() ) ; return 1; }
	if( ply )
	{
		fprintf( fp , "ply\nformat binary_little_endian 1.0\ncomment sampled %s\nelement vertex %ld\nproperty float x\nproperty float y\nproperty float z\nend_header\n" , shape.c_str() , count );
		for( const P &p : points ){ float v[3] = { (float)p.x , (float)p.y , (float)p.z } ; fwrite( v , sizeof( float ) , 3 , fp ); }
	}
	else for( const P &p : points ) fprintf( fp , "%.7g %.7g %.7g\n" , p.x , p.y , p.z );
	if( fclose( fp ) ){ fprintf( stderr , "Failed writing %s\n" , out.c_str() ) ; return 1; }
	printf( "Wrote %ld %s points to %s\n" , count , shape.c_str() , out.c_str() );
	return 0;
}
