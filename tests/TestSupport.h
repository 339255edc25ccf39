// Checks shared by the tests.
#ifndef ORVANE_TEST_SUPPORT_INCLUDED
#define ORVANE_TEST_SUPPORT_INCLUDED

#include <exception>
#include <string>

#include <gtest/gtest.h>

// Expects the statement to throw an exception whose message (what()) contains
// a match of the pattern, in the regular-expression syntax of gtest's death tests.
#define EXPECT_ERROR( statement , pattern ) \
	do \
	{ \
		bool thrown_ = false; \
		try{ statement; } \
		catch( const std::exception &error_ ) \
		{ \
			thrown_ = true; \
			EXPECT_TRUE( ::testing::internal::RE::PartialMatch( error_.what() , ::testing::internal::RE( pattern ) ) ) << "message: " << error_.what() << "\npattern: " << ( pattern ); \
		} \
		EXPECT_TRUE( thrown_ ) << "nothing thrown by: " #statement; \
	} \
	while( 0 )

#endif // ORVANE_TEST_SUPPORT_INCLUDED
