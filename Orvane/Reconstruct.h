// Orvane as a library: surface reconstruction from unoriented points.
//
//   Eigen::Matrix< double , Eigen::Dynamic , 3 > points = ...;
//   Orvane::Options options;
//   options.depth = 8;
//   Orvane::Mesh mesh = Orvane::ReconstructMesh( points , options );
//
// Each call is independent of every other: two calls, one after the other or
// from two threads, give what two runs of the command give. Errors are thrown
// (Orvane::Error, or Orvane::InvalidArgument for a bad option or bad points);
// nothing is printed unless the caller asks for it through Callbacks.
#ifndef ORVANE_RECONSTRUCT_INCLUDED
#define ORVANE_RECONSTRUCT_INCLUDED

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace Orvane
{
	// Every option of the command line, under the option's name, with its default.
	// An unset optional depth follows the command's rule: solveDepth defaults to
	// depth, extractDepth to solveDepth, kDepth to depth.
	struct Options
	{
		unsigned int depth = 7;                  // finest grid depth
		std::optional< unsigned int > solveDepth;    // deepest level solved
		std::optional< unsigned int > extractDepth;  // depth of the output grid or of the extraction
		std::optional< unsigned int > kDepth;        // depth of the density kernel
		unsigned int minDepth = 3;               // coarsest level solved
		unsigned int dRadius = 1;                // density kernel radius (0 .. 4)
		unsigned int tRadius = 1;                // tensor kernel radius (0 .. 4)
		unsigned int coarseIters = 512;          // sweeps on the coarsest level
		unsigned int iters = 10;                 // sweeps on the finer levels
		double sWeight = 78125.;                 // screening weight
		double dWeight = 156.25;                 // boundary stiffness weight
		bool singleLevel = false;                // full grids in place of the adapted hierarchy
		double scale = 1.25;                     // bounding box scale
		double iMult = 2.;                       // iteration multiplier
		double iterTol = 1e-4;                   // a level's sweeps stop once none moves a coefficient by more than this share of the first sweep's largest move; 0 runs them all
		bool triangulate = false;                // mesh of triangles in place of polygons
		unsigned int nn = 20;                    // nearest neighbours for the plane fits
		unsigned int dilationRadius = 3;         // adaptive dilation radius
		bool noSign = false;                     // keep the solved sign as it comes
		bool firstOrder = false;                 // first-order tensor field
		bool keepSmall = false;                  // keep the crumbs (tiny closed pieces) of the mesh
		bool keepOutliers = false;               // keep the points that lie alone, off any surface
		double samplesPerNode = 2.;              // samples per node of the density estimate
		unsigned int verbose = 0;                // progress detail (0 .. 3), reported to Callbacks::progress
	};

	// Where a call's messages go; an empty function drops them.
	struct Callbacks
	{
		std::function< void ( const std::string &line ) > progress;    // one progress line, no newline
		std::function< void ( const std::string &message ) > warning;  // one warning, as the command writes it
	};

	// The zero level set: vertices in the input's coordinates and polygons that
	// index them, facing outward (unless Options::noSign). With
	// Options::triangulate every polygon is a triangle.
	struct Mesh
	{
		Eigen::Matrix< double , Eigen::Dynamic , 3 > vertices;
		std::vector< std::vector< unsigned int > > polygons;
	};

	// The solved function at the vertices of the full grid of the extraction
	// depth: values[ x + res[0] * ( y + res[1] * z ) ], positive outside (unless
	// Options::noSign); gridToWorld maps grid indices to input coordinates.
	struct Grid
	{
		std::vector< double > values;
		std::array< unsigned int , 3 > resolution;
		Eigen::Matrix4d gridToWorld;
	};

	// Thrown for every failure; what() is the message the command prints.
	class Error : public std::runtime_error
	{
	public:
		explicit Error( const std::string &message ) : std::runtime_error( message ) {}
	};

	// Thrown when an option or the points cannot work.
	class InvalidArgument : public Error
	{
	public:
		explicit InvalidArgument( const std::string &message ) : Error( message ) {}
	};

	typedef Eigen::Matrix< double , Eigen::Dynamic , 3 > Points;

	// Reconstructs the surface of the points (one per row) and returns its mesh.
	Mesh ReconstructMesh( const Eigen::Ref< const Points > &points , const Options &options=Options() , const Callbacks &callbacks=Callbacks() );
	// The same for count points stored as x, y, z one after the other.
	Mesh ReconstructMesh( const double *xyz , size_t count , const Options &options=Options() , const Callbacks &callbacks=Callbacks() );

	// Reconstructs the implicit function of the points and returns it on a grid.
	Grid ReconstructGrid( const Eigen::Ref< const Points > &points , const Options &options=Options() , const Callbacks &callbacks=Callbacks() );
	Grid ReconstructGrid( const double *xyz , size_t count , const Options &options=Options() , const Callbacks &callbacks=Callbacks() );

	// The mesh's polygons as triangles (each polygon split by its minimal-area
	// triangulation; triangles stay as they are), one per row.
	Eigen::Matrix< int , Eigen::Dynamic , 3 > Triangles( const Mesh &mesh );
}

#endif // ORVANE_RECONSTRUCT_INCLUDED
