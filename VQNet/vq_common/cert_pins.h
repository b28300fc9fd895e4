// First-contact pins of recorder certificates: the hash of each device's public key,
// kept in a file beside the executable, or in the user's state folder when the
// executable's folder cannot be written. Several processes may share the file.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vqnet {

// The value of a line that records an SRP-6 login (the plain-login downgrade guard) in
// place of a key's hash.
constexpr char kPinSrpLoginMark[] = "srp6";

// What the pin file holds for one device.
struct pin_lookup {
    enum class state { absent, pinned, unreadable };
    state found = state::absent;
    std::string value;   // the pin (pinned)
    std::string problem; // why the pin file cannot be read, naming it (unreadable)

    // The device holds a pin, or the pin file exists but cannot be read, which counts as a
    // pin no key matches: nothing falls back to what an unpinned recorder gets.
    bool pinned() const { return found != state::absent; }
    bool unreadable() const { return found == state::unreadable; }
};

class cert_pins {
public:
    static cert_pins& instance();

    // The pin file in use: the one set, else "VQNet.pins" in the executable's folder when
    // that folder is writable, else "$XDG_STATE_HOME/VQNet/VQNet.pins" (default
    // "~/.local/state"). The default is chosen once, on first use, and logged.
    std::string path() const;
    // Empty: the default above.
    void set_path(const std::string& path);

    // The pin of `device` (address and port, or device id). The file is read leniently:
    // blank lines, CRLF line ends, "#" comments and hexadecimal digits of either case are
    // read; any other line is skipped (one log line for the lines skipped), the others
    // still pin. A file that exists but cannot be read at all (not a regular file, a
    // symbolic link, over its size cap, an I/O error) answers `unreadable`; a missing one
    // holds no pin.
    pin_lookup find(const std::string& device) const;

    // Pins `value` (64 hexadecimal digits, or the SRP-6 login mark "srp6") for `device`,
    // replacing its pin. The file is rewritten under an advisory lock shared with other
    // processes, re-read under it so that their pins stay, through a temporary file of a
    // unique name and a rename (mode 0600); every other line is kept as it was. False, with
    // `problem` set, when the device or value cannot be kept (empty, control characters,
    // too long), the file cannot be read or written, or it would grow past its size cap.
    bool store(const std::string& device, const std::string& value, std::string* problem = nullptr);

    // First contact: pins `value` for `device` unless the file, looked at again under the
    // lock, already holds a pin for it (another thread or process pinned it meanwhile):
    // `found`, with that pin in `pinned`. `failed` (with `problem`) as store fails.
    enum class first_pin { kept, found, failed };
    first_pin pin_if_new(const std::string& device, const std::string& value, std::string* pinned,
                         std::string* problem);

private:
    cert_pins() = default;
    std::string path_locked() const;
    const std::string& default_path_locked() const;
    // Rewrites the file with `value` for `device`; with `only_new`, a pin found for the
    // device under the lock is left and returned in `pinned` instead.
    first_pin write_pin(const std::string& device, const std::string& value, bool only_new, std::string* pinned,
                        std::string* problem);
    first_pin write_locked(const std::string& path, const std::string& device, const std::string& value,
                           bool only_new, std::string* pinned, std::string* problem);
    void log_skipped_locked(const std::string& path, const std::string& skipped) const;

    mutable std::mutex m_mutex;
    std::string m_path;
    mutable std::optional<std::string> m_default_path; // chosen on first use
    mutable std::string m_logged_skips; // the skipped lines last logged, not repeated
};

// Where the pin file goes when none is set: "<program_dir>/VQNet.pins" when that folder is
// writable, else under `state_home` (when absolute) or "<home>/.local/state", in a "VQNet"
// folder. Empty when neither can be told.
std::string choose_pin_file(const std::string& program_dir, const char* state_home, const char* home);

} // namespace vqnet
