// The per-window fisheye settings ("fisheye_param.txt"): one JSON object mapping a window's
// key to the Base64 text of its raw vqFISHEYE_ATTR_S record. The file is read once into
// memory (again later while it is missing or unreadable), every record is checked before
// use, and each save rewrites the file through a temporary file and a rename, so a reader
// never sees a half-written file.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

#include "fisheye/fish_attr.h"

namespace vqview {

constexpr char kFishParamFileName[] = "fisheye_param.txt";
// A settings file larger than this is not read (41 layouts of every window would be far
// smaller).
constexpr long long kFishParamFileLimit = 16ll << 20;

class FishParamStore {
 public:
  // The store shared by every view of the process.
  static FishParamStore& Shared();

  // The key of a window: key text, "_", key number.
  static std::string MakeKey(const std::string& keyText, int keyNumber);

  // The saved record of a window. False (and a zeroed record) when the folder or the key is
  // empty, nothing is saved under the key, or what is saved is not a sound record of a
  // layout (a record whose layout is "no fisheye" included).
  bool Load(const std::string& folder, const std::string& key, vqFISHEYE_ATTR_S* attr);

  // Remembers the record and rewrites the file. False when nothing was written.
  bool Save(const std::string& folder, const std::string& key, const vqFISHEYE_ATTR_S& attr);

  // Forgets what was read (tests; a new folder).
  void Reset();

 private:
  void ReadFileLocked(const std::string& path);

  std::mutex m_lock;
  std::map<std::string, vqFISHEYE_ATTR_S> m_records;
  Json::Value m_json;  // the file's object once read; null until then
};

}  // namespace vqview
