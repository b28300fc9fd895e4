// MP4 reader: files of this system's muxer, whose frame-record box gives every sample
// back with the exact frame header it was recorded with, and fragmented MP4 (moof/mdat
// pairs), whose frame headers are built from the track data (video frames carry their
// presentation times, decoding time and composition offset). Any other MP4 file is
// refused with -2 so that the record file falls back to its FFmpeg-based reader.
#pragma once

#include <cstdint>
#include <vector>

#include "mp4/atom_basic.h"
#include "mp4/atom_trak.h"
#include "mp4/mp4_fragment_samples.h"
#include "mp4/mp4file.h"

class atom_trex;

class mp4_demuxer : public mp4file {
public:
    explicit mp4_demuxer(const char* path = nullptr);
    ~mp4_demuxer() override;

    // 0; -1 damaged or unusable; -2 missing file or an ordinary MP4 file; -3 access
    // denied; -5 a file that starts with another maker's media header; kMp4BoxRefused
    // (VQ_RF_DAMAGED) a box past its bound, refused with one line and read no further.
    int open(const char* path);
    int close();
    // Next frame into `frame` (capacity bytes); `size` gets 40 + payload. 0, or -1 at the
    // end, for a frame that does not fit, and on every failure.
    int ReadFrame(void* frame, int& size, int capacity = VQ_FRAME_BUFFER_CAPACITY);
    int SeekByTime(unsigned long long time_us);
    int SeekByKeyFrameIndex(int index);
    int GetKeyFrameCount() { return get_total_key_frame_count(); }
    int GetTimeRange(unsigned long long& first, unsigned long long& last);
    int GetTimeRangeV1(unsigned long long&, unsigned long long&) { return -1; }

    int get_mp4_file_type();
    int do_after_read_all(long long file_size);
    int parse_fmp4_file(long long file_size);
    // Walks moof/traf boxes up to `end`, `depth` levels down; -1 on damage,
    // kMp4BoxRefused for a fragment box past its bound.
    int parse_default_atom(long long end, int depth);
    int get_total_key_frame_count();
    bool fragmented() const { return m_root && m_root->fragmented(); }

private:
    struct frag_track_state {
        const atom_trex* trex = nullptr;
        uint64_t decode_time = 0;
    };

    int open_file(const char* path);
    int read_plain(uint8_t* out, int& size, int capacity);
    int read_fragmented(uint8_t* out, int& size, int capacity);
    int seek_fragmented(unsigned long long time_us);
    // Converts the length-prefixed sample just read into start-code form in place.
    static bool unparse_in_place(uint8_t* data, uint32_t size);
    const uint8_t* record(const atom_trak* t, size_t i) const;
    // A time in the track's units as microseconds.
    static uint64_t track_us(const atom_trak* t, uint64_t time);
    // A fragment sample's presentation time (decoding time and composition offset) as
    // microseconds.
    static uint64_t presentation_us(const atom_trak* t, const mp4_fragment_samples::sample& s);

    atom_basic* m_root = nullptr;
    atom_trak* m_audio = nullptr;
    atom_trak* m_video = nullptr;
    uint8_t m_referenceMark = 1;
    long long m_pendingPosition = 0;
    int m_fps = 0;
    long long m_fileSize = 0;

    // Fragment parsing.
    bool m_tfhdSeen = false;
    uint32_t m_trackId = 0;
    uint64_t m_baseDataOffset = 0;
    uint64_t m_moofStart = 0;
    uint64_t m_runningDataOffset = 0;
    uint32_t m_defaultDescription = 0;
    uint32_t m_defaultDuration = 0;
    uint32_t m_defaultSize = 0;
    uint32_t m_defaultFlags = 0;
    frag_track_state m_videoFrag, m_audioFrag;
    mp4_fragment_samples m_videoSamples, m_audioSamples;
    // Parameter sets of the video sample description, in start-code form: put in front
    // of key frames that do not carry their own.
    std::vector<uint8_t> m_paramSets;
};
