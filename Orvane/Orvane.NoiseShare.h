// How much of a measure meant for noisy data a run takes: none while its
// samples read as clean, all of it once they are plainly noisy. The stiffness
// on the cube's faces and the shift of the surface through the samples' median
// both follow it.
#ifndef ORVANE_NOISE_SHARE_INCLUDED
#define ORVANE_NOISE_SHARE_INCLUDED

#include <algorithm>

namespace Tarsel
{
	namespace Orv
	{
		struct NoiseShare
		{
			// In: the samples' typical distance from their fitted planes (unit-cube
			// units, a number) and the finest cell width (positive). Out: 0 up to
			// QuietCells cells, rising linearly to 1 at NoisyCells cells and beyond.
			static double Of( double noise , double cell )
			{
				return std::min( 1. , std::max( 0. , ( noise/cell - QuietCells ) / ( NoisyCells - QuietCells ) ) );
			}

			// Chosen on the quality benchmark (bench/README.md). Clean samplings read a
			// twentieth of a cell or less, and even a tenth of the face stiffness on
			// the patches there cost a 20k-point sphere at depth 8 most of the
			// accuracy gained without it; its noisy figures read 0.4 to 1 cell.
			static constexpr double QuietCells = 0.25 , NoisyCells = 0.5;
		};
	}
}

#endif // ORVANE_NOISE_SHARE_INCLUDED
