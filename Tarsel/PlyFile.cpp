#include "Tarsel/PlyFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

namespace Haldor
{
	namespace
	{
		// Both tables are indexed by type code, so a name and its size share one position: 1 to 10
		// are the base names, 11 to 20 the aliases.
		const char *TypeNames[] =
		{
			"invalid" ,
			"char" , "short" , "int" , "longlong" ,
			"uchar" , "ushort" , "uint" , "ulonglong" ,
			"float" , "double" ,
			"int8" , "uint8" , "int16" , "uint16" , "int32" , "uint32" , "int64" , "uint64" ,
			"float32" , "float64"
		};
		const int TypeSizes[] = { 0 , 1 , 2 , 4 , 8 , 1 , 2 , 4 , 8 , 4 , 8 , 1 , 1 , 2 , 2 , 4 , 4 , 8 , 8 , 4 , 8 };

		// The alternative names 11..20 behave as the codes 1..10.
		int BaseTypeOfAlias( int code )
		{
			// Code 15, "int32", gives index 5 and so PLY_INT. A code above 20 would run off the
			// table and has to be ruled out before the call.
			static const int aliases[] = { 0 , PLY_CHAR , PLY_UCHAR , PLY_SHORT , PLY_USHORT , PLY_INT , PLY_UINT , PLY_LONGLONG , PLY_ULONGLONG , PLY_FLOAT , PLY_DOUBLE };
			return code>PLY_DOUBLE ? aliases[ code-PLY_DOUBLE ] : code;
		}

		// Clamps to the destination's range; out-of-range floating values have no
		// defined conversion otherwise.
		template< typename Int >
		Int Saturate( double d )
		{
			// Only NaN differs from itself; it would slip past both range tests below and into the
			// cast.
			if( d!=d ) return 0;
			if( d<=(double)std::numeric_limits< Int >::min() ) return std::numeric_limits< Int >::min();
			// For 64-bit types the maximum rounds up to 2^63 or 2^64 as a double, so the test must
			// include equality: that value itself no longer fits.
			if( d>=(double)std::numeric_limits< Int >::max() ) return std::numeric_limits< Int >::max();
			return (Int)d;
		}

		template< typename Int >
		PlyValue FromInteger( Int v )
		{
			PlyValue value;
			// Every member is filled because the code that uses the value picks one by its own
			// type; -1 gives i = -1, u = 4294967295 and d = -1.
			value.i = (int)v , value.u = (unsigned int)v , value.ll = (long long)v , value.ull = (unsigned long long)v , value.d = (double)v;
			return value;
		}

		PlyValue FromFloating( double d )
		{
			PlyValue value;
			// Fractions are cut towards zero and ranges clamped per member: -3.5 gives i = -3 but
			// u = 0.
			value.i = Saturate< int >( d ) , value.u = Saturate< unsigned int >( d );
			value.ll = Saturate< long long >( d ) , value.ull = Saturate< unsigned long long >( d );
			value.d = d;
			return value;
		}

		// Uses memcpy because items sit at arbitrary byte offsets, where a direct typed access
		// could be misaligned.
		template< typename T >
		T Load( const void *ptr ){ T t ; memcpy( &t , ptr , sizeof( T ) ) ; return t; }

		template< typename T >
		void Save( void *ptr , T t ){ memcpy( ptr , &t , sizeof( T ) ); }

		void ReverseBytes( unsigned char *bytes , int size ){ for( int i=0 , j=size-1 ; i<j ; i++ , j-- ) std::swap( bytes[i] , bytes[j] ); }

		bool IsSpace( char c ){ return c==' ' || c=='\t' || c=='\r'; }

		// Strict decimal record count: digits only, fitting 64 bits.
		bool ParseCount( const char *word , unsigned long long &count )
		{
			// An empty word would pass the digit loop and count as zero.
			if( !*word ) return false;
			for( const char *c=word ; *c ; c++ ) if( *c<'0' || *c>'9' ) return false;
			// strtoull sets errno on overflow but never clears it, so a stale value would reject a
			// good count; 18446744073709551616 is the first count refused.
			errno = 0;
			count = strtoull( word , nullptr , 10 );
			return errno==0;
		}
	}

	const char *ply_type_name( int code ){ return ply_valid_type( code ) ? TypeNames[code] : TypeNames[0]; }

	int ply_type_size( int code ){ return ply_valid_type( code ) ? TypeSizes[code] : 0; }

	int ply_type_code( const std::string &name )
	{
		for( int code=PLY_START_TYPE+1 ; code<PLY_END_TYPE ; code++ ) if( name==TypeNames[code] ) return code;
		return PLY_START_TYPE;
	}

	void get_stored_item( const void *ptr , int type , PlyValue &value )
	{
		switch( BaseTypeOfAlias( ply_valid_type( type ) ? type : 0 ) )
		{
			case PLY_CHAR:      value = FromInteger( Load< signed char >( ptr ) ) ; break;
			case PLY_SHORT:     value = FromInteger( Load< short >( ptr ) ) ; break;
			case PLY_INT:       value = FromInteger( Load< int >( ptr ) ) ; break;
			case PLY_LONGLONG:  value = FromInteger( Load< long long >( ptr ) ) ; break;
			case PLY_UCHAR:     value = FromInteger( Load< unsigned char >( ptr ) ) ; break;
			case PLY_USHORT:    value = FromInteger( Load< unsigned short >( ptr ) ) ; break;
			case PLY_UINT:      value = FromInteger( Load< unsigned int >( ptr ) ) ; break;
			case PLY_ULONGLONG: value = FromInteger( Load< unsigned long long >( ptr ) ) ; break;
			case PLY_FLOAT:     value = FromFloating( Load< float >( ptr ) ) ; break;
			case PLY_DOUBLE:    value = FromFloating( Load< double >( ptr ) ) ; break;
			default: ERROR_OUT( "Bad type: " , type );
		}
	}

	// Signed targets take i or ll, unsigned ones u or ull, so that the full range of each 32- and
	// 64-bit integer type survives the trip.
	void store_item( void *ptr , int type , const PlyValue &value )
	{
		switch( BaseTypeOfAlias( ply_valid_type( type ) ? type : 0 ) )
		{
			case PLY_CHAR:      Save( ptr , (signed char)value.i ) ; break;
			case PLY_SHORT:     Save( ptr , (short)value.i ) ; break;
			case PLY_INT:       Save( ptr , value.i ) ; break;
			case PLY_LONGLONG:  Save( ptr , value.ll ) ; break;
			case PLY_UCHAR:     Save( ptr , (unsigned char)value.u ) ; break;
			case PLY_USHORT:    Save( ptr , (unsigned short)value.u ) ; break;
			case PLY_UINT:      Save( ptr , value.u ) ; break;
			case PLY_ULONGLONG: Save( ptr , value.ull ) ; break;
			case PLY_FLOAT:     Save( ptr , (float)value.d ) ; break;
			case PLY_DOUBLE:    Save( ptr , value.d ) ; break;
			default: ERROR_OUT( "Bad type: " , type );
		}
	}

	bool get_ascii_item( const char *word , int type , PlyValue &value )
	{
		char *end;
		switch( BaseTypeOfAlias( ply_valid_type( type ) ? type : 0 ) )
		{
			case PLY_LONGLONG:
			{
				errno = 0;
				long long v = strtoll( word , &end , 10 );
				if( end==word || errno ) return false;
				value = FromInteger( v );
				return true;
			}
			case PLY_ULONGLONG:
			{
				// A minus sign would silently wrap around.
				const char *c = word;
				while( IsSpace( *c ) ) c++;
				if( *c=='-' ) return false;
				errno = 0;
				unsigned long long v = strtoull( word , &end , 10 );
				if( end==word || errno ) return false;
				value = FromInteger( v );
				return true;
			}
			case PLY_UINT:
				// Where long has 64 bits, strtol covers the whole uint range: 3000000000 stays
				// itself, while the int cast used for the smaller types would make it -1294967296.
				value = FromInteger( strtol( word , nullptr , 10 ) );
				return true;
			case PLY_FLOAT: case PLY_DOUBLE:
				value = FromFloating( strtod( word , nullptr ) );
				return true;
			case PLY_CHAR: case PLY_SHORT: case PLY_INT: case PLY_UCHAR: case PLY_USHORT:
				value = FromInteger( (int)strtol( word , nullptr , 10 ) );
				return true;
			default: ERROR_OUT( "Bad type: " , type );
		}
	}

	namespace
	{
		void DecodeBinaryItem( const unsigned char *source , int fileType , int type , PlyValue &value )
		{
			unsigned char bytes[8];
			int size = ply_type_size( type );
			memcpy( bytes , source , size );
			if( fileType!=PLY_NATIVE ) ReverseBytes( bytes , size );
			get_stored_item( bytes , type , value );
		}

		// The binary item at source (in the file's byte order) stored at dest as
		// internalType: the bytes copied when the two types are one, a float widened
		// to a double directly, any other pair through PlyValue.
		void DecodeBinaryItemTo( const unsigned char *source , int fileType , int externalType , void *dest , int internalType )
		{
			unsigned char bytes[8];
			const int size = ply_type_size( externalType );
			memcpy( bytes , source , size );
			if( fileType!=PLY_NATIVE ) ReverseBytes( bytes , size );
			const int from = BaseTypeOfAlias( externalType ) , to = BaseTypeOfAlias( internalType );
			if( from==to ) memcpy( dest , bytes , size );
			else if( from==PLY_FLOAT && to==PLY_DOUBLE ) Save( dest , (double)Load< float >( bytes ) );
			else
			{
				PlyValue value;
				get_stored_item( bytes , externalType , value );
				store_item( dest , internalType , value );
			}
		}
	}

	void get_binary_item( FILE *fp , int fileType , int type , PlyValue &value )
	{
		unsigned char bytes[8];
		int size = ply_type_size( type );
		// Asking for one object of size bytes makes a value cut off by the end of the file fail as
		// a whole.
		if( size==0 || fread( bytes , size , 1 , fp )!=1 ) ERROR_OUT( "fread() failed -- aborting." );
		DecodeBinaryItem( bytes , fileType , type , value );
	}

	bool write_ascii_item( FILE *fp , const PlyValue &value , int type )
	{
		int written;
		// Floating values get the digits that bring them back exactly.
		switch( BaseTypeOfAlias( ply_valid_type( type ) ? type : 0 ) )
		{
			case PLY_CHAR: case PLY_SHORT: case PLY_INT: written = fprintf( fp , "%d " , value.i ) ; break;
			case PLY_LONGLONG:                           written = fprintf( fp , "%lld " , value.ll ) ; break;
			case PLY_UCHAR: case PLY_USHORT: case PLY_UINT: written = fprintf( fp , "%u " , value.u ) ; break;
			case PLY_ULONGLONG:                          written = fprintf( fp , "%llu " , value.ull ) ; break;
			// Rounded to float first, so the text names the value a binary file would hold: 0.1 is
			// written as 0.100000001.
			case PLY_FLOAT:                              written = fprintf( fp , "%.9g " , (double)(float)value.d ) ; break;
			case PLY_DOUBLE:                             written = fprintf( fp , "%.17g " , value.d ) ; break;
			default: ERROR_OUT( "Bad type: " , type );
		}
		return written>0;
	}

	bool write_binary_item( FILE *fp , int fileType , const PlyValue &value , int type )
	{
		if( !ply_valid_type( type ) ) ERROR_OUT( "Bad type: " , type );
		unsigned char bytes[8];
		int size = ply_type_size( type );
		// store_item works in native order, so the swap for a foreign byte order comes after it
		// and covers just the item's own bytes.
		store_item( bytes , type , value );
		if( fileType!=PLY_NATIVE ) ReverseBytes( bytes , size );
		return fwrite( bytes , size , 1 , fp )==1;
	}

	void write_scalar_type( FILE *fp , int code )
	{
		if( !ply_valid_type( code ) ) ERROR_OUT( "Bad data code: " , code );
		fprintf( fp , "%s" , TypeNames[code] );
	}

	int PlyElement::find_property( const std::string &name ) const
	{
		for( size_t i=0 ; i<props.size() ; i++ ) if( props[i].prop.name==name ) return (int)i;
		return -1;
	}

	////////////
	// PlyFile //
	////////////

	template< typename ... Parts >
	void PlyFile::_fail( const char *file , int line , const std::string &function , const Parts & ... parts )
	{
		// The output is dropped and _fp cleared before the throw, so the destructor finds no open
		// file and cannot commit a broken one.
		_output.abandon();
		_fp = nullptr;
		Tarsel::ErrorOut( file , line , function , parts ... );
	}

// A macro, so that the reported place is the failing call and not _fail itself.
#define PLY_FAIL( ... ) _fail( __FILE__ , __LINE__ , TARSEL_FUNCTION_NAME , ##__VA_ARGS__ )

	// _bytesLeft starts at its maximum, meaning that no size limit is known yet; _current is -1
	// while no element has been chosen.
	PlyFile::PlyFile( void )
		: _fileType( PLY_NATIVE ) , _version( 1.f ) , _writing( false ) , _fp( nullptr ) , _current( -1 ) , _headerWritten( false ) ,
		_bytesLeft( std::numeric_limits< unsigned long long >::max() ) , _recordBuffered( false ) , _lineNumber( 0 ) , _lineCut( false )
	{
		_line[0] = _lineCopy[0] = 0;
	}

	PlyFile::~PlyFile( void )
	{
		if( _writing && _fp )
		{
			bool complete = _headerWritten;
			for( size_t e=0 ; e<_elements.size() ; e++ ) if( _written[e]!=_elements[e].count ) complete = false;
			// Not _flush_records, which fails by throwing: here a failed write abandons the file.
			if( complete ) complete = _recordOut.empty() || fwrite( _recordOut.data() , _recordOut.size() , 1 , _fp )==1;
			if( complete ) _output.commit();
			else _output.abandon();
			_fp = nullptr;
		}
		else if( _fp ) fclose( _fp );
		_release_other_elements();
	}

	// Reading accepts any case, so "MESH.PLY" is used as it stands; writing demands lower case and
	// would make it "MESH.PLY.ply".
	std::string PlyFile::_NameWithExtension( const std::string &fileName , bool anyCase )
	{
		if( fileName.size()>=4 )
		{
			std::string tail = fileName.substr( fileName.size()-4 );
			if( anyCase ) for( char &c : tail ) if( c>='A' && c<='Z' ) c = c - 'A' + 'a';
			if( tail==".ply" ) return fileName;
		}
		return fileName + ".ply";
	}

	long long PlyFile::_FileSize( FILE *fp )
	{
		struct stat info;
		// Pipes and other special files have no meaningful st_size and report -1, which switches
		// the record count check off.
		if( fstat( fileno( fp ) , &info ) || !S_ISREG( info.st_mode ) ) return -1;
		return (long long)info.st_size;
	}

	std::unique_ptr< PlyFile > PlyFile::Write( const std::string &fileName , const std::vector< std::string > &elementNames , float &version , int fileType )
	{
		std::unique_ptr< PlyFile > ply( new PlyFile() );
		ply->_fileName = _NameWithExtension( fileName , false );
		if( !ply->_output.open( ply->_fileName ) ) ERROR_OUT( "Failed to open file for writing: " , ply->_fileName );
		// _output owns this stream; on the write side _fp is never passed to fclose.
		ply->_fp = ply->_output.file();
		ply->_writing = true;
		ply->_fileType = fileType;
		ply->_version = version = 1.f;
		ply->_elements.resize( elementNames.size() );
		for( size_t e=0 ; e<elementNames.size() ; e++ ) ply->_elements[e].name = elementNames[e];
		ply->_written.assign( elementNames.size() , 0 );
		return ply;
	}

	std::unique_ptr< PlyFile > PlyFile::Read( const std::string &fileName , std::vector< std::string > &elementNames , int &fileType , float &version )
	{
		std::unique_ptr< PlyFile > ply( new PlyFile() );
		ply->_fileName = _NameWithExtension( fileName , true );
		ply->_fp = fopen( ply->_fileName.c_str() , "rb" );
		if( !ply->_fp ) ERROR_OUT( "Failed to open file for reading: " , ply->_fileName );
		// Null means that the first line is not "ply" or that the format line is missing or not
		// understood; other header errors throw. Either way the unique_ptr closes the file.
		if( !ply->_read_header() ) return nullptr;
		// Has to follow the header directly, because it takes the stream position as the start of
		// the data.
		ply->_check_record_counts();
		elementNames.clear();
		for( const PlyElement &elem : ply->_elements ) elementNames.push_back( elem.name );
		fileType = ply->_fileType;
		version = ply->_version;
		return ply;
	}

	void PlyFile::close( void )
	{
		if( _writing && _fp )
		{
			if( !_headerWritten ) PLY_FAIL( "Header of " , _fileName , " was never written" );
			for( size_t e=0 ; e<_elements.size() ; e++ ) if( _written[e]!=_elements[e].count )
				PLY_FAIL( "Element '" , _elements[e].name , "' of " , _fileName , " has " , _written[e] , " of its " , _elements[e].count , " records" );
			_flush_records();
			_fp = nullptr;
			if( !_output.commit() ) ERROR_OUT( "Failed to write file: " , _fileName );
		}
		else if( _fp ){ fclose( _fp ) ; _fp = nullptr; }
		_release_other_elements();
		_elements.clear() , _comments.clear() , _objInfo.clear();
		_current = -1;
	}

	std::string PlyFile::_where( void ) const
	{
		return "line " + std::to_string( _lineNumber ) + " of " + _fileName;
	}

	int PlyFile::_find_element( const std::string &name ) const
	{
		for( size_t e=0 ; e<_elements.size() ; e++ ) if( _elements[e].name==name ) return (int)e;
		return -1;
	}

	PlyElement &PlyFile::_current_element( const char *operation )
	{
		if( _current<0 ) PLY_FAIL( operation , " called on " , _fileName , " without a current element" );
		return _elements[_current];
	}

	////////////////////
	// Header reading //
	////////////////////

	// Reads one line into _line (split into _words) and _lineCopy. Tabs and
	// carriage returns count as spaces. A line too long for the buffer keeps only
	// its whole words that fit; the rest of it is skipped, never read as a new line.
	bool PlyFile::_read_line( void )
	{
		_words.clear();
		_lineCut = false;
		if( !fgets( _line , LineBufferSize , _fp ) ){ _line[0] = _lineCopy[0] = 0 ; return false; }
		_lineNumber++;
		size_t length = strlen( _line );
		if( length && _line[length-1]=='\n' ) _line[--length] = 0;
		else if( length==(size_t)LineBufferSize-1 )
		{
			// A full buffer without a newline may still be a complete line; only a further
			// character other than newline or end of file proves that the line was too long.
			int c = getc( _fp );
			if( c!='\n' && c!=EOF )
			{
				_lineCut = true;
				while( c!='\n' && c!=EOF ) c = getc( _fp );
				while( length && !IsSpace( _line[length-1] ) ) length--;
				// The cut falls after the last blank, since half a number would read as a
				// different number.
				_line[length] = 0;
			}
		}
		for( size_t i=0 ; i<length ; i++ ) if( IsSpace( _line[i] ) ) _line[i] = ' ';
		// Taken before the split below writes zeros between the words; header comments and error
		// messages use this copy.
		memcpy( _lineCopy , _line , length+1 );
		for( size_t i=0 ; i<length ; )
		{
			while( i<length && _line[i]==' ' ) i++;
			if( i==length ) break;
			_words.push_back( _line+i );
			while( i<length && _line[i]!=' ' ) i++;
			_line[i++] = 0;
		}
		return true;
	}

	// A blank line ends the header just as end_header or the end of the file does, and unknown
	// keywords are skipped. On success the stream stands at the first data byte.
	bool PlyFile::_read_header( void )
	{
		_read_line();
		if( _words.empty() || strcmp( _words[0] , "ply" ) ) return false;
		bool format = false;
		while( _read_line() && !_words.empty() )
		{
			const char *key = _words[0];
			if( !strcmp( key , "format" ) )
			{
				if( _words.size()!=3 ) return false;
				if     ( !strcmp( _words[1] , "ascii"                ) ) _fileType = PLY_ASCII;
				else if( !strcmp( _words[1] , "binary_big_endian"    ) ) _fileType = PLY_BINARY_BE;
				else if( !strcmp( _words[1] , "binary_little_endian" ) ) _fileType = PLY_BINARY_LE;
				else return false;
				_version = (float)atof( _words[2] );
				format = true;
			}
			else if( !strcmp( key , "element" ) ) _header_element();
			else if( !strcmp( key , "property" ) ) _header_property();
			else if( !strcmp( key , "comment" ) || !strcmp( key , "obj_info" ) )
			{
				bool comment = key[0]=='c';
				// The keyword's length is skipped in the unsplit copy: "comment made by hand"
				// yields "made by hand".
				size_t start = comment ? 7 : 8 , length = strlen( _lineCopy );
				const char *text = _lineCopy + std::min( start , length );
				while( *text==' ' ) text++;
				( comment ? _comments : _objInfo ).push_back( text );
			}
			else if( !strcmp( key , "end_header" ) ) break;
		}
		// Without a format line the data cannot be read.
		if( !format ) return false;
		for( PlyElement &elem : _elements )
		{
			for( PlyStoredProperty &sp : elem.props ) sp.store = 0;
			elem.other_offset = -1;
		}
		return true;
	}

	void PlyFile::_header_element( void )
	{
		if( _words.size()<3 ) ERROR_OUT( "Malformed header, " , _where() , ": an element needs a name and a record count: " , _lineCopy );
		PlyElement elem;
		elem.name = _words[1];
		if( !ParseCount( _words[2] , elem.count ) ) ERROR_OUT( "Malformed header, " , _where() , ": record count of element '" , elem.name , "' is not a number that fits 64 bits: " , _words[2] );
		_elements.push_back( elem );
	}

	void PlyFile::_header_property( void )
	{
		if( _elements.empty() ) ERROR_OUT( "Malformed header, " , _where() , ": property declared before any element: " , _lineCopy );
		PlyStoredProperty sp;
		PlyProperty &prop = sp.prop;
		if( _words.size()>=2 && !strcmp( _words[1] , "list" ) )
		{
			if( _words.size()<5 ) ERROR_OUT( "Malformed header, " , _where() , ": a list property needs a count type, an item type and a name: " , _lineCopy );
			// In "property list uchar int vertex_indices" word 2 is the count type, word 3 the
			// item type and word 4 the name.
			prop.count_external_type = ply_type_code( _words[2] );
			prop.external_type = ply_type_code( _words[3] );
			prop.name = _words[4];
			prop.is_list = 1;
		}
		else
		{
			if( _words.size()<3 ) ERROR_OUT( "Malformed header, " , _where() , ": a property needs a type and a name: " , _lineCopy );
			prop.external_type = ply_type_code( _words[1] );
			prop.name = _words[2];
		}
		_elements.back().props.push_back( sp );
	}

	// A declared record count that the rest of the file cannot hold is refused
	// before anyone allocates room for it. Binary records take at least their
	// fixed-size fields; ASCII records at least one byte each.
	void PlyFile::_check_record_counts( void )
	{
		long long size = _FileSize( _fp );
		long long position = ftell( _fp );
		if( size<0 || position<0 ) return;
		unsigned long long left = size>position ? (unsigned long long)( size-position ) : 0;
		_bytesLeft = left;
		for( const PlyElement &elem : _elements )
		{
			unsigned long long recordSize = 1;
			if( _fileType!=PLY_ASCII )
			{
				recordSize = 0;
				// A list contributes just its count field, because it may be empty.
				for( const PlyStoredProperty &sp : elem.props ) recordSize += ply_type_size( sp.prop.is_list ? sp.prop.count_external_type : sp.prop.external_type );
			}
			// No fixed bytes means no bound, and the division below needs a non-zero size.
			if( !recordSize ) continue;
			// Dividing avoids an overflow that count*recordSize could hit. With 100 bytes left and
			// three floats per record, 8 records pass and leave 4 bytes; 9 are refused.
			if( elem.count>left/recordSize )
				ERROR_OUT( "Element '" , elem.name , "' of " , _fileName , " declares " , elem.count , " records, more than the " , size-position , " bytes after the header can hold" );
			left -= elem.count*recordSize;
		}
	}

	//////////////////
	// Data reading //
	//////////////////

	std::vector< PlyProperty > PlyFile::get_element_description( const std::string &elementName , size_t &count ) const
	{
		std::vector< PlyProperty > props;
		int e = _find_element( elementName );
		// An unknown element leaves count untouched and gives an empty list; an element without
		// properties also gives one, but sets count.
		if( e<0 ) return props;
		count = (size_t)_elements[e].count;
		for( const PlyStoredProperty &sp : _elements[e].props ) props.push_back( sp.prop );
		return props;
	}

	// Joins the caller's in-memory layout to the property declared in the file. Only the internal
	// types and offsets are taken over; the external types, name and list flag stay as the header
	// gave them. Returns 0 if the file lacks the property.
	int PlyFile::get_property( const std::string &elementName , const PlyProperty &prop )
	{
		int e = _find_element( elementName );
		if( e<0 ) return 0;
		_current = e;
		int p = _elements[e].find_property( prop.name );
		if( p<0 ) return 0;
		PlyStoredProperty &sp = _elements[e].props[p];
		sp.prop.internal_type = prop.internal_type;
		sp.prop.offset = prop.offset;
		sp.prop.count_internal_type = prop.count_internal_type;
		sp.prop.count_offset = prop.count_offset;
		// From here on the value goes to the caller's record, and _layout_other leaves the
		// property out, so requests belong before set_other_properties.
		sp.store = 1;
		return 1;
	}

	void PlyFile::get_element_setup( const std::string &elementName )
	{
		int e = _find_element( elementName );
		if( e<0 ) ERROR_OUT( "Can't find element '" , elementName , "'" );
		// Only the layout is chosen; the stream does not move, so elements must be read in header
		// order and to their last record.
		_current = e;
	}

	void PlyFile::get_element( void *record )
	{
		PlyElement &elem = _current_element( "get_element" );
		char *other = nullptr;
		if( elem.other_offset!=-1 )
		{
			if( !record ) ERROR_OUT( "get_element on element '" , elem.name , "' of " , _fileName , " needs a record to hold the other record's pointer" );
			// Zeroed and at least one byte long. Its pointer is stored in the caller's record, and
			// this class does not free it.
			other = (char *)calloc( elem.other_size ? elem.other_size : 1 , 1 );
			Save( (char *)record + elem.other_offset , other );
		}
		_get_element( (char *)record , other );
	}

	void PlyFile::_read_item( int type , PlyValue &value , const PlyElement &elem , size_t &word )
	{
		// Here word is a byte offset into _record, for ASCII it is a word index. The buffered
		// record was already taken off _bytesLeft as a whole, so only the direct read below lowers
		// it.
		if( _recordBuffered )
		{
			DecodeBinaryItem( _record.data()+word , _fileType , type , value );
			word += ply_type_size( type );
		}
		else if( _fileType==PLY_ASCII )
		{
			if( word>=_words.size() )
				ERROR_OUT( "Too few values, " , _where() , ": a record of element '" , elem.name , "' needs more than the " , _words.size() , " on the line" ,
					_lineCut ? " (the line is longer than the line buffer and was cut)" : "" );
			if( !get_ascii_item( _words[word] , type , value ) )
				ERROR_OUT( "Bad value, " , _where() , ": '" , _words[word] , "' is not a " , ply_type_name( type ) , " value of element '" , elem.name , "'" );
			word++;
		}
		else
		{
			get_binary_item( _fp , _fileType , type , value );
			unsigned long long size = ply_type_size( type );
			_bytesLeft = _bytesLeft>size ? _bytesLeft-size : 0;
		}
	}

	// A list count that is negative or more than the rest of the data can hold
	// would otherwise turn into a huge allocation.
	long long PlyFile::_list_count( const PlyValue &count , int countType , int itemType , const PlyElement &elem , const PlyProperty &prop , size_t word ) const
	{
		// An unsigned 64-bit count above LLONG_MAX would look negative in ll, so it is clamped to
		// that maximum.
		long long n = BaseTypeOfAlias( countType )==PLY_ULONGLONG ? (long long)std::min< unsigned long long >( count.ull , LLONG_MAX ) : count.ll;
		if( n<0 ) ERROR_OUT( "Negative list count " , n , " in property '" , prop.name , "' of element '" , elem.name , "' in " , _fileName );
		if( _fileType==PLY_ASCII )
		{
			if( (unsigned long long)n>_words.size()-word )
				ERROR_OUT( "Too few values, " , _where() , ": list '" , prop.name , "' of element '" , elem.name , "' has " , n , " items but the line holds only " , _words.size()-word ,
					_lineCut ? " (the line is longer than the line buffer and was cut)" : "" );
		}
		else
		{
			unsigned long long size = ply_type_size( itemType );
			if( size && (unsigned long long)n>_bytesLeft/size )
				ERROR_OUT( "List '" , prop.name , "' of element '" , elem.name , "' in " , _fileName , " has " , n , " items, more than the rest of the file holds" );
		}
		return n;
	}

	// Zero tells _get_element to read item by item: a list has no fixed length, and an unknown
	// type is left for the item read to report. Three floats and three uchars give 15.
	size_t PlyFile::_fixed_record_size( const PlyElement &elem ) const
	{
		if( _fileType==PLY_ASCII ) return 0;
		size_t size = 0;
		for( const PlyStoredProperty &sp : elem.props )
		{
			if( sp.prop.is_list || !ply_valid_type( sp.prop.external_type ) ) return 0;
			size += ply_type_size( sp.prop.external_type );
		}
		return size;
	}

	void PlyFile::_get_element( char *record , char *other )
	{
		PlyElement &elem = _elements[_current];
		size_t word = 0;   // next word of an ASCII line, or next byte of a buffered binary record
		if( _fileType==PLY_ASCII && ( !_read_line() || _words.empty() ) ) ERROR_OUT( "Unexpected end of file" );
		// A binary record of scalars only has a fixed size and is read in one go;
		// the size is the element's, worked out on its first record.
		if( _sizedElement!=_current ) _sizedRecord = _fixed_record_size( elem ) , _sizedElement = _current;
		const size_t recordSize = _sizedRecord;
		_recordBuffered = recordSize>0;
		if( _recordBuffered )
		{
			if( _record.size()<recordSize ) _record.resize( recordSize );
			if( fread( _record.data() , recordSize , 1 , _fp )!=1 ) ERROR_OUT( "fread() failed -- aborting." );
			_bytesLeft = _bytesLeft>recordSize ? _bytesLeft-recordSize : 0;
		}
		for( size_t p=0 ; p<elem.props.size() ; p++ )
		{
			const PlyStoredProperty &sp = elem.props[p];
			const PlyProperty &prop = sp.prop;
			// Where the value goes: the caller's record, the other record, or nowhere.
			char *dest = nullptr;
			int type = prop.external_type , countType = prop.count_external_type , offset = 0 , countOffset = 0;
			if( sp.store ){ if( record ) dest = record , type = prop.internal_type , countType = prop.count_internal_type , offset = prop.offset , countOffset = prop.count_offset; }
			else if( other && elem.other_field_offset[p]>=0 ) dest = other , offset = elem.other_field_offset[p] , countOffset = elem.other_count_offset[p];

			if( !prop.is_list && _recordBuffered )
			{
				if( dest ) DecodeBinaryItemTo( _record.data()+word , _fileType , prop.external_type , dest+offset , type );
				word += ply_type_size( prop.external_type );
				continue;
			}
			PlyValue value;
			if( !prop.is_list )
			{
				_read_item( prop.external_type , value , elem , word );
				if( dest ) store_item( dest+offset , type , value );
				continue;
			}
			_read_item( prop.count_external_type , value , elem , word );
			long long n = _list_count( value , prop.count_external_type , prop.external_type , elem , prop , word );
			char *items = nullptr;
			int itemSize = ply_type_size( type );
			if( dest )
			{
				store_item( dest+countOffset , countType , value );
				if( n ) items = (char *)malloc( (size_t)n * ( itemSize ? itemSize : 1 ) );
				Save( dest+offset , items );
			}
			for( long long j=0 ; j<n ; j++ )
			{
				_read_item( prop.external_type , value , elem , word );
				if( items ) store_item( items + j*itemSize , type , value );
			}
		}
	}

	// Unrequested fields by alignment class: 8-byte fields (and list pointers)
	// first, then 4-, 2- and 1-byte fields, each class in property order.
	void PlyFile::_layout_other( PlyElement &elem , PlyOtherProp &other ) const
	{
		other.name = elem.name;
		other.props.clear();
		elem.other_field_offset.assign( elem.props.size() , -1 );
		elem.other_count_offset.assign( elem.props.size() , -1 );
		int size = 0;
		// Falling sizes keep each field aligned without padding: uchar, float and double land at
		// 12, 8 and 0 with size 13. The size is not rounded up, so records packed one after
		// another can be misaligned, which Load and Save cope with.
		for( int bytes=8 ; bytes>=1 ; bytes/=2 )
			for( size_t p=0 ; p<elem.props.size() ; p++ )
			{
				if( elem.props[p].store ) continue;
				const PlyProperty &prop = elem.props[p].prop;
				int fieldSize = prop.is_list ? (int)sizeof( void * ) : ply_type_size( prop.external_type );
				if( fieldSize==bytes ) elem.other_field_offset[p] = size , size += bytes;
				// Pointer and count are placed separately: with a uchar count the 8-byte pointer
				// goes into the first class and the count into the last.
				if( prop.is_list && ply_type_size( prop.count_external_type )==bytes ) elem.other_count_offset[p] = size , size += bytes;
			}
		for( size_t p=0 ; p<elem.props.size() ; p++ ) if( elem.other_field_offset[p]>=0 )
		{
			PlyProperty prop = elem.props[p].prop;
			prop.internal_type = prop.external_type , prop.offset = elem.other_field_offset[p];
			prop.count_internal_type = prop.count_external_type , prop.count_offset = elem.other_count_offset[p];
			other.props.push_back( prop );
		}
		other.size = size;
		elem.other_size = size;
	}

	bool PlyFile::set_other_properties( const std::string &elementName , int offset , PlyOtherProp &other )
	{
		int e = _find_element( elementName );
		if( e<0 ){ WARN( "Can't find element '" , elementName , "'" ) ; return false; }
		PlyElement &elem = _elements[e];
		_layout_other( elem , other );
		// With nothing left over, -1 keeps get_element from allocating.
		elem.other_offset = other.props.empty() ? -1 : offset;
		return true;
	}

	// Reads count records at once from the current stream position and keeps them inside this
	// object, so earlier elements must have been read already.
	void PlyFile::get_other_element( const std::string &elementName , size_t count )
	{
		int e = _find_element( elementName );
		if( e<0 ) ERROR_OUT( "Can't find element '" , elementName , "'" );
		if( count>_elements[e].count ) ERROR_OUT( "Element '" , elementName , "' of " , _fileName , " has only " , _elements[e].count , " records, not " , count );
		// Registered before the reads, so that if one throws the destructor still frees the lists
		// read so far.
		_otherElements.emplace_back();
		PlyOtherElement &otherElement = _otherElements.back();
		otherElement.name = elementName;
		otherElement.count = count;
		_layout_other( _elements[e] , otherElement.desc );
		// Zero bytes make the pointers of unread records null, which free accepts during clean-up.
		otherElement.data.assign( count*otherElement.desc.size , 0 );
		_current = e;
		for( size_t i=0 ; i<count ; i++ ) _get_element( nullptr , otherElement.data.data() + i*otherElement.desc.size );
	}

	void PlyFile::_release_other_elements( void )
	{
		for( PlyOtherElement &otherElement : _otherElements )
			for( const PlyProperty &prop : otherElement.desc.props ) if( prop.is_list )
				for( size_t i=0 ; i<otherElement.count ; i++ ) free( Load< void * >( otherElement.record( i ) + prop.offset ) );
		_otherElements.clear();
	}

	/////////////
	// Writing //
	/////////////

	void PlyFile::describe_property( const std::string &elementName , const PlyProperty &prop )
	{
		int e = _find_element( elementName );
		if( e<0 ){ WARN( "Can't find element '" , elementName , "'" ) ; return; }
		PlyStoredProperty sp;
		// Copied whole; the order of the calls becomes the order in the header and in each record.
		sp.prop = prop;
		sp.store = 1;
		_elements[e].props.push_back( sp );
	}

	void PlyFile::element_count( const std::string &elementName , unsigned long long count )
	{
		int e = _find_element( elementName );
		if( e<0 ) PLY_FAIL( "Can't find element '" , elementName , "'" );
		// The figure goes into the header and is binding: put_element refuses a record beyond it,
		// and close refuses one too few.
		_elements[e].count = count;
	}

	// Every type is checked before the first byte is written, so that a bad
	// description never leaves a partial file behind.
	void PlyFile::_check_description( void )
	{
		if( _fileType!=PLY_ASCII && _fileType!=PLY_BINARY_BE && _fileType!=PLY_BINARY_LE ) PLY_FAIL( "Bad file type: " , _fileType );
		for( const PlyElement &elem : _elements ) for( const PlyStoredProperty &sp : elem.props )
		{
			const PlyProperty &prop = sp.prop;
			if( !ply_valid_type( prop.external_type ) ) PLY_FAIL( "Bad data code: " , prop.external_type );
			// The internal type matters as well, since put_element would otherwise fail on it
			// after the header is out.
			if( !ply_valid_type( prop.internal_type ) ) PLY_FAIL( "Bad type: " , prop.internal_type );
			if( prop.is_list && !ply_valid_type( prop.count_external_type ) ) PLY_FAIL( "Bad data code: " , prop.count_external_type );
			if( prop.is_list && !ply_valid_type( prop.count_internal_type ) ) PLY_FAIL( "Bad type: " , prop.count_internal_type );
		}
	}

	void PlyFile::header_complete( void )
	{
		if( !_writing || _headerWritten ) PLY_FAIL( "header_complete called twice or on a file being read: " , _fileName );
		_check_description();
		fprintf( _fp , "ply\n" );
		switch( _fileType )
		{
			case PLY_ASCII:     fprintf( _fp , "format ascii 1.0\n" ) ; break;
			case PLY_BINARY_BE: fprintf( _fp , "format binary_big_endian 1.0\n" ) ; break;
			case PLY_BINARY_LE: fprintf( _fp , "format binary_little_endian 1.0\n" ) ; break;
		}
		for( const std::string &comment : _comments ) fprintf( _fp , "comment %s\n" , comment.c_str() );
		for( const std::string &info : _objInfo ) fprintf( _fp , "obj_info %s\n" , info.c_str() );
		for( const PlyElement &elem : _elements )
		{
			fprintf( _fp , "element %s %llu\n" , elem.name.c_str() , elem.count );
			for( const PlyStoredProperty &sp : elem.props )
			{
				if( sp.prop.is_list )
				{
					fprintf( _fp , "property list " );
					write_scalar_type( _fp , sp.prop.count_external_type );
					fprintf( _fp , " " );
					write_scalar_type( _fp , sp.prop.external_type );
				}
				else
				{
					fprintf( _fp , "property " );
					write_scalar_type( _fp , sp.prop.external_type );
				}
				fprintf( _fp , " %s\n" , sp.prop.name.c_str() );
			}
		}
		fprintf( _fp , "end_header\n" );
		_headerWritten = true;
	}

	void PlyFile::put_element_setup( const std::string &elementName )
	{
		int e = _find_element( elementName );
		if( e<0 ) PLY_FAIL( "Can't find element '" , elementName , "'" );
		_current = e;
	}

	// Hands each item of a record of elem, in file order, to item( source ,
	// internal type , external type ), list counts first. Returns what is
	// wrong with the record, or an empty string.
	template< typename Item >
	static std::string ForRecordItems( const PlyElement &elem , const char *source , Item item )
	{
		for( const PlyStoredProperty &sp : elem.props )
		{
			const PlyProperty &prop = sp.prop;
			if( !prop.is_list )
			{
				item( source+prop.offset , prop.internal_type , prop.external_type );
				continue;
			}
			PlyValue value;
			get_stored_item( source+prop.count_offset , prop.count_internal_type , value );
			long long n = BaseTypeOfAlias( prop.count_internal_type )==PLY_ULONGLONG ? (long long)std::min< unsigned long long >( value.ull , LLONG_MAX ) : value.ll;
			if( n<0 ) return "Negative list count " + std::to_string( n ) + " in property '" + prop.name + "' of element '" + elem.name + "'";
			item( source+prop.count_offset , prop.count_internal_type , prop.count_external_type );
			const char *items = Load< const char * >( source+prop.offset );
			if( n && !items ) return "List '" + prop.name + "' of element '" + elem.name + "' has " + std::to_string( n ) + " items but no array";
			int itemSize = ply_type_size( prop.internal_type );
			for( long long j=0 ; j<n ; j++ ) item( items + j*itemSize , prop.internal_type , prop.external_type );
		}
		return std::string();
	}

	std::string PlyFile::_encode_record( const PlyElement &elem , const char *source , std::vector< unsigned char > &out ) const
	{
		std::string error;
		std::string listError = ForRecordItems( elem , source , [&]( const void *item , int internalType , int externalType )
		{
			if( !ply_valid_type( externalType ) ){ if( error.empty() ) error = "Bad type: " + std::to_string( externalType ) ; return; }
			unsigned char bytes[8];
			int size = ply_type_size( externalType );
			if( BaseTypeOfAlias( internalType )==BaseTypeOfAlias( externalType ) ) memcpy( bytes , item , size );
			else
			{
				PlyValue value;
				get_stored_item( item , internalType , value );
				store_item( bytes , externalType , value );
			}
			if( _fileType!=PLY_NATIVE ) ReverseBytes( bytes , size );
			out.insert( out.end() , bytes , bytes+size );
		} );
		return error.empty() ? listError : error;
	}

	void PlyFile::put_element( const void *record )
	{
		if( !_headerWritten ) PLY_FAIL( "put_element called before the header of " , _fileName , " was written" );
		PlyElement &elem = _current_element( "put_element" );
		if( _written[_current]==elem.count ) PLY_FAIL( "Element '" , elem.name , "' of " , _fileName , " was declared with " , elem.count , " records; one more was written" );
		_written[_current]++;
		const char *source = (const char *)record;
		if( _fileType!=PLY_ASCII )
		{
			// Binary records are held and written in blocks: one write per block
			// instead of one per item or record.
			std::string error = _encode_record( elem , source , _recordOut );
			if( !error.empty() ) PLY_FAIL( error );
			if( _recordOut.size()>=RecordBlock ) _flush_records();
			return;
		}
		bool written = true;
		std::string error = ForRecordItems( elem , source , [&]( const void *item , int internalType , int externalType )
		{
			PlyValue value;
			get_stored_item( item , internalType , value );
			written = written && write_ascii_item( _fp , value , externalType );
		} );
		if( !error.empty() ) PLY_FAIL( error );
		if( !written || fprintf( _fp , "\n" )<=0 ) PLY_FAIL( "fprintf() failed -- aborting" );
	}

	void PlyFile::put_elements( size_t count , size_t scratchBytes , const std::function< const void * ( size_t , char * ) > &record )
	{
		if( !_headerWritten ) PLY_FAIL( "put_elements called before the header of " , _fileName , " was written" );
		PlyElement &elem = _current_element( "put_elements" );
		if( count>elem.count-_written[_current] ) PLY_FAIL( "Element '" , elem.name , "' of " , _fileName , " was declared with " , elem.count , " records; " , _written[_current]+count , " were written" );
		const size_t bytes = std::max< size_t >( 1 , scratchBytes );
		if( _fileType==PLY_ASCII )
		{
			std::vector< char > scratch( bytes );
			for( size_t i=0 ; i<count ; i++ ) put_element( record( i , scratch.data() ) );
			return;
		}
		const unsigned int threads = std::max< unsigned int >( 1 , Tarsel::ThreadPool::DefaultThreadCount );
		std::vector< std::vector< char > > scratch( threads , std::vector< char >( bytes ) );
		// Blocks of records encoded in parallel, a round of them at a time (which
		// bounds the memory held), and written in order.
		_flush_records();
		const size_t Block = (size_t)1<<13 , BlocksPerRound = 4*(size_t)threads;
		std::vector< std::vector< unsigned char > > encoded( BlocksPerRound );
		std::vector< std::string > errors( BlocksPerRound );
		for( size_t first=0 ; first<count ; first+=Block*BlocksPerRound )
		{
			const size_t blocks = std::min< size_t >( BlocksPerRound , ( count - first + Block - 1 ) / Block );
			Tarsel::ThreadPool::ParallelFor( blocks , [&]( unsigned int t , size_t b )
			{
				encoded[b].clear();
				const size_t end = std::min< size_t >( count , first + (b+1)*Block );
				for( size_t i=first+b*Block ; i<end && errors[b].empty() ; i++ ) errors[b] = _encode_record( elem , (const char *)record( i , scratch[t].data() ) , encoded[b] );
			} , threads , Tarsel::ThreadPool::OPEN_MP , Tarsel::ThreadPool::DYNAMIC , 1 );
			for( size_t b=0 ; b<blocks ; b++ )
			{
				if( !errors[b].empty() ) PLY_FAIL( errors[b] );
				if( !encoded[b].empty() && fwrite( encoded[b].data() , encoded[b].size() , 1 , _fp )!=1 ) PLY_FAIL( "Failed to write binary item" );
			}
		}
		_written[_current] += count;
	}

	void PlyFile::_flush_records( void )
	{
		if( _recordOut.empty() ) return;
		if( fwrite( _recordOut.data() , _recordOut.size() , 1 , _fp )!=1 ) PLY_FAIL( "Failed to write binary item" );
		_recordOut.clear();
	}

#undef PLY_FAIL
}
