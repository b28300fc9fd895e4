// Buffered file under the MP4 muxer and demuxer: writes are gathered in a 512 KiB buffer
// so that the many small writes of box headers and length prefixes reach the C library
// in large blocks; reads go straight to the file. Every failed write, flush or seek is
// remembered, so that the muxer can report a recording that did not reach the disk.
// The file itself is the record files' one file-access object.
#pragma once

#include <cstdio>
#include <vector>

#include "toolkit/vq_file_access.h"

class mp4file {
public:
    static constexpr size_t kWriteBufferSize = 0x80000;

    explicit mp4file(const char* path = nullptr, bool read = true);
    virtual ~mp4file();
    mp4file(const mp4file&) = delete;
    mp4file& operator=(const mp4file&) = delete;

    // 0; -2 the file does not exist; -3 access denied; -1 a null path or other failure.
    int open(const char* path, bool read);
    // Flushes and closes: 0, or -1 when a buffered write or the close failed.
    int close();
    // Writes the buffered bytes out and flushes the stream: 0 or -1.
    int flush();
    // -2 when closed; the bytes taken (len), or -1 when they could not be written.
    int write(const char* buf, int len);
    // 1 when all len bytes were read, 0 otherwise, -2 when closed.
    int read(char* buf, int len);
    // Logical position including buffered bytes; -2 when closed.
    long long ftell();
    // Flushes buffered bytes, then seeks: 0, -1, or -2 when closed.
    int fseek(long long offset, int whence);
    // File size; leaves the position at 0.
    long long size();

    // Size of the open file without moving the position; -1 when unknown.
    long long stat_size() const;

    bool is_open() const { return m_file.IsOpen(); }
    bool is_read() const { return m_file.IsRead(); }
    // Sticky: a write, flush or seek failed since the file was opened.
    bool io_failed() const { return m_file.Failed(); }

private:
    int flush_buffer();

    vq::FileAccess m_file;
    std::vector<char> m_buf;
    size_t m_fill = 0;
};
