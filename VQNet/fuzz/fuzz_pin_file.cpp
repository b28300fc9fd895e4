// The pin file as it may be found on disk (cut short, edited by hand, written by another
// program): the input is the file. A byte-order mark at its start is read through. Every
// line's blank-separated words: the name is the first ("srp6" and the next for a record),
// of printable characters; one more word of 64 hex digits of either case or "srp6" is its
// value, anything else pins the name to no key; the last line of a name (in the names' one
// form) wins; blank lines and "#" comments pin nothing. The file takes a new pin: it is
// rewritten with every line it had, as it had it, and the devices keep their values.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vq_common/cert_pins.h"
#include "vq_common/pin_names.h"

namespace {

constexpr std::size_t kPinFuzzMaxDevice = 512;
constexpr std::size_t kPinFuzzMaxChecked = 16;
const char kPinFuzzNewDevice[] = "fuzz.device:443";
const char kPinFuzzNewHash[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// In a folder of its own: a pin file in a folder others may write (/dev/shm, /tmp) is
// refused.
const std::string& pin_path()
{
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string folder = std::string(dir) + "/fuzz_pin_file." + std::to_string(getpid());
        mkdir(folder.c_str(), 0700);
        return folder + "/VQNet.pins";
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

// The value as the library keeps it (lower case), or empty when it is none.
std::string fuzz_pin_value(const std::string& value)
{
    if (value == "srp6")
        return value;
    if (value.size() != 64)
        return std::string();
    std::string lower;
    for (char c : value) {
        if (c >= '0' && c <= '9')
            lower += c;
        else if (c >= 'a' && c <= 'f')
            lower += c;
        else if (c >= 'A' && c <= 'F')
            lower += static_cast<char>(c + ('a' - 'A'));
        else
            return std::string();
    }
    return lower;
}

bool fuzz_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The pins the file's lines give, by the name's one form; an empty value: no key.
std::map<std::string, std::string> fuzz_pin_expected(const std::string& text)
{
    std::map<std::string, std::string> pins;
    const std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (std::size_t at = start; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> words;
        for (std::size_t i = 0; i < line.size();) {
            if (fuzz_blank(line[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < line.size() && !fuzz_blank(line[j]))
                ++j;
            words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.empty() || words[0][0] == '#')
            continue;
        const bool record = words[0] == "srp6" && words.size() >= 2;
        const std::size_t named = record ? 2 : 1;
        const std::string device = record ? words[0] + ' ' + words[1] : words[0];
        if (!fuzz_pin_device_ok(device))
            continue;
        pins[vqnet::canonical_pin_name(device)] = words.size() == named + 1 ? fuzz_pin_value(words[named]) : "";
    }
    return pins;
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
    const std::map<std::string, std::string> expected = fuzz_pin_expected(text);
    // Every device found with its value, and the device of a line that is no pin not found.
    const auto check = [&](const std::string& skip) {
        std::size_t checked = 0;
        for (const auto& [device, value] : expected) {
            if (device == skip)
                continue;
            if (++checked > kPinFuzzMaxChecked)
                break;
            const vqnet::pin_lookup found = pins.find(device);
            if (found.found != vqnet::pin_lookup::state::pinned || found.value != value)
                std::abort();
        }
    };
    check(std::string());
    if (expected.count("fuzz.absent:1") == 0 && pins.find("fuzz.absent:1").pinned())
        std::abort();
    if (!pins.store(kPinFuzzNewDevice, kPinFuzzNewHash))
        std::abort();
    const vqnet::pin_lookup found = pins.find(kPinFuzzNewDevice);
    if (found.found != vqnet::pin_lookup::state::pinned || found.value != kPinFuzzNewHash)
        std::abort();
    check(kPinFuzzNewDevice);
    // Every line kept as it was (the new device's own line, when it had one, replaced).
    const std::string after = fuzz_pin_file_text(path);
    if (expected.count(kPinFuzzNewDevice) == 0 && after.compare(0, text.size(), text) != 0)
        std::abort();
    pins.set_path(std::string());
    std::remove(path.c_str());
    return 0;
}
