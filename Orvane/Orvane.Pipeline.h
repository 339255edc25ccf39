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

		// The options a run works with, settled before any work: the depths with
		// their defaults applied and clamped into range, and the hierarchy chosen.
		// The run reads these fields in place of the optional depths, minDepth
		// and singleLevel of options, and every other option from options.
		struct Settings
		{
			Options options;            // as the caller gave them
			unsigned int minDepth;      // the coarsest solved depth, at most depth
			unsigned int solveDepth;    // the deepest solved depth, in [minDepth,depth]
			unsigned int extractDepth;  // the depth of the output grid or of the extraction, in [minDepth,depth]
			unsigned int kDepth;        // the depth of the density kernel, at most depth
			bool singleLevel;           // full grids in place of the adapted hierarchy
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

		// Turns the caller's options into the settings a run works with. Each value
		// changed is warned of through WARN, options that cannot work throw
		// Tarsel::InvalidArgument; nothing is read or solved.
		Settings Settle( const Options &options );

		// Reads the points and runs the reconstruction with the settled options,
		// writing progress lines to Tarsel::Progress() and warnings through WARN.
		// Failures throw Tarsel::Exception (Tarsel::InvalidArgument for points
		// that cannot work).
		void Run( const Settings &settings , Output output , const Hooks &hooks );

		// The polygons of the level set replaced by their minimal-area triangulations.
		std::vector< std::vector< unsigned int > > Triangulated( const std::vector< Tarsel::Point< double , 3 > > &vertices , const std::vector< std::vector< unsigned int > > &polygons );
	}
}

#endif // ORVANE_PIPELINE_INCLUDED
