// The whole reconstruction run, shared by the command and the library calls:
// plane fits, unit cube, hierarchy, density, energies, cascadic solve, sign,
// then the grid or the level set handed to the caller.
#ifndef ORVANE_PIPELINE_INCLUDED
#define ORVANE_PIPELINE_INCLUDED

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "Orvane/Reconstruct.h"
#include "Tarsel/Geometry.h"

namespace Orvane
{
	namespace Pipeline
	{
		// What the run hands back once the function is solved.
		enum class Output { None , Mesh , Grid };

		// The zero level set in input coordinates; every polygon is a triangle
		// when the options ask to triangulate.
		struct LevelSet
		{
			std::vector< Tarsel::Point< double , 3 > > vertices;
			std::vector< std::vector< unsigned int > > polygons;
		};

		// The solved function on the full grid of the extraction depth (x fastest).
		struct GridValues
		{
			Eigen::VectorXd values;
			unsigned int resolution[3];
			Tarsel::XForm< double , 4 > gridToWorld;
		};

		// The caller's ends of the run.
		struct Hooks
		{
			// Gives the input points (warnings of its own go through WARN).
			std::function< std::vector< Tarsel::Point< double , 3 > > ( void ) > readPoints;
			// Take the result; called before the "Output mesh" or "Output grid" line,
			// so that time spent writing it is reported there.
			std::function< void ( LevelSet && ) > levelSet;
			std::function< void ( GridValues && ) > grid;
		};

		// Checks the options, reads the points and runs the reconstruction,
		// writing progress lines to Tarsel::Progress() and warnings through
		// WARN. Failures throw Tarsel::Exception (Tarsel::InvalidArgument for
		// options and points that cannot work).
		void Run( Options options , Output output , const Hooks &hooks );

		// The polygons of the level set replaced by their minimal-area triangulations.
		std::vector< std::vector< unsigned int > > Triangulated( const std::vector< Tarsel::Point< double , 3 > > &vertices , const std::vector< std::vector< unsigned int > > &polygons );
	}
}

#endif // ORVANE_PIPELINE_INCLUDED
