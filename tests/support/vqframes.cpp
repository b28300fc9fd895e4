// vqframes IN OUT [START_US]: writes the frames of a media file as back-to-back frame
// records (header + payload, no padding), the headerless form record readers accept.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media_frames.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN OUT [START_US]\n", argv[0]);
        return 2;
    }
    vqtest::MediaFrameOptions options;
    if (argc > 3)
        options.startTimeUs = std::strtoull(argv[3], nullptr, 10);
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    if (!vqtest::LoadMediaFrames(argv[1], frames, &error, options)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    for (const auto& f : frames)
        if (std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size()) {
            std::perror(argv[2]);
            std::fclose(out);
            return 1;
        }
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    std::printf("%zu frames\n", frames.size());
    return 0;
}
