// The fisheye settings file: its Base64 text against the base64 tool, the round trip, damaged
// and hostile files falling back to defaults, and the rewrite through a temporary file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "view/FishParamStore.h"
#include "fisheye/fish_layout.h"
#include "view/fish_param_codec.h"
#include "media_fixture.h"

using namespace vqview;

namespace {

// Returns a copy of one table entry, so a test can alter its record without touching the table;
// type is the index and must stay within 0 to 40.
vqFISHEYE_ATTR_S DefaultRecord(int type) {
  static vqFISHEYE_ATTR_S all[vqFISHEYE_COMB_TYPE_NUM];
  vqfish::fishParamDefault(all);
  return all[type];
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before a store opens it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string SettingsPath(const vqtest::TempDir& dir) { return dir.file("fisheye_param.txt"); }

// Compares padding and float bit patterns too, which suits a codec that copies the record byte for
// byte.
bool SameBytes(const vqFISHEYE_ATTR_S& a, const vqFISHEYE_ATTR_S& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

bool IsZero(const vqFISHEYE_ATTR_S& a) {
  vqFISHEYE_ATTR_S z;
  std::memset(&z, 0, sizeof(z));
  return SameBytes(a, z);
}

}  // namespace

TEST(FishParamCodec, MatchesTheBase64Tool) {
  ASSERT_TRUE(vqtest::HaveProgram("base64"));
  vqtest::TempDir dir;
  vqFISHEYE_ATTR_S rec = DefaultRecord(11);
  rec.astChn[0].fPan = 123.5f;
  const std::string raw = dir.file("record.bin");
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(&rec), sizeof(rec));
  int status = -1;
  // Without -w0 the tool breaks its output into lines, and the exact comparison with our unbroken
  // text would fail.
  std::string tool = vqtest::RunCapture({"base64", "-w0", raw}, &status);
  ASSERT_EQ(status, 0);
  const std::string ours = FishParamEncode(rec);
  // 3344 bytes are 1114 groups of three plus two bytes, so 1115 groups of four characters, the
  // last one ending in a single "=".
  EXPECT_EQ(ours.size(), 4460u);
  EXPECT_EQ(ours, tool);
  vqFISHEYE_ATTR_S back;
  EXPECT_EQ(FishParamDecode(tool, &back), sizeof(back));
  EXPECT_TRUE(SameBytes(back, rec));
}

TEST(FishParamCodec, DecodingStopsAtPaddingOrAForeignCharacter) {
  vqFISHEYE_ATTR_S rec;
  EXPECT_EQ(FishParamDecode("AQID", &rec), 3u);  // 01 02 03
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&rec)[2], 3);
  EXPECT_EQ(FishParamDecode("AQI=AQID", &rec), 2u);
  // "AQ" carries 12 bits: one whole byte, 01, and four left-over bits that are dropped.
  EXPECT_EQ(FishParamDecode("AQ*ID", &rec), 1u);
  // This byte was 2 after the previous call, so zero here shows that every decode clears the
  // record first.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&rec)[1], 0);  // the rest stays zero
  // More text than a record holds is cut at 3344 bytes.
  EXPECT_EQ(FishParamDecode(std::string(8000, 'A'), &rec), sizeof(rec));
}

TEST(FishParamStore, RoundTripThroughTheFile) {
  vqtest::TempDir dir;
  vqFISHEYE_ATTR_S a = DefaultRecord(5);
  a.astChn[1].fPan = 42.0f;
  vqFISHEYE_ATTR_S b = DefaultRecord(27);
  {
    // The writing store goes out of scope before the reading one is made, so nothing held in
    // memory can stand in for the file.
    FishParamStore store;
    EXPECT_TRUE(store.Save(dir.path(), "cam1_0", a));
    EXPECT_TRUE(store.Save(dir.path(), "cam1_1", b));
  }
  FishParamStore fresh;  // a later start reads the file
  vqFISHEYE_ATTR_S got;
  ASSERT_TRUE(fresh.Load(dir.path(), "cam1_0", &got));
  EXPECT_TRUE(SameBytes(got, a));
  ASSERT_TRUE(fresh.Load(dir.path(), "cam1_1", &got));
  EXPECT_TRUE(SameBytes(got, b));
  EXPECT_FALSE(fresh.Load(dir.path(), "cam1_2", &got));
  EXPECT_TRUE(IsZero(got));
  // The file is one JSON object of Base64 texts.
  const std::string text = ReadText(SettingsPath(dir));
  EXPECT_NE(text.find("\"cam1_0\""), std::string::npos);
  // Searching for the plain text also requires the JSON writer to leave "/" unescaped, since
  // Base64 may contain it.
  EXPECT_NE(text.find(FishParamEncode(a)), std::string::npos);
}

TEST(FishParamStore, NothingWithoutAFolderOrAKey) {
  vqtest::TempDir dir;
  FishParamStore store;
  const vqFISHEYE_ATTR_S a = DefaultRecord(3);
  EXPECT_FALSE(store.Save("", "k_0", a));
  EXPECT_FALSE(store.Save(dir.path(), "", a));
  vqFISHEYE_ATTR_S got;
  EXPECT_FALSE(store.Load("", "k_0", &got));
  // An empty base name gives an empty key whatever the index, and Save refuses an empty key, so an
  // unnamed window leaves no entry.
  EXPECT_EQ(FishParamStore::MakeKey("", 3), "");
  EXPECT_EQ(FishParamStore::MakeKey("rec", 3), "rec_3");
  EXPECT_NE(access(SettingsPath(dir).c_str(), F_OK), 0);
}

// Each altered record differs from the good one in a single field, so a refusal can be traced to
// that field's check.
TEST(FishParamStore, DamagedOrHostileFilesGiveDefaults) {
  vqFISHEYE_ATTR_S good = DefaultRecord(9);
  vqFISHEYE_ATTR_S type41 = good;
  // The layout count itself, 41, is the first value past the last valid layout, 40.
  type41.enCombType = vqFISHEYE_COMB_TYPE_NUM;
  vqFISHEYE_ATTR_S manyChannels = good;
  manyChannels.u8ChnNum = 200;
  vqFISHEYE_ATTR_S badOverview = good;
  badOverview.u8OverviewChn = 7 + 20;
  vqFISHEYE_ATTR_S badHighlight = good;
  badHighlight.u8HighlightChn = 9;
  vqFISHEYE_ATTR_S nanZoom = good;
  // NaN compares false with everything, so a range check that only asks "too small or too large"
  // would let it through.
  nanZoom.astChn[2].fZoom = std::nanf("");
  vqFISHEYE_ATTR_S wrongModel = good;
  wrongModel.astChn[0].enModel = vqFISHEYE_MODEL_E(77);
  vqFISHEYE_ATTR_S openPath = good;
  // Fills the array to its last byte, leaving no terminating zero; code reading it as a C string
  // would run past its end.
  std::memset(openPath.astReq[4].szSnapPath, 'x', sizeof(openPath.astReq[4].szSnapPath));
  // 2000 characters divide evenly by four and decode to 1500 of the 3344 bytes, so this text is
  // valid Base64 that is merely too short.
  const std::string half = FishParamEncode(good).substr(0, 2000);

  struct Case {
    const char* what;
    std::string text;
  };
  // The nested brackets would exhaust the stack of a parser that recurses without a depth limit.
  // The binary case passes its length, 8, because the text starts with a zero byte that would
  // otherwise end it.
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "fisheye settings\n"},
      {"cut-off JSON", "{\"w_0\": \"" + half},
      {"array root", "[\"" + FishParamEncode(good) + "\"]"},
      {"number member", "{\"w_0\": 12}"},
      {"object member", "{\"w_0\": {\"a\": 1}}"},
      {"short record", "{\"w_0\": \"" + half + "\"}"},
      {"layout 41", "{\"w_0\": \"" + FishParamEncode(type41) + "\"}"},
      {"channel count", "{\"w_0\": \"" + FishParamEncode(manyChannels) + "\"}"},
      {"overview index", "{\"w_0\": \"" + FishParamEncode(badOverview) + "\"}"},
      {"highlight index", "{\"w_0\": \"" + FishParamEncode(badHighlight) + "\"}"},
      {"NaN zoom", "{\"w_0\": \"" + FishParamEncode(nanZoom) + "\"}"},
      {"unknown model", "{\"w_0\": \"" + FishParamEncode(wrongModel) + "\"}"},
      {"unterminated path", "{\"w_0\": \"" + FishParamEncode(openPath) + "\"}"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"binary", std::string("\0\xff{\"w_0\"", 8)},
  };
  for (const Case& c : cases) {
    vqtest::TempDir dir;
    WriteText(SettingsPath(dir), c.text);
    FishParamStore store;
    // Left uninitialised on purpose of the check below: the record can only be all zero if Load
    // clears it even when it fails.
    vqFISHEYE_ATTR_S got;
    EXPECT_FALSE(store.Load(dir.path(), "w_0", &got)) << c.what;
    EXPECT_TRUE(IsZero(got)) << c.what;
  }
  // The sound record in the same shape is taken.
  vqtest::TempDir dir;
  // Control case: the same JSON shape with an undamaged record must load, so the refusals above
  // come from the damage and not from the wrapping.
  WriteText(SettingsPath(dir), "{\"w_0\": \"" + FishParamEncode(good) + "\"}");
  FishParamStore store;
  vqFISHEYE_ATTR_S got;
  EXPECT_TRUE(store.Load(dir.path(), "w_0", &got));
  EXPECT_TRUE(SameBytes(got, good));
}

TEST(FishParamStore, RandomRecordsAreNeverTaken) {
  // The fixed seed produces the same 200 records on every run, so the result does not vary from
  // run to run.
  std::mt19937 rng(15);
  vqtest::TempDir dir;
  std::string json = "{";
  for (int i = 0; i < 200; ++i) {
    vqFISHEYE_ATTR_S r;
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    for (size_t k = 0; k < sizeof(r); ++k) bytes[k] = uint8_t(rng());
    json += (i ? "," : "") + std::string("\"r_") + std::to_string(i) + "\":\"" +
            FishParamEncode(r) + "\"";
  }
  WriteText(SettingsPath(dir), json + "}");
  FishParamStore store;
  for (int i = 0; i < 200; ++i) {
    vqFISHEYE_ATTR_S got;
    EXPECT_FALSE(store.Load(dir.path(), "r_" + std::to_string(i), &got));
  }
}

TEST(FishParamStore, AnOversizedFileIsNotRead) {
  vqtest::TempDir dir;
  // The entry is sound and its object is left open for the padding member, whose length alone
  // equals the limit; the complete file therefore exceeds it, and size is the only reason to
  // refuse.
  const std::string entry = "{\"w_0\": \"" + FishParamEncode(DefaultRecord(1)) + "\"";
  WriteText(SettingsPath(dir),
            entry + ", \"pad\": \"" + std::string(size_t(kFishParamFileLimit), 'A') + "\"}");
  FishParamStore store;
  vqFISHEYE_ATTR_S got;
  EXPECT_FALSE(store.Load(dir.path(), "w_0", &got));
}

TEST(FishParamStore, AMissingFileIsReadOnceItAppears) {
  vqtest::TempDir dir;
  FishParamStore store;
  vqFISHEYE_ATTR_S got;
  EXPECT_FALSE(store.Load(dir.path(), "w_0", &got));
  const vqFISHEYE_ATTR_S rec = DefaultRecord(2);
  WriteText(SettingsPath(dir), "{\"w_0\": \"" + FishParamEncode(rec) + "\"}");
  // The same store is asked again, so a failed first load must not be remembered as an empty
  // settings file.
  EXPECT_TRUE(store.Load(dir.path(), "w_0", &got));
  EXPECT_TRUE(SameBytes(got, rec));
}

TEST(FishParamStore, SavingKeepsRecordsOfOtherWindowsInTheFile) {
  vqtest::TempDir dir;
  const vqFISHEYE_ATTR_S other = DefaultRecord(12);
  WriteText(SettingsPath(dir), "{\"other_0\": \"" + FishParamEncode(other) + "\"}");
  FishParamStore store;
  // This store has not loaded anything yet, so Save itself has to take in the existing entries
  // before it rewrites the file; otherwise "other_0" would be lost.
  ASSERT_TRUE(store.Save(dir.path(), "mine_0", DefaultRecord(3)));
  FishParamStore later;
  vqFISHEYE_ATTR_S got;
  EXPECT_TRUE(later.Load(dir.path(), "other_0", &got));
  EXPECT_TRUE(SameBytes(got, other));
  EXPECT_TRUE(later.Load(dir.path(), "mine_0", &got));
}

TEST(FishParamStore, RewritesThroughATemporaryFileAndARename) {
  vqtest::TempDir dir;
  const std::string path = SettingsPath(dir);
  FishParamStore store;
  ASSERT_TRUE(store.Save(dir.path(), "w_0", DefaultRecord(1)));
  struct stat before{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // A reader holding the old file keeps reading the old, whole text.
  std::ifstream held(path, std::ios::binary);
  ASSERT_TRUE(store.Save(dir.path(), "w_1", DefaultRecord(2)));
  struct stat after{};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The open stream keeps the old inode in use, so its number cannot be recycled for the new file
  // and make the two look equal.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name
  std::stringstream old;
  old << held.rdbuf();
  EXPECT_EQ(old.str().find("w_1"), std::string::npos);
  EXPECT_NE(old.str().find("w_0"), std::string::npos);
  // The closing brace as last character shows that the old text was neither cut nor extended by
  // the second save.
  EXPECT_EQ(old.str().back(), '}');
  // No temporary file is left beside it.
  int entries = 0;
  // With -A the listing includes dot files but not "." and "..", so a hidden temporary file would
  // be counted too.
  std::string listing = vqtest::RunCapture({"ls", "-A", dir.path()});
  std::istringstream lines(listing);
  for (std::string l; std::getline(lines, l);) ++entries;
  EXPECT_EQ(entries, 1) << listing;
}

TEST(FishParamStore, AFailedWriteLeavesTheOldFileAndNoLeftovers) {
  vqtest::TempDir dir;
  const std::string path = SettingsPath(dir);
  FishParamStore store;
  ASSERT_TRUE(store.Save(dir.path(), "w_0", DefaultRecord(1)));
  const std::string before = ReadText(path);
  // The name taken by a folder: the rename cannot replace it.
  vqtest::TempDir dir2;
  // A folder holding the settings name makes the final rename fail after the temporary file may
  // already exist, which is the point where a leftover could remain.
  ASSERT_EQ(mkdir(SettingsPath(dir2).c_str(), 0755), 0);
  FishParamStore store2;
  EXPECT_FALSE(store2.Save(dir2.path(), "w_0", DefaultRecord(1)));
  const std::string listing = vqtest::RunCapture({"ls", "-A", dir2.path()});
  // The exact listing shows that only the blocking folder is left.
  EXPECT_EQ(listing, "fisheye_param.txt\n");
  // A folder that does not exist.
  EXPECT_FALSE(store.Save(dir.file("missing"), "w_0", DefaultRecord(1)));
  EXPECT_EQ(ReadText(path), before);
}

// Four threads share one store and one file but use separate keys, so each save rewrites a file
// that also carries the other threads' records.
TEST(FishParamStore, ConcurrentViewsSaveAndLoadSafely) {
  vqtest::TempDir dir;
  FishParamStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string key = "w_" + std::to_string(t);
        EXPECT_TRUE(store.Save(dir.path(), key, DefaultRecord(1 + t)));
        vqFISHEYE_ATTR_S got;
        // Other threads may have rewritten the file since this thread's save, yet its own key must
        // still be found.
        EXPECT_TRUE(store.Load(dir.path(), key, &got));
      }
    });
  for (auto& th : threads) th.join();
  // A fresh store must take the records from the file, which shows that the last rewrite kept all
  // four keys.
  FishParamStore later;
  for (int t = 0; t < 4; ++t) {
    vqFISHEYE_ATTR_S got;
    EXPECT_TRUE(later.Load(dir.path(), "w_" + std::to_string(t), &got));
    // The layout number identifies the writer: key "w_2" must hold layout 3, so records swapped
    // between keys would be noticed.
    EXPECT_EQ(int(got.enCombType), 1 + t);
  }
}
