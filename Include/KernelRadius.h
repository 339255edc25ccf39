// The radii of the B-spline kernels that samples are splatted with, and the
// one place where a radius known only at run time becomes the template
// argument the splatting code is compiled for.
#ifndef KERNEL_RADIUS_INCLUDED
#define KERNEL_RADIUS_INCLUDED

#include <type_traits>

namespace Tarsel
{
	// The widest kernel radius the splatters are instantiated for.
	constexpr unsigned int MaxKernelRadius = 4;

	// In: a radius and a body callable as body( std::integral_constant< unsigned int , R >() ).
	// Out: true after calling body once with R = radius; false, without calling it,
	// when radius exceeds MaxKernelRadius. The caller reports that case, so that
	// the message names the caller and says what the radius was for.
	template< typename Body >
	[[nodiscard]] bool WithKernelRadius( unsigned int radius , Body &&body )
	{
		static_assert( MaxKernelRadius==4 , "WithKernelRadius lists every radius up to MaxKernelRadius" );
		switch( radius )
		{
			case 0: body( std::integral_constant< unsigned int , 0 >() ) ; return true;
			case 1: body( std::integral_constant< unsigned int , 1 >() ) ; return true;
			case 2: body( std::integral_constant< unsigned int , 2 >() ) ; return true;
			case 3: body( std::integral_constant< unsigned int , 3 >() ) ; return true;
			case 4: body( std::integral_constant< unsigned int , 4 >() ) ; return true;
			default: return false;
		}
	}
}

#endif // KERNEL_RADIUS_INCLUDED
