// The configuration reader alone: the names derived from a log name, and members of
// types that do not convert.
#include <gtest/gtest.h>

#include "agent/library_config.h"

namespace {

// One row: a log name and the four texts expected from it. An empty text means the field must stay
// empty.
struct NameCase {
    const char* log_name;
    const char* v0;
    const char* timeout;
    const char* v1;
    const char* directory;
};

} // namespace

TEST(LibraryConfig, DerivedNames)
{
    // The suffix goes before the last dot of the whole text, not of the last path part: in
    // "/a.b/c" that dot sits in the folder, giving "/a_v0.b/c". The directory runs up to and
    // including the last slash of either kind. Without a dot nothing is derived, not even the
    // directory, although "/no/dot/here" has slashes.
    const NameCase cases[] = {
        {"/var/log/p2p.log", "/var/log/p2p_v0.log", "/var/log/p2p_timeout.log", "/var/log/p2p_v1.log", "/var/log/"},
        {"p2p.log", "p2p_v0.log", "p2p_timeout.log", "p2p_v1.log", ""},
        {"/a/b.c/d.e.f", "/a/b.c/d.e_v0.f", "/a/b.c/d.e_timeout.f", "/a/b.c/d.e_v1.f", "/a/b.c/"},
        {"/a.b/c", "/a_v0.b/c", "/a_timeout.b/c", "/a_v1.b/c", "/a.b/"},
        {"C:\\logs\\p2p.txt", "C:\\logs\\p2p_v0.txt", "C:\\logs\\p2p_timeout.txt", "C:\\logs\\p2p_v1.txt",
         "C:\\logs\\"},
        {"C:\\x/y.txt", "C:\\x/y_v0.txt", "C:\\x/y_timeout.txt", "C:\\x/y_v1.txt", "C:\\x/"},
        {"trailing.", "trailing_v0.", "trailing_timeout.", "trailing_v1.", ""},
        {".hidden", "_v0.hidden", "_timeout.hidden", "_v1.hidden", ""},
        {"/no/dot/here", "", "", "", ""},
        {"", "", "", "", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.log_name);
        // A new object for each row, so no name carries over from the row before.
        vq_p2p_agent::library_config config;
        vq_p2p_agent::derive_log_names(c.log_name, config);
        EXPECT_EQ(config.v0_log_file, c.v0);
        EXPECT_EQ(config.timeout_log_file, c.timeout);
        EXPECT_EQ(config.v1_log_file, c.v1);
        EXPECT_EQ(config.log_directory, c.directory);
    }
}

TEST(LibraryConfig, TextThatDoesNotParseLeavesTheDefaults)
{
    // The last text lacks its closing brace, so its readable log_name must not come through
    // either.
    for (const char* text : {"", "not json", "{\"log_name\":\"/x/p.log\""}) {
        SCOPED_TRACE(text);
        vq_p2p_agent::library_config config;
        // A stale value shows that a failed read still resets the object.
        config.log_name = "left over";
        EXPECT_FALSE(vq_p2p_agent::read_library_config(text, config));
        EXPECT_EQ(config.log_name, "");
        EXPECT_EQ(config.v0_log_file, "");
        EXPECT_EQ(config.log_level, "info");
        EXPECT_EQ(config.log_file_size, 20);
        EXPECT_EQ(config.log_file_number, 3);
        EXPECT_EQ(config.routers, (std::map<std::string, std::string>{{"ne", ""}, {"zx", ""}}));
    }
}

TEST(LibraryConfig, MembersOfOtherTypesReadAsAbsent)
{
    vq_p2p_agent::library_config config;
    ASSERT_TRUE(vq_p2p_agent::read_library_config(
        R"({"log_name":{"x":1},"log directory":["/a/b.log"],"log_directory":"/c/d.log",
            "log_level":["warn"],"max_fd_number":-5,"log_file_size":"7","log_file_number":2.5,
            "vq iot router":{"ne":"x"},"cache_directory":false,
            "vq iot router v1":{"ne":{"deep":1},"ab":[1],"cd":true,"ef":null,"gh":1.5}})",
        config));
    // Of the three keys that can give the name, only "log_directory" holds a string here.
    EXPECT_EQ(config.log_name, "/c/d.log");
    EXPECT_EQ(config.v1_log_file, "/c/d_v1.log");
    EXPECT_EQ(config.log_level, "info");
    EXPECT_EQ(config.max_fd_number, 0u);
    // Neither "7" as text nor the fraction 2.5 is converted, so both defaults stay.
    EXPECT_EQ(config.log_file_size, 20);
    EXPECT_EQ(config.log_file_number, 3);
    EXPECT_EQ(config.router, "");
    // With no usable cache_directory, the folder of the log name takes its place.
    EXPECT_EQ(config.cache_directory, "/c/");
    // Per entry, null keeps its key with an empty text and 1.5 becomes "1.5", while the array and
    // the boolean drop theirs. "ne" stays because it is a default key.
    EXPECT_EQ(config.routers,
              (std::map<std::string, std::string>{{"ef", ""}, {"gh", "1.5"}, {"ne", ""}, {"zx", ""}}));
}

TEST(LibraryConfig, NumbersOutsideTheirRange)
{
    vq_p2p_agent::library_config config;
    ASSERT_TRUE(vq_p2p_agent::read_library_config(
        R"({"max_fd_number":4294967296,"log_file_size":-3,"log_file_number":9999999999})", config));
    // A cap beyond any descriptor count is no cap.
    EXPECT_EQ(config.max_fd_number, 0u);
    // A negative size fits the field and is kept as given; only a value too large for it, as
    // below, falls back to the default.
    EXPECT_EQ(config.log_file_size, -3);
    EXPECT_EQ(config.log_file_number, 3);
    ASSERT_TRUE(vq_p2p_agent::read_library_config(R"({"max_fd_number":2147483647})", config));
    EXPECT_EQ(config.max_fd_number, 2147483647u);
}
