#include "Orvane/Reconstruct.h"

#include <ostream>
#include <streambuf>

#include "Orvane/Orvane.Pipeline.h"
#include "Orvane/Orvane.UnitCube.h"
#include "Tarsel/Messages.h"
#include "Tarsel/MinimalAreaTriangulation.h"

using namespace Tarsel;

namespace Orvane
{
	namespace
	{
		// A stream buffer that hands each finished line to a callback (or drops it).
		class LineBuffer : public std::streambuf
		{
		public:
			explicit LineBuffer( const std::function< void ( const std::string & ) > &line ) : _line( line ) {}
		protected:
			int overflow( int c ) override
			{
				if( c==traits_type::eof() ) return traits_type::not_eof( c );
				if( c=='\n' ){ if( _line ) _line( _pending ) ; _pending.clear(); }
				else if( _line ) _pending.push_back( (char)c );
				return c;
			}
		private:
			const std::function< void ( const std::string & ) > &_line;
			std::string _pending;
		};

		// The command's progress layout, for the calling thread while it lives.
		class ProgressLayout
		{
		public:
			ProgressLayout( void ) : _width( StageTimer::LabelWidth ) , _nesting( StageTimer::NestingLevel ){ StageTimer::LabelWidth = 18 , StageTimer::NestingLevel = 1; }
			~ProgressLayout( void ){ StageTimer::LabelWidth = _width , StageTimer::NestingLevel = _nesting; }
		private:
			int _width , _nesting;
		};

		// count points at xyz: coordinate k of point i at xyz[ i*rowStride + k*columnStride ].
		struct StridedPoints
		{
			const double *xyz;
			size_t count , rowStride , columnStride;

			Point< double , 3 > operator()( size_t i ) const { return Point< double , 3 >( xyz[ i*rowStride ] , xyz[ i*rowStride + columnStride ] , xyz[ i*rowStride + 2*columnStride ] ); }
		};

		// The points as the pipeline reads them, after the checks the command's
		// reader makes of a file: some points, all finite, spanning some volume.
		// scale is a settled one: the check of the points is all that can fail.
		std::vector< Point< double , 3 > > CheckedPoints( const StridedPoints &at , double scale )
		{
			Orv::ToUnitCube( at , at.count , scale );
			std::vector< Point< double , 3 > > points( at.count );
			for( size_t i=0 ; i<at.count ; i++ ) points[i] = at( i );
			return points;
		}

		// Settles the options, runs the pipeline on the points with the caller's
		// callbacks and turns its failures into the library's exceptions.
		void Call( const StridedPoints &points , const Options &options , const Callbacks &callbacks , Pipeline::Output output , Pipeline::Hooks hooks )
		{
			LineBuffer buffer( callbacks.progress );
			std::ostream progress( &buffer );
			MessageSink sink;
			sink.progress = &progress;
			sink.warning = callbacks.warning ? callbacks.warning : []( const std::string & ){};
			ScopedMessageSink scope( &sink );
			ProgressLayout layout;
			try
			{
				StageTimer timer( '.' );
				Pipeline::Settings settings = Pipeline::Settle( options );
				hooks.readPoints = [&]( void ){ return CheckedPoints( points , settings.options.scale ); };
				Pipeline::Run( settings , output , hooks );
				progress << timer( "Performance" ) << std::endl;
			}
			catch( const Tarsel::InvalidArgument &e ){ throw Orvane::InvalidArgument( e.what() ); }
			catch( const Tarsel::Exception &e ){ throw Orvane::Error( e.what() ); }
		}

		Mesh ReconstructMesh( const StridedPoints &points , const Options &options , const Callbacks &callbacks )
		{
			Mesh mesh;
			Pipeline::Hooks hooks;
			hooks.levelSet = [&]( Pipeline::LevelSet &&levelSet )
			{
				mesh.vertices.resize( (Eigen::Index)levelSet.vertices.size() , 3 );
				for( size_t i=0 ; i<levelSet.vertices.size() ; i++ ) for( int d=0 ; d<3 ; d++ ) mesh.vertices( (Eigen::Index)i , d ) = levelSet.vertices[i][d];
				mesh.polygons = std::move( levelSet.polygons );
			};
			Call( points , options , callbacks , Pipeline::Output::Mesh , hooks );
			return mesh;
		}

		Grid ReconstructGrid( const StridedPoints &points , const Options &options , const Callbacks &callbacks )
		{
			Grid grid;
			Pipeline::Hooks hooks;
			hooks.grid = [&]( Pipeline::GridValues &&values )
			{
				grid.values.assign( values.values.data() , values.values.data() + values.values.size() );
				for( int d=0 ; d<3 ; d++ ) grid.resolution[d] = values.resolution[d];
				// XForm indexes ( column , row ).
				for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ ) grid.gridToWorld( r , c ) = values.gridToWorld( c , r );
			};
			Call( points , options , callbacks , Pipeline::Output::Grid , hooks );
			return grid;
		}

		// An Eigen matrix of one point per row, as strided points.
		StridedPoints Rows( const Eigen::Ref< const Points > &points ){ return StridedPoints{ points.data() , (size_t)points.rows() , 1 , (size_t)points.outerStride() }; }

		// count points stored as x, y, z one after the other, as strided points.
		StridedPoints Packed( const double *xyz , size_t count ){ return StridedPoints{ xyz , count , 3 , 1 }; }
	}

	Mesh ReconstructMesh( const Eigen::Ref< const Points > &points , const Options &options , const Callbacks &callbacks )
	{
		return ReconstructMesh( Rows( points ) , options , callbacks );
	}

	Mesh ReconstructMesh( const double *xyz , size_t count , const Options &options , const Callbacks &callbacks )
	{
		return ReconstructMesh( Packed( xyz , count ) , options , callbacks );
	}

	Grid ReconstructGrid( const Eigen::Ref< const Points > &points , const Options &options , const Callbacks &callbacks )
	{
		return ReconstructGrid( Rows( points ) , options , callbacks );
	}

	Grid ReconstructGrid( const double *xyz , size_t count , const Options &options , const Callbacks &callbacks )
	{
		return ReconstructGrid( Packed( xyz , count ) , options , callbacks );
	}

	Eigen::Matrix< int , Eigen::Dynamic , 3 > Triangles( const Mesh &mesh )
	{
		std::vector< Point< double , 3 > > vertices( (size_t)mesh.vertices.rows() );
		for( size_t i=0 ; i<vertices.size() ; i++ ) vertices[i] = Point< double , 3 >( mesh.vertices( (Eigen::Index)i , 0 ) , mesh.vertices( (Eigen::Index)i , 1 ) , mesh.vertices( (Eigen::Index)i , 2 ) );
		for( const std::vector< unsigned int > &polygon : mesh.polygons ) for( unsigned int v : polygon )
			if( v>=vertices.size() ) throw Orvane::InvalidArgument( "Polygon vertex index out of range: " + std::to_string( v ) + " >= " + std::to_string( vertices.size() ) );
		std::vector< std::vector< unsigned int > > triangles;
		try{ triangles = Pipeline::Triangulated( vertices , mesh.polygons ); }
		catch( const Tarsel::Exception &e ){ throw Orvane::InvalidArgument( e.what() ); }
		Eigen::Matrix< int , Eigen::Dynamic , 3 > T( (Eigen::Index)triangles.size() , 3 );
		for( size_t t=0 ; t<triangles.size() ; t++ ) for( int k=0 ; k<3 ; k++ ) T( (Eigen::Index)t , k ) = (int)triangles[t][k];
		return T;
	}
}
