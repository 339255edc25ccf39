// The Python module: orvane.reconstruct and orvane.reconstruct_grid over NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Orvane/Reconstruct.h"

namespace py = pybind11;

namespace
{
	// The points as an (n, 3) float64 C-ordered array: any real array of that
	// shape is taken (copied when its type or order differs); anything else is a ValueError.
	py::array_t< double , py::array::c_style > PointArray( const py::object &object )
	{
		// On failure ensure clears the Python error and gives a null array, so input NumPy cannot
		// convert ends in the ValueError below.
		py::array array = py::array::ensure( object );
		if( !array ) throw py::value_error( "points must be an array of shape (n, 3)" );
		if( array.ndim()!=2 || array.shape( 1 )!=3 )
		{
			std::stringstream shape;
			shape << "(";
			// Written like a Python tuple, with the trailing comma of the one-dimensional case:
			// five numbers give (5,), a 5 by 2 array gives (5, 2).
			for( py::ssize_t d=0 ; d<array.ndim() ; d++ ) shape << ( d ? ", " : "" ) << array.shape( d );
			shape << ( array.ndim()==1 ? ",)" : ")" );
			throw py::value_error( "points must be an array of shape (n, 3), not " + shape.str() );
		}
		// Floating, signed and unsigned kinds pass. The test has to come before the forced cast
		// below, which would silently drop the imaginary part of complex input.
		char kind = array.dtype().kind();
		if( kind!='f' && kind!='i' && kind!='u' ) throw py::value_error( "points must hold real numbers, not dtype " + std::string( py::str( array.dtype() ) ) );
		// An array that is already float64 and C-ordered shares its memory with the result, so the
		// library then reads the caller's own buffer.
		return py::array_t< double , py::array::c_style | py::array::forcecast >::ensure( array );
	}

	// An unsigned option from a Python integer; negative values are a ValueError
	// (dilationRadius alone takes -1, which means the single-level hierarchy).
	unsigned int Unsigned( const char *name , long long value , bool minusOneAllowed=false )
	{
		// The cast gives the largest unsigned int, 4294967295 where it has 32 bits; without the
		// flag, -1 falls through to the error.
		if( minusOneAllowed && value==-1 ) return (unsigned int)-1;
		// Checking the upper bound as well keeps a large value from wrapping: with 32 bits,
		// 4294967296 would otherwise become 0.
		if( value<0 || value>(long long)std::numeric_limits< unsigned int >::max() ) throw py::value_error( std::string( name ) + " must be a non-negative integer, not " + std::to_string( value ) );
		return (unsigned int)value;
	}

	std::optional< unsigned int > OptionalUnsigned( const char *name , const py::object &value )
	{
		// None leaves the option empty, which differs from passing 0, a value like any other.
		if( value.is_none() ) return std::nullopt;
		return Unsigned( name , value.cast< long long >() );
	}

	// Every option of the command, under its name.
	struct Keywords
	{
		// Signed and wider than the options they fill, so that a negative number gets as far as
		// Unsigned and its error can name the keyword. ORVANE_KEYWORD_STRUCT fills these fields by
		// position: swapping two of the same type still compiles but exchanges their values.
		long long depth , minDepth , dRadius , tRadius , coarseIters , iters , nn , dilationRadius , verbose;
		py::object solveDepth , extractDepth , kDepth;
		double sWeight , dWeight , scale , iMult , samplesPerNode , iterTol;
		bool singleLevel , triangulate , noSign , firstOrder , keepSmall , keepOutliers;

		// Needs the GIL, since it reads Python objects and may raise. The checks run in the order
		// written, so the first bad option is the one reported.
		Orvane::Options options( void ) const
		{
			Orvane::Options o;
			o.depth = Unsigned( "depth" , depth ) , o.minDepth = Unsigned( "minDepth" , minDepth );
			o.solveDepth = OptionalUnsigned( "solveDepth" , solveDepth );
			o.extractDepth = OptionalUnsigned( "extractDepth" , extractDepth );
			o.kDepth = OptionalUnsigned( "kDepth" , kDepth );
			o.dRadius = Unsigned( "dRadius" , dRadius ) , o.tRadius = Unsigned( "tRadius" , tRadius );
			o.coarseIters = Unsigned( "coarseIters" , coarseIters ) , o.iters = Unsigned( "iters" , iters );
			o.nn = Unsigned( "nn" , nn ) , o.dilationRadius = Unsigned( "dilationRadius" , dilationRadius , true );
			o.verbose = Unsigned( "verbose" , verbose );
			o.sWeight = sWeight , o.dWeight = dWeight , o.scale = scale , o.iMult = iMult , o.samplesPerNode = samplesPerNode , o.iterTol = iterTol;
			o.singleLevel = singleLevel , o.triangulate = triangulate , o.noSign = noSign , o.firstOrder = firstOrder;
			o.keepSmall = keepSmall , o.keepOutliers = keepOutliers;
			return o;
		}
	};

	// Runs one library call with the GIL released. Progress lines go to the
	// Python callable (taken under the GIL; its first exception is raised once
	// the call is over), warnings are issued as Python warnings afterwards, and
	// the library's exceptions become ValueError (bad arguments) or RuntimeError.
	template< typename Result , typename Call >
	Result Run( const py::object &progress , Call call )
	{
		// Warnings are only stored during the call, because the GIL is released then and Python's
		// warn cannot be called without it.
		std::vector< std::string > warnings;
		std::unique_ptr< py::error_already_set > callbackError;
		Orvane::Callbacks callbacks;
		// Both callbacks capture locals of Run by reference, so they must not be used after it
		// returns.
		callbacks.warning = [&]( const std::string &message ){ warnings.push_back( message ); };
		if( !progress.is_none() ) callbacks.progress = [&]( const std::string &line )
		{
			py::gil_scoped_acquire acquire;
			// After one failure the later lines are dropped without calling Python again; the
			// library is not told and carries on with its work.
			if( callbackError ) return;
			// The exception is caught here so that it does not unwind through the library, and
			// moved to the heap to outlast this callback.
			try{ progress( line ); }
			catch( py::error_already_set &e ){ callbackError.reset( new py::error_already_set( std::move( e ) ) ); }
		};
		Result result;
		try
		{
			// The inner scope ends the release on a normal return and on a throw alike, so the
			// handlers and everything after them hold the GIL again. Until then, call must not
			// touch Python objects.
			py::gil_scoped_release release;
			result = call( callbacks );
		}
		catch( const Orvane::InvalidArgument &e ){ throw py::value_error( e.what() ); }
		catch( const Orvane::Error &e ){ throw std::runtime_error( e.what() ); }
		py::object warn = py::module_::import( "warnings" ).attr( "warn" );
		// A filter that turns warnings into errors makes warn throw here, and the call then ends
		// without returning its result.
		for( const std::string &message : warnings ) warn( message , py::module_::import( "builtins" ).attr( "RuntimeWarning" ) , 2 );
		// The finished result is discarded in favour of the callback's own exception, which
		// reaches the Python caller with its original type.
		if( callbackError ) throw *callbackError;
		return result;
	}

	// A call's points and options, converted (points first) while the GIL is
	// held; xyz and count are read without it.
	struct Arguments
	{
		// Holding the array keeps the memory behind xyz alive for as long as this object exists.
		py::array_t< double , py::array::c_style > points;
		Orvane::Options options;
		const double *xyz;
		size_t count;

		// Members are initialised in declaration order, not in the order of this list: points must
		// stay declared before xyz and count, which read it.
		Arguments( const py::object &object , const Keywords &keywords ) : points( PointArray( object ) ) , options( keywords.options() ) , xyz( points.data() ) , count( (size_t)points.shape( 0 ) ) {}
	};

	py::tuple Reconstruct( const py::object &object , const Keywords &keywords , const py::object &progress )
	{
		const Arguments arguments( object , keywords );
		// A second output beside the mesh that Run returns. It is filled inside the call, so that
		// work also runs without the GIL and its library exceptions are translated too.
		Eigen::Matrix< int , Eigen::Dynamic , 3 > triangles;
		Orvane::Mesh mesh = Run< Orvane::Mesh >( progress , [&]( const Orvane::Callbacks &callbacks )
		{
			Orvane::Mesh m = Orvane::ReconstructMesh( arguments.xyz , arguments.count , arguments.options , callbacks );
			triangles = Orvane::Triangles( m );
			return m;
		} );
		py::array_t< double > V( { (py::ssize_t)mesh.vertices.rows() , (py::ssize_t)3 } );
		py::array_t< int32_t > F( { (py::ssize_t)triangles.rows() , (py::ssize_t)3 } );
		auto v = V.mutable_unchecked< 2 >();
		for( py::ssize_t i=0 ; i<v.shape( 0 ) ; i++ ) for( int d=0 ; d<3 ; d++ ) v( i , d ) = mesh.vertices( i , d );
		auto f = F.mutable_unchecked< 2 >();
		// Copied element by element because the Eigen matrix is stored by columns and the NumPy
		// array by rows.
		for( py::ssize_t t=0 ; t<f.shape( 0 ) ; t++ ) for( int k=0 ; k<3 ; k++ ) f( t , k ) = triangles( t , k );
		return py::make_tuple( V , F );
	}

	py::tuple ReconstructGrid( const py::object &object , const Keywords &keywords , const py::object &progress )
	{
		const Arguments arguments( object , keywords );
		Orvane::Grid grid = Run< Orvane::Grid >( progress , [&]( const Orvane::Callbacks &callbacks ){ return Orvane::ReconstructGrid( arguments.xyz , arguments.count , arguments.options , callbacks ); } );
		// values[i, j, k] is the value at grid vertex (i, j, k): x varies fastest in memory.
		std::vector< double > *storage = new std::vector< double >( std::move( grid.values ) );
		// The capsule deletes the vector once the last array using it is gone, so the grid reaches
		// Python without a copy. After the move only the resolution and gridToWorld of grid are
		// still read.
		py::capsule owner( storage , []( void *p ){ delete reinterpret_cast< std::vector< double > * >( p ); } );
		// Strides are in bytes. For a 3 x 4 x 5 grid they are 8, 24 and 96, so values[1, 2, 3]
		// lies at byte 8 + 48 + 288 = 344, which is element 43 = 1 + 3*(2 + 4*3).
		py::ssize_t nx = grid.resolution[0] , ny = grid.resolution[1] , nz = grid.resolution[2] , s = (py::ssize_t)sizeof( double );
		// Passing owner as the base makes the array refer to the storage; without a base, pybind11
		// would copy the data.
		py::array_t< double > values( { nx , ny , nz } , { s , s*nx , s*nx*ny } , storage->data() , owner );
		py::array_t< double > transform( { (py::ssize_t)4 , (py::ssize_t)4 } );
		auto t = transform.mutable_unchecked< 2 >();
		for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ ) t( r , c ) = grid.gridToWorld( r , c );
		return py::make_tuple( values , transform );
	}
}

// Names are matched to the lambda's parameters by position, so this list must keep the order of
// ORVANE_KEYWORDS. It expects a variable called defaults where it is expanded.
#define ORVANE_OPTION_ARGUMENTS \
	py::arg( "depth" ) = defaults.depth , py::arg( "solveDepth" ) = py::none() , py::arg( "extractDepth" ) = py::none() , \
	py::arg( "kDepth" ) = py::none() , py::arg( "minDepth" ) = defaults.minDepth , py::arg( "dRadius" ) = defaults.dRadius , \
	py::arg( "tRadius" ) = defaults.tRadius , py::arg( "coarseIters" ) = defaults.coarseIters , py::arg( "iters" ) = defaults.iters , \
	py::arg( "sWeight" ) = defaults.sWeight , py::arg( "dWeight" ) = defaults.dWeight , py::arg( "singleLevel" ) = defaults.singleLevel , \
	py::arg( "scale" ) = defaults.scale , py::arg( "iMult" ) = defaults.iMult , py::arg( "triangulate" ) = defaults.triangulate , \
	py::arg( "nn" ) = defaults.nn , py::arg( "dilationRadius" ) = defaults.dilationRadius , py::arg( "noSign" ) = defaults.noSign , \
	py::arg( "firstOrder" ) = defaults.firstOrder , py::arg( "samplesPerNode" ) = defaults.samplesPerNode , \
	py::arg( "keepSmall" ) = defaults.keepSmall , py::arg( "iterTol" ) = defaults.iterTol , \
	py::arg( "keepOutliers" ) = defaults.keepOutliers , \
	py::arg( "verbose" ) = defaults.verbose , py::arg( "progress" ) = py::none()

#define ORVANE_KEYWORDS \
	long long depth , const py::object &solveDepth , const py::object &extractDepth , const py::object &kDepth , long long minDepth , \
	long long dRadius , long long tRadius , long long coarseIters , long long iters , double sWeight , double dWeight , bool singleLevel , \
	double scale , double iMult , bool triangulate , long long nn , long long dilationRadius , bool noSign , bool firstOrder , \
	double samplesPerNode , bool keepSmall , double iterTol , bool keepOutliers , long long verbose , const py::object &progress

// Follows the field order of Keywords, which differs from the parameter order: minDepth comes
// second here but fifth there. progress is left out and passed separately.
#define ORVANE_KEYWORD_STRUCT \
	Keywords{ depth , minDepth , dRadius , tRadius , coarseIters , iters , nn , dilationRadius , verbose , solveDepth , extractDepth , kDepth , \
		sWeight , dWeight , scale , iMult , samplesPerNode , iterTol , singleLevel , triangulate , noSign , firstOrder , keepSmall , keepOutliers }

PYBIND11_MODULE( orvane , m )
{
	m.doc() = "Surface reconstruction from unoriented points: no normals needed.";
	// A local is enough, since pybind11 converts the default values to Python objects while the
	// functions are being registered.
	const Orvane::Options defaults;
	// points may be given by position; everything after kw_only must be named, so callers do not
	// depend on the order of the options.
	m.def( "reconstruct" , []( const py::object &points , ORVANE_KEYWORDS ){ return Reconstruct( points , ORVANE_KEYWORD_STRUCT , progress ); } ,
		py::arg( "points" ) , py::kw_only() , ORVANE_OPTION_ARGUMENTS ,
		"reconstruct(points, depth=7, ...) -> (V, F)\n\n"
		"points: any real array of shape (n, 3). Returns the vertices V (float64, k x 3) and the\n"
		"triangles F (int32, m x 3) of the surface, facing outward. Every option of the command is a\n"
		"keyword of the same name and default (F is always triangles). progress: a callable given each\n"
		"progress line (more with verbose=1..3). Warnings are issued as RuntimeWarning; bad arguments\n"
		"raise ValueError, other failures RuntimeError." );
	// Shares the option macros with reconstruct, so an option added to them appears in both
	// functions.
	m.def( "reconstruct_grid" , []( const py::object &points , ORVANE_KEYWORDS ){ return ReconstructGrid( points , ORVANE_KEYWORD_STRUCT , progress ); } ,
		py::arg( "points" ) , py::kw_only() , ORVANE_OPTION_ARGUMENTS ,
		"reconstruct_grid(points, depth=7, ...) -> (values, transform)\n\n"
		"The solved function on the full grid of the extraction depth: values[i, j, k] (float64) is its\n"
		"value at grid vertex (i, j, k), positive outside; transform (4 x 4) maps (i, j, k, 1) to the\n"
		"points' coordinates. Keywords as for reconstruct." );
}
