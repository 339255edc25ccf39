// Checks shared by the tests.
#ifndef ORVANE_TEST_SUPPORT_INCLUDED
#define ORVANE_TEST_SUPPORT_INCLUDED

#include <exception>
#include <regex>
#include <string>

#include <gtest/gtest.h>

// Expects the statement to throw an exception whose message (what()) contains
// a match of the ECMAScript pattern.
#define EXPECT_ERROR( statement , pattern ) \
	do \
	{ \
		bool thrown_ = false; \
		try{ statement; } \
		catch( const std::exception &error_ ) \
		{ \
			thrown_ = true; \
			EXPECT_TRUE( std::regex_search( std::string( error_.what() ) , std::regex( pattern ) ) ) << "message: " << error_.what() << "\npattern: " << ( pattern ); \
		} \
		EXPECT_TRUE( thrown_ ) << "nothing thrown by: " #statement; \
	} \
	while( 0 )

#endif // ORVANE_TEST_SUPPORT_INCLUDED
