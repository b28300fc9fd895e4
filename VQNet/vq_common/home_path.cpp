/*
 * Finds the program's folder by reading the /proc/self/exe link and cutting at the last slash.
 */
#include "vq_common/home_path.h"

#include <unistd.h>

#include <vector>

std::string get_ios_home_path()
{
    // The link's length is unknown beforehand: grow the buffer until the whole path fits.
    std::vector<char> buffer(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::string();
        // readlink cuts long paths silently and adds no terminator, so a result that fills the
        // buffer may be incomplete and is read again.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            const std::string path(buffer.data(), static_cast<std::size_t>(length));
            const std::string::size_type cut = path.rfind('/');
            return cut == std::string::npos ? std::string() : path.substr(0, cut);
        }
        buffer.resize(buffer.size() * 4);
    }
    return std::string();
}
