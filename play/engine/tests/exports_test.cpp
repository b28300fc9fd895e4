// libVQPlay.so exports exactly the C interface its headers declare: nothing of the
// C++ inside (hidden visibility), and no declared entry missing.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "api_entries.h"
#include "media_fixture.h"

namespace {

std::set<std::string> ExportedSymbols(const std::string& library)
{
    int status = -1;
    const std::string out = vqtest::RunCapture({"nm", "-D", "--defined-only", library}, &status);
    EXPECT_EQ(status, 0) << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name))
            continue;
        // Markers the linker defines in every shared object.
        if (type == "A" || name == "_init" || name == "_fini")
            continue;
        names.insert(name);
    }
    return names;
}

TEST(Exports, SharedLibraryExportsExactlyTheDeclaredCInterface)
{
    if (!vqtest::HaveProgram("nm"))
        GTEST_SKIP() << "nm not installed";
    std::set<std::string> declared = vqtest::DeclaredEntries();
    ASSERT_GT(declared.size(), 140u);
    const std::set<std::string> fish = vqtest::DeclaredFishEyeEntries();
    ASSERT_TRUE(fish.count("fishEyeCreate"));
    declared.insert(fish.begin(), fish.end());
    ASSERT_TRUE(declared.count("jw_task_add"));
    ASSERT_TRUE(declared.count("VQPlayCreatePlayInstance"));
    const std::set<std::string> exported = ExportedSymbols(VQPLAY_LIBRARY_FILE);
    for (const std::string& name : exported)
        EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
    for (const std::string& name : declared)
        EXPECT_TRUE(exported.count(name)) << "declared but not exported: " << name;
}

} // namespace
