// Vertex factories: how a vertex type is laid out in memory and in PLY files.
//
// A factory names the PLY properties of its vertex type (with the byte offsets
// of their fields in a flat buffer), makes the zero vertex and converts between
// the vertex and that buffer. The position factory describes a bare point.
#ifndef TARSEL_PLY_VERTEX_DATA_INCLUDED
#define TARSEL_PLY_VERTEX_DATA_INCLUDED

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>
#include "Tarsel/Geometry.h"
#include "Tarsel/Messages.h"
#include "Tarsel/PlyFile.h"

namespace Tarsel
{
	namespace VertexFactory
	{
		// Scalar type of coordinates on disk.
		enum DiskType { CHAR , UCHAR , INT , UINT , FLOAT , DOUBLE };

		// The PLY type code of a disk type.
		inline int ToPlyType( DiskType type )
		{
			switch( type )
			{
				case CHAR:   return Haldor::PLY_CHAR;
				case UCHAR:  return Haldor::PLY_UCHAR;
				case INT:    return Haldor::PLY_INT;
				case UINT:   return Haldor::PLY_UINT;
				case FLOAT:  return Haldor::PLY_FLOAT;
				case DOUBLE: return Haldor::PLY_DOUBLE;
			}
			ERROR_OUT( "Unrecognized type: " , (int)type );
		}

		// The PLY type code of an in-memory coordinate type.
		template< typename Real > struct PlyTypeOf;
		template<> struct PlyTypeOf< float >{ static const int Code = Haldor::PLY_FLOAT; };
		template<> struct PlyTypeOf< double >{ static const int Code = Haldor::PLY_DOUBLE; };

		// Reading and writing one coordinate by disk type.
		template< typename Real >
		struct VertexIO
		{
			// Reads one number as text; false when there is none.
			static bool ReadASCII( FILE *fp , DiskType type , Real &value )
			{
				double d;
				if( fscanf( fp , " %lf" , &d )!=1 ) return false;
				value = (Real)d;
				return true;
			}

			// Reads one value of the disk type; false on a short read.
			static bool ReadBinary( FILE *fp , DiskType type , Real &value )
			{
				switch( type )
				{
					case CHAR:   return _Read< signed char >( fp , value );
					case UCHAR:  return _Read< unsigned char >( fp , value );
					case INT:    return _Read< int >( fp , value );
					case UINT:   return _Read< unsigned int >( fp , value );
					case FLOAT:  return _Read< float >( fp , value );
					case DOUBLE: return _Read< double >( fp , value );
				}
				ERROR_OUT( "Unrecognized type: " , (int)type );
			}

			// Writes " value" in the disk type's text form; false when nothing was written.
			static bool WriteASCII( FILE *fp , DiskType type , const Real &value )
			{
				switch( type )
				{
					case CHAR:   return fprintf( fp , " %d" , (int)_Clamp< signed char >( value ) )>0;
					case INT:    return fprintf( fp , " %d" , _Clamp< int >( value ) )>0;
					case UCHAR:  return fprintf( fp , " %u" , (unsigned int)_Clamp< unsigned char >( value ) )>0;
					case UINT:   return fprintf( fp , " %u" , _Clamp< unsigned int >( value ) )>0;
					case FLOAT:  return fprintf( fp , " %f" , (double)(float)value )>0;
					case DOUBLE: return fprintf( fp , " %f" , (double)value )>0;
				}
				ERROR_OUT( "Unrecongized type: " , (int)type );
			}

			// Writes the value converted to the disk type; false when the write failed.
			static bool WriteBinary( FILE *fp , DiskType type , const Real &value )
			{
				switch( type )
				{
					case CHAR:   return _Write( fp , _Clamp< signed char >( value ) );
					case UCHAR:  return _Write( fp , _Clamp< unsigned char >( value ) );
					case INT:    return _Write( fp , _Clamp< int >( value ) );
					case UINT:   return _Write( fp , _Clamp< unsigned int >( value ) );
					case FLOAT:  return _Write( fp , (float)value );
					case DOUBLE: return _Write( fp , (double)value );
				}
				ERROR_OUT( "Unrecongized type: " , (int)type );
			}

		private:
			template< typename T >
			static bool _Read( FILE *fp , Real &value ){ T t ; if( fread( &t , sizeof( T ) , 1 , fp )!=1 ) return false ; value = (Real)t ; return true; }

			template< typename T >
			static bool _Write( FILE *fp , T t ){ return fwrite( &t , sizeof( T ) , 1 , fp )==1; }

			// Out-of-range values have no defined integer conversion; they saturate.
			template< typename Int >
			static Int _Clamp( Real value )
			{
				if( value!=value ) return 0;
				double d = std::min( std::max( (double)value , (double)std::numeric_limits< Int >::min() ) , (double)std::numeric_limits< Int >::max() );
				return (Int)d;
			}
		};

		// The interface every vertex factory offers.
		template< typename _VertexType , typename FactoryType >
		struct _Factory
		{
			typedef _VertexType VertexType;

			virtual ~_Factory( void ){}

			// The vertex every record starts from before its properties are read.
			virtual VertexType zeroVertex( void ) const = 0;

			// Number of properties read and written.
			virtual unsigned int plyReadNum( void ) const = 0;
			virtual unsigned int plyWriteNum( void ) const = 0;

			// True when every read property is named in the list.
			virtual bool plyValidReadProperties( const std::vector< Haldor::PlyProperty > &properties ) const = 0;

			// True when every read property was found (one flag per read property).
			virtual bool plyValidReadFlags( const bool *flags ) const = 0;

			// Property i as read from / written to a PLY file, with its offset in the buffer.
			virtual Haldor::PlyProperty plyReadProperty( unsigned int i ) const = 0;
			virtual Haldor::PlyProperty plyWriteProperty( unsigned int i ) const = 0;

			// Plain (non-PLY) vertex input and output; false on failure.
			virtual bool readASCII( FILE *fp , VertexType &v ) const = 0;
			virtual bool readBinary( FILE *fp , VertexType &v ) const = 0;
			virtual bool writeASCII( FILE *fp , const VertexType &v ) const = 0;
			virtual bool writeBinary( FILE *fp , const VertexType &v ) const = 0;

			// Size of the flat buffer the PLY properties address, and the copies to and from it.
			virtual size_t bufferSize( void ) const = 0;
			virtual void toBuffer( const VertexType &v , char *buffer ) const = 0;
			virtual void fromBuffer( const char *buffer , VertexType &v ) const = 0;

			// The same properties as plyReadProperty / plyWriteProperty.
			virtual Haldor::PlyProperty plyStaticReadProperty( unsigned int i ) const = 0;
			virtual Haldor::PlyProperty plyStaticWriteProperty( unsigned int i ) const = 0;

			// True when both factories describe the same layout.
			virtual bool operator == ( const FactoryType &factory ) const = 0;
			bool operator != ( const FactoryType &factory ) const { return !( *this==factory ); }
		};

		// A vertex that is just a position: coordinate d at byte offset d*sizeof(Real).
		template< typename Real , unsigned int Dim >
		struct PositionFactory : public _Factory< Point< Real , Dim > , PositionFactory< Real , Dim > >
		{
			static_assert( Dim>=1 && Dim<=3 , "Positions have one to three coordinates" );
			typedef Point< Real , Dim > VertexType;

			// diskType: the scalar type of the coordinates in files.
			PositionFactory( DiskType diskType=DOUBLE ) : _diskType( diskType ) {}

			// The scalar type of the coordinates in files.
			DiskType diskType( void ) const { return _diskType; }

			// The factory interface (see _Factory) for a bare point: the properties
			// are the Dim coordinates x, y, z, read and written alike.
			VertexType zeroVertex( void ) const override { return VertexType(); }
			unsigned int plyReadNum( void ) const override { return Dim; }
			unsigned int plyWriteNum( void ) const override { return Dim; }

			bool plyValidReadProperties( const std::vector< Haldor::PlyProperty > &properties ) const override
			{
				for( unsigned int d=0 ; d<Dim ; d++ )
				{
					bool found = false;
					for( const Haldor::PlyProperty &p : properties ) if( p.name==_Name( d ) ) found = true;
					if( !found ) return false;
				}
				return true;
			}

			bool plyValidReadFlags( const bool *flags ) const override
			{
				for( unsigned int d=0 ; d<Dim ; d++ ) if( !flags[d] ) return false;
				return true;
			}

			Haldor::PlyProperty plyReadProperty( unsigned int i ) const override { return _Property( i , "read" ); }
			Haldor::PlyProperty plyWriteProperty( unsigned int i ) const override { return _Property( i , "write" ); }
			Haldor::PlyProperty plyStaticReadProperty( unsigned int i ) const override { return _Property( i , "read" ); }
			Haldor::PlyProperty plyStaticWriteProperty( unsigned int i ) const override { return _Property( i , "write" ); }

			bool readASCII( FILE *fp , VertexType &v ) const override
			{
				for( unsigned int d=0 ; d<Dim ; d++ ) if( !VertexIO< Real >::ReadASCII( fp , _diskType , v[d] ) ) return false;
				return true;
			}

			bool readBinary( FILE *fp , VertexType &v ) const override
			{
				for( unsigned int d=0 ; d<Dim ; d++ ) if( !VertexIO< Real >::ReadBinary( fp , _diskType , v[d] ) ) return false;
				return true;
			}

			bool writeASCII( FILE *fp , const VertexType &v ) const override
			{
				for( unsigned int d=0 ; d<Dim ; d++ ) if( !VertexIO< Real >::WriteASCII( fp , _diskType , v[d] ) ) return false;
				return true;
			}

			bool writeBinary( FILE *fp , const VertexType &v ) const override
			{
				for( unsigned int d=0 ; d<Dim ; d++ ) if( !VertexIO< Real >::WriteBinary( fp , _diskType , v[d] ) ) return false;
				return true;
			}

			size_t bufferSize( void ) const override { return sizeof( Real ) * Dim; }
			void toBuffer( const VertexType &v , char *buffer ) const override { memcpy( buffer , &v[0] , sizeof( Real ) * Dim ); }
			void fromBuffer( const char *buffer , VertexType &v ) const override { memcpy( &v[0] , buffer , sizeof( Real ) * Dim ); }

			bool operator == ( const PositionFactory &factory ) const override { return _diskType==factory._diskType; }

		private:
			DiskType _diskType;

			static const char *_Name( unsigned int d ){ static const char *names[] = { "x" , "y" , "z" } ; return names[d]; }

			// Coordinate d's property, for reading or writing (use); d beyond Dim is fatal.
			Haldor::PlyProperty _Property( unsigned int d , const char *use ) const
			{
				if( d>=Dim ) ERROR_OUT( use , " property out of bounds" );
				return Haldor::PlyProperty( _Name( d ) , ToPlyType( _diskType ) , PlyTypeOf< Real >::Code , (int)( sizeof( Real ) * d ) );
			}
		};
	}
}

#endif // TARSEL_PLY_VERTEX_DATA_INCLUDED
