// The dynamic symbols a shared library defines, read with `nm -D`, for the tests that
// check each library exports its C interface and nothing else.
#pragma once

#include <set>
#include <string>

namespace vqtest {

// Names of the defined dynamic symbols of `library`, without the markers the linker puts
// in every shared object (absolute symbols, _init, _fini). Sets *ok to whether nm ran.
std::set<std::string> ExportedSymbols(const std::string& library, bool* ok);

} // namespace vqtest
