/*
 * Gives each set-up test a throwaway folder, fills its path into configuration texts, counts the
 * process's threads and runs work on the library's io threads. A test makes a SetupDir, passes its
 * path through WithDir and later compares files() with the names it expects. The filesystem walks
 * take an error code, so a missing folder yields an empty or short result instead of an exception.
 */
#include "agent_setup_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "v0/common/io_service_pool.h"
#include "v1/common/io_context_pool.h"

namespace fs = std::filesystem;

namespace agenttest {

SetupDir::SetupDir()
{
    // mkdtemp writes the final name over the X's in place, so it needs a writable buffer. On
    // failure path_ stays empty, which the destructor checks before removing anything.
    std::string templ = "/tmp/vqp2p-setup-XXXXXX";
    if (char* made = mkdtemp(templ.data()))
        path_ = made;
}

SetupDir::~SetupDir()
{
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

std::string SetupDir::files() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file())
            names.push_back(fs::relative(it->path(), path_).string());
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

std::string WithDir(const std::string& text, const std::string& dir)
{
    std::string out = text;
    const std::string key = "{dir}";
    // The search resumes behind the inserted text, so a `dir` that itself contained the key could
    // not loop forever.
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + dir.size()))
        out.replace(at, key.size(), dir);
    return out;
}

int ThreadCount()
{
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

int ThreadCountBeforeSetUp()
{
    std::thread([] {}).join();
    return ThreadCount();
}

bool RunOnV0(const std::function<void()>& task)
{
    return vq_p2p::io_service_pool::instance().get_io_service().sync_post(task) == 0;
}

bool RunOnV1(std::size_t index, const std::function<void()>& task)
{
    auto& pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance();
    return pool.loop(index).sync_post(task, "agent_setup_test", __LINE__) == 0;
}

} // namespace agenttest
