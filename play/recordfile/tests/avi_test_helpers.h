// Helpers shared by the AVI tests: writing and reading frame lists through the record
// file, raw file access, and the outside tools (ffprobe, ffmpeg) as referees.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "VQAVIRecordFile.h"
#include "ffmpeg_load.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace avitest {

using vqtest::MediaFrame;

inline std::vector<unsigned char> Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void Spit(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t U32At(const std::vector<unsigned char>& b, size_t at)
{
    return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
inline uint16_t U16At(const std::vector<unsigned char>& b, size_t at)
{
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline uint64_t U64At(const std::vector<unsigned char>& b, size_t at)
{
    return U32At(b, at) | (static_cast<uint64_t>(U32At(b, at + 4)) << 32);
}
inline void PutU32At(std::vector<unsigned char>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}
inline std::string TagAt(const std::vector<unsigned char>& b, size_t at)
{
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

inline int OpenForWrite(CVQAVIRecordFile& f, const std::string& path)
{
    return f.Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0);
}
inline int OpenForRead(CVQAVIRecordFile& f, const std::string& path)
{
    return f.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0);
}

// Writes every frame; with a `copy` path, copies the file as it stands before the writer
// closes it, as a writer stopped without its close leaves it. The results of WriteFrame
// in order.
inline std::vector<int> WriteCopyingBeforeClose(const std::string& path, const std::string& copy,
                                                const std::vector<MediaFrame>& frames)
{
    std::vector<int> results;
    CVQAVIRecordFile f;
    EXPECT_EQ(OpenForWrite(f, path), 0) << path;
    for (const MediaFrame& m : frames) {
        std::vector<unsigned char> bytes = m.bytes;
        int size = static_cast<int>(bytes.size());
        results.push_back(f.WriteFrame(bytes.data(), size, nullptr));
    }
    if (!copy.empty())
        std::filesystem::copy_file(path, copy);
    EXPECT_EQ(f.Close(), 0);
    return results;
}

inline std::vector<int> WriteAll(const std::string& path, const std::vector<MediaFrame>& frames)
{
    return WriteCopyingBeforeClose(path, "", frames);
}

// Reads frames until ReadFrame fails (at most `limit`).
inline std::vector<MediaFrame> ReadAll(CVQAVIRecordFile& f, size_t limit = 1000000)
{
    std::vector<MediaFrame> out;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    while (out.size() < limit) {
        int size = static_cast<int>(buf.size());
        if (f.ReadFrame(buf.data(), size) != 0)
            break;
        MediaFrame m;
        m.bytes.assign(buf.begin(), buf.begin() + size);
        out.push_back(std::move(m));
    }
    return out;
}

inline std::vector<MediaFrame> ReadFile(const std::string& path, bool* fallback = nullptr)
{
    CVQAVIRecordFile f;
    if (OpenForRead(f, path) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    if (fallback)
        *fallback = f.IsFallback();
    return ReadAll(f);
}

// Frames a writer keeps: everything from the first I frame on.
inline std::vector<MediaFrame> FromFirstKey(const std::vector<MediaFrame>& frames)
{
    size_t i = 0;
    while (i < frames.size() && frames[i].head().FrameType != VQ_FRAME_I)
        ++i;
    return {frames.begin() + static_cast<long>(i), frames.end()};
}

inline std::vector<MediaFrame> LoadFixture(const std::string& video, const std::string& audio,
                                           const std::string& ext = "mkv", int seconds = 2)
{
    const std::string path = vqtest::MediaFixture(video, audio, ext, seconds);
    EXPECT_FALSE(path.empty()) << video << "/" << audio;
    std::vector<MediaFrame> frames;
    std::string error;
    EXPECT_TRUE(vqtest::LoadMediaFrames(path, frames, &error)) << error;
    return frames;
}

// ffprobe's answer for one stream kind, as "key=value" lines.
inline std::string ProbeStream(const std::string& path, const std::string& select, const std::string& entries)
{
    return vqtest::RunCapture({"ffprobe", "-v", "error", "-count_packets", "-select_streams", select,
                               "-show_entries", "stream=" + entries, "-of", "default=nw=1", path});
}

// Everything `ffmpeg -v error` says while decoding the whole file (stderr included).
inline std::string DecodeComplaints(const std::string& path, int* status = nullptr)
{
    return vqtest::RunCapture(
        {"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", path}, status);
}

struct ProbePacket {
    bool video = false;
    bool key = false;
    double time = 0; // pts, or dts when the packet has no pts (AVI video)
    int size = 0;
};

inline std::vector<ProbePacket> ProbePackets(const std::string& path)
{
    const std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-show_entries",
                                                "packet=codec_type,pts_time,dts_time,size,flags", "-of", "csv=p=0", path});
    std::vector<ProbePacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, pts, dts, size, flags;
        std::getline(fields, type, ',');
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, size, ',');
        std::getline(fields, flags, ',');
        ProbePacket p;
        p.video = type == "video";
        p.key = flags.find('K') != std::string::npos;
        const std::string& t = pts.empty() || pts == "N/A" ? dts : pts;
        p.time = t.empty() || t == "N/A" ? 0 : std::stod(t);
        p.size = size.empty() ? 0 : std::stoi(size);
        packets.push_back(p);
    }
    return packets;
}

// Marks the codec library ready for the fallback reader for one test's duration.
class FfmpegReady {
public:
    explicit FfmpegReady(bool ready = true) : m_was(ffmpeg_load::s_ffmpeg_init_success.load())
    {
        ffmpeg_load::s_ffmpeg_init_success = ready;
    }
    ~FfmpegReady() { ffmpeg_load::s_ffmpeg_init_success = m_was; }

private:
    bool m_was;
};

} // namespace avitest
