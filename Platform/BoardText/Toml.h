// toml++ as the simulator builds it, from its headers: every file includes it through here, so
// each sees the same configuration. Its internal checks stay off in every build, as in the
// distribution's library: a debug build would otherwise abort inside the parser on some
// malformed board text instead of reporting it.
#pragma once
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#endif
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>
