// libVQPlay.so exports exactly the C interface its headers declare: nothing of the
// C++ inside (hidden visibility), and no declared entry missing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api_entries.h"
#include "exported_symbols.h"
#include "media_fixture.h"

namespace {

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
    bool ok = false;
    const std::set<std::string> exported = vqtest::ExportedSymbols(VQPLAY_LIBRARY_FILE, &ok);
    ASSERT_TRUE(ok);
    for (const std::string& name : exported)
        EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
    for (const std::string& name : declared)
        EXPECT_TRUE(exported.count(name)) << "declared but not exported: " << name;
}

} // namespace
