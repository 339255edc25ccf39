// Reconstructs a sphere through the installed library; exits 0 when the mesh
// is closed-looking (vertices near the unit sphere, polygons present).
#include <cmath>
#include <cstdio>
#include <random>

#include <Orvane/Reconstruct.h>

int main( void )
{
	std::mt19937 random( 3 );
	std::normal_distribution< double > gauss;
	Orvane::Points points( 4000 , 3 );
	for( Eigen::Index i=0 ; i<points.rows() ; i++ )
	{
		Eigen::Vector3d p( gauss( random ) , gauss( random ) , gauss( random ) );
		points.row( i ) = p.normalized().transpose();
	}
	Orvane::Options options;
	options.depth = 5;
	Orvane::Mesh mesh = Orvane::ReconstructMesh( points , options );
	double worst = 0;
	for( Eigen::Index i=0 ; i<mesh.vertices.rows() ; i++ ) worst = std::max( worst , std::fabs( mesh.vertices.row( i ).norm() - 1 ) );
	std::printf( "%zu polygons, %ld vertices, largest distance to the sphere %g\n" , mesh.polygons.size() , (long)mesh.vertices.rows() , worst );
	return mesh.polygons.size()>500 && worst<0.05 ? 0 : 1;
}
