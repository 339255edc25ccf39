// Reading vertices from, and writing polygon meshes to, PLY files.
#ifndef TARSEL_PLY_INCLUDED
#define TARSEL_PLY_INCLUDED

#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "Tarsel/LargePages.h"
#include "Tarsel/Messages.h"
#include "Tarsel/PlyFile.h"
#include "Tarsel/PlyVertexData.h"

namespace Tarsel
{
	namespace PLY
	{
		// Reads the "vertex" element of a PLY file with the factory's layout; every
		// other element is read past and dropped.
		// In: file name, vertex factory. Out: vertices (replaced), flags[i] telling
		// whether the file had the factory's read property i (factory.plyReadNum()
		// entries). Returns the file type (1 ASCII, 2 big-endian, 3 little-endian).
		// Missing properties keep the factory's zero-vertex value.
		template< typename Factory >
		int Read( const std::string &fileName , const Factory &factory , std::vector< typename Factory::VertexType > &vertices , bool *flags )
		{
			std::vector< std::string > elementNames;
			int fileType;
			float version;
			std::unique_ptr< Haldor::PlyFile > ply = Haldor::PlyFile::Read( fileName , elementNames , fileType , version );
			if( !ply ) THROW( "could not read ply file: " , fileName );
			std::vector< char > buffer( factory.bufferSize() );
			for( const std::string &name : elementNames )
			{
				size_t count = 0;
				std::vector< Haldor::PlyProperty > properties = ply->get_element_description( name , count );
				if( !count ) continue;
				if( properties.empty() ){ ply->close() ; THROW( "could not get element description for: " , name ); }
				if( name=="vertex" )
				{
					for( unsigned int i=0 ; i<factory.plyReadNum() ; i++ ) flags[i] = ply->get_property( name , factory.plyStaticReadProperty( i ) )!=0;
					ply->get_element_setup( name );
					vertices.clear() , vertices.reserve( count );
					PrepareLargeStorage( vertices.data() , sizeof( typename Factory::VertexType ) * count );
					vertices.assign( count , factory.zeroVertex() );
					for( size_t j=0 ; j<count ; j++ )
					{
						factory.toBuffer( vertices[j] , buffer.data() );
						ply->get_element( buffer.data() );
						factory.fromBuffer( buffer.data() , vertices[j] );
					}
				}
				else
				{
					// Nothing was asked for, so every value is parsed and dropped.
					ply->get_element_setup( name );
					for( size_t j=0 ; j<count ; j++ ) ply->get_element( nullptr );
				}
			}
			ply->close();
			return fileType;
		}

		// Writes polygonCount polygons given by polygon(i) -> (vertex count, pointer to the indices).
		template< typename Factory , typename PolygonAccessor >
		void _WritePolygons( const std::string &fileName , const Factory &factory , const std::vector< typename Factory::VertexType > &vertices , size_t polygonCount , PolygonAccessor polygon )
		{
			// Check everything before the file exists, so that a bad mesh leaves no partial file.
			for( size_t i=0 ; i<polygonCount ; i++ )
			{
				std::pair< size_t , const unsigned int * > p = polygon( i );
				if( p.first>(size_t)INT_MAX ) ERROR_OUT( "Polygon " , i , " has " , p.first , " vertices, more than a face can hold" );
				for( size_t j=0 ; j<p.first ; j++ ) if( p.second[j]>=vertices.size() )
					ERROR_OUT( "Polygon " , i , " refers to vertex " , p.second[j] , " of only " , vertices.size() );
			}

			struct Face { int count ; const unsigned int *indices; };
			const Haldor::PlyProperty faceProperty( "vertex_indices" , Haldor::PLY_UINT , Haldor::PLY_UINT , (int)offsetof( Face , indices ) , 1 , Haldor::PLY_INT , Haldor::PLY_INT , (int)offsetof( Face , count ) );

			float version;
			std::unique_ptr< Haldor::PlyFile > ply = Haldor::PlyFile::Write( fileName , { "vertex" , "face" } , version );
			if( !ply ) THROW( "could not write ply file: " , fileName );
			ply->element_count( "vertex" , vertices.size() );
			for( unsigned int i=0 ; i<factory.plyWriteNum() ; i++ ) ply->describe_property( "vertex" , factory.plyStaticWriteProperty( i ) );
			ply->element_count( "face" , polygonCount );
			ply->describe_property( "face" , faceProperty );
			ply->header_complete();

			ply->put_element_setup( "vertex" );
			ply->put_elements( vertices.size() , factory.bufferSize() , [&]( size_t i , char *buffer ){ factory.toBuffer( vertices[i] , buffer ) ; return (const void *)buffer; } );

			ply->put_element_setup( "face" );
			ply->put_elements( polygonCount , sizeof( Face ) , [&]( size_t i , char *buffer )
			{
				std::pair< size_t , const unsigned int * > p = polygon( i );
				Face *face = new( buffer ) Face{ (int)p.first , p.second };
				return (const void *)face;
			} );
			ply->close();
		}

		// Writes a binary PLY mesh: a "vertex" element with the factory's write
		// properties and a "face" element with an int-counted uint index list per
		// polygon. ".ply" is appended unless the name ends in ".ply". The file
		// appears only once it is complete. Indices must refer to the vertices.
		template< typename Factory >
		void WritePolygons( const std::string &fileName , const Factory &factory , const std::vector< typename Factory::VertexType > &vertices , const std::vector< std::vector< unsigned int > > &polygons )
		{
			_WritePolygons( fileName , factory , vertices , polygons.size() ,
				[&]( size_t i ){ return std::make_pair( polygons[i].size() , polygons[i].data() ); } );
		}

		// As WritePolygons, each triangle written as a polygon of three indices.
		template< typename Factory >
		void WriteTriangles( const std::string &fileName , const Factory &factory , const std::vector< typename Factory::VertexType > &vertices , const std::vector< std::array< unsigned int , 3 > > &triangles )
		{
			_WritePolygons( fileName , factory , vertices , triangles.size() ,
				[&]( size_t i ){ return std::make_pair( (size_t)3 , triangles[i].data() ); } );
		}
	}
}

#endif // TARSEL_PLY_INCLUDED
