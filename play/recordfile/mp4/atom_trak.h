// A track: the `trak` container with what the muxer gathers while recording (sample list,
// frame records, first key frame) and what the demuxer builds while reading (codec
// parameters, sample table, frame records, key-frame index).
#pragma once

#include <cstdint>
#include <vector>

#include "mp4/atom_basic.h"
#include "mp4/mp4_sample_index.h"
#include "vq_frame.h"

enum ZKTrakType { ZK_TRAK_UNKNOWN = -1, ZK_TRAK_VIDEO = 0, ZK_TRAK_AUDIO = 1 };

// Codec kind of a track read from a file.
enum ZKTrakCodec {
    ZK_CODEC_UNKNOWN = -1,
    ZK_CODEC_H264 = 0,
    ZK_CODEC_H265 = 1,
    ZK_CODEC_MP4V = 2,
    ZK_CODEC_AAC = 3,
    ZK_CODEC_FLAC = 4,
};

// Frame record kept per sample: the 40-byte header and the first 8 payload bytes.
constexpr int kMp4FrameRecordSize = 48;
constexpr uint32_t kMp4DefaultLanguage = 21956; // packed "und"

struct mp4_sample {
    uint64_t offset = 0;
    int64_t time = 0;          // presentation time, time-scale units
    uint32_t duration = 0;     // to the next sample in decoding order (set at close)
    uint32_t composition = 0;  // presentation minus decoding time (set at close)
    uint32_t size = 0;
    uint32_t samples_in_chunk = 1;
    uint32_t chunk = 0;
    int32_t order = 0;  // picture order number (H.264/H.265), when the track's are known
    uint8_t key = 2; // 1 key sample, 2 other
    bool shown = true; // false: decoded only so that later samples decode (cut by the edit)
};

struct mp4_key_entry {
    uint64_t time;
    uint64_t offset;
    uint64_t reference;
    bool disabled;
};

class atom_trak : public atom_basic {
public:
    // A track being read (kind unknown until its `hdlr`).
    explicit atom_trak(mp4file& file);
    // A track being written.
    atom_trak(mp4file& file, ZKTrakType kind, uint8_t codec, uint32_t track_id, uint32_t time_scale, int a, int b);

    int read(long long size, atom_trak* trak) override;

    // --- writing ---
    // `time` is the sample's presentation time in time-scale units; samples come in
    // decoding order.
    void update_samle_info(long long offset, int size, int64_t time, bool key, bool shown = true);
    // At close, for a video track whose times only rose (decoding times: AVI, and what was
    // written from it) while its pictures' order numbers did not: each group of pictures
    // from one key sample to the next takes its times in the order its pictures are shown,
    // as other programs derive them. Nothing changes where an order number is missing or
    // the times already went back and forth (presentation times).
    void order_by_pictures();
    // At close: samples decoded only for reference before the first shown one (what the
    // source's edit cut away: pictures, a sound encoder's first frames) take times one
    // sample apart before it, in decoding order, so that they decode and the edit leaves
    // them out; their own times are not known (a reader gives them no time before 0). One
    // marked later is shown, as the track cannot leave out a sample in its middle.
    void place_unshown();
    // At close: decoding times are the presentation times in rising order, so each sample
    // lasts until the next one in decoding order starts (the last as long as
    // `last_duration`, else as the one before it), and a sample shown later than decoded
    // gets that difference as its composition offset; the first shown sample's offset
    // becomes the edit's start, so that what is shown starts at 0 and samples decoded only
    // for reference (cut by the source's edit) are not shown. False when a duration or an
    // offset does not fit its 32-bit field.
    bool finish_timing();
    // Where the first shown sample lies, in microseconds from the track's first sample
    // (negative when pictures decoded later are shown before it); after finish_timing.
    int64_t first_shown_us() const;
    void add_extra_data(const char* data, int size, int = 0);
    void set_first_sample(const uint8_t* data, size_t size);
    bool has_first_sample() const { return !m_firstSample.empty(); }
    const std::vector<uint8_t>& first_sample() const { return m_firstSample; }
    void build_chunks_write();
    // Builds the boxes under the track (nothing for a track without samples).
    void build_atoms();
    void build_stbl_tag(atom_basic* minf);
    uint64_t duration_ms() const;
    // What the edit shows, in the movie's milliseconds: the shown samples, after the empty
    // edit of `start_ms` when the track starts after the movie.
    uint64_t edit_ms() const;
    uint64_t shown_ms() const { return start_ms + edit_ms(); }
    bool has_edit() const { return edit_media_time != 0 || start_ms != 0 || edit_duration != total_duration; }

    ZKTrakType kind = ZK_TRAK_UNKNOWN;
    uint8_t codec = 0;
    uint32_t track_id = 0;
    uint32_t language = kMp4DefaultLanguage;
    uint32_t time_scale = 0;
    uint64_t total_duration = 0;
    bool has_composition = false; // some sample is shown later than decoded (ctts)
    bool orders_known = true;     // every sample's picture order number was read (video)
    uint64_t edit_media_time = 0;  // where the edit starts in the media (elst), 0 for none
    uint64_t edit_duration = 0;    // how much of the media the edit shows, time-scale units
    uint64_t start_ms = 0;         // where the track starts in the movie: an empty edit before it
    uint32_t last_duration = 0;    // the last sample's own length when known (sound), else 0
    int64_t first_shown_time = 0;  // the first shown sample's time (time-scale units)
    int channels = 1;
    int bits = 16;
    int width = 0;
    int height = 0;
    VQVideoCoding video_coding = VQ_CODING_NONE;

    std::vector<mp4_sample> samples;
    uint32_t chunk_count = 0;
    uint32_t has_keyframes = 0;
    uint64_t total_bytes = 0;
    std::vector<uint8_t> records;

    // --- reading ---
    // Builds the sample table from the track's table boxes, for a track that can use no
    // more than `most_samples` samples: -1 when the tables claim more or do not add up.
    int build_chunks_read(uint32_t most_samples);

    int codec_kind = ZK_CODEC_UNKNOWN;
    uint32_t avg_bitrate = 0;
    uint16_t sample_size_bits = 0;
    int aac_profile = 0;
    int aac_sampling_index = 0;
    uint32_t sample_rate = 0;
    int aac_channel_config = 0;

    mp4_sample_index table;
    // Decoder configuration of the sample description (avcC / hvcC payload).
    std::vector<uint8_t> decoder_config;
    uint32_t sample_count = 0;
    uint32_t key_count = 0;
    size_t cursor = 0;
    std::vector<mp4_key_entry> key_index;

private:
    std::vector<uint8_t> m_firstSample;
};
