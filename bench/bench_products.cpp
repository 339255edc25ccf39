// Wall-clock cost of the product-space operations on the full grid.
// Usage: bench_products [maxDepth=6] [matrixDepth=4]
//   the matrix-free operations run at depths 4..maxDepth, the explicit Gram
//   matrix (memory-heavy) only at matrixDepth.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "Include/Hat.regularHierarchy.h"
#include "Include/Hat.products.h"
#include "Tarsel/Messages.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;
using namespace Tarsel::Hat;
// Times each product-space operation once, with wall-clock differences, and prints one line per
// resolution. A scoped block first measures the explicit Gram matrix at a single depth, then a
// loop runs the matrix-free operations at increasing depths. Inside the loop the timed calls form
// a chain, each storing a result that a later one consumes, so their order matters.
typedef ProductFunctions< 3 , 1 > Products;

// The fixed seed gives repeated runs the same coefficients, drawn from [-1,1).
static Eigen::VectorXd RandomVector( size_t n , unsigned int seed )
{
	std::mt19937 generator( seed );
	std::uniform_real_distribution< double > distribution( -1. , 1. );
	Eigen::VectorXd v( (Eigen::Index)n );
	for( size_t i=0 ; i<n ; i++ ) v[i] = distribution( generator );
	return v;
}

// Runs f exactly once, without warm-up or averaging. Callers capture by reference so that results
// outlive the timing.
template< typename F >
static double Seconds( F f ){ double t = Time() ; f() ; return Time()-t; }

int main( int argc , char **argv )
{
	unsigned int maxDepth = argc>1 ? (unsigned int)atoi( argv[1] ) : 6;
	unsigned int matrixDepth = argc>2 ? (unsigned int)atoi( argv[2] ) : 4;
	printf( "threads: %u\n" , ThreadPool::DefaultThreadCount );

	{
		unsigned int res = 1u<<matrixDepth;
		Products products( res );
		double tTable = Seconds( [&](){ Products::IntegrationStencil< double , 4 , 0 > table( res ); } );
		double tStencil = Seconds( [&](){ Products::ProductStencil( res ); } );
		Products::SparseMatrix A;
		// The element table is built again inside the lambda, so this time includes roughly tTable
		// on top of the assembly.
		double tMatrix = Seconds( [&](){ A = products.systemMatrix( Products::IntegrationStencil< double , 4 , 0 >( res ) ); } );
		printf( "res %4u: element table %.3f s, product stencil %.3f s, Gram matrix %.3f s (%zu pairs, %lld non-zeros), peak %.1f MB\n" ,
			res , tTable , tStencil , tMatrix , products.size() , (long long)A.nonZeros() , PeakMemoryUsage()/( 1024.*1024. ) );
	}

	// A maxDepth below 4 skips the loop; depth 4 gives res 16, depth 6 gives 64.
	for( unsigned int depth=4 ; depth<=maxDepth ; depth++ )
	{
		unsigned int res = 1u<<depth;
		Products products( res );
		HierarchicalRegularIndexer< 3 > hierarchy( depth );
		Indexer< 3 , HierarchicalRegularIndexer< 3 > > indexer( hierarchy , depth );
		Products::FullIntegrationStencil< double > stencil = Products::ProductStencil( res );
		Eigen::VectorXd x = RandomVector( products.vertexNum() , 1 );
		Eigen::VectorXd y , z , back;
		Products::SparseMatrix J , M;
		double q = 0;
		double tQ = Seconds( [&](){ q = products( indexer , stencil , x , x , x , x ); } );
		// y feeds valueDual and toMatrix, z feeds productTranspose, and M feeds toVector, which
		// finally overwrites y.
		double tPair = Seconds( [&](){ y = products.product( x , x ); } );
		double tDual = Seconds( [&](){ z = products.valueDual( y ); } );
		double tJ = Seconds( [&](){ J = products.product( x ); } );
		double tJt = Seconds( [&](){ back = products.productTranspose( x , z ); } );
		double tM = Seconds( [&](){ M = products.toMatrix( y ); } );
		double tV = Seconds( [&](){ y = products.toVector( M ); } );
		// Printing q also gives a value to compare between runs.
		printf( "res %4u (%zu functions, %zu pairs): operator() %.3f s, p(x,x) %.3f s, valueDual %.3f s, J(x) %.3f s, J^T z %.3f s, toMatrix %.3f s, toVector %.3f s, peak %.1f MB [q=%.6g]\n" ,
			res , products.vertexNum() , products.size() , tQ , tPair , tDual , tJ , tJt , tM , tV , PeakMemoryUsage()/( 1024.*1024. ) , q );
	}
	return 0;
}
