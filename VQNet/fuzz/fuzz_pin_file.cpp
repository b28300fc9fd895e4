// The pin file as it may be found on disk (cut short, edited by hand, written by another
// program): the input is the file. A file whose every line is a pin (a device of printable
// characters, a tab, then 64 lowercase hex digits or "srp6") gives each device its last
// value, takes a new pin (the file rewritten) and keeps the devices it had; any other
// file is refused whole: no device is found in it and it is never rewritten.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "vq_common/cert_pins.h"

namespace {

constexpr std::size_t kPinFuzzMaxDevice = 512;
constexpr std::size_t kPinFuzzMaxChecked = 16;
const char kPinFuzzNewDevice[] = "fuzz.device:443";
const char kPinFuzzNewHash[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const std::string& pin_path()
{
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/fuzz_pin_file." + std::to_string(getpid());
    }();
    return path;
}

bool fuzz_pin_device_ok(const std::string& device)
{
    if (device.empty() || device.size() > kPinFuzzMaxDevice)
        return false;
    for (unsigned char c : device)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool fuzz_pin_value_ok(const std::string& value)
{
    if (value == "srp6")
        return true;
    if (value.size() != 64)
        return false;
    for (char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The pins of a file that holds nothing but pins; false for any other file.
bool fuzz_pin_expected(const std::string& text, std::map<std::string, std::string>& pins)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || !fuzz_pin_device_ok(line.substr(0, tab)) ||
            !fuzz_pin_value_ok(line.substr(tab + 1))) {
            pins.clear();
            return false;
        }
        pins[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return true;
}

std::string fuzz_pin_file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> expected;
    const bool valid = fuzz_pin_expected(text, expected);
    std::size_t checked = 0;
    for (const auto& [device, value] : expected) {
        if (++checked > kPinFuzzMaxChecked)
            break;
        const auto found = pins.find(device);
        if (!found || *found != value)
            std::abort();
    }
    // A line's device of a refused file is not found either.
    if (!valid) {
        const std::size_t tab = text.find('\t');
        if (tab != std::string::npos && tab > 0 && text.find('\n') > tab && pins.find(text.substr(0, tab)))
            std::abort();
    }
    const bool stored = pins.store(kPinFuzzNewDevice, kPinFuzzNewHash);
    if (stored != valid)
        std::abort();
    if (stored) {
        const auto found = pins.find(kPinFuzzNewDevice);
        if (!found || *found != kPinFuzzNewHash)
            std::abort();
        checked = 0;
        for (const auto& [device, value] : expected) {
            if (++checked > kPinFuzzMaxChecked)
                break;
            if (device == kPinFuzzNewDevice)
                continue;
            const auto again = pins.find(device);
            if (!again || *again != value)
                std::abort();
        }
    } else if (fuzz_pin_file_text(path) != text) {
        std::abort(); // a refused file is left as it was
    }
    pins.set_path(std::string());
    std::remove(path.c_str());
    return 0;
}
