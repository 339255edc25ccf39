// Writing a file so that its name only ever holds a complete file.
//
// The data goes to a hidden temporary file in the destination's folder and is
// renamed over the destination once it is complete. Until then a failure (or
// giving up) removes the temporary file and leaves the destination untouched.
#ifndef TARSEL_ATOMIC_FILE_INCLUDED
#define TARSEL_ATOMIC_FILE_INCLUDED

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace Tarsel
{
	class AtomicFile
	{
	public:
		// Nothing open yet; see open().
		AtomicFile( void ) : _file( nullptr ) {}

		// Opens a temporary file next to fileName; check isOpen() for success.
		explicit AtomicFile( const std::string &fileName ) : _file( nullptr ) { open( fileName ); }

		// An unfinished file is abandoned: its temporary file is removed.
		~AtomicFile( void ){ abandon(); }

		AtomicFile( const AtomicFile & ) = delete;
		AtomicFile &operator = ( const AtomicFile & ) = delete;

		// Creates the temporary file for fileName (binary writing).
		// Returns false, with nothing created, when the folder cannot take it.
		bool open( const std::string &fileName )
		{
			abandon();
			_fileName = fileName;
			std::random_device device;
			for( int attempt=0 ; attempt<64 ; attempt++ )
			{
				std::string temp = _TempName( fileName , ( (unsigned long long)device()<<32 ) ^ device() );
				int fd = ::open( temp.c_str() , O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC , 0666 );
				if( fd<0 )
				{
					if( errno==EEXIST ) continue;
					return false;
				}
				_file = fdopen( fd , "wb" );
				if( !_file ){ ::close( fd ) ; ::unlink( temp.c_str() ) ; return false; }
				_tempName = temp;
				return true;
			}
			return false;
		}

		// True from a successful open() until commit() or abandon().
		bool isOpen( void ) const { return _file!=nullptr; }

		// The stream to write to; null when not open.
		FILE *file( void ) const { return _file; }

		// The destination name and the temporary name in use.
		const std::string &fileName( void ) const { return _fileName; }
		const std::string &tempName( void ) const { return _tempName; }

		// Flushes, closes and renames the temporary file onto the destination.
		// Returns false when any write failed or the rename did not happen; the
		// temporary file is removed then.
		bool commit( void )
		{
			if( !_file ) return false;
			bool good = fflush( _file )==0 && !ferror( _file );
			good = ( fclose( _file )==0 ) && good;
			_file = nullptr;
			if( good ) good = std::rename( _tempName.c_str() , _fileName.c_str() )==0;
			if( !good ) ::unlink( _tempName.c_str() );
			_tempName.clear();
			return good;
		}

		// Closes and removes the temporary file; the destination is left as it was.
		void abandon( void )
		{
			if( !_file ) return;
			fclose( _file );
			_file = nullptr;
			::unlink( _tempName.c_str() );
			_tempName.clear();
		}

	private:
		FILE *_file;
		std::string _fileName , _tempName;

		// "<folder>/.<base>.<token>.tmp", hidden and in the destination's folder so
		// that the final rename never crosses file systems.
		static std::string _TempName( const std::string &fileName , unsigned long long token )
		{
			size_t slash = fileName.find_last_of( '/' );
			std::string folder = slash==std::string::npos ? std::string() : fileName.substr( 0 , slash+1 );
			std::string base = slash==std::string::npos ? fileName : fileName.substr( slash+1 );
			char suffix[64];
			snprintf( suffix , sizeof( suffix ) , ".%d.%016llx.tmp" , (int)getpid() , token );
			return folder + "." + base + suffix;
		}
	};
}

#endif // TARSEL_ATOMIC_FILE_INCLUDED
