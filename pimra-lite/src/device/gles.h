// OpenGL ES 3.1 with the Khronos extension declarations, included in the order they need.
#pragma once

// clang-format off
#include <GLES3/gl31.h>
#include <GLES2/gl2ext.h>  // after gl31.h, which defines what it builds on
// clang-format on
