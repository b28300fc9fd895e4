/*
 * Runs nm through RunCapture and gathers the name column of its listing into a sorted set without
 * duplicates.
 */
#include "exported_symbols.h"

#include <sstream>

#include "media_fixture.h"

namespace vqtest {

std::set<std::string> ExportedSymbols(const std::string& library, bool* ok)
{
    int status = -1;
    const std::string out = RunCapture({"nm", "-D", "--defined-only", library}, &status);
    *ok = status == 0;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line must have three fields, address, type and name; a shorter or blank one is passed
        // over.
        if (!(fields >> address >> type >> name))
            continue;
        if (type == "A" || name == "_init" || name == "_fini")
            continue;
        names.insert(name);
    }
    return names;
}

} // namespace vqtest
