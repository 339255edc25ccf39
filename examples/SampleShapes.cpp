// Writes points sampled uniformly by area on an analytic closed surface (see
// Shapes.h), for trying the tool, for tests and for the quality benchmark.
//
// Usage: SampleShapes <shape> <count> <output.ply|output.xyz> [noise] [seed] [options]
//        SampleShapes --info <shape> [--scale S] [--offset X,Y,Z]
// shape: sphere torus peanut torus35 thin_torus figure rounded_box plate hollow_sphere
// A .ply name gets a binary PLY with x, y, z as floats; any other name a text
// file with one "x y z" line per point. noise is the sigma of a Gaussian
// displacement along the normal, relative to the shape's size (in the shape's
// own units, where the sphere has radius 1, so it scales with --scale).
// Options:
//   --scale S          scale the shape by S about the origin ...
//   --offset X,Y,Z     ... then move it by this
//   --sigma S          noise sigma in absolute units (instead of noise)
//   --dense F          points above the box centre on the dense axis are kept F times more often
//   --denseAxis x|y|z  axis of --dense (default x)
//   --cap L            drop points above centre + L * half box size on the cap axis (a partial scan)
//   --capAxis x|y|z    axis of --cap (default z)
//   --outliers F       the last F * count points scattered uniformly in the shape's box instead
//   --noisier S        noise sigma S (absolute) for the points whose x is above the box centre + 0.3 half sizes
//   --lines G          only points near the planes x = const, G (absolute) apart, as a line scanner samples
// --info prints the shape's box, volume and topology as key=value words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Shapes.h"

namespace
{
	[[noreturn]] void Fail( const std::string &message )
	{
		fprintf( stderr , "SampleShapes: %s\n" , message.c_str() );
		exit( 1 );
	}

	double Number( const char *text , const char *what )
	{
		char *end;
		double v = strtod( text , &end );
		if( end==text || *end ) Fail( std::string( "bad number for " ) + what + ": " + text );
		return v;
	}

	int Axis( const std::string &a )
	{
		if( a=="x" || a=="0" ) return 0;
		if( a=="y" || a=="1" ) return 1;
		if( a=="z" || a=="2" ) return 2;
		Fail( "bad axis " + a );
	}

	Shapes::P Triple( const char *text )
	{
		Shapes::P p;
		if( sscanf( text , "%lf,%lf,%lf" , &p.x , &p.y , &p.z )!=3 ) Fail( std::string( "bad offset " ) + text );
		return p;
	}

	void Usage( const char *program )
	{
		std::string names;
		for( const std::string &n : Shapes::Names() ) names += ( names.empty() ? "" : "|" ) + n;
		fprintf( stderr , "Usage: %s <%s> <count> <output.ply|output.xyz> [noise] [seed]\n"
			"         [--scale S] [--offset X,Y,Z] [--sigma S] [--dense F] [--denseAxis x|y|z] [--cap L] [--capAxis x|y|z] [--outliers F] [--noisier S] [--lines G]\n"
			"       %s --info <shape> [--scale S] [--offset X,Y,Z]\n" , program , names.c_str() , program );
	}
}

int main( int argc , char *argv[] )
{
	std::vector< std::string > positional;
	double scale = 1 , sigma = -1;
	Shapes::P offset;
	Shapes::SampleOptions options;
	bool info = false;
	for( int i=1 ; i<argc ; i++ )
	{
		std::string a = argv[i];
		auto value = [&]( void ) -> const char * { if( i+1>=argc ) Fail( "missing value after " + a ) ; return argv[++i]; };
		if( a=="--info" ) info = true;
		else if( a=="--scale" ) scale = Number( value() , "--scale" );
		else if( a=="--offset" ) offset = Triple( value() );
		else if( a=="--sigma" ) sigma = Number( value() , "--sigma" );
		else if( a=="--dense" ) options.denseFactor = Number( value() , "--dense" );
		else if( a=="--denseAxis" ) options.denseAxis = Axis( value() );
		else if( a=="--cap" ) options.capLevel = Number( value() , "--cap" );
		else if( a=="--capAxis" ) options.capAxis = Axis( value() );
		else if( a=="--outliers" ) options.outliers = Number( value() , "--outliers" );
		else if( a=="--noisier" ) options.noisierSigma = Number( value() , "--noisier" );
		else if( a=="--lines" )
		{
			options.lineGap = Number( value() , "--lines" );
			if( !( options.lineGap>0 ) ) Fail( "--lines needs a positive gap" );
		}
		else if( a.size()>2 && a.compare( 0 , 2 , "--" )==0 ){ Usage( argv[0] ) ; Fail( "unknown option " + a ); }
		else positional.push_back( a );
	}
	if( positional.size()<( info ? 1u : 3u ) ){ Usage( argv[0] ) ; return 1; }
	if( !( scale>0 ) || !( options.denseFactor>=1 ) ) Fail( "--scale must be positive and --dense at least 1" );
	if( !( options.outliers>=0 && options.outliers<=1 ) ) Fail( "--outliers must be in [0,1]" );

	Shapes::ShapePtr shape;
	try{ shape = Shapes::Transform( Shapes::Named( positional[0] ) , scale , offset ); }
	catch( const std::exception &e ){ Usage( argv[0] ) ; Fail( e.what() ); }

	if( info )
	{
		const Shapes::Box &b = shape->bounds;
		printf( "name=%s extent=%.9g diagonal=%.9g min=%.9g,%.9g,%.9g max=%.9g,%.9g,%.9g volume=%.9g volume_analytic=%s components=%d genus=%d euler=%d\n" ,
			shape->name.c_str() , b.Extent() , b.Diagonal() , b.min.x , b.min.y , b.min.z , b.max.x , b.max.y , b.max.z ,
			shape->Volume() , shape->VolumeIsAnalytic() ? "yes" : "no" , shape->components , shape->genus , shape->euler );
		return 0;
	}

	const std::string &out = positional[2];
	long count = atol( positional[1].c_str() );
	double noise = positional.size()>3 ? Number( positional[3].c_str() , "noise" ) : 0.;
	unsigned long seed = positional.size()>4 ? strtoul( positional[4].c_str() , nullptr , 10 ) : 1;
	if( count<=0 ) Fail( "bad count" );
	options.sigma = sigma>=0 ? sigma : noise * scale;

	std::vector< Shapes::P > points = Shapes::Sample( shape , (size_t)count , seed , options );

	bool ply = out.size()>=4 && out.compare( out.size()-4 , 4 , ".ply" )==0;
	FILE *fp = fopen( out.c_str() , ply ? "wb" : "w" );
	if( !fp ) Fail( "cannot open " + out + " for writing" );
	if( ply )
	{
		fprintf( fp , "ply\nformat binary_little_endian 1.0\ncomment sampled %s\nelement vertex %ld\nproperty float x\nproperty float y\nproperty float z\nend_header\n" , shape->name.c_str() , count );
		for( const Shapes::P &p : points ){ float v[3] = { (float)p.x , (float)p.y , (float)p.z } ; fwrite( v , sizeof( float ) , 3 , fp ); }
	}
	else for( const Shapes::P &p : points ) fprintf( fp , "%.7g %.7g %.7g\n" , p.x , p.y , p.z );
	if( fclose( fp ) ) Fail( "failed writing " + out );
	printf( "Wrote %ld %s points to %s\n" , count , shape->name.c_str() , out.c_str() );
	return 0;
}
