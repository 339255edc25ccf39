// How the field's cell tensors and the operators held by window slot are
// stored: in single precision. The field is an estimate from noisy samples,
// far less exact than that, and on the finest levels these arrays are the
// run's largest; every sum over them is formed in double.
#ifndef HAT_STORED_SCALAR_INCLUDED
#define HAT_STORED_SCALAR_INCLUDED

#include <vector>

namespace Tarsel
{
	namespace Hat
	{
		typedef float StoredScalar;
		typedef std::vector< StoredScalar > StoredArray;
	}
}

#endif // HAT_STORED_SCALAR_INCLUDED
