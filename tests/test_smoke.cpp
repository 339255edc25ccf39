/*
 * Compiles these headers together and checks that depth 2 has 5*5*5 = 125 functions, one per
 * vertex of a 4-cell-wide grid.
 */
#include <gtest/gtest.h>
#include "Tarsel/Geometry.h"
#include "Tarsel/RegularTree.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.regularHierarchy.h"
#include "Include/Hat.SquareMatrix.h"
#include "Include/OrderedSampler.h"
#include "Include/GridSamples.Estimator.h"
#include "Tarsel/ThreadPool.h"

TEST( Smoke , HeadersCompile ){ Tarsel::Hat::HierarchicalRegularIndexer< 3 > h( 2 ); EXPECT_EQ( h.functionNum( 2 ) , 125u ); }
