// Record files as the play side reads them: one file, or a list of files with their
// passwords and times, of which one is open at a time. Local play, thumbnails, conversion
// and file information all read through it, so that a list is taken in, opened, advanced
// and forgotten the same way everywhere:
//   - the three list records of the C interface become the same entries (a path of at
//     most 1023 bytes, as the entry's 1024-byte field holds it with its NUL);
//   - an entry whose path or password fills its whole field is not terminated and is not
//     opened (never cut to another name or password);
//   - a missing, negative, empty or oversized list is refused with -1;
//   - passwords are wiped when the list is replaced, cleared or destroyed.
// No locks inside: the owner serialises its calls. The list's size and the current index
// may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "VQPlayTypes.h"

namespace vq {

class RecordSource {
public:
    using Entry = VQPlayFileListEntryV1;
    // Longest path an entry carries (its field holds 1024 bytes with the NUL).
    static constexpr size_t kMaxEntryPath = sizeof(Entry::path) - 1;
    // Most entries a list may have.
    static constexpr uint64_t kMaxEntries = INT32_MAX;
    // Index given to FindEntryByTime when the entry is to be found by time alone.
    static constexpr uint32_t kAnyEntry = VQPLAY_FILE_INDEX_BY_TIME;

    RecordSource() = default;
    ~RecordSource();
    RecordSource(const RecordSource&) = delete;
    RecordSource& operator=(const RecordSource&) = delete;

    // The entries of each list record; false (and no entries) for a missing record, a
    // negative or oversized count, entries missing, or no memory. An empty list is
    // taken; opening it then gives -1.
    static bool EntriesOf(const VQPlayNewOpenPlayFileListExParamV1* param, std::vector<Entry>& out);
    static bool EntriesOf(const VQPlayNewOpenPlayFileListExParam* param, std::vector<Entry>& out);
    static bool EntriesOf(const VQPlayOpenFileListEntry* entries, uint64_t count, std::vector<Entry>& out);
    // Wipes the passwords of `entries` (the entries stay).
    static void Forget(std::vector<Entry>& entries);

    // The list: replacing or clearing it wipes the passwords of the old one and closes the
    // open file; the current index goes back to 0.
    void SetList(std::vector<Entry> entries);
    void ClearList();
    size_t Count() const { return m_count.load(); }
    size_t CurrentIndex() const { return m_current.load(); }
    const Entry& EntryAt(size_t index) const { return m_list[index]; }
    // Where the recording sits inside a self-playing export (0 for a plain file).
    void SetExportOffset(uint32_t offset) { m_exportOffset = offset; }

    // One file by path (the list stays as it is): 0, or the record file's result (-1
    // missing, unreadable or of no known kind, -4 missing or wrong password, -7 damaged
    // protected file). The file open before is closed first.
    int Open(const char* path, const char* password, int recordingIndex);
    // The list's entry `index`, which becomes the current one.
    int OpenEntry(size_t index);
    // The entries from `index` on until one opens; `failed` is called for each that does
    // not. The last open's result (-1 when none is left).
    int OpenFrom(size_t index, const std::function<void()>& failed = {});
    // The next entry after the current one that opens; false when none does.
    bool Advance();
    // The entry that holds `time` (`index` first, when it does), else the first that ends
    // after it, with `time` moved to its begin when it starts later; Count() when none.
    size_t FindEntryByTime(uint64_t& time, uint32_t index) const;
    void Close();

    // The open file, or null.
    CBaseRecordFile* File() const { return m_file.get(); }
    bool IsOpen() const { return m_file != nullptr; }

    // What opens the open file once more: its path, password, recording and export
    // offset. A reader of its own lets a caller read the file (a picture at a position)
    // without moving the reader play goes on with. The password is wiped with the copy.
    struct OpenArgs {
        std::string path;
        std::string password; // empty: none
        int recordingIndex = 0;
        uint32_t exportOffset = 0;
        OpenArgs() = default;
        OpenArgs(const OpenArgs& other) = default;
        OpenArgs& operator=(const OpenArgs& other) = default;
        ~OpenArgs();
    };
    // False when no file is open.
    bool CurrentOpenArgs(OpenArgs& out) const;
    // A reader of its own on `args`, or null with `result` set as Open sets it.
    static std::unique_ptr<CBaseRecordFile> OpenAgain(const OpenArgs& args, int* result);
    // A reader of its own on a file by path (no password), or null with `result` set.
    static std::unique_ptr<CBaseRecordFile> OpenOwn(const char* path, int* result);

private:
    std::unique_ptr<CBaseRecordFile> m_file;
    OpenArgs m_openArgs; // of m_file
    std::vector<Entry> m_list;
    std::atomic<size_t> m_count{0};
    std::atomic<size_t> m_current{0};
    uint32_t m_exportOffset = 0;
};

// Time range and device information of a record file, without a play instance (the
// C interface's VQPlayGetFileInfo).
int ReadRecordFileInfo(VQPlayGetFileInfoParam* param);

// The next video frame of `file` from where it stands: the sound (or any other track) a
// file interleaves with its video is read and passed over, so that a seek to a key frame
// followed by this read gives that key frame whatever the file holds beside it. `size`
// holds the buffer's capacity on entry and the frame's length on success; otherwise the
// reader's code (at the end of the file, VQ_RF_FAIL), or VQ_RF_FAIL for a frame that is
// shorter than its header says.
int ReadVideoFrame(CBaseRecordFile& file, void* frame, int& size);

} // namespace vq
