// The library's configuration text: the keys set-up reads, their defaults, and the names
// derived from the log name (the three log files and the log directory).
#ifndef VQ_P2P_AGENT_LIBRARY_CONFIG_H
#define VQ_P2P_AGENT_LIBRARY_CONFIG_H

#include <map>
#include <string>
#include <string_view>

namespace vq_p2p_agent {

struct library_config {
    // As given: "log_name", else "log directory", else "log_directory".
    std::string log_name;
    // The second generation's log level text; empty reads as "info".
    std::string log_level = "info";
    // The socket cap of a punching session as given; 0 means no cap.
    unsigned max_fd_number = 0;
    // Size of one second-generation log file in MiB (0: 20) and the files kept (0: 3).
    long long log_file_size = 20;
    int log_file_number = 3;
    // Router text for the lists "ne" and "zx" when the router lists do not name them.
    std::string router;
    // Folder of the cache files; empty: the log directory.
    std::string cache_directory;
    // Router lists of the rendezvous manager, completed with "ne" and "zx".
    std::map<std::string, std::string> routers;

    // Derived from the log name (empty when it has no '.').
    std::string v0_log_file;
    std::string timeout_log_file;
    std::string v1_log_file;
    // The log name up to its last '/' (or '\\' when it has none), that included.
    std::string log_directory;
};

// The derived names of a log name: each file name inserts its suffix before the last '.'
// of the whole text; without a '.' there are no files and no directory.
void derive_log_names(const std::string& log_name, library_config& config);

// The defaults of set-up without a configuration: no files, level info, 20 MiB, 3 files,
// an empty router text under "ne" and "zx".
library_config default_library_config();

// Reads a configuration text. False (and `config` left at the defaults) for a text that
// is not JSON. A member of a type that does not convert reads as absent; a number for a
// text key is its decimal text, null an empty text.
bool read_library_config(std::string_view text, library_config& config);

} // namespace vq_p2p_agent

#endif
