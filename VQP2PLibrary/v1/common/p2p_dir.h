// A small directory walk for the cache readers, C style: open a folder and read its first
// entry, then fill one entry's path, name, extension and kind (by lstat, so a symbolic link
// is reported as a link, never as what it points to). The caller steps with readdir on
// `dir` and closes it with closedir.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

namespace vq_p2p_v1 {

inline constexpr int kP2pPathMax = 1024;
inline constexpr int kP2pNameMax = 256;

struct p2p_dir_t {
    char path[kP2pPathMax];
    int has_next;       // an entry is available in `entry`
    DIR* dir;
    struct dirent* entry;
};

struct p2p_file_t {
    char path[kP2pPathMax];
    char name[kP2pNameMax];
    char extension[kP2pNameMax]; // the text after the last '.' of `name`, or ""
    int is_dir;
    int is_reg;
    struct stat status;
};

// 0 on success; -1 with errno EINVAL (null or empty path), ENAMETOOLONG (1024 characters
// or more) or the error of opendir.
int p2p_dir_open(p2p_dir_t* dir, const char* path);

// 0 on success; -1 with errno ENOENT (no current entry), ENAMETOOLONG (full path of 1024
// characters or more, or a name of 256 or more) or the error of lstat.
int p2p_dir_read_file(p2p_dir_t* dir, p2p_file_t* file);

// Moves to the next entry (the system's readdir) and updates has_next.
inline void p2p_dir_next(p2p_dir_t* dir)
{
    dir->entry = dir->dir ? readdir(dir->dir) : nullptr;
    dir->has_next = dir->entry != nullptr;
}

// Closes the folder (the system's closedir); safe to call twice.
inline void p2p_dir_close(p2p_dir_t* dir)
{
    if (dir->dir)
        closedir(dir->dir);
    dir->dir = nullptr;
    dir->entry = nullptr;
    dir->has_next = 0;
}

} // namespace vq_p2p_v1
