// Kept while files still include it by this name: the hierarchies now have their own headers.
#include "Include/Hat.regularHierarchy.h"
#include "Include/Hat.adaptedHierarchy.h"
