/*
 * Opens a folder and turns its current entry into a filled record, with errno telling why a step
 * failed. Opening already loads the first entry, so a caller reads first and steps afterwards;
 * reading does not advance.
 */
#include "v1/common/p2p_dir.h"

#include <cerrno>
#include <cstring>

namespace vq_p2p_v1 {

int p2p_dir_open(p2p_dir_t* dir, const char* path)
{
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    // Cleared before the path checks, so that closing a handle whose path was rejected finds a
    // null `dir` and does nothing.
    std::memset(dir, 0, sizeof *dir);
    if (!path || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::size_t length = std::strlen(path);
    if (length >= std::size_t(kP2pPathMax)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(dir->path, path, length + 1);
    // "a/" becomes "a"; a lone "/" is kept because the length must exceed 1.
    if (length > 1 && (dir->path[length - 1] == '/' || dir->path[length - 1] == '\\'))
        dir->path[--length] = '\0';
    dir->dir = opendir(dir->path);
    if (!dir->dir)
        return -1;
    p2p_dir_next(dir);
    return 0;
}

int p2p_dir_read_file(p2p_dir_t* dir, p2p_file_t* file)
{
    if (!dir || !file || !dir->has_next || !dir->entry) {
        errno = ENOENT;
        return -1;
    }
    std::memset(file, 0, sizeof *file);
    const char* name = dir->entry->d_name;
    const std::size_t name_length = std::strlen(name);
    const std::size_t dir_length = std::strlen(dir->path);
    const bool root = std::strcmp(dir->path, "/") == 0;
    // A folder of 10 characters and a name of 5 give 16 with the joining slash.
    const std::size_t full_length = dir_length + (root ? 0 : 1) + name_length;
    if (full_length >= std::size_t(kP2pPathMax) || name_length >= std::size_t(kP2pNameMax)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(file->path, dir->path, dir_length);
    std::size_t at = dir_length;
    if (!root)
        file->path[at++] = '/';
    std::memcpy(file->path + at, name, name_length + 1);
    std::memcpy(file->name, name, name_length + 1);
    if (lstat(file->path, &file->status) != 0)
        return -1;
    const char* dot = std::strrchr(file->name, '.');
    // The suffix is shorter than `name` and both arrays have the same size, so it fits.
    if (dot)
        std::strcpy(file->extension, dot + 1);
    file->is_dir = S_ISDIR(file->status.st_mode) ? 1 : 0;
    file->is_reg = S_ISREG(file->status.st_mode) ? 1 : 0;
    return 0;
}

} // namespace vq_p2p_v1
