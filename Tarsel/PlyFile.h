// A general reader and writer of PLY polygon files.
//
// A PLY file is a text header naming elements (vertex, face, ...) and their
// typed properties, followed by the records of each element in ASCII, binary
// big-endian or binary little-endian form. Callers describe the records they
// want as properties with byte offsets into their own structures; the library
// converts between the types stored in the file and the caller's types.
//
// Writing: Write -> describe_property / element_count -> header_complete ->
// for each element: put_element_setup, put_element per record (or put_elements
// for all of them at once) -> close.
// Reading: Read -> for each element in header order: get_element_description,
// then get_property per wanted property and get_element per record (or
// get_other_element for the whole element) -> close.
//
// One PlyFile is used by one thread at a time.
#ifndef HALDOR_PLY_FILE_INCLUDED
#define HALDOR_PLY_FILE_INCLUDED

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "Tarsel/AtomicFile.h"

namespace Haldor
{
	// File types.
	const int PLY_ASCII     = 1;
	const int PLY_BINARY_BE = 2;
	const int PLY_BINARY_LE = 3;
	const int PLY_NATIVE    = __BYTE_ORDER__==__ORDER_LITTLE_ENDIAN__ ? PLY_BINARY_LE : PLY_BINARY_BE;

	// Scalar type codes. Codes 11..20 are alternative names for 1..10.
	enum PlyTypeCode
	{
		PLY_START_TYPE = 0 ,
		PLY_CHAR , PLY_SHORT , PLY_INT , PLY_LONGLONG ,
		PLY_UCHAR , PLY_USHORT , PLY_UINT , PLY_ULONGLONG ,
		PLY_FLOAT , PLY_DOUBLE ,
		PLY_INT_8 , PLY_UINT_8 , PLY_INT_16 , PLY_UINT_16 , PLY_INT_32 , PLY_UINT_32 , PLY_INT_64 , PLY_UINT_64 ,
		PLY_FLOAT_32 , PLY_FLOAT_64 ,
		PLY_END_TYPE
	};

	// True for the codes 1..20.
	inline bool ply_valid_type( int code ){ return code>PLY_START_TYPE && code<PLY_END_TYPE; }

	// Header name of a type code ("invalid" for codes outside 1..20).
	const char *ply_type_name( int code );

	// Size in bytes of a value of the type (0 for codes outside 1..20).
	int ply_type_size( int code );

	// Type code of a header name (exact match), 0 when the name is unknown.
	int ply_type_code( const std::string &name );

	// One property of an element. For a list the field at offset holds a pointer
	// to a malloc'ed array of items of the internal type (released by the caller
	// with free) and the field at count_offset holds the number of items.
	struct PlyProperty
	{
		std::string name;
		int external_type = 0;        // type in the file
		int internal_type = 0;        // type of the caller's field
		int offset = 0;               // byte offset of the field in the caller's record
		int is_list = 0;
		int count_external_type = 0;  // list count type in the file
		int count_internal_type = 0;  // type of the caller's count field
		int count_offset = 0;         // byte offset of the caller's count field

		// An unnamed property without types; a named one with its types and offsets.
		PlyProperty( void ){}
		PlyProperty( const std::string &name , int externalType , int internalType , int offset ,
			int isList=0 , int countExternalType=0 , int countInternalType=0 , int countOffset=0 )
			: name( name ) , external_type( externalType ) , internal_type( internalType ) , offset( offset ) ,
			is_list( isList ) , count_external_type( countExternalType ) , count_internal_type( countInternalType ) , count_offset( countOffset ) {}
	};

	// A property of a file's element and whether the caller asked for it.
	struct PlyStoredProperty
	{
		PlyProperty prop;
		int store = 0;
	};

	// One element kind of a file.
	struct PlyElement
	{
		std::string name;
		unsigned long long count = 0;            // number of records
		std::vector< PlyStoredProperty > props;  // in header order
		int other_offset = -1;                   // where get_element puts the other record's pointer; -1: none kept
		int other_size = 0;                      // size of the other record
		std::vector< int > other_field_offset;   // per property: offset of its field in the other record (-1: not kept)
		std::vector< int > other_count_offset;   // per list property: offset of its count in the other record

		// Index of the property with that name, -1 when there is none.
		int find_property( const std::string &name ) const;
	};

	// Layout of the record that holds an element's unrequested properties.
	struct PlyOtherProp
	{
		std::string name;                  // the element's name
		int size = 0;                      // bytes per record
		std::vector< PlyProperty > props;  // the properties with their offsets in that record
	};

	// All records of an element read with get_other_element, stored one after
	// another (record i at data.data() + i*desc.size).
	struct PlyOtherElement
	{
		std::string name;
		unsigned long long count = 0;
		PlyOtherProp desc;
		std::vector< char > data;

		// The bytes of record i, laid out as desc says.
		const char *record( size_t i ) const { return data.data() + i*desc.size; }
	};

	// A value carried between types in all its forms at once.
	struct PlyValue
	{
		int i = 0;
		unsigned int u = 0;
		long long ll = 0;
		unsigned long long ull = 0;
		double d = 0;
	};

	// Reads the value at ptr, stored as the given type.
	void get_stored_item( const void *ptr , int type , PlyValue &value );

	// Writes the value to ptr as the given type.
	void store_item( void *ptr , int type , const PlyValue &value );

	// Converts one ASCII word read as the given type. Returns false when a
	// 64-bit integer type meets text that is not a number or does not fit.
	bool get_ascii_item( const char *word , int type , PlyValue &value );

	// Reads one value of the given type from a file of the given file type,
	// reversing its bytes when the file is not in the native byte order.
	void get_binary_item( FILE *fp , int fileType , int type , PlyValue &value );

	// Writes one value as text followed by a space. Returns false when nothing was written.
	bool write_ascii_item( FILE *fp , const PlyValue &value , int type );

	// Writes one value converted to the given type in the file's byte order.
	// Returns false when the write failed.
	bool write_binary_item( FILE *fp , int fileType , const PlyValue &value , int type );

	// Writes the header name of a type code.
	void write_scalar_type( FILE *fp , int code );

	class PlyFile
	{
	public:
		// Bytes of the line buffer: lines of up to LineBufferSize-1 characters are kept whole.
		static const int LineBufferSize = 4096;

		// Creates a file for writing (".ply" appended unless the name ends in
		// ".ply") with the given elements, each with count 0 and no properties.
		// The file only appears under its name once close() has written it whole.
		// A file that cannot be created is a fatal error.
		static std::unique_ptr< PlyFile > Write( const std::string &fileName , const std::vector< std::string > &elementNames , float &version , int fileType=PLY_NATIVE );

		// Opens a file and reads its header (".ply" appended unless the name ends
		// in ".ply" in any letter case). Returns null when the file is not a PLY
		// file or its format line is bad; a file that cannot be opened and a
		// malformed header are fatal errors.
		static std::unique_ptr< PlyFile > Read( const std::string &fileName , std::vector< std::string > &elementNames , int &fileType , float &version );

		// An unclosed file being written is kept only if all its records were written.
		~PlyFile( void );

		// Finishes the file: a file being written must hold every declared record
		// and is then moved under its name. Releases everything read.
		void close( void );

		// The file's name (with the extension added), type, version, elements in
		// header order, comment and obj_info lines, and the elements read whole.
		const std::string &file_name( void ) const { return _fileName; }
		int file_type( void ) const { return _fileType; }
		float version( void ) const { return _version; }
		const std::vector< PlyElement > &elements( void ) const { return _elements; }
		const std::vector< std::string > &comments( void ) const { return _comments; }
		const std::vector< std::string > &obj_info( void ) const { return _objInfo; }
		const std::vector< PlyOtherElement > &other_elements( void ) const { return _otherElements; }

		// Writing.

		// Appends the property to the element (warning when there is no such element).
		void describe_property( const std::string &elementName , const PlyProperty &prop );

		// Sets the element's number of records.
		void element_count( const std::string &elementName , unsigned long long count );

		// Adds a comment / obj_info line to the header to be written.
		void put_comment( const std::string &comment ){ _comments.push_back( comment ); }
		void put_obj_info( const std::string &info ){ _objInfo.push_back( info ); }

		// Writes the header.
		void header_complete( void );

		// Makes the element current for put_element.
		void put_element_setup( const std::string &elementName );

		// Writes one record of the current element from the caller's record.
		void put_element( const void *record );

		// Writes count records of the current element, as count put_element calls
		// would: record( i , scratch ) gives record i, which it may lay out in
		// scratch (scratchBytes bytes, one buffer per thread). Binary records are
		// encoded in parallel, so record must be safe to call from any thread.
		void put_elements( size_t count , size_t scratchBytes , const std::function< const void * ( size_t , char * ) > &record );

		// Reading.

		// The element's properties, with its record count in count (left
		// unchanged, and the list empty, when there is no such element).
		std::vector< PlyProperty > get_element_description( const std::string &elementName , size_t &count ) const;

		// Asks for a property: returns 1 and marks it to be stored with the
		// caller's types and offsets when the element has it, else 0. The element
		// becomes current when it exists.
		int get_property( const std::string &elementName , const PlyProperty &prop );

		// Makes the element current for get_element.
		void get_element_setup( const std::string &elementName );

		// Reads the next record of the current element into the caller's record.
		// Properties not asked for are parsed and dropped, or go to a malloc'ed
		// other record when set_other_properties was called. The record may be
		// null when nothing is stored.
		void get_element( void *record );

		// Lays out the element's unrequested properties in an other record, whose
		// pointer get_element will put at offset in the caller's record.
		// Returns false (with a warning) when there is no such element.
		bool set_other_properties( const std::string &elementName , int offset , PlyOtherProp &other );

		// Reads count records of the element whole, keeping them in other_elements().
		void get_other_element( const std::string &elementName , size_t count );

	private:
		PlyFile( void );

		std::string _fileName;
		int _fileType;
		float _version;
		bool _writing;
		FILE *_fp;                  // the file read, or the temporary file written
		Tarsel::AtomicFile _output;
		std::vector< PlyElement > _elements;
		std::vector< std::string > _comments , _objInfo;
		std::vector< PlyOtherElement > _otherElements;
		int _current;               // index of the current element, -1 for none
		std::vector< unsigned long long > _written;  // records written per element
		bool _headerWritten;
		std::vector< unsigned char > _recordOut;  // the binary records not yet written, in file order
		static constexpr size_t RecordBlock = (size_t)1<<16;  // written once it holds this many bytes

		// Reading state.
		unsigned long long _bytesLeft;  // bytes after the header not yet read (binary)
		std::vector< unsigned char > _record;  // a fixed-size binary record, read whole
		bool _recordBuffered;           // the current record's items come from _record
		int _sizedElement = -1;         // the element whose fixed record size _sizedRecord holds
		size_t _sizedRecord = 0;        // its record size, 0 when its records are not fixed
		unsigned long long _lineNumber;
		bool _lineCut;                  // the last line was longer than the buffer
		char _line[LineBufferSize] , _lineCopy[LineBufferSize];
		std::vector< char * > _words;   // words of the last line, pointing into _line

		static std::string _NameWithExtension( const std::string &fileName , bool anyCase );
		static long long _FileSize( FILE *fp );

		bool _read_line( void );
		bool _read_header( void );
		void _header_element( void );
		void _header_property( void );
		void _check_record_counts( void );
		int _find_element( const std::string &name ) const;
		PlyElement &_current_element( const char *operation );
		size_t _fixed_record_size( const PlyElement &elem ) const;
		void _get_element( char *record , char *other );
		void _read_item( int type , PlyValue &value , const PlyElement &elem , size_t &word );
		long long _list_count( const PlyValue &count , int countType , int itemType , const PlyElement &elem , const PlyProperty &prop , size_t word ) const;
		void _layout_other( PlyElement &elem , PlyOtherProp &other ) const;
		void _release_other_elements( void );
		// Appends a binary record of elem to out; returns what is wrong with the
		// record, or an empty string. Touches no state: any thread may call it.
		std::string _encode_record( const PlyElement &elem , const char *source , std::vector< unsigned char > &out ) const;
		// Writes the binary records held in _recordOut to the file.
		void _flush_records( void );
		void _check_description( void );
		std::string _where( void ) const;

		// Gives up writing: removes the unfinished file, then reports the fatal error.
		template< typename ... Parts >
		[[noreturn]] void _fail( const char *file , int line , const std::string &function , const Parts & ... parts );
	};
}

#endif // HALDOR_PLY_FILE_INCLUDED
