#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include "Tarsel/CmdLineParser.h"

using namespace Tarsel;

namespace
{
	const std::string Parse = "Tarsel::CmdLineParse: " , Read = "Tarsel::CmdLineParameter<T>::read: ";
	const std::string Listing = "<listing>";

	// A small option set with the same kinds of options the program has.
	struct Options
	{
		CmdLineParameter< std::string > in{ "in" } , out{ "out" };
		CmdLineParameter< unsigned int > depth{ "depth" , 7 } , verbose{ "verbose" , 0 };
		CmdLineParameter< double > sWeight{ "sWeight" , 50000. };
		CmdLineReadable noSign{ "noSign" };
		CmdLineReadable *list[7] = { &in , &out , &depth , &verbose , &sWeight , &noSign , nullptr };

		// The options that were given, as "name=value" (flags by name alone).
		std::string describeSet( void ) const
		{
			std::stringstream s;
			auto add = [&]( const CmdLineReadable &o , const std::string &value ){ if( o.isSet ) s << ( s.tellp()>0 ? " " : "" ) << o.name << value; };
			add( in , "=" + in.value ) , add( out , "=" + out.value );
			add( depth , "=" + std::to_string( depth.value ) ) , add( verbose , "=" + std::to_string( verbose.value ) );
			std::stringstream w ; w << sWeight.value ; add( sWeight , "=" + w.str() );
			add( noSign , "" );
			return s.str();
		}

		// Options not given must still hold their defaults.
		bool unsetKeepDefaults( void ) const
		{
			return ( in.isSet || in.value.empty() ) && ( out.isSet || out.value.empty() ) && ( depth.isSet || depth.value==7 )
				&& ( verbose.isSet || verbose.value==0 ) && ( sWeight.isSet || sWeight.value==50000. );
		}
	};

	// Reads the captured standard error back as "function: text" per warning;
	// the option listing after an unknown option becomes one "<listing>" entry
	// when it is exactly "\t--name\n" for every option in list order.
	std::vector< std::string > Messages( const std::string &err )
	{
		const std::string indent( 10 , ' ' ) , expectedListing = "\t--in\n\t--out\n\t--depth\n\t--verbose\n\t--sWeight\n\t--noSign\n";
		std::vector< std::string > lines;
		std::stringstream s( err );
		for( std::string line ; std::getline( s , line ) ; ) lines.push_back( line );

		std::vector< std::string > messages;
		std::string other;
		auto flushOther = [&]( void ){ if( !other.empty() ) messages.push_back( other==expectedListing ? Listing : other ) ; other.clear(); };
		for( size_t i=0 ; i<lines.size() ; i++ )
		{
			if( lines[i].rfind( "[WARNING] " , 0 )==0 && i+2<lines.size() && lines[i+1].rfind( indent , 0 )==0 && lines[i+2].rfind( indent , 0 )==0 )
			{
				flushOther();
				messages.push_back( lines[i+1].substr( indent.size() ) + ": " + lines[i+2].substr( indent.size() ) );
				i += 2;
			}
			else other += lines[i] + "\n";
		}
		flushOther();
		return messages;
	}
}

TEST( CmdLine , ParsingCases )
{
	struct Case { std::vector< std::string > args; std::string set; std::vector< std::string > messages; };
	const Case cases[] =
	{
		{ {} , "" , {} } ,
		{ { "--in" , "a.ply" , "--out" , "b.grid" , "--depth" , "9" , "--verbose" , "2" , "--sWeight" , "2.5e3" , "--noSign" } ,
			"in=a.ply out=b.grid depth=9 verbose=2 sWeight=2500 noSign" , {} } ,
		// A valued option takes the next argument whatever it looks like.
		{ { "--out" , "--depth" , "9" } , "out=--depth" , { Parse + "Parameter name should be of the form --<name>: 9" } } ,
		{ { "--in" , "--out" } , "in=--out" , {} } ,
		// Names are case-sensitive and must match whole.
		{ { "--Depth" , "9" } , "" , { Parse + "Invalid option: --Depth" , Listing , Parse + "Parameter name should be of the form --<name>: 9" } } ,
		{ { "--dep" , "3" } , "" , { Parse + "Invalid option: --dep" , Listing , Parse + "Parameter name should be of the form --<name>: 3" } } ,
		{ { "--depths" } , "" , { Parse + "Invalid option: --depths" , Listing } } ,
		{ { "--" } , "" , { Parse + "Invalid option: --" , Listing } } ,
		{ { "-depth" , "3" , "depth" } , "" , { Parse + "Parameter name should be of the form --<name>: -depth" ,
			Parse + "Parameter name should be of the form --<name>: 3" , Parse + "Parameter name should be of the form --<name>: depth" } } ,
		// A valued option with nothing after it stays unset.
		{ { "--verbose" } , "" , {} } ,
		{ { "--depth" , "4" , "--verbose" } , "depth=4" , {} } ,
		// A flag consumes nothing.
		{ { "--noSign" , "1" } , "noSign" , { Parse + "Parameter name should be of the form --<name>: 1" } } ,
		// The last occurrence wins.
		{ { "--depth" , "5" , "--depth" , "6" , "--noSign" , "--noSign" } , "depth=6 noSign" , {} } ,
		// Unsigned values wrap a leading minus; that is a number, not a mistake.
		{ { "--depth" , "-1" } , "depth=4294967295" , {} } ,
		{ { "--depth" , " 8 " , "--sWeight" , "+1e-2" } , "depth=8 sWeight=0.01" , {} } ,
		// Text that is not entirely a number still sets the option, to what the
		// extraction left, and says so.
		{ { "--depth" , "8x" } , "depth=8" , { Read + "Value of --depth is not a number: \"8x\", using 8" } } ,
		{ { "--depth" , "abc" } , "depth=0" , { Read + "Value of --depth is not a number: \"abc\", using 0" } } ,
		{ { "--depth" , "99999999999" } , "depth=4294967295" , { Read + "Value of --depth is not a number: \"99999999999\", using 4294967295" } } ,
		{ { "--depth" , "" } , "depth=7" , { Read + "Value of --depth is not a number: \"\", using 7" } } ,
		{ { "--sWeight" , "x" } , "sWeight=0" , { Read + "Value of --sWeight is not a number: \"x\", using 0" } } ,
		{ { "--sWeight" , "1.5.2" } , "sWeight=1.5" , { Read + "Value of --sWeight is not a number: \"1.5.2\", using 1.5" } } ,
		{ { "--verbose" , "--depth" , "3" } , "verbose=0" , { Read + "Value of --verbose is not a number: \"--depth\", using 0" ,
			Parse + "Parameter name should be of the form --<name>: 3" } } ,
	};
	for( const Case &c : cases )
	{
		std::string joined;
		for( const std::string &a : c.args ) joined += "[" + a + "]";
		SCOPED_TRACE( joined );

		std::vector< std::string > storage = c.args;
		std::vector< char * > argv;
		for( std::string &a : storage ) argv.push_back( &a[0] );
		argv.push_back( nullptr );

		Options o;
		testing::internal::CaptureStderr();
		CmdLineParse( (int)c.args.size() , argv.data() , o.list );
		std::string err = testing::internal::GetCapturedStderr();

		EXPECT_EQ( o.describeSet() , c.set );
		EXPECT_TRUE( o.unsetKeepDefaults() );
		EXPECT_EQ( Messages( err ) , c.messages ) << err;
	}
}

TEST( CmdLine , ReadReportsConsumedArguments )
{
	char value[] = "12" , *one[] = { value , nullptr };
	CmdLineParameter< unsigned int > number( "n" , 3 );
	CmdLineReadable flag( "f" );
	EXPECT_EQ( number.read( one , 0 ) , 0 );
	EXPECT_FALSE( number.isSet );
	EXPECT_EQ( number.value , 3u );
	EXPECT_EQ( number.read( one , -1 ) , 0 );
	EXPECT_FALSE( number.isSet );
	EXPECT_EQ( number.read( one , 1 ) , 1 );
	EXPECT_TRUE( number.isSet );
	EXPECT_EQ( number.value , 12u );
	EXPECT_EQ( flag.read( one , 1 ) , 0 );
	EXPECT_TRUE( flag.isSet );
}
