/*
 * Turns RGB pixels into a picture file in two steps: the whole picture is encoded in memory, then
 * written to disk. An encoding failure therefore leaves a file already at the path untouched. Both
 * steps return false on failure and set the error string if one was passed; on success that string
 * keeps its old content.
 */
#include "platform/vq_picture_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/picture_encoders.h"

namespace vqplat {

namespace {

void set_error(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

} // namespace

bool encode_picture(PictureFormat format, const uint8_t* rgb, int width, int height,
                    std::vector<uint8_t>* out, std::string* error)
{
    if (!out) {
        set_error(error, "no output buffer");
        return false;
    }
    out->clear();
    if (!rgb || width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        set_error(error, "bad picture size or no pixels");
        return false;
    }
    std::string reason;
    // Stays false for a format value outside the cases below, which then fails with an empty
    // reason.
    bool ok = false;
    switch (format) {
    case PictureFormat::Png:
        ok = encode::png(rgb, width, height, out, &reason);
        break;
    case PictureFormat::Jpeg2000:
        ok = encode::jp2(rgb, width, height, out, &reason);
        break;
    case PictureFormat::Bmp:
        ok = encode::bmp(rgb, width, height, out, &reason);
        break;
    }
    if (!ok) {
        out->clear();
        set_error(error, reason);
    }
    return ok;
}

bool write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        set_error(error, "open " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat info {};
    // Decides whether a failed write may unlink the path: a device or pipe must stay.
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    size_t done = 0;
    int failure = 0;
    // A write may take only part: of 10000 bytes, if 4096 go first, the next call starts at offset
    // 4096 with 5904 left.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failure = errno;
            break;
        }
        // Zero progress sets no errno and could repeat forever, so it ends as a full disk.
        if (n == 0) {
            failure = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Closing can report a delayed write error; an earlier failure keeps its own code.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        if (regular)
            ::unlink(path.c_str());
        set_error(error, "write " + path + ": " + std::strerror(failure));
        return false;
    }
    return true;
}

bool write_picture_file(const std::string& path, PictureFormat format, const uint8_t* rgb, int width,
                        int height, std::string* error)
{
    std::vector<uint8_t> bytes;
    return encode_picture(format, rgb, width, height, &bytes, error) && write_whole_file(path, bytes, error);
}

} // namespace vqplat
