// First-contact pins of recorder certificates and SRP-6 login records: the hash of each
// device's public key (or the record mark), kept in a pin file beside the executable, or in
// the user's state folder when the executable's folder cannot be written; both places are
// always read. Several processes may share a file. Lookups answer from a view in memory,
// read again only when a file changed (by the writer thread when the change is noticed on
// the network thread); what the network thread pins is written by that writer thread, and
// a first contact is confirmed there under the file's lock, so no lock wait, whole-file
// read or fsync runs on the network thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vqnet {

// The value of a line that records an SRP-6 login (the plain-login downgrade guard) in
// place of a key's hash.
constexpr char kPinSrpLoginMark[] = "srp6";

struct pin_text; // a pin file's lines, as read

// What the pin files hold for one device.
struct pin_lookup {
    enum class state { absent, pinned, unreadable };
    state found = state::absent;
    std::string value;   // the pin (pinned); empty: pinned to no key (an unreadable line)
    std::string problem; // why a pin file cannot be read or is refused, naming it (unreadable)

    // The device holds a pin, or a pin file exists but cannot be read, which counts as a
    // pin no key matches: nothing falls back to what an unpinned recorder gets.
    bool pinned() const { return found != state::absent; }
    bool unreadable() const { return found == state::unreadable; }
};

class cert_pins {
public:
    static cert_pins& instance();
    ~cert_pins();

    // The pin file written: the one set, else "VQNet.pins" in the executable's folder when
    // that folder is writable and the user's own, else "$XDG_STATE_HOME/VQNet/VQNet.pins"
    // (default "~/.local/state"). The default is chosen once, on first use, and logged.
    std::string path() const;
    // Empty: the defaults above (both places read). Else this one file alone.
    void set_path(const std::string& path);
    // The defaults as if the executable sat in `program_dir` with these environment values
    // (tests; the library takes them from the process).
    void set_default_places(const std::string& program_dir, const char* state_home, const char* home);

    // The pin of `device` (address and port, or device id; any spelling, see pin_names.h)
    // in either place. Files are read leniently: blank lines, CRLF line ends, "#" comments,
    // hexadecimal digits of either case, blanks around a name or value and a byte-order
    // mark are read; a line that begins with a name but is otherwise unreadable pins that
    // name to no key (one log line); a line with no name is skipped. A file that exists but
    // cannot be read at all (not a regular file, a symbolic link, over its size cap, an I/O
    // error) or that others could have written (not the user's own, writable by group or
    // others, in a folder that is so) answers `unreadable`; a missing one holds no pin.
    // On the network thread nothing is read: a file changed since it was read is read again
    // by the writer thread, and the lookup answers from memory meanwhile.
    pin_lookup find(const std::string& device) const;
    // Reads again, on the calling thread, every place that changed since it was read (the
    // library's start does, so that the network thread finds the files read).
    void refresh() const;

    // Pins `value` (64 hexadecimal digits, or the SRP-6 login mark "srp6") for `device`,
    // replacing its pin, on the calling thread: the file is rewritten under an advisory
    // lock shared with other processes (waiting for it at most 5 s), re-read under it so
    // that their pins stay, through a temporary file of a unique name and a rename (mode
    // 0600); every other line is kept as it was. False, with `problem` set, when the device
    // or value cannot be kept (empty, control characters, too long), the file cannot be
    // read or written, or it would grow past its size cap.
    bool store(const std::string& device, const std::string& value, std::string* problem = nullptr);

    // First contact: pins `value` for `device` unless the file, looked at again under the
    // lock, already holds a pin for it (another thread or process pinned it meanwhile):
    // `found`, with that pin in `pinned`. `failed` (with `problem`) as store fails. Runs on
    // the calling thread.
    enum class first_pin { kept, found, failed };
    first_pin pin_if_new(const std::string& device, const std::string& value, std::string* pinned,
                         std::string* problem);

    // The same two for the network thread: nothing waits. The pin holds in memory at once
    // and the writer thread writes it as soon as the file's lock frees (one log line per
    // stall naming the file and its lock), at the latest in flush(). A first contact is
    // decided against what the files held when last changed and the pins held in memory;
    // `failed` when a file is refused or full.
    first_pin keep_if_new(const std::string& device, const std::string& value, std::string* pinned,
                          std::string* problem);
    bool keep(const std::string& device, const std::string& value, std::string* problem = nullptr);

    // First contact confirmed off the network thread: on the writer thread, the file's
    // lock is taken (waiting at most `wait`), the file read again under it, and a pin held
    // under any of `names` (the first is the pin name) in the file, the other place or
    // memory decides (`found`, that pin in `pinned`); else `value` is pinned under the
    // first name and written (`kept`). When another program holds the lock past `wait`, the
    // pin is kept in memory instead (it holds for the process at once and is written when
    // the lock frees; one log line) and `kept` is given. `failed` (with `problem`) as store
    // fails. `done` runs on the writer thread.
    using confirm_done = std::function<void(first_pin result, const std::string& pinned, const std::string& problem)>;
    void confirm_first(const std::vector<std::string>& names, const std::string& value, confirm_done done,
                       std::chrono::milliseconds wait);

    // Tests: called with the path of every whole-file read, on the thread that reads.
    static void set_read_observer(std::function<void(const std::string& path)> observer);

    // Writes every pin held in memory (waiting at most `wait` for the lock) and ends the
    // writer thread; a later keep starts it again. The library's release calls it.
    void flush(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    // Pins held in memory, not yet written.
    std::size_t unwritten() const;

private:
    cert_pins() = default;
    // What one file held when last read, and how it looked then (read again when changed).
    struct place_view {
        enum class state { missing, read, refused };
        state status = state::missing;
        std::string problem;                     // refused: why, naming the file
        std::map<std::string, std::string> pins; // canonical name -> value; empty: no key
        std::size_t bytes = 0;                   // the file's size
        bool signed_once = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtime_ns = 0, ctime_ns = 0;
        mode_t mode = 0;
        uid_t uid = 0;
        bool folder_sound = true; // the folder is the user's own and not writable by others
    };
    struct confirm_job {
        std::vector<std::string> names; // canonical; the first is the pin name
        std::string value;
        confirm_done done;
        std::chrono::milliseconds wait;
    };
    struct pending_pin {
        std::string device; // canonical
        std::string value;
        bool only_new = false;
    };

    static void sign_view(place_view& view, const struct stat& info);
    static void fill_view(place_view& view, const pin_text& parsed, std::size_t bytes);
    std::vector<std::string> places_locked() const;
    std::string path_locked() const;
    void choose_default_locked() const;
    void refresh_locked(std::unique_lock<std::mutex>& lock, bool may_read) const;
    static void read_place(const std::string& path, const struct stat& info, place_view& fresh, std::string& unread);
    void start_writer_locked() const;
    first_pin confirm_one(const confirm_job& job, std::string* pinned, std::string* problem);
    std::optional<first_pin> decide_from_memory_locked(const std::vector<std::string>& names,
                                                       const std::string& value, std::string* pinned,
                                                       std::string* problem) const;
    pin_lookup find_locked(const std::string& name) const;
    first_pin queue_locked(const std::string& name, const std::string& value, bool only_new, std::string* pinned,
                           std::string* problem);
    first_pin write_pin(const std::string& device, const std::string& value, bool only_new, std::string* pinned,
                        std::string* problem);
    first_pin write_locked(const std::string& path, const std::vector<pending_pin>& pins, std::string* pinned,
                           std::string* problem);
    first_pin write_held(const std::string& path, int fd, const std::vector<pending_pin>& pins, std::string* pinned,
                         std::string* problem);
    void writer_loop();
    void log_once_locked(const std::string& line) const;

    mutable std::mutex m_mutex;
    std::string m_path;
    mutable std::optional<std::vector<std::string>> m_default_places; // chosen on first use: written one first
    std::string m_program_dir;
    std::optional<std::string> m_state_home, m_home;
    bool m_default_from_process = true;
    mutable std::map<std::string, place_view> m_views;
    mutable std::vector<std::string> m_logged; // lines logged once for the files as they are

    std::vector<pending_pin> m_pending;
    std::deque<confirm_job> m_confirms;
    mutable bool m_refresh_wanted = false; // a file changed, noticed on the network thread
    mutable std::condition_variable m_wake; // the writer: pins to write, first contacts, a refresh, or stop
    std::condition_variable m_written;      // flush: pins written
    mutable std::thread m_writer;
    mutable bool m_writer_stop = false;
    bool m_flushing = false;
};

// Where the pin file goes when none is set: "<program_dir>/VQNet.pins" when that folder is
// writable (and the user's own, not writable by others), else under `state_home` (when
// absolute) or "<home>/.local/state", in a "VQNet" folder. Empty when neither can be told.
std::string choose_pin_file(const std::string& program_dir, const char* state_home, const char* home);

// Both places a pin file may be in (the program folder's first), those that can be told.
std::vector<std::string> pin_file_places(const std::string& program_dir, const char* state_home, const char* home);

} // namespace vqnet
