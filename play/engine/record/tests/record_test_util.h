// Helpers of the recording and capture tests: synthetic frames of exact sizes, ffprobe's
// view of a file, and collectors for the status messages and the begin / end reports of a
// player. (Reading a recording back with our own reader: media_frames.h.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace vqtest {

// 2023-11-14 22:13:20 UTC.
constexpr uint64_t kStartUs = 1700000000000000ULL;

// An H.264 frame record of `size` payload bytes: a 4-byte start code and filler.
inline MediaFrame SyntheticVideo(char type, uint32_t number, uint64_t timeUs, size_t size)
{
    std::vector<unsigned char> payload(size, 0x11);
    payload[0] = payload[1] = payload[2] = 0;
    payload[3] = 1;
    payload[4] = type == 'I' ? 0x65 : 0x41;
    MediaFrame f = MakeFrame(type, 2, timeUs, payload);
    f.head().FrameNo = number;
    f.head().VideoHead.Width = 352;
    f.head().VideoHead.Height = 288;
    f.head().VideoHead.FrameRate = 25;
    return f;
}

inline std::string Types(const std::vector<MediaFrame>& frames)
{
    std::string types;
    for (const MediaFrame& f : frames)
        types.push_back(static_cast<char>(f.head().FrameType));
    return types;
}

// ffprobe's flags column of every video packet ("K" for a key packet, "_" otherwise).
inline std::vector<std::string> ProbePacketFlags(const std::string& path)
{
    int status = -1;
    const std::string out = RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "packet=flags", "-of", "csv=p=0", path}, &status);
    std::vector<std::string> flags;
    if (status != 0)
        return flags;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        if (end > pos)
            flags.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    return flags;
}

// "codec_name,width,height" of the first video stream as ffprobe sees it.
inline std::string ProbeVideo(const std::string& path)
{
    int status = -1;
    std::string out = RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "csv=p=0", path}, &status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return status == 0 ? out : std::string();
}

struct Reports {
    std::vector<std::string> texts;
    static void Callback(const char* json, void* user) { static_cast<Reports*>(user)->texts.push_back(json); }
    int Count(const std::string& name) const
    {
        int n = 0;
        for (const std::string& t : texts)
            n += t.find("\"" + name + "\"") != std::string::npos;
        return n;
    }
};

} // namespace vqtest
