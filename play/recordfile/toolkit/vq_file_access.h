// The one file-access object under the containers: a stdio stream over 64-bit positions
// that remembers every failed write (a file that lost bytes on the way does not close
// as complete), and the window onto a recording embedded in a larger file, through which
// positions count from the recording's first byte.
// A file patched in place (the AVI writer rewrites its header and appends its index at
// known places) is opened positional instead: unbuffered, every call names its position.
// One object belongs to one thread at a time; there are no locks inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vq {

class FileAccess {
public:
    FileAccess() = default;
    ~FileAccess();
    FileAccess(const FileAccess&) = delete;
    FileAccess& operator=(const FileAccess&) = delete;

    // 0; -2 the file does not exist; -3 access denied; -1 a null path, a file already
    // open, or another failure. A file opened for writing is created or emptied.
    int Open(const char* path, bool read);
    // How a positional file is opened: read only; read and written, the file must exist;
    // read and written, made when missing (readable by its owner only), its bytes kept.
    enum class Positional { Read, Update, Create };
    // The codes of Open. Read and Update open only a regular file; anything else is -1.
    int OpenPositional(const char* path, Positional how);

    // False when the file was opened for writing and a write, flush or seek marked as
    // failed, or the close itself, lost bytes. Closing a closed file is true.
    bool Close();
    bool IsOpen() const { return m_fp != nullptr || m_fd >= 0; }
    bool IsRead() const { return m_read; }

    // A stream buffer of the caller's (kept by the caller until Close); only before the
    // first read or write.
    void SetStreamBuffer(char* buffer, size_t size);

    // All `len` bytes or false. Inside a window with a length, a read that starts at or
    // after its end fails.
    bool Read(void* buf, size_t len);
    // Up to `len` bytes from the stream as they come (block scans); the count read.
    size_t ReadUpTo(void* buf, size_t len);
    // All `len` bytes or false; a failure is remembered until the file is closed.
    bool Write(const void* buf, size_t len);
    // Hands the stream's buffered bytes to the system; a failure is remembered.
    bool Flush();
    // The position (from the window's start inside a window), or -1.
    long long Tell() const;
    // SEEK_SET counts from the window's start, SEEK_END from its end when it has a
    // length; SEEK_CUR as is.
    bool Seek(long long offset, int whence);
    // Size of the whole file; the position is left where it was. -1 when unknown.
    long long Size();
    // Size of the whole file by the system, without touching the stream; -1 when unknown.
    long long StatSize() const;

    // Positional calls: exactly `len` bytes at `offset` (from the window's start inside a
    // window), or false; interrupted and short transfers are continued. The caller decides
    // what a failed positional write means (an optional table may be left out), so these
    // failures are not remembered.
    bool ReadAt(uint64_t offset, void* buf, size_t len);
    bool WriteAt(uint64_t offset, const void* buf, size_t len);
    // Cuts (or extends) a positional file to `length` bytes.
    bool Truncate(uint64_t length);

    // Remembers a failure the caller saw (a seek of a writer that went wrong).
    void MarkFailed() { m_failed = true; }
    // A write, flush or marked failure since the last Open (still known after Close).
    bool Failed() const { return m_failed; }

    // Positions from here on count from `start`; `length` bytes long, 0 = to the end of
    // the file. The window stays until it is changed, also across Close and Open.
    void SetWindow(uint64_t start, uint64_t length);
    void ClearWindow() { m_windowed = false; }

private:
    uint64_t WindowStart() const { return m_windowed ? m_windowStart : 0; }

    FILE* m_fp = nullptr;
    int m_fd = -1; // positional files only
    bool m_read = true;
    bool m_failed = false;
    bool m_windowed = false;
    uint64_t m_windowStart = 0;
    uint64_t m_windowLength = 0;
};

} // namespace vq
