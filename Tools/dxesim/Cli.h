// dxesim's command line, runnable in-process: the tests call it as main() does.
#pragma once
#include <iosfwd>

namespace sim::dxesim {

// Exit status: 0 the boot passed, 1 it did not (the reason is printed), 2 bad usage or a bad
// board file (one error line).
int RunDxesim(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

}  // namespace sim::dxesim
