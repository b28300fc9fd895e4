// MP4 writer: frame records in, an ISO base media file out. Sample data is appended to
// one mdat as frames arrive (H.264/H.265 turned into length-prefixed units, G.726 sound
// re-encoded as G.711 A-law); moov is written once at close, followed by a frame-record
// box that keeps every sample's 40-byte frame header for this system's own reader.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mp4/atom_basic.h"
#include "mp4/atom_trak.h"
#include "mp4/mp4_timeline.h"
#include "mp4/mp4file.h"

class mp4_picture_order;
struct g726_state_s;
struct g711_state_s;

class mp4_muxer : public mp4file {
public:
    static constexpr uint32_t kVideoTimeScale = 90000;
    // Tracks whose first samples lie further apart than this run on clocks that do not
    // agree: they start together, as if they had started at the same time.
    static constexpr int64_t kMaxTrackStartGapUs = 60000000;

    explicit mp4_muxer(const char* path = nullptr);
    ~mp4_muxer() override;

    int open(const char* path);
    // Completes the file: 0, or -1 when any write, flush or seek of the recording failed
    // or the sample times did not fit the sample tables.
    int close();
    // One frame (header and payload; `size` is the buffer's length, 40 + FrameSize at
    // least). 0, or -1 when the frame is refused or its data could not be written.
    int WriteFrame(void* frame, int& size);

    void add_video_track(unsigned time_scale, int width, int height, int codec);
    void add_audio_track(unsigned time_scale, int channels, int bits, int codec);
    void build_root_atom();
    // `shown`: false for a frame decoded only so that later frames decode.
    void write_sample(const char* data, int size, const char* record, int record_size, unsigned long long time,
                      int type, int codec, bool shown = true);
    void write_free_tag();

    atom_basic* root() const { return m_root; }
    atom_trak* video_track() const { return atom_trak_video_; }
    atom_trak* audio_track() const { return atom_trak_audio_; }

private:
    void reset_state();
    // At close, after the tracks' timing: each track starts where its first shown sample
    // lies on the frames' clock, measured from the track that starts first (an empty edit).
    void place_tracks();
    // The picture order number of a video sample just added (its track's orders are not
    // known once one cannot be read).
    void read_picture_order(atom_trak* trak, const uint8_t* data, size_t size, int codec);
    // G.726 payload -> A-law frame in m_out; false when it yields no sound.
    bool transcode_g726(const VQFrameHead& head, const uint8_t* payload);

    atom_basic* m_root = nullptr;
    atom_trak* atom_trak_audio_ = nullptr;
    atom_trak* atom_trak_video_ = nullptr;
    uint32_t m_audioTimeScale = 0;
    uint32_t m_videoTimeScale = kVideoTimeScale;
    mp4_timeline m_videoTimeline{true};
    mp4_timeline m_audioTimeline{false};
    bool m_h264 = false;
    bool m_h265 = false;
    bool m_mjpeg = false;
    uint32_t m_nextTrackId = 1;
    uint64_t m_creationTime = 0;
    bool m_videoAdded = false;
    bool m_audioAdded = false;
    g726_state_s* m_g726[4] = {};
    g711_state_s* m_g711 = nullptr;
    std::vector<int16_t> m_pcm;
    std::vector<uint8_t> m_out;
    std::vector<uint8_t> m_scratch;
    uint8_t m_firstHead[VQ_FRAME_HEAD_SIZE] = {};
    bool m_firstTaken = false;
    bool m_formatChanged = false;
    std::unique_ptr<mp4_picture_order> m_pictureOrder;
};

// Writes one Annex-B sample (an optional 40-byte frame-header trailer at its end rides in
// the last unit) as length-prefixed units; returns the bytes written.
int ff_avc_parse_nal_units(const unsigned char* data, int size, mp4file& file);
