#include "net_test_util.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "VQNet.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"

namespace vqnettest {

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
    if (chdir(dir.c_str()) != 0)
        m_previous.clear();
}

ScopedCwd::~ScopedCwd()
{
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0)
        m_previous.clear();
}

} // namespace vqnettest
