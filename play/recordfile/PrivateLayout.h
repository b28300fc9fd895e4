// Byte layout of the private recording container: file header, head info, index block,
// final block of protected files, and the two wrappers a recording can sit in (the
// multi-recording container and the self-playing export). All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vqpriv {

#pragma pack(push, 1)
// File header at recording offset 0.
struct FileHeader {
    char Magic[8];           // "VQKJFile" (written), "PUZKFile" or "TOBRFile" (read only)
    uint32_t HeadInfoLength; // 16 when written; readers accept 16 or more
    char State[4];           // "Data" while written, "Full" once the index is in place
    uint64_t IndexOffset;    // recording offset of the index block; 0 until close
    unsigned char Salt[16];  // key-derivation salt (zeros without a password)
};

// Head info at recording offset 40 (its first 16 bytes; a longer one is skipped).
struct HeadInfo {
    uint64_t FirstTime; // Time of the first key frame, microseconds
    uint64_t LastTime;  // Time of the last key frame written
};

// Head of the index block written at close.
struct IndexHead {
    char Tag[8];              // "ListIdx" and a zero byte
    uint16_t ExtraHeadLength; // bytes of an extra head after these 16; 0 when written
    uint16_t EntrySize;       // 16 when written
    uint32_t TotalLength;     // extra head + entries, bytes
};

// The first 16 bytes of each index entry.
struct IndexEntry {
    uint64_t Time;
    uint64_t Offset; // recording offset of the key frame's record
};

// Plain form of the 16-byte block that ends a protected file.
struct FinalBlock {
    char Tag[8];        // "Crypto1" + zero, or "Crypto2" + zero when a BackInfo block precedes
    uint32_t Integrity; // check register over header, head info, index and BackInfo
    uint32_t Zero;
};

// Head of the multi-recording container at file offset 0.
struct MultiHead {
    char Magic[4]; // "VQMV"
    uint16_t Count;
    uint16_t Unused1;
    uint16_t ExtraHeadLength; // bytes after these 12, skipped
    uint16_t Unused2;
};
#pragma pack(pop)

static_assert(sizeof(FileHeader) == 40, "file header is 40 bytes");
static_assert(offsetof(FileHeader, State) == 12 && offsetof(FileHeader, IndexOffset) == 16 &&
                  offsetof(FileHeader, Salt) == 24,
              "file header fields");
static_assert(sizeof(HeadInfo) == 16, "head info is 16 bytes");
static_assert(sizeof(IndexHead) == 16, "index head is 16 bytes");
static_assert(sizeof(IndexEntry) == 16, "index entry is 16 bytes");
static_assert(sizeof(FinalBlock) == 16, "final block is 16 bytes");
static_assert(sizeof(MultiHead) == 12, "multi-recording head is 12 bytes");

constexpr char kMagicWritten[] = "VQKJFile";
constexpr char kMagicSecond[] = "PUZKFile";
constexpr char kMagicChecked[] = "TOBRFile";
constexpr char kStateData[] = "Data";
constexpr char kStateFull[] = "Full";
constexpr char kIndexTag[] = "ListIdx"; // with its zero byte: 8 bytes
constexpr char kFinalTagPlain[] = "Crypto1";
constexpr char kFinalTagBackInfo[] = "Crypto2";
constexpr char kMultiMagic[] = "VQMV";
constexpr char kMultiEntryTag[] = "LIST";
constexpr char kBackInfoTag[] = "BackInfo";

constexpr uint32_t kHeadInfoLength = sizeof(HeadInfo);
constexpr uint64_t kFirstRecordOffset = sizeof(FileHeader) + sizeof(HeadInfo); // 56
constexpr uint16_t kIndexEntrySize = sizeof(IndexEntry);
// An entry size a reader refuses although it is larger than 16.
constexpr uint16_t kRejectedEntrySize = 32;
constexpr size_t kMultiEntryHeadSize = 24;
// Blocks in which a self-playing export is searched for the recording's magic.
constexpr size_t kExportSearchBlock = 4096;

inline bool TagIs(const char* field, const char* tag, size_t width) { return std::memcmp(field, tag, width) == 0; }

} // namespace vqpriv
