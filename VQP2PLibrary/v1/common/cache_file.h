// The library's small cache files (server lists, punch times, region lists), read and
// written so that nothing found in the cache folder can hang or mislead the set-up:
// - reading opens regular files only, never follows a symbolic link and never blocks (a
//   FIFO is opened without waiting for a writer, then refused), and reads a bounded
//   number of bytes;
// - writing goes to a temporary file in the same folder, readable by the owner only, and
//   renames it over the final name once complete, so a reader sees the old file or the
//   new one, never a part; an existing file is never removed first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "v1/common/p2p_dir.h"

namespace vq_p2p_v1 {

// The most a cache reader takes from one file; a file that fills it is refused.
inline constexpr std::size_t kCacheFileCap = 4096;

enum class cache_read_result {
    ok,
    open_failed,    // missing, a symbolic link, no permission
    not_regular,    // a folder, a FIFO, a device, a socket
    read_failed,
    empty,
    too_large,      // kCacheFileCap bytes or more
};

// Reads the regular file `path` into `out` when it holds 1 to kCacheFileCap - 1 bytes.
cache_read_result read_cache_file(const std::string& path, std::string& out);

// Writes `data` as `dir`/`name` through a temporary file (a name beginning with '.', so a
// leftover never looks like a cache entry) and a rename; mode 0600. On failure returns
// false with the failing step in `step` and no temporary file left behind.
bool write_cache_file(const std::string& dir, const std::string& name, std::string_view data, std::string* step = nullptr);

const char* cache_read_result_name(cache_read_result result);

// The configured cache folder (empty when none is set).
std::string cache_directory();

// Calls `visit` with every entry of the cache folder that is not a folder, in the
// folder's order; nothing when no folder is set or it cannot be read.
void for_each_cache_entry(const std::function<void(const p2p_file_t&)>& visit);

} // namespace vq_p2p_v1
