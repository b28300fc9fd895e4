// Helpers shared by the MP4 tests: file bytes, a small box finder that knows the
// containers and sample entries this system writes, and runs of the ffmpeg tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "media_frames.h"
#include "mp4/mp4_muxer.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline uint64_t BE(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

struct Box {
    std::string type;
    size_t offset = 0; // of the header
    uint64_t size = 0;
    size_t header = 8;
    size_t payload() const { return offset + header; }
};

// Bytes before the child boxes of a box that holds children, or -1 for a leaf.
inline int ChildStart(const std::string& t)
{
    if (t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "dinf" || t == "mvex" ||
        t == "edts" || t == "moof" || t == "traf")
        return 0;
    if (t == "stsd")
        return 8;
    if (t == "avc1" || t == "hvc1" || t == "hev1" || t == "mp4v")
        return 78;
    if (t == "mp4a" || t == "alaw" || t == "ulaw")
        return 28;
    return -1;
}

inline void Walk(const Bytes& b, size_t from, size_t to, std::vector<Box>& out)
{
    size_t pos = from;
    while (pos + 8 <= to) {
        Box x;
        x.offset = pos;
        x.size = BE(&b[pos], 4);
        x.type.assign(reinterpret_cast<const char*>(&b[pos + 4]), 4);
        if (x.size == 1 && pos + 16 <= to) {
            x.size = BE(&b[pos + 8], 8);
            x.header = 16;
        } else if (x.size == 0) {
            x.size = to - pos;
        }
        if (x.size < x.header || x.size > to - pos)
            return;
        out.push_back(x);
        const int child = ChildStart(x.type);
        if (child >= 0)
            Walk(b, x.payload() + size_t(child), pos + size_t(x.size), out);
        pos += size_t(x.size);
    }
}

inline std::vector<Box> Boxes(const Bytes& b)
{
    std::vector<Box> out;
    Walk(b, 0, b.size(), out);
    return out;
}

inline std::vector<Box> BoxesOf(const Bytes& b, const std::string& type)
{
    std::vector<Box> all = Boxes(b), out;
    for (const Box& x : all)
        if (x.type == type)
            out.push_back(x);
    return out;
}

// The body of the first box of that type (after its 8-byte header).
inline Bytes BodyOf(const Bytes& b, const std::string& type)
{
    for (const Box& x : Boxes(b))
        if (x.type == type)
            return Bytes(b.begin() + long(x.payload()), b.begin() + long(x.offset + x.size));
    return {};
}

// Runs a command line and returns standard output and standard error together.
inline std::string RunMerged(const std::vector<std::string>& argv, int* status = nullptr)
{
    std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    return vqtest::RunCapture(sh, status);
}

// Feeds frames to a muxer writing `path`; false when any write was refused.
inline bool Mux(const std::string& path, const std::vector<vqtest::MediaFrame>& frames, int* closeResult = nullptr)
{
    mp4_muxer mux;
    if (mux.open(path.c_str()) != 0)
        return false;
    bool ok = true;
    for (const auto& f : frames) {
        std::vector<unsigned char> copy = f.bytes;
        int size = int(copy.size());
        ok = mux.WriteFrame(copy.data(), size) == 0 && ok;
    }
    const int c = mux.close();
    if (closeResult)
        *closeResult = c;
    return ok && c == 0;
}

inline std::vector<std::string> Lines(const std::string& text, const std::string& skipPrefix = "#")
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty() && line.compare(0, skipPrefix.size(), skipPrefix) != 0)
            out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

} // namespace mp4test
