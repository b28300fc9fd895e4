// First-contact pins of recorder certificates: the hash of each device's public key,
// kept in a file beside the executable, or in the user's state folder when the
// executable's folder cannot be written.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vqnet {

class cert_pins {
public:
    static cert_pins& instance();

    // The pin file in use: the one set, else "VQNet.pins" in the executable's folder when
    // that folder is writable, else "$XDG_STATE_HOME/VQNet/VQNet.pins" (default
    // "~/.local/state"). The default is chosen once, on first use, and logged.
    std::string path() const;
    // Empty: the default above.
    void set_path(const std::string& path);

    // The pinned key hash of `device` (address and port, or device id). Nothing when the
    // device has no pin or the pin file is refused (not a regular file, too large, or a
    // line that is not "device<TAB>value"), which is logged.
    std::optional<std::string> find(const std::string& device) const;
    // Pins `hash` (64 lower-case hexadecimal digits, or the SRP-6 login mark "srp6") for
    // `device`, rewriting the file through a temporary file and a rename (mode 0600).
    // False when the device name or the value cannot be kept (empty, control characters,
    // too long), the pin file is refused or it cannot be written.
    bool store(const std::string& device, const std::string& hash);

private:
    cert_pins() = default;
    std::string path_locked() const;
    const std::string& default_path_locked() const;
    void log_refusal_locked(const std::string& path, const std::string& problem) const;

    mutable std::mutex m_mutex;
    std::string m_path;
    mutable std::optional<std::string> m_default_path; // chosen on first use
    mutable std::string m_logged_refusal;              // the last refusal logged, not repeated
};

// Where the pin file goes when none is set: "<program_dir>/VQNet.pins" when that folder is
// writable, else under `state_home` (when absolute) or "<home>/.local/state", in a "VQNet"
// folder. Empty when neither can be told.
std::string choose_pin_file(const std::string& program_dir, const char* state_home, const char* home);

} // namespace vqnet
