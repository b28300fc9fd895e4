// First-contact pins of recorder certificates: the hash of each device's public key,
// kept in a file beside the executable.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vqnet {

class cert_pins {
public:
    static cert_pins& instance();

    // The pin file; by default "VQNet.pins" in the executable's folder.
    std::string path() const;
    void set_path(const std::string& path);

    // The pinned key hash of `device` (address and port, or device id).
    std::optional<std::string> find(const std::string& device) const;
    // Pins `hash` for `device`, rewriting the file through a temporary file and a rename
    // (mode 0600). False when the device name cannot be kept (empty, control characters)
    // or the file cannot be written.
    bool store(const std::string& device, const std::string& hash);

private:
    cert_pins() = default;
    std::string path_locked() const;

    mutable std::mutex m_mutex;
    std::string m_path;
};

} // namespace vqnet
