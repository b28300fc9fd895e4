/*
 * Gives the network library's tests their common ground: a library reset, file reading and
 * writing, a working-folder switch, hexadecimal conversion, guarded buffers and peak-memory
 * readings. ReadLines cuts up what ReadFile returns, and the memory readings pass through to
 * vqtest. The reset and ScopedCwd change state of the whole process, so they affect code running
 * on its other threads too.
 */
#include "net_test_util.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "VQNet.h"
#include "process_memory.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"

namespace vqnettest {

// The blanks inside the alternatives are part of the match: short level names fill four characters
// and short module names eight. The adjacent literals join into one pattern, with the module group
// running across the last two.
const char kModuleLinePattern[] =
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(info|warn|err |unknown)\] )"
    R"(\[(wrapper |live    |remote  |local   |download|talk    |play    |lan     |cert    |devconn )"
    R"(|http cli|important|unknown )\] [^\n]*\n)";
const char kPlainLinePattern[] = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] [^\n]*\n)";

void ResetNetLibrary()
{
    VQNetRelease();
    vqnet::log_switches_reset_for_tests();
    vqnet::global_config::instance().reset_for_tests();
}

// A file that cannot be opened gives the same empty text as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    const std::string text = ReadFile(path);
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        // Steps past the line feed so that the line keeps it; "a\nb" gives "a\n" and "b".
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

ScopedCwd::ScopedCwd(const std::string& dir)
{
    char buffer[4096];
    if (getcwd(buffer, sizeof(buffer)) != nullptr)
        m_previous = buffer;
    // An empty m_previous tells the destructor that there is no folder to go back to.
    if (chdir(dir.c_str()) != 0)
        m_previous.clear();
}

ScopedCwd::~ScopedCwd()
{
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0)
        m_previous.clear();
}

} // namespace vqnettest

namespace vqnettest {

std::vector<std::uint8_t> FromHex(const std::string& text)
{
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pair, or -1 between pairs. Other characters are skipped even
    // inside a pair, so "4 1" gives 4 * 16 + 1 = 65; a last digit without a partner is dropped.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const std::uint8_t* data, std::size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Ten bytes make a buffer of 138: 64 guard bytes, the data at 64 to 73, then 64 more guard bytes.
Guarded::Guarded(const std::vector<std::uint8_t>& bytes) : m_buf(bytes.size() + 2 * kGuard, 0xA5), m_size(bytes.size())
{
    std::copy(bytes.begin(), bytes.end(), m_buf.begin() + kGuard);
}

bool Guarded::GuardsIntact() const
{
    for (std::size_t i = 0; i < kGuard; ++i)
        if (m_buf[i] != 0xA5 || m_buf[kGuard + m_size + i] != 0xA5)
            return false;
    return true;
}

long PeakResidentKib()
{
    return static_cast<long>(vqtest::StatusBytes("VmHWM") / 1024);
}

bool ResetPeakResident()
{
    return vqtest::ResetPeakResident();
}

} // namespace vqnettest
