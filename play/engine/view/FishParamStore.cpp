/*
 * Keeps fisheye settings per window key, in memory and in a JSON file in the given folder. Load
 * answers from the records in memory first, then from the parsed file, which is read on demand;
 * Save updates both and writes the file anew. One mutex covers the two and stays held during file
 * access, so callers may wait for the disk. Neither remembers its folder, so a change of folder
 * needs Reset first.
 */
#include "view/FishParamStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "view/fish_param_codec.h"
#include "fisheye/fish_rules.h"

namespace vqview {

namespace {

std::string PathOf(const std::string& folder) { return folder + "/" + kFishParamFileName; }

// The whole file, or false when it is missing, unreadable, not a regular file or too large.
bool ReadSmallFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            (long long)st.st_size <= kFishParamFileLimit;
  text->clear();
  if (ok) {
    char buf[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ok = false;
      if (got <= 0) break;
      text->append(buf, size_t(got));
      // Counted again while reading, because the file may grow after fstat; a file of exactly the
      // limit still passes.
      if ((long long)text->size() > kFishParamFileLimit) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

// write may take part of the data: if 4096 of 10000 bytes go out, the next turn offers the other
// 5904. A result of 0 counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += size_t(put);
  }
  return true;
}

// Writes beside the target and renames over it: the file is either the old or the new one.
bool ReplaceFile(const std::string& path, const std::string& data) {
  // mkostemp fills in the X characters in place, hence the writable, null-ended copy. Staying in
  // the target's folder lets rename work, as it cannot cross file systems.
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Data is flushed before the rename, so the final name does not point at contents still
  // unwritten. close runs even after a failed write.
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(name.data(), path.c_str()) == 0;
  if (!ok) ::unlink(name.data());
  return ok;
}

}  // namespace

FishParamStore& FishParamStore::Shared() {
  static FishParamStore store;
  return store;
}

// "cam" and 3 give "cam_3". An empty text gives an empty key, which Load and Save refuse.
std::string FishParamStore::MakeKey(const std::string& keyText, int keyNumber) {
  if (keyText.empty()) return std::string();
  return keyText + "_" + std::to_string(keyNumber);
}

void FishParamStore::Reset() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_records.clear();
  m_json = Json::Value();
}

// The caller holds m_lock. On failure m_json stays null, so the next Load or Save that needs it
// tries the file again.
void FishParamStore::ReadFileLocked(const std::string& path) {
  std::string text;
  if (!ReadSmallFile(path, &text)) return;  // read again next time
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception& e) {  // jsoncpp throws past its nesting limit
    errors = e.what();
  }
  if (!parsed || !root.isObject()) {
    std::fprintf(stderr, "%s is damaged and is not used: %s\n", path.c_str(), errors.c_str());
    return;
  }
  m_json = std::move(root);
}

bool FishParamStore::Load(const std::string& folder, const std::string& key,
                          vqFISHEYE_ATTR_S* attr) {
  std::memset(attr, 0, sizeof(*attr));
  if (folder.empty() || key.empty()) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  const auto known = m_records.find(key);
  if (known != m_records.end()) {
    *attr = known->second;
    return true;
  }
  if (m_json.isNull()) ReadFileLocked(PathOf(folder));
  if (!m_json.isObject() || !m_json.isMember(key)) return false;
  const Json::Value& text = m_json[key];
  if (!text.isString()) return false;
  vqFISHEYE_ATTR_S record;
  // Only a whole record that the engine could have made is used; a text cut short or
  // anything else means defaults.
  if (FishParamDecode(text.asString(), &record) != sizeof(record) ||
      !vqfish::fishAttrIsSound(record))
    return false;
  // Kept decoded, so later loads skip the JSON and the check.
  m_records[key] = record;
  *attr = record;
  return true;
}

bool FishParamStore::Save(const std::string& folder, const std::string& key,
                          const vqFISHEYE_ATTR_S& attr) {
  if (folder.empty() || key.empty()) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  // Remembered before the write, so this process sees the new settings even when the file cannot
  // be replaced.
  m_records[key] = attr;
  // Keep the other windows' records that are only in the file.
  if (m_json.isNull()) ReadFileLocked(PathOf(folder));
  if (!m_json.isObject()) m_json = Json::Value(Json::objectValue);
  m_json[key] = FishParamEncode(attr);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, m_json);
  if (text.empty()) return false;
  return ReplaceFile(PathOf(folder), text);
}

}  // namespace vqview
