// The names the public headers declare with the export marker, read from the headers
// themselves so that the tests follow the interface as it grows.
#pragma once

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace vqtest {

inline std::set<std::string> DeclaredEntries()
{
    std::set<std::string> names;
    const std::regex decl(R"(VQPLAY_API\s+[\w\s\*]*?\b(\w+)\s*\()");
    for (const char* header : {"/include/VQPlay.h", "/include/jw_task.h"}) {
        std::ifstream in(std::string(VQPLAY_HEADER_DIR) + header);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
            names.insert((*it)[1].str());
    }
    return names;
}

// The fisheye engine's C functions that VQPlay exports beside its own interface.
inline std::set<std::string> DeclaredFishEyeEntries()
{
    std::set<std::string> names;
    const std::regex decl(R"(VQFISH_API\s+[\w\s\*]*?\b(\w+)\s*\()");
    std::ifstream in(std::string(VQPLAY_HEADER_DIR) + "/fisheye/fisheye_api.h");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    return names;
}

} // namespace vqtest
