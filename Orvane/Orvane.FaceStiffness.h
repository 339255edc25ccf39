// How much of the stiffness on the faces of the cube (dWeight) the levels get.
//
// The coarse levels hold the faces whole, and there the stiffness keeps f
// even along them, outside everything. A little finer, a level's band reaches
// the faces only in patches, where the shape comes near its bounding box, and
// there the stiffness pins f beside the shape's outermost parts: on clean data
// that costs the surface its accuracy all round (a 20k-point sphere at depth 8
// twice as far from the truth, a torus sampled ten times more densely on one
// side over twice as far). On noisy data the same patches hold back the
// swelling of thin noisy parts that reach the box (a figure's limbs: without
// them up to 60 % more mean distance). So the levels that hold only
// part of the faces get none of it on clean data and all of it from half a
// finest cell of noise.
//
// The coarsest solved level sets f outside everything and gets all of it. The
// finer levels that still hold the faces whole only carry that on, and all of
// it there pulls the surface that closes an open scan deep into the shape (a
// sphere without its cap: a bowl sunk about 10 finest cells below the rim at
// depth 7); so on clean data they get a small share, and on noisy data as
// much as the levels that hold part of the faces.
#ifndef ORVANE_FACE_STIFFNESS_INCLUDED
#define ORVANE_FACE_STIFFNESS_INCLUDED

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "Orvane/Orvane.NoiseShare.h"

namespace Tarsel
{
	namespace Orv
	{
		struct FaceStiffness
		{
			// The share of dWeight for the levels that hold only part of the faces, for
			// samples whose typical distance from their fitted planes is noise
			// (unit-cube units), with finest cell width cell: NoiseShare::Of; all of it
			// when either is not a number or the cell not positive.
			static double PartialShare( double noise , double cell )
			{
				if( !( cell>0 ) || !std::isfinite( noise ) || !( noise>=0 ) ) return 1.;
				return NoiseShare::Of( noise , cell );
			}

			// The same for a run whose samples follow the noise noiseOf( i ), i below
			// count: the share that a twentieth of them reach or pass (in hundredths), so
			// that a noisier part of a scan gets the stiffness its noise calls for,
			// though most of the samples are quiet. All of it for no samples.
			template< typename NoiseOf >
			static double PartialShare( size_t count , NoiseOf noiseOf , double cell )
			{
				if( !count ) return 1.;
				std::array< size_t , Steps+1 > histogram{};
				for( size_t i=0 ; i<count ; i++ ) histogram[ (size_t)std::lround( PartialShare( noiseOf( i ) , cell ) * Steps ) ]++;
				size_t reached = 0;
				for( size_t k=Steps ; k>0 ; k-- ) if( ( reached += histogram[k] ) * NoisyPart >= count ) return (double)k / Steps;
				return 0.;
			}

			// The share of dWeight for the levels finer than the coarsest solved one
			// that hold the faces whole, given the share partialShare of the levels
			// that hold only part of them.
			static double FinerWholeShare( double partialShare ){ return std::max( FinerWhole , partialShare ); }

			// A torus or a figure with noise of 3 cells on a third of its points swelled
			// where the noisy part reached the box when the share followed the quiet
			// median.
			static constexpr size_t NoisyPart = 20 , Steps = 100;
			// The open sphere's closing surface: a bowl with all of it, nearly flat at
			// 0.03, a dome at 0.01, and with none it runs out to the cube's face; a
			// closed sphere moves by 5e-4 of a finest cell at most.
			static constexpr double FinerWhole = 0.03;
		};
	}
}

#endif // ORVANE_FACE_STIFFNESS_INCLUDED
