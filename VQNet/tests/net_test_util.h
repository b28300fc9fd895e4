// Helpers of the network library's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vqnettest {

// Releases the library and puts its process-wide log state back to the start of a
// process: switches off, no file, no log folder, no console copy.
void ResetNetLibrary();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// The file's lines, each with its line feed.
std::vector<std::string> ReadLines(const std::string& path);

// The process's peak resident memory (VmHWM of /proc/self/status) in KiB, 0 when unknown;
// the reset brings the peak down to the memory resident now (false when the system
// cannot).
long PeakResidentKib();
bool ResetPeakResident();

// A module-logger line of any level and module, and a plain-logger line.
extern const char kModuleLinePattern[];
extern const char kPlainLinePattern[];

// Sets the working folder for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();

private:
    std::string m_previous;
};

// Bytes from hexadecimal text (spaces allowed) and back (lower case, no spaces).
std::vector<std::uint8_t> FromHex(const std::string& text);
std::string ToHex(const std::uint8_t* data, std::size_t len);
inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

// A byte range inside guard bytes, to show that a call touches nothing outside the range.
class Guarded {
public:
    explicit Guarded(const std::vector<std::uint8_t>& bytes);
    std::uint8_t* data() { return m_buf.data() + kGuard; }
    std::size_t size() const { return m_size; }
    // True while every guard byte still holds its pattern.
    bool GuardsIntact() const;

private:
    static constexpr std::size_t kGuard = 64;
    std::vector<std::uint8_t> m_buf;
    std::size_t m_size;
};

// Rounds of a test that stops a job in every phase of its life: `rounds` times the whole
// number in VQ_STOP_ROUND_FACTOR (1 when unset or not a number from 1 to 100). The
// slow-labelled runs of those tests set it to 10.
inline int StopRounds(int rounds)
{
    const char* text = std::getenv("VQ_STOP_ROUND_FACTOR");
    const long factor = text ? std::strtol(text, nullptr, 10) : 1;
    return factor >= 1 && factor <= 100 ? rounds * static_cast<int>(factor) : rounds;
}

} // namespace vqnettest
