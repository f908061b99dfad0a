// The one main of the native test binary; the tests are the x_test.cpp files
// beside the core units they cover.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include "doctest.h"
