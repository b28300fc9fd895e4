// A minimal stdio file: the firmware upgrade reads the image it sends through it.
#pragma once

#include <cstddef>
#include <cstdio>

class CVQFile {
public:
    CVQFile() = default;
    ~CVQFile();
    CVQFile(const CVQFile&) = delete;
    CVQFile& operator=(const CVQFile&) = delete;

    // Opens `path` with "rb" when `read`, else "wb": 0, or 1 when it cannot be opened
    // (or the path is null). Callers Close before a second Create.
    int Create(const char* path, bool read);
    // Reads n bytes: 0 when they were read or the end of the file came first (a short last
    // piece), with the unfilled rest of `buffer` zeroed; 1 when no file is open, the buffer
    // is null or a read error occurred. `read_count`, when given, receives the bytes read.
    int Read(void* buffer, std::size_t n, std::size_t* read_count = nullptr);
    // 0, or 1 when no file is open or the seek fails.
    int Seek(long long offset, int whence);
    // The bytes from the current position to the end, the position kept: 0, or 1 when no
    // file is open or the size cannot be found.
    int GetSize(unsigned long long& size);
    // Closes the file when one is open; always 0.
    int Close();

private:
    std::FILE* m_file = nullptr;
};
