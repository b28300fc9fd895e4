/*
 * Reads, replaces and lists the small files of the cache folder. The reader and writer work on the
 * paths they are given, while the listing takes its folder from global_config. Each outcome is
 * returned as a value or a step name, and descriptors are held by a guard so that early returns
 * close them.
 */
#include "v1/common/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "v1/common/global_config.h"

namespace vq_p2p_v1 {

namespace {

// Owns one descriptor and closes it when the scope ends; a negative one, from a failed open, is
// left alone. Copying is deleted because two owners would close the same number twice.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }
    // After this the destructor does nothing, so a number the system may already have handed out
    // again is not closed a second time.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A single write may take only part of the data, so it continues from `done`. An interrupted call
// is retried; a result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

cache_read_result read_cache_file(const std::string& path, std::string& out)
{
    out.clear();
    fd_guard fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return cache_read_result::open_failed;
    struct stat st {};
    // The type is checked on the open descriptor rather than the path, so the file examined is the
    // very file read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return cache_read_result::not_regular;
    char buffer[kCacheFileCap];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return cache_read_result::read_failed;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got == 0)
        return cache_read_result::empty;
    // A file of exactly 4096 bytes fills the buffer and cannot be told from a longer one, so 4095
    // is the largest size accepted.
    if (got >= kCacheFileCap)
        return cache_read_result::too_large;
    out.assign(buffer, got);
    return cache_read_result::ok;
}

bool write_cache_file(const std::string& dir, const std::string& name, std::string_view data, std::string* step)
{
    auto fail = [step](const char* what) {
        if (step)
            *step = what;
        return false;
    };
    // A slash in `name` would lead the final path out of `dir`.
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos)
        return fail("name");
    const std::string prefix = (dir.back() == '/' ? dir : dir + "/");
    const std::string final_path = prefix + name;
    // mkostemp replaces the six X characters in place, so it needs a writable, null-terminated
    // array; from then on `temp` holds the real name for unlink and rename.
    std::vector<char> temp(prefix.begin(), prefix.end());
    const std::string temp_name = "." + name + ".XXXXXX";
    temp.insert(temp.end(), temp_name.begin(), temp_name.end());
    temp.push_back('\0');
    // mkostemp creates the file exclusively with mode 0600, never through a link.
    fd_guard fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return fail("create");
    // The sync comes before the rename, so the final name does not point at data that has yet to
    // reach the disk.
    const bool written = write_all(fd.get(), data) && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 &&
                         ::fsync(fd.get()) == 0;
    // Closed by hand because close can report a late write error, which the guard's destructor
    // would drop.
    const int raw = fd.release();
    const bool closed = ::close(raw) == 0;
    if (!written || !closed) {
        ::unlink(temp.data());
        return fail("write");
    }
    if (::rename(temp.data(), final_path.c_str()) != 0) {
        ::unlink(temp.data());
        return fail("rename");
    }
    return true;
}

const char* cache_read_result_name(cache_read_result result)
{
    switch (result) {
    case cache_read_result::ok:
        return "ok";
    case cache_read_result::open_failed:
        return "open_failed";
    case cache_read_result::not_regular:
        return "not_regular";
    case cache_read_result::read_failed:
        return "read_failed";
    case cache_read_result::empty:
        return "empty";
    case cache_read_result::too_large:
        return "too_large";
    }
    return "unknown";
}

std::string cache_directory()
{
    return global_config::instance().get_cache_directory();
}

void for_each_cache_entry(const std::function<void(const p2p_file_t&)>& visit)
{
    const std::string dir_path = cache_directory();
    if (dir_path.empty())
        return;
    p2p_dir_t dir;
    if (p2p_dir_open(&dir, dir_path.c_str()) != 0)
        return;
    // An unreadable entry is skipped without ending the walk: `continue` still runs p2p_dir_next
    // in the loop header.
    for (; dir.has_next; p2p_dir_next(&dir)) {
        p2p_file_t file;
        if (p2p_dir_read_file(&dir, &file) != 0 || file.is_dir)
            continue;
        visit(file);
    }
    p2p_dir_close(&dir);
}

} // namespace vq_p2p_v1
