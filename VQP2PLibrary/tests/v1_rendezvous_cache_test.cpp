// The rendezvous caches: the complex-punch time file and the region-list files, read and
// written both by us and by the test peers' codec (peers/v1_codec.py, which names the files
// with Python's own URL-safe Base64), with the file sizes, names and members that decide
// whether a file counts, the freshness of a kept list, a writer killed midway, and readers
// and a writer of the area list on three threads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "media_fixture.h"
#include "support/p2p_test_util.h"
#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/iot/rendezvous_cache.h"

namespace {

using namespace vq_p2p_v1;
using namespace std::chrono_literals;

// The path is fixed at build time by a macro, so the tests find the script whatever directory they
// run in.
std::string CodecScript()
{
    return std::string(VQ_P2P_PEERS_DIR) + "/v1_codec.py";
}

// Whole seconds, the unit the cache files hold. The fraction is cut off here and in Seconds(), so
// a time taken between two calls can be checked with >= and <= and needs no tolerance.
std::int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t Seconds(complex_stun::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Write(const std::string& path, const std::string& content)
{
    // Binary and truncating, so the file holds exactly the bytes of `content`, which the
    // size-limit rows depend on. The stream closes on return, so a load that follows sees the
    // whole file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A JSON text padded with blanks to exactly `size` bytes.
std::string Padded(const std::string& json, std::size_t size)
{
    std::string out = json;
    // The blanks go before the last character, so the closing brace stays last and the text stays
    // valid JSON: the 32-byte complex_stun text padded to 1023 gets 991 blanks. A longer text
    // comes back unchanged, and `json` must not be empty because the position is size() - 1.
    if (out.size() < size)
        out.insert(out.size() - 1, size - out.size(), ' ');
    return out;
}

Json::Value ParsedCache(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(parse_json(text, v)) << text;
    return v;
}

// The caches are process-wide singletons, so each test points them at a directory of its own and
// starts from an empty area list. The complex_stun time is not reset here; the tests that read it
// set or save it first.
class RendezvousCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<vqtest::TempDir>();
        global_config::instance().set_cache_directory(dir_->path());
        zero_id_area_list::instance().clear();
    }
    void TearDown() override { zero_id_area_list::instance().clear(); }

    std::string PythonWrite(const std::string& domain, const std::string& text)
    {
        // Starts at -1, so a run that never reports a status fails the check below.
        int status = -1;
        std::string name = vqtest::RunCapture(
            {"/usr/bin/python3", "-B", CodecScript(), "write-region", dir_->path(), domain, text}, &status);
        EXPECT_EQ(status, 0);
        // The script prints the file name as a line; the newline is cut so that names can be
        // joined and searched.
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        return name;
    }
    // The file of the domain as Python reads it (null when it cannot).
    Json::Value PythonRead(const std::string& domain)
    {
        int status = -1;
        const std::string out =
            vqtest::RunCapture({"/usr/bin/python3", "-B", CodecScript(), "read-region", dir_->path(), domain}, &status);
        return status == 0 ? ParsedCache(out) : Json::Value();
    }
    std::vector<std::string> Kept(const std::string& domain)
    {
        zero_id_area_entry e;
        return zero_id_area_list::instance().entry(domain, e) ? e.regions : std::vector<std::string>{"<none>"};
    }

    std::unique_ptr<vqtest::TempDir> dir_;
};

TEST_F(RendezvousCache, ComplexStunFileTable)
{
    const std::int64_t now = NowSeconds();
    const std::string file = dir_->file(kComplexStunFile);
    // The two padded rows hold the same JSON and differ by one byte, so they pin the size limit:
    // 1023 bytes load, 1024 count as no file. Times ahead of the clock come back as about now, and
    // times before 1970 as 0.
    struct Row {
        const char* name;
        std::string content; // "<missing>" removes the file
        std::int64_t expected; // -1: about now
    } rows[] = {
        {"seconds", R"({"complex_stun_time":1700000000})", 1700000000},
        {"1023 bytes", Padded(R"({"complex_stun_time":1600000000})", 1023), 1600000000},
        {"1024 bytes", Padded(R"({"complex_stun_time":1600000000})", 1024), 0},
        {"missing", "<missing>", 0},
        {"empty", "", 0},
        {"not json", "complex_stun_time", 0},
        {"no member", R"({"time":5})", 0},
        {"text", R"({"complex_stun_time":"1700000000"})", 0},
        {"not an object", R"([1700000000])", 0},
        {"future", R"({"complex_stun_time":)" + std::to_string(now + 1000000) + "}", -1},
        {"far future", R"({"complex_stun_time":9223372036854775807})", -1},
        {"before 1970", R"({"complex_stun_time":-9223372036854775807})", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ::unlink(file.c_str());
        // The file of the previous row is already gone, so "<missing>" leaves none at all, while
        // the "empty" row still creates a file of zero bytes.
        if (r.content != "<missing>")
            Write(file, r.content);
        // A seed that no row expects: a load that left the old time in place on a bad file would
        // show 12345 where 0 is due.
        complex_stun::instance().set_last_time(complex_stun::time_point(std::chrono::seconds(12345)));
        complex_stun::instance().load_from_cache();
        const std::int64_t got = Seconds(complex_stun::instance().last_time());
        // A clamped time depends on when the load ran, so it is held between the start of the test
        // and this moment.
        if (r.expected == -1) {
            EXPECT_GE(got, now);
            EXPECT_LE(got, NowSeconds());
        } else {
            EXPECT_EQ(got, r.expected);
        }
    }
}

TEST_F(RendezvousCache, ComplexStunTimeSavedAsTheWriterWritesIt)
{
    const std::int64_t before = NowSeconds();
    complex_stun::instance().save_time();
    const std::int64_t saved = Seconds(complex_stun::instance().last_time());
    EXPECT_GE(saved, before);
    EXPECT_LE(saved, NowSeconds());
    const std::string file = dir_->file(kComplexStunFile);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the file; the mask drops the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, mode_t(0600));
    const std::string text = p2ptest::ReadFile(file);
    // Compared byte for byte, with the tab, the blank before the colon and no newline at the end,
    // so a change of JSON writer settings fails here even if the value still parses.
    EXPECT_EQ(text, "{\n\t\"complex_stun_time\" : " + std::to_string(saved) + "\n}");
    // Back to the epoch, so the saved time can only return from the file.
    complex_stun::instance().set_last_time({});
    complex_stun::instance().load_from_cache();
    EXPECT_EQ(Seconds(complex_stun::instance().last_time()), saved);
}

TEST_F(RendezvousCache, PythonWrittenFilesLoadUnderTheirDomains)
{
    const std::int64_t now = NowSeconds();
    const std::string fresh = R"({"regions":["e","w"],"refresh_hours":24,"zero_id_regions_time":)" +
                              std::to_string(now) + R"(,"id":7})";
    // In URL-safe Base64 the value 62 is '-' and 63 is '_'. The group "p~~" of the first domain
    // gives 28, 7, 57, 62 and so a '-'; the group "~~?" of the second gives 31, 39, 56, 63 and so
    // a '_'.
    const std::vector<std::string> domains = {"p~~.t/~?>", "lists.p2p.test/~~?>", "plain.example"};
    std::string names;
    for (const std::string& d : domains)
        names += PythonWrite(d, fresh);
    // The names hold both characters that differ from standard Base64.
    EXPECT_NE(names.find('-'), std::string::npos) << names;
    EXPECT_NE(names.find('_'), std::string::npos) << names;
    // Names that are not region lists, and a folder.
    Write(dir_->file("+0+.txt"), fresh);
    // The content is a valid fresh list in each of these files, so only the name can rule them
    // out: nothing after the prefix, another prefix with '=' padding, no ".txt", or text ahead of
    // the prefix. "cGxhaW4" decodes to "plain".
    Write(dir_->file("+1+cGxhaW4=.txt"), fresh);
    Write(dir_->file("+0+cGx"), fresh);
    Write(dir_->file("x+0+cGxhaW4.txt"), fresh);
    // "Zm9sZGVy" decodes to "folder", so the name alone would pass; the entry is refused because
    // it is a directory.
    ASSERT_EQ(::mkdir(dir_->file("+0+Zm9sZGVy.txt").c_str(), 0700), 0);

    zero_id_area_list::instance().load_from_cache();
    for (const std::string& d : domains) {
        SCOPED_TRACE(d);
        zero_id_area_entry e;
        ASSERT_TRUE(zero_id_area_list::instance().entry(d, e));
        EXPECT_EQ(e.regions, (std::vector<std::string>{"e", "w"}));
        EXPECT_EQ(e.refresh_hours, 24u);
        EXPECT_EQ(e.time, now);
        // Seeded with the opposite of the expected answer, so a call that never sets it fails.
        bool stale = true;
        EXPECT_EQ(zero_id_area_list::instance().get_regions(d, stale), (std::vector<std::string>{"e", "w"}));
        EXPECT_FALSE(stale);
    }
    zero_id_area_entry e;
    EXPECT_FALSE(zero_id_area_list::instance().entry("", e));
    EXPECT_FALSE(zero_id_area_list::instance().entry("plain", e));
    EXPECT_FALSE(zero_id_area_list::instance().entry("folder", e));
}

TEST_F(RendezvousCache, FilesThatDoNotCount)
{
    // There is no fetch time in this body, yet the 4095-byte row is kept, so a missing time does
    // not by itself rule a file out.
    const std::string body = R"({"regions":["q"],"refresh_hours":5})";
    struct Row {
        const char* domain;
        std::string content;
        bool kept;
    } rows[] = {
        {"r4095.test", Padded(body, 4095), true},
        {"r4096.test", Padded(body, 4096), false},
        {"rempty.test", "", false},
        {"rnoword.test", R"({"areas":["q"],"refresh_hours":5})", false},
        {"rnorefresh.test", R"({"regions":["q"]})", false},
        {"rzero.test", R"({"regions":["q"],"refresh_hours":0})", false},
        {"rnolist.test", R"({"regions":[],"refresh_hours":5})", false},
        {"rnotjson.test", R"(regions)", false},
        {"rnotarray.test", R"({"regions":"q","refresh_hours":5})", false},
        {"rtextrefresh.test", R"({"regions":["q"],"refresh_hours":"5"})", false},
    };
    // All files are in place before the single load, so a bad file must not stop the good one from
    // being read.
    for (const Row& r : rows)
        PythonWrite(r.domain, r.content);
    zero_id_area_list::instance().load_from_cache();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.domain);
        EXPECT_EQ(Kept(r.domain), r.kept ? std::vector<std::string>{"q"} : std::vector<std::string>{"<none>"});
    }
}

TEST_F(RendezvousCache, AreaCodesAreSingleLettersOrDigitsAtMost32)
{
    std::string many = R"({"refresh_hours":1,"regions":[)";
    // Builds 40 codes, a to z and then a to n. The first 32 are kept in order with repeats left
    // in, so index 31 is 31 % 26 = 5, the letter "f".
    for (int i = 0; i < 40; ++i)
        many += std::string(i ? "," : "") + "\"" + std::string(1, char('a' + i % 26)) + "\"";
    many += "]}";
    zero_id_area_list::instance().set_regions("many", many.data(), many.size(), true);
    const std::string mixed = R"({"regions":["e","ab","",5,"Z","\u00e9","/","7",null,"w"],"refresh_hours":1})";
    zero_id_area_list::instance().set_regions("mixed", mixed.data(), mixed.size(), true);
    EXPECT_EQ(Kept("mixed"), (std::vector<std::string>{"e", "Z", "7", "w"}));
    EXPECT_EQ(Kept("many").size(), 32u);
    EXPECT_EQ(Kept("many").front(), "a");
    EXPECT_EQ(Kept("many")[31], "f");
}

TEST_F(RendezvousCache, FetchedRepliesAreWrittenAndReadBackByPython)
{
    const std::string domain = "p~~.t/~?>";
    const std::int64_t before = NowSeconds();
    const std::string reply = R"({"regions":["e","w"],"refresh_hours":24,"extra":{"k":[1,2]}})";
    // With the last argument false the reply is kept in memory and also written to the domain's
    // file, with the current time added when the reply brings none.
    zero_id_area_list::instance().set_regions(domain, reply.data(), reply.size(), false);
    EXPECT_EQ(Kept(domain), (std::vector<std::string>{"e", "w"}));
    const Json::Value written = PythonRead(domain);
    ASSERT_TRUE(written.isObject());
    const std::int64_t stamp = written["zero_id_regions_time"].asInt64();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, NowSeconds());
    Json::Value expected = ParsedCache(reply);
    // Apart from the added stamp the file must equal the reply, so members the library has no use
    // for, such as "extra", have to survive the writing.
    expected["zero_id_regions_time"] = Json::Int64(stamp);
    EXPECT_EQ(written, expected);
    struct stat st {};
    ASSERT_EQ(::stat(dir_->file(zero_id_area_list::file_name(domain)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0600));

    // A reply with refresh hours 0 is written but not kept; the kept list stays.
    const std::string zero = R"({"regions":["n"],"refresh_hours":0})";
    zero_id_area_list::instance().set_regions(domain, zero.data(), zero.size(), false);
    EXPECT_EQ(Kept(domain), (std::vector<std::string>{"e", "w"}));
    EXPECT_EQ(PythonRead(domain)["regions"][0].asString(), "n");

    // A second reply replaces the first in memory and in its file; its own time stays.
    const std::string second = R"({"regions":["s"],"refresh_hours":2,"zero_id_regions_time":1000})";
    zero_id_area_list::instance().set_regions(domain, second.data(), second.size(), false);
    EXPECT_EQ(Kept(domain), (std::vector<std::string>{"s"}));
    EXPECT_EQ(PythonRead(domain), ParsedCache(second));

    // The next run loads it with its fetch time, so it is stale now.
    zero_id_area_list::instance().clear();
    zero_id_area_list::instance().load_from_cache();
    zero_id_area_entry e;
    ASSERT_TRUE(zero_id_area_list::instance().entry(domain, e));
    EXPECT_EQ(e.time, 1000);
    bool stale = false;
    // Fetched at second 1000 and good for 2 hours, the list ran out at 1000 + 7200 = 8200. A stale
    // list is still returned; only the flag changes.
    EXPECT_EQ(zero_id_area_list::instance().get_regions(domain, stale), (std::vector<std::string>{"s"}));
    EXPECT_TRUE(stale);
}

TEST_F(RendezvousCache, Freshness)
{
    const std::int64_t now = NowSeconds();
    // "long ago" would overflow 64 bits if its time were simply subtracted from now. "max hours"
    // comes to 4294967295 * 3600 = 15461882262000 seconds, too much for 32 bits, so its age of
    // 3600000 seconds is still fresh. A time in the future counts as fresh.
    struct Row {
        const char* domain;
        std::int64_t time;
        unsigned hours;
        bool stale;
    } rows[] = {
        {"now", now, 24, false},
        {"23h", now - 23 * 3600, 24, false},
        {"25h", now - 25 * 3600, 24, true},
        {"future", now + 100000, 1, false},
        {"long ago", -9223372036854775807LL, 4294967295u, true},
        {"max hours", now - 1000 * 3600, 4294967295u, false},
    };
    for (const Row& r : rows) {
        const std::string text = R"({"regions":["k"],"refresh_hours":)" + std::to_string(r.hours) +
                                 R"(,"zero_id_regions_time":)" + std::to_string(r.time) + "}";
        zero_id_area_list::instance().set_regions(r.domain, text.data(), text.size(), true);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.domain);
        bool stale = !r.stale;
        EXPECT_EQ(zero_id_area_list::instance().get_regions(r.domain, stale), (std::vector<std::string>{"k"}));
        EXPECT_EQ(stale, r.stale);
    }
    bool stale = false;
    // A domain without an entry gets the default areas, marked stale so that the caller knows a
    // fetch is due.
    EXPECT_EQ(zero_id_area_list::instance().get_regions("unknown", stale),
              (std::vector<std::string>{"m", "a", "x"}));
    EXPECT_TRUE(stale);
}

// A writer killed at any moment leaves the old file or the new one, whole: never a part.
TEST_F(RendezvousCache, AWriterKilledMidwayLeavesNoTruncatedFile)
{
    const std::string domain = "killed.test";
    // The two texts differ in length as well as content, so a mixture or a cut file equals
    // neither. Both stay under the 4096-byte limit, so the final load can accept either.
    const std::string a = Padded(R"({"regions":["a"],"refresh_hours":1})", 3000);
    const std::string b = Padded(R"({"regions":["b"],"refresh_hours":1})", 2500);
    // Saved once before the first fork, so a whole file exists even if the child dies before
    // finishing a write.
    zero_id_area_list::instance().save_to_cache(domain, a.data(), a.size());
    const std::string path = dir_->file(zero_id_area_list::file_name(domain));
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot return into the test runner and run
            // the remaining tests a second time; only the signal ends it.
            for (;;) {
                zero_id_area_list::instance().save_to_cache(domain, b.data(), b.size());
                zero_id_area_list::instance().save_to_cache(domain, a.data(), a.size());
            }
        }
        // The delay grows by 17 ms a round, 30, 47, 64, 81 and 98, so the kills land at different
        // points of the write cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so nothing can replace the file while it is read
        // below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string content = p2ptest::ReadFile(path);
        EXPECT_TRUE(content == a || content == b) << round << ": " << content.size() << " bytes";
    }
    // Leftover temporary files never look like region lists.
    zero_id_area_list::instance().load_from_cache();
    const auto kept = Kept(domain);
    // Either list is right, since the moment of the last kill decides which one was in place.
    EXPECT_TRUE(kept == std::vector<std::string>{"a"} || kept == std::vector<std::string>{"b"});
}

TEST_F(RendezvousCache, TwoReadersAndAWriterOnThreeThreads)
{
    const std::string one = R"({"regions":["e","w"],"refresh_hours":24})";
    const std::string two = R"({"regions":["m","n","o"],"refresh_hours":24})";
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Readers only count bad results in an atomic and leave the check to the main thread. Both
    // lists in use have 2 or 3 areas, so another size means a list was seen half changed.
    auto reader = [&] {
        while (!done.load()) {
            bool stale = false;
            const auto areas = zero_id_area_list::instance().get_regions("shared", stale);
            if (!(areas.size() == 2 || areas.size() == 3))
                bad.fetch_add(1);
        }
    };
    // Set before the readers start, so their first lookup already finds an entry.
    zero_id_area_list::instance().set_regions("shared", one.data(), one.size(), true);
    std::thread r1(reader), r2(reader);
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string& t = i % 2 ? one : two;
            zero_id_area_list::instance().set_regions("shared", t.data(), t.size(), true);
        }
        done.store(true);
    });
    // The writer is joined first because it sets `done`, without which the readers never finish.
    writer.join();
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
