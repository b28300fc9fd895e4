// Helpers of the network library's tests.
#pragma once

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

} // namespace vqnettest
