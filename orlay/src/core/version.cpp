/*
 * Reports the library version as a string literal, which callers must not free.
 */
#include "orlay/orlay.h"

extern "C" const char* orlay_version(void) { return "0.1.0"; }
