// The pin file as it may be found on disk (cut short, edited by hand, written by another
// program): the input is the file. Every device it names is found; a new pin is stored
// (the file rewritten) and found afterwards, and the devices found before are found still.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vq_common/cert_pins.h"

namespace {

constexpr std::size_t kMaxNames = 16;
const char kNewDevice[] = "fuzz.device:443";
const char kNewHash[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const std::string& pin_path()
{
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/fuzz_pin_file." + std::to_string(getpid());
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = pin_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written)
        return 0;
    vqnet::cert_pins& pins = vqnet::cert_pins::instance();
    pins.set_path(path);

    // The devices the file names: each line's text before its first tab.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> named;
    for (std::size_t at = 0; at < text.size() && named.size() < kMaxNames;) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos && tab > 0 && tab + 1 < line.size())
            named.push_back(line.substr(0, tab));
        at = end + 1;
    }
    std::vector<std::string> before;
    for (const std::string& name : named) {
        const auto hash = pins.find(name);
        if (!hash || hash->empty())
            std::abort();
        before.push_back(*hash);
    }
    if (pins.store(kNewDevice, kNewHash)) {
        const auto stored = pins.find(kNewDevice);
        if (!stored || *stored != kNewHash)
            std::abort();
        for (std::size_t i = 0; i < named.size(); ++i) {
            if (named[i] == kNewDevice)
                continue;
            const auto hash = pins.find(named[i]);
            if (!hash || *hash != before[i])
                std::abort();
        }
    }
    pins.set_path(std::string());
    std::remove(path.c_str());
    return 0;
}
