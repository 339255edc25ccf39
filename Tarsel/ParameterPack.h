// Compile-time packs of values, used to pass per-dimension radii to neighbour keys.
#ifndef TARSEL_PARAMETER_PACK_INCLUDED
#define TARSEL_PARAMETER_PACK_INCLUDED

namespace Tarsel
{
	namespace ParameterPack
	{
		// The values, known at compile time: Size of them, value i by Get( i ).
		template< typename T , T ... Values >
		struct Pack
		{
			static const unsigned int Size = sizeof...( Values );
			static constexpr T Values_[ sizeof...( Values ) ] = { Values ... };
			static constexpr T Get( unsigned int i ){ return Values_[i]; }
		};
		template< typename T , T ... Values > constexpr T Pack< T , Values ... >::Values_[ sizeof...( Values ) ];

		// A pack repeating one value Dim times.
		template< typename T , unsigned int Dim , T Value , T ... Values >
		struct _Uniform { typedef typename _Uniform< T , Dim-1 , Value , Value , Values ... >::type type; };
		template< typename T , T Value , T ... Values >
		struct _Uniform< T , 0 , Value , Values ... > { typedef Pack< T , Values ... > type; };
		template< typename T , unsigned int Dim , T Value >
		using UniformPack = typename _Uniform< T , Dim , Value >::type;
	}
}

#endif // TARSEL_PARAMETER_PACK_INCLUDED
