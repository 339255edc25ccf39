/*
 * Checks the scalar stiffness stencils and the numbering of neighbouring vertex pairs against
 * answers worked out independently. GridVertices feeds the vertices of small grids to both:
 * stencil rows are compared with BruteForceStiffness, and pair numbers are tallied and compared
 * with counts from plain loops. Further tests pin closed-form values, row sums and error messages.
 * Vertex coordinates run from 0 to res inclusive, cell coordinates from 0 to res-1.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Include/Hat.scalars.h"
#include "tests/TestSupport.h"

using namespace Tarsel::Hat;

namespace
{
	template< unsigned int D > using Vertex = std::array< int , D >;

	// Global stiffness coupling of the hats at f and g, integrated cell by cell
	// from the element functions over every cell of the res grid they share.
	template< unsigned int D >
	double BruteForceStiffness( const Vertex< D > &f , const Vertex< D > &g , int res )
	{
		double sum = 0;
		for( unsigned int c=0 ; c<(1u<<D) ; c++ )
		{
			Vertex< D > e;
			bool inside = true;
			// The 2^D cells that touch f start at f-1 or f on each axis, picked by the bits of c.
			// At f = (0,0) with res 1 in 2D, c = 0 to 2 give a coordinate of -1 and are skipped,
			// and c = 3 gives the one cell (0,0).
			for( unsigned int i=0 ; i<D ; i++ ) e[i] = f[i]-1+(int)( ( c>>i )&1 ) , inside &= e[i]>=0 && e[i]<res;
			if( !inside ) continue;
			auto df = ElementFunction< D >( e.data() , f.data() ).d() , dg = ElementFunction< D >( e.data() , g.data() ).d();
			for( unsigned int k=0 ; k<D ; k++ ) sum += ( df[k] * dg[k] ).integral( res );
		}
		return sum;
	}

	template< unsigned int D >
	std::vector< Vertex< D > > GridVertices( int res )
	{
		std::vector< Vertex< D > > v;
		Vertex< D > x{};
		for( ;; )
		{
			v.push_back( x );
			// Counts like an odometer with the first coordinate fastest: a coordinate past res
			// wraps to 0 and carries into the next, and a carry out of the last one ends the loop.
			// For D = 2 and res 1 the order is (0,0), (1,0), (0,1), (1,1).
			unsigned int i = 0;
			while( i<D && ++x[i]>res ) x[i++] = 0;
			if( i==D ) break;
		}
		return v;
	}

	// Every vertex's class row against the brute-force couplings with all its
	// grid neighbours: same set of offsets, same values.
	template< unsigned int D >
	void CheckRowsAgainstBruteForce( int res )
	{
		auto stencil = ScalarFunctions< D >::StiffnessStencil( res );
		for( const Vertex< D > &f : GridVertices< D >( res ) )
		{
			const auto &row = stencil.row( f.data() );
			std::map< long long , double > expected;
			for( unsigned int n=0 ; n<ScalarFunctions< D >::ClassCount ; n++ )
			{
				int o[D];
				ScalarFunctions< D >::IndexOffset( n , o );
				Vertex< D > g;
				bool inside = true;
				for( unsigned int i=0 ; i<D ; i++ ) g[i] = f[i]+o[i] , inside &= g[i]>=0 && g[i]<=res;
				if( inside ) expected[n] = BruteForceStiffness< D >( f , g , res );
			}
			ASSERT_EQ( row.size() , expected.size() ) << "res " << res << " vertex " << OffsetString< D >( f.data() );
			long long previous = -1;
			for( const auto &e : row )
			{
				// Strictly rising indices rule out duplicates, so with equal sizes and each index
				// found in expected, the two sets of offsets must be the same.
				EXPECT_GT( e.offsetIndex , previous );
				previous = e.offsetIndex;
				EXPECT_EQ( (long long)ScalarFunctions< D >::OffsetIndex( e.offset ) , e.offsetIndex );
				ASSERT_TRUE( expected.count( e.offsetIndex ) );
				EXPECT_NEAR( e.value , expected[e.offsetIndex] , 1e-12 ) << "res " << res << " vertex " << OffsetString< D >( f.data() ) << " slot " << e.offsetIndex;
			}
		}
	}
}

TEST( ScalarStencil , RowsMatchCellByCellIntegration3D ){ for( int res : { 1 , 2 , 4 } ) CheckRowsAgainstBruteForce< 3 >( res ); }
TEST( ScalarStencil , RowsMatchCellByCellIntegration2D ){ for( int res : { 1 , 2 , 4 , 8 } ) CheckRowsAgainstBruteForce< 2 >( res ); }

TEST( ScalarStencil , InteriorRow3D )
{
	for( int res : { 2 , 4 , 8 } )
	{
		auto stencil = ScalarFunctions< 3 >::StiffnessStencil( res );
		// Each coordinate lies in 1..res-1, even at res 2 where f is (1,1,1), so no neighbour is
		// cut off and the row has 3*3*3 entries.
		int f[] = { res/2 , 1 , res-1 };
		const auto &row = stencil.row( f );
		ASSERT_EQ( row.size() , 27u );
		// By the number of non-zero offset components: centre, face, edge, corner.
		const double expected[] = { 8./(3*res) , 0 , -1./(6*res) , -1./(12*res) };
		for( const auto &e : row )
		{
			int nonZero = ( e.offset[0]!=0 ) + ( e.offset[1]!=0 ) + ( e.offset[2]!=0 );
			EXPECT_NEAR( e.value , expected[nonZero] , 1e-14 ) << res << " " << e.offsetIndex;
		}
	}
}

TEST( ScalarStencil , InteriorRow2DIsResolutionFree )
{
	for( int res : { 2 , 4 , 16 } )
	{
		auto stencil = ScalarFunctions< 2 >::StiffnessStencil( res );
		int f[] = { 1 , res/2 };
		const auto &row = stencil.row( f );
		ASSERT_EQ( row.size() , 9u );
		// In 2D the gradient scale res^2 cancels the cell area 1/res^2, so res drops out. Index 4
		// is the zero offset, in the middle of the nine, and 8/3 - 8 * 1/3 = 0.
		for( const auto &e : row ) EXPECT_NEAR( e.value , e.offsetIndex==4 ? 8./3 : -1./3 , 1e-14 );
	}
}

// Constants are in the kernel of the stiffness, on the boundary as well.
TEST( ScalarStencil , EveryRowSumsToZero )
{
	for( int res : { 1 , 2 , 4 } )
	{
		auto s3 = ScalarFunctions< 3 >::StiffnessStencil( res );
		auto s2 = ScalarFunctions< 2 >::StiffnessStencil( res );
		for( const auto &row : s3.rows ){ double s = 0 ; for( const auto &e : row ) s += e.value ; EXPECT_NEAR( s , 0 , 1e-14 ); }
		for( const auto &row : s2.rows ){ double s = 0 ; for( const auto &e : row ) s += e.value ; EXPECT_NEAR( s , 0 , 1e-14 ); }
	}
}

TEST( ScalarStencil , LowerFaceRowHasNoEntriesBelow )
{
	auto stencil = ScalarFunctions< 3 >::StiffnessStencil( 4 );
	// An offset of -1 on the first axis would leave the grid, so 2*3*3 = 18 neighbours remain. The
	// expected class index 4 fits the base-3 digits 0, 1, 1 with the first axis most significant.
	int f[] = { 0 , 2 , 3 };
	typedef ScalarFunctions< 3 >::FullIntegrationStencil< double , 0 > Stencil;
	EXPECT_EQ( Stencil::StencilIndex( f , 4 ) , 4u );
	const auto &row = stencil.row( f );
	EXPECT_EQ( row.size() , 18u );
	for( const auto &e : row ) EXPECT_GE( e.offset[0] , 0 );
}

TEST( ScalarStencilDeathTest , BadFunctionIndex )
{
	int above[] = { 5 , 0 , 0 } , below[] = { 1 , -1 , 2 };
	typedef ScalarFunctions< 3 >::FullIntegrationStencil< double , 0 > Stencil;
	EXPECT_ERROR( Stencil::StencilIndex( above , 4 )  , "Bad function index: \\( 5 , 0 , 0 \\) / 4" );
	EXPECT_ERROR( Stencil::StencilIndex( below , 4 )  , "Bad function index: \\( 1 , -1 , 2 \\) / 4" );
	int above2[] = { 3 , 0 };
	typedef ScalarFunctions< 2 >::FullIntegrationStencil< double , 0 > Stencil2;
	EXPECT_ERROR( Stencil2::StencilIndex( above2 , 2 )  , "Bad function index: \\( 3 , 0 \\) / 2" );
}

typedef ScalarFunctions< 3 >::MatrixInfo< 1 , 1 > PairInfo;

// Every unordered neighbour pair gets exactly one number, the numbers are
// 0..size(false)-1, entry() agrees with process(), and the sizes match the
// closed forms.
TEST( PairEnumeration , NumbersCoverAllPairsOnce )
{
	for( int res : { 1 , 2 , 3 , 4 , 5 , 8 } )
	{
		PairInfo info( res );
		std::vector< int > hits( info.size( false ) , 0 );
		size_t pairs = 0 , orderedPairs = 0;
		for( const Vertex< 3 > &f : GridVertices< 3 >( res ) )
		{
			for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
			{
				Vertex< 3 > g = { { f[0]+dx , f[1]+dy , f[2]+dz } };
				if( g[0]<0 || g[1]<0 || g[2]<0 || g[0]>res || g[1]>res || g[2]>res ) continue;
				orderedPairs++;
				// Vertex comparison is lexicographic, so a pair is counted from its smaller end
				// and (f,f) counts once.
				if( g>=f ) pairs++;
			}
			info.process( f.data() , [&]( long long n , const int *g )
			{
				ASSERT_GE( n , 0 );
				ASSERT_LT( n , (long long)hits.size() );
				hits[n]++;
				Vertex< 3 > gv = { { g[0] , g[1] , g[2] } };
				EXPECT_GE( gv , f );
				for( int i=0 ; i<3 ; i++ ) EXPECT_LE( std::abs( g[i]-f[i] ) , 1 );
				EXPECT_EQ( info.entry( f.data() , g ) , n );
			} );
		}
		for( size_t n=0 ; n<hits.size() ; n++ ) ASSERT_EQ( hits[n] , 1 ) << "res " << res << " pair " << n;
		EXPECT_EQ( info.size( false ) , pairs ) << res;
		EXPECT_EQ( info.size( true ) , orderedPairs ) << res;
		// Along one axis the res+1 vertices have 3*(res+1)-2 = 3*res+1 neighbours in range,
		// themselves included, hence a^3 ordered pairs. The b^3 pairs (f,f) occur once among them
		// and the others twice, so (a^3+b^3)/2 are unordered; for res 1 that is (64+8)/2 = 36.
		size_t a = 3*res+1 , b = res+1;
		EXPECT_EQ( info.size( false ) , ( a*a*a + b*b*b ) / 2 );
		EXPECT_EQ( info.size( true ) , a*a*a );
	}
	EXPECT_EQ( PairInfo( 1 ).size( false ) , 36u );
	EXPECT_EQ( PairInfo( 4 ).size( true ) , 2197u );
}

TEST( PairEnumeration , InteriorVertexAtResolution4 )
{
	PairInfo info( 4 );
	int f[] = { 2 , 1 , 3 };
	std::vector< long long > numbers;
	info.process( f , [&]( long long n , const int * ){ numbers.push_back( n ); } );
	ASSERT_EQ( numbers.size() , 14u );
	// One vertex's pairs are contiguous and start with (f,f).
	for( size_t i=1 ; i<numbers.size() ; i++ ) EXPECT_EQ( numbers[i] , numbers[0]+(long long)i );
	EXPECT_EQ( info.entry( f , f ) , numbers[0] );
}

TEST( PairEnumerationDeathTest , InvalidPairs )
{
	PairInfo info( 4 );
	// The vertex below touches f but precedes it in lexicographic order, so the pair has an entry
	// from the other end and none from f. The vertex far is two steps away on the last axis and no
	// neighbour at all.
	int f[] = { 2 , 2 , 2 } , below[] = { 2 , 1 , 3 } , far[] = { 2 , 2 , 4 };
	EXPECT_ERROR( info.entry( f , below )  , "No entry: \\( 2 , 2 , 2 \\) : \\( 2 , 1 , 3 \\)" );
	EXPECT_ERROR( info.entry( f , far )  , "Bad index pair: \\( 2 , 2 , 2 \\) : \\( 2 , 2 , 4 \\)" );
	int corner[] = { 4 , 4 , 4 } , outside[] = { 4 , 4 , 5 };
	EXPECT_ERROR( info.entry( corner , outside )  , "No entry: " );
}
