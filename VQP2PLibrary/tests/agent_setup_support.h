// Helpers of the set-up and tear-down tests: a private folder without '.' in its path,
// the process's thread count, configuration texts naming that folder, and runs on the
// library's io threads.
#pragma once

#include <functional>
#include <string>

namespace agenttest {

// A fresh folder under /tmp (so no '.' in its path), removed with everything in it.
class SetupDir {
public:
    SetupDir();
    ~SetupDir();
    SetupDir(const SetupDir&) = delete;
    SetupDir& operator=(const SetupDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Relative names of every regular file below the folder, sorted, joined by ' '.
    std::string files() const;

private:
    std::string path_;
};

// Every "{dir}" of `text` replaced by `dir`.
std::string WithDir(const std::string& text, const std::string& dir);

// Entries of /proc/self/task.
int ThreadCount();
// The count before set-up: measured after one thread has come and gone, since a
// sanitizer's runtime starts a helper thread of its own at the first thread creation.
int ThreadCountBeforeSetUp();

// Runs `task` on the first generation's io thread, or on the second generation's loop
// `index`, and waits; false when it could not run.
bool RunOnV0(const std::function<void()>& task);
bool RunOnV1(std::size_t index, const std::function<void()>& task);

} // namespace agenttest
