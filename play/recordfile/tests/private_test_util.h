// Helpers shared by the private container's tests: whole-file byte access, writing a
// list of frames into a recording, reading every frame back.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VQPrivateRecordFile.h"
#include "media_frames.h"

namespace privtest {

using Bytes = std::vector<unsigned char>;

inline Bytes Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void Spit(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T Get(const Bytes& b, size_t at)
{
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

template <typename T>
void Put(Bytes& b, size_t at, T v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

// A reader with its file position opened up, so tests can see where each record starts.
class ProbeFile : public CVQPrivateRecordFile {
public:
    using CBaseRecordFile::Tell;
    // Whether the password or the derived key is still held.
    bool HoldsSecrets() const { return m_key.Valid() || !m_password.empty(); }
};

// A frame of `size` payload bytes whose content depends on its time.
inline vqtest::MediaFrame SynthFrame(char type, uint64_t time, size_t size, uint8_t codec = VQ_CODEC_H264)
{
    std::vector<unsigned char> payload(size);
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<unsigned char>((time >> 3) + i * 7);
    vqtest::MediaFrame f = vqtest::MakeFrame(type, type == 'A' ? static_cast<uint8_t>(VQ_ACODEC_ALAW) : codec, time, payload);
    if (type == 'A')
        f.head().AudioHead.PackLen = static_cast<uint16_t>(size ? size : 1);
    return f;
}

struct WriteOptions {
    const char* password = nullptr;
    const backupspecialinfo_t* backInfo = nullptr;
    const char* playerPath = nullptr;
};

// Writes the frames through the private writer; returns the first failing result or 0.
inline int WriteRecording(const std::string& path, const std::vector<vqtest::MediaFrame>& frames,
                          const WriteOptions& opt = {})
{
    CVQPrivateRecordFile f;
    int rc = f.Open(path.c_str(), false, opt.password, false, opt.backInfo, false, 0, opt.playerPath, 0);
    if (rc != 0)
        return rc;
    for (const vqtest::MediaFrame& frame : frames) {
        std::vector<unsigned char> copy = frame.bytes;
        int size = static_cast<int>(copy.size());
        rc = f.WriteFrame(copy.data(), size, nullptr);
        if (rc != 0 && rc != 2)
            return rc;
    }
    return f.Close();
}

struct ReadFrameResult {
    VQFrameHead head;
    std::vector<unsigned char> payload;
    long long offset; // recording offset of the record
    int size;         // the length ReadFrame reported
};

// Reads frames until ReadFrame fails; returns that last result (-1 at the end of data).
inline int ReadAll(ProbeFile& f, std::vector<ReadFrameResult>& out, size_t limit = 1000000)
{
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    for (size_t i = 0; i < limit; ++i) {
        ReadFrameResult r{};
        r.offset = f.Tell();
        int size = static_cast<int>(buf.size());
        const int rc = f.ReadFrame(buf.data(), size);
        if (rc != 0)
            return rc;
        std::memcpy(&r.head, buf.data(), sizeof r.head);
        r.size = size;
        r.payload.assign(buf.begin() + VQ_FRAME_HEAD_SIZE, buf.begin() + VQ_FRAME_HEAD_SIZE + r.head.FrameSize);
        out.push_back(std::move(r));
    }
    return 0;
}

inline int OpenRead(CVQPrivateRecordFile& f, const std::string& path, const char* password = nullptr, int index = 0,
                    unsigned offset = 0)
{
    return f.Open(path.c_str(), true, password, true, nullptr, false, index, nullptr, offset);
}

} // namespace privtest
