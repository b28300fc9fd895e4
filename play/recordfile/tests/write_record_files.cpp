// Writes the record files of the round-trip fixtures, so that two builds of the library
// (before and after a change that must keep the files as they are) can be compared byte
// for byte (bench/before_after.sh). Only the record-file interface and the
// fixture loader are used, as both have been for long.
//
//   write_record_files OUT_DIR MEDIA_FILE...
// For each media file whose frames the fixture loader can carry, and each container
// (".avi", ".mp4", the private container ".vqr"):
// OUT_DIR/<name>.<ext> written from the media file's frames, and OUT_DIR/<name>.again.<ext>
// written from the frames read back from the first file. A media file that is an AVI or
// an MP4 of another program is also read through its container's fallback reader, and
// those frames are written to OUT_DIR/<name>.<its ext>.fallback.vqr. Exit status 0 when
// every file was written and read.
#include <cstdio>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "ffmpeg_load.h"
#include "media_frames.h"

namespace {

bool Write(const std::string& path, const std::vector<vqtest::MediaFrame>& frames)
{
    CBaseRecordFile* f = CreateRecordFileByName(path.c_str());
    if (!f || f->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0) {
        delete f;
        return false;
    }
    bool ok = true;
    for (const vqtest::MediaFrame& m : frames) {
        std::vector<unsigned char> copy = m.bytes;
        int size = static_cast<int>(copy.size());
        if (f->WriteFrame(copy.data(), size, nullptr) < 0)
            ok = false;
    }
    ok = f->Close() == 0 && ok;
    delete f;
    return ok;
}

bool Read(const std::string& path, std::vector<vqtest::MediaFrame>& frames)
{
    CBaseRecordFile* f = CreateRecordFileByName(path.c_str());
    if (!f || f->Open(path.c_str(), true, nullptr, false, nullptr, false, 0, nullptr, 0) != 0) {
        delete f;
        return false;
    }
    std::vector<unsigned char> buffer(VQ_FRAME_BUFFER_CAPACITY);
    for (;;) {
        int size = static_cast<int>(buffer.size());
        if (f->ReadFrame(buffer.data(), size) != 0)
            break;
        frames.push_back(vqtest::MediaFrame{std::vector<unsigned char>(buffer.begin(), buffer.begin() + size)});
    }
    f->Close();
    delete f;
    return !frames.empty();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT_DIR MEDIA_FILE...\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    ffmpeg_load::s_ffmpeg_init_success = true; // the fallback readers need it
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        name = name.substr(name.rfind('/') + 1);
        const std::string ext = name.substr(name.rfind('.') + 1);
        name = name.substr(0, name.rfind('.'));
        const bool foreign = ext == "avi" || ext == "mp4";
        if (foreign) {
            std::vector<vqtest::MediaFrame> fallback;
            const std::string path = out + "/" + name + "." + ext + ".fallback.vqr";
            if (!Read(argv[i], fallback) || !Write(path, fallback)) {
                std::fprintf(stderr, "%s: cannot read through the fallback or write\n", argv[i]);
                status = 1;
            }
        }
        std::vector<vqtest::MediaFrame> frames;
        std::string error;
        if (!vqtest::LoadMediaFrames(argv[i], frames, &error)) {
            if (!foreign) {
                std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
                status = 1;
            }
            continue;
        }
        for (const char* container : {"avi", "mp4", "vqr"}) {
            const std::string first = out + "/" + name + "." + container;
            const std::string again = out + "/" + name + ".again." + container;
            std::vector<vqtest::MediaFrame> back;
            if (!Write(first, frames) || !Read(first, back) || !Write(again, back)) {
                std::fprintf(stderr, "%s: cannot write or read back\n", first.c_str());
                status = 1;
            }
        }
    }
    return status;
}
