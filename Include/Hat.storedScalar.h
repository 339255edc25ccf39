// How the field's cell tensors and the operators held by window slot are
// stored: in single precision. The field is an estimate from noisy samples,
// far less exact than that, and on the finest levels these arrays are the
// run's largest. The sums over them are formed in double, but for the finest
// stiffness column inside the quartic kernel, which sums in single precision.
#ifndef HAT_STORED_SCALAR_INCLUDED
#define HAT_STORED_SCALAR_INCLUDED

#include "Tarsel/UninitializedVector.h"

namespace Tarsel
{
	namespace Hat
	{
		typedef float StoredScalar;
		// Made with a size, the entries are unwritten: every maker fills them all
		// in a parallel loop, which also maps the pages.
		typedef UninitializedVector< StoredScalar > StoredArray;
	}
}

#endif // HAT_STORED_SCALAR_INCLUDED
