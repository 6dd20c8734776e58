/* A batch as CMake writes it, of two units that each define a file-local text(). */
// IWYU pragma: private, include "unity_internal.h"

#include "../../First.cpp"

#include "../../Second.cpp"
