/*
 * Turns frames, each a header with its payload, into an MP4 file that grows as they arrive.
 * WriteFrame checks a frame, converts G.726 sound, adds a track for the first frame of its kind
 * and hands the payload to write_sample, which appends it to the file and notes offset, size and
 * time in the track. close works from those notes: it settles order and timing, builds and writes
 * the atom tree, gives mdat its byte total and appends the frame records. It ends in reset_state,
 * so one object can record several files in turn.
 */
#include "mp4/mp4_muxer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <spandsp.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "mp4/atom_header.h"
#include "mp4/mp4_picture_order.h"
#include "toolkit/vq_bitstream.h"
#include "toolkit/vq_byte_order.h"

namespace {

// Bits per second, in the order G726RateIndex returns: one index picks both the rate here and the
// decoder in m_g726.
constexpr int kG726Rates[4] = {16000, 24000, 32000, 40000};


bool IsH26x(int codec)
{
    const VQVideoCoding c = vq_video_coding(uint8_t(codec));
    return c == VQ_CODING_H264 || c == VQ_CODING_H265;
}

// Two ranges of codec numbers share the same four decoders. The subtraction relies on each range
// being consecutive and in rate order. WriteFrame also uses the -1 as its test for sound that
// needs no conversion.
int G726RateIndex(uint8_t codec)
{
    if (codec >= VQ_ACODEC_G726_16 && codec <= VQ_ACODEC_G726_40)
        return codec - VQ_ACODEC_G726_16;
    if (codec >= VQ_ACODEC_G726_16_ALT && codec <= VQ_ACODEC_G726_40_ALT)
        return codec - VQ_ACODEC_G726_16_ALT;
    return -1;
}

// How many sound samples a written sample of `bytes` holds, 0 when its codec does not say.
uint32_t SoundSampleCount(int codec, int bytes, int channels, int bits)
{
    constexpr uint32_t kAacFrameSamples = 1024;
    if (bytes <= 0 || channels <= 0)
        return 0;
    switch (codec) {
    case VQ_ACODEC_ALAW:
    case VQ_ACODEC_ULAW: return uint32_t(bytes / channels);
    // Counts samples per channel: 640 bytes of 16-bit stereo give 640 / (2 * 2) = 160.
    case VQ_ACODEC_PCM: return bits == 16 ? uint32_t(bytes / (2 * channels)) : 0;
    case VQ_ACODEC_AAC: return kAacFrameSamples;
    default: return 0;
    }
}

} // namespace

int ff_avc_parse_nal_units(const unsigned char* data, int size, mp4file& file)
{
    if (!data || size <= 0)
        return 0;
    int searched = size;
    const unsigned char* trailer = nullptr;
    // The search for units has to stop before a trailer, because header bytes may happen to look
    // like a start code and would then be cut into units.
    if (size >= VQ_FRAME_HEAD_SIZE && std::memcmp(data + size - VQ_FRAME_HEAD_SIZE, VQ_FRAME_MAGIC_PLAIN, 4) == 0) {
        trailer = data + size - VQ_FRAME_HEAD_SIZE;
        searched = size - VQ_FRAME_HEAD_SIZE;
    }
    const uint8_t* end = data + searched;
    VQNalUnitWalker walker(data, end);
    const uint8_t* unit;
    uint32_t unitSize;
    int total = 0;
    while (walker.Next(&unit, &unitSize)) {
        const bool last = unit + unitSize == end;
        // The trailer is counted into the last unit, so a reader that steps by lengths passes over
        // both together. A last unit of 100 bytes with the 40-byte trailer gets length 140,
        // written big-endian as 00 00 00 8C, and adds 144 to the total.
        const uint32_t length = unitSize + (last && trailer ? VQ_FRAME_HEAD_SIZE : 0);
        const uint8_t be[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
        file.write(reinterpret_cast<const char*>(be), 4);
        file.write(reinterpret_cast<const char*>(unit), int(unitSize));
        if (last && trailer)
            file.write(reinterpret_cast<const char*>(trailer), VQ_FRAME_HEAD_SIZE);
        total += 4 + int(length);
    }
    return total;
}

// The base gets no path: opening waits until the codec states exist, because open runs close and
// through it reset_state, which sets those states up again in place.
mp4_muxer::mp4_muxer(const char* path) : mp4file(nullptr, false)
{
    for (int i = 0; i < 4; ++i)
        m_g726[i] = g726_init(nullptr, kG726Rates[i], G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    m_g711 = g711_init(nullptr, G711_ALAW);
    if (path)
        open(path);
}

// Completes a recording that is still open. The codec states are freed only afterwards, since
// close still uses them through reset_state.
mp4_muxer::~mp4_muxer()
{
    close();
    for (auto*& s : m_g726)
        if (s)
            g726_free(s);
    if (m_g711)
        g711_free(m_g711);
}

int mp4_muxer::open(const char* path)
{
    // Completes a recording still in progress. Its result is dropped here, so a caller who needs
    // it has to call close first.
    close();
    return mp4file::open(path, false);
}

void mp4_muxer::reset_state()
{
    if (m_root) {
        m_root->delete_child_atom();
        delete m_root;
    }
    m_root = nullptr;
    // Both pointers lead into the tree just deleted and must not outlive it.
    atom_trak_audio_ = atom_trak_video_ = nullptr;
    m_audioTimeScale = 0;
    m_videoTimeScale = kVideoTimeScale;
    m_videoTimeline = mp4_timeline(true);
    m_audioTimeline = mp4_timeline(false);
    m_h264 = m_h265 = m_mjpeg = false;
    m_nextTrackId = 1;
    m_creationTime = 0;
    m_videoAdded = m_audioAdded = false;
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<int16_t>().swap(m_pcm);
    std::vector<uint8_t>().swap(m_out);
    std::vector<uint8_t>().swap(m_scratch);
    m_firstTaken = false;
    m_formatChanged = false;
    m_pictureOrder.reset();
    // Each recording decodes its G.726 sound from a fresh state.
    for (int i = 0; i < 4; ++i)
        if (m_g726[i])
            g726_init(m_g726[i], kG726Rates[i], G726_ENCODING_LINEAR, G726_PACKING_LEFT);
}

int mp4_muxer::close()
{
    // Without an open file there is nothing to complete, so close can be called repeatedly, as
    // open and the destructor do.
    if (!is_open()) {
        reset_state();
        return 0;
    }
    bool ok = true;
    uint64_t total = 0;
    // The passes build on each other: place_tracks reads each track's first shown time, so picture
    // order and timing must be settled for both tracks before it runs.
    if (atom_trak_video_)
        atom_trak_video_->order_by_pictures();
    for (atom_trak* t : {atom_trak_video_, atom_trak_audio_})
        if (t)
            t->place_unshown();
    for (atom_trak* t : {atom_trak_video_, atom_trak_audio_}) {
        if (t && !t->finish_timing()) {
            // Other programs would misread such a track: the file is completed for this
            // system's own reader, and the recording reported as failed.
            std::printf("[MP4] track %u: sample times beyond the sample tables' fields\n", unsigned(t->track_id));
            ok = false;
        }
    }
    // Comes before build_atoms, so that the start times it sets are there when the track's atoms
    // are built.
    place_tracks();
    for (atom_trak* t : {atom_trak_video_, atom_trak_audio_}) {
        if (!t)
            continue;
        t->build_chunks_write();
        t->build_atoms();
        total += t->total_bytes;
    }
    if (m_root) {
        if (auto* mvhd = static_cast<atom_mvhd*>(m_root->find_child_atom("mvhd"))) {
            // The movie lasts as long as its longest track: 9800 ms of video and 10000 ms of sound
            // give 10000. A track without samples does not count.
            uint64_t ms = 0;
            for (atom_trak* t : {atom_trak_video_, atom_trak_audio_})
                if (t && !t->samples.empty())
                    ms = std::max(ms, t->shown_ms());
            mvhd->duration_ms = ms;
            mvhd->next_track_id = m_nextTrackId;
        }
        m_root->write();
        m_root->update_size();
        m_root->write_to_file();
        // The update stands left of && so that it runs even when an earlier step has cleared ok.
        if (auto* mdat = static_cast<atom_mdat*>(m_root->find_child_atom("mdat")))
            ok = mdat->update_file_size(total) && ok;
        write_free_tag();
    }
    reset_state();
    const int closed = mp4file::close();
    return ok && closed == 0 ? 0 : -1;
}

void mp4_muxer::place_tracks()
{
    atom_trak* const tracks[2] = {atom_trak_video_, atom_trak_audio_};
    const mp4_timeline* const lines[2] = {&m_videoTimeline, &m_audioTimeline};
    __int128 starts[2] = {}; // wide: clock times set by anyone may lie any distance apart
    bool have[2] = {};
    uint64_t reference = 0;
    bool referenced = false;
    for (int i = 0; i < 2; ++i) {
        if (!tracks[i] || tracks[i]->samples.empty() || !lines[i]->started())
            continue;
        if (!referenced) {
            reference = lines[i]->first_time();
            referenced = true;
        }
        // The difference of two unsigned clock times, read as signed.
        starts[i] = __int128(lines[i]->first_time()) - __int128(reference) + tracks[i]->first_shown_us();
        have[i] = true;
    }
    if (!have[0] || !have[1])
        return; // a single track starts the movie
    // With video first shown at clock time 5,000,000 us and sound at 5,120,000 us, the starts are
    // 0 and 120,000. The origin is 0, so the video gets start_ms 0 and the sound 120.
    const __int128 origin = std::min(starts[0], starts[1]);
    // A gap of exactly 60 s is still kept. The test also bounds the differences, which is what
    // lets the loop below narrow them to int64_t.
    if (std::max(starts[0], starts[1]) - origin > kMaxTrackStartGapUs) {
        std::printf("[MP4] tracks start more than %lld us apart: their clocks do not agree, both start at 0\n",
                    static_cast<long long>(kMaxTrackStartGapUs));
        return;
    }
    for (int i = 0; i < 2; ++i)
        tracks[i]->start_ms = uint64_t(av_rescale_rnd(int64_t(starts[i] - origin), 1, 1000, AV_ROUND_NEAR_INF));
}

void mp4_muxer::read_picture_order(atom_trak* trak, const uint8_t* data, size_t size, int codec)
{
    // Orders are of use only when the whole track has them: after one failure the flag stays down
    // and later pictures are not parsed.
    if (!trak->orders_known)
        return;
    const VQVideoCoding coding = vq_video_coding(uint8_t(codec));
    // The parser is made for one codec and one unbroken stream, so a change of format ends the
    // reading of orders too.
    if ((coding != VQ_CODING_H264 && coding != VQ_CODING_H265) || m_formatChanged) {
        trak->orders_known = false;
        return;
    }
    if (!m_pictureOrder)
        m_pictureOrder.reset(new mp4_picture_order(coding == VQ_CODING_H265));
    int32_t order = 0;
    // Every picture has to pass through here in decoding order, because an order count depends on
    // earlier pictures. The result goes to the last sample, so write_sample must have added it
    // before calling.
    if (!m_pictureOrder->next(data, size, &order))
        trak->orders_known = false;
    else
        trak->samples.back().order = order;
}

// Does nothing after the first call. ftyp takes m_h264 as it stands at this moment, which is why
// add_video_track sets the codec flags first. Both atoms go to the file at once, ahead of the
// first sample, and close supplies the size of mdat later.
void mp4_muxer::build_root_atom()
{
    if (m_root)
        return;
    m_root = new atom_basic(*this, nullptr);
    auto* ftyp = new atom_ftyp(*this, m_h264);
    m_root->add_child(ftyp);
    auto* mdat = new atom_mdat(*this);
    m_root->add_child(mdat);
    ftyp->write_to_file();
    mdat->write_to_file();
}

void mp4_muxer::add_video_track(unsigned time_scale, int width, int height, int codec)
{
    if (atom_trak_video_)
        return;
    m_videoTimeScale = time_scale;
    switch (vq_video_coding(uint8_t(codec))) {
    case VQ_CODING_H264: m_h264 = true; break;
    case VQ_CODING_H265: m_h265 = true; break;
    case VQ_CODING_MJPEG: m_mjpeg = true; break;
    default: break;
    }
    build_root_atom();
    // The two tracks share one moov and one mvhd, created by whichever track comes first. They
    // stay in memory until close.
    atom_basic* moov = m_root->find_child_atom("moov");
    if (!moov) {
        moov = new atom_moov(*this, "moov");
        m_root->add_child(moov);
    }
    if (!moov->find_child_atom("mvhd"))
        moov->add_child(new atom_mvhd(*this));
    // Track ids follow the order of arrival, starting at 1. The counter ends one past the last id
    // used, and close stores that in mvhd.
    atom_trak_video_ = new atom_trak(*this, ZK_TRAK_VIDEO, uint8_t(codec), m_nextTrackId++, time_scale, width, height);
    moov->add_child(atom_trak_video_);
}

void mp4_muxer::add_audio_track(unsigned time_scale, int channels, int bits, int codec)
{
    if (atom_trak_audio_)
        return;
    m_audioTimeScale = time_scale;
    build_root_atom();
    atom_basic* moov = m_root->find_child_atom("moov");
    if (!moov) {
        moov = new atom_moov(*this, "moov");
        m_root->add_child(moov);
    }
    if (!moov->find_child_atom("mvhd"))
        moov->add_child(new atom_mvhd(*this));
    // The last two arguments are channel count and sample width here, where a video track passes
    // its picture size.
    atom_trak_audio_ = new atom_trak(*this, ZK_TRAK_AUDIO, uint8_t(codec), m_nextTrackId++, time_scale, channels, bits);
    moov->add_child(atom_trak_audio_);
}

bool mp4_muxer::transcode_g726(const VQFrameHead& head, const uint8_t* payload)
{
    const uint32_t L = head.FrameSize;
    const uint32_t P = head.AudioHead.PackLen;
    const int rate = G726RateIndex(head.Codec);
    if (rate < 0 || !m_g726[rate] || !m_g711 || P == 0 || L % P != 0)
        return false;
    // Room for the worst case: at 16 kbit/s a code has 2 bits, so one byte yields four samples of
    // two bytes each. 80 bytes become 320 samples, or 640 bytes of PCM. Higher rates yield fewer.
    const size_t need = size_t(L) * 8;
    try {
        // The buffers only grow during a recording. The old block is released before the new one
        // is requested, as its contents are not needed.
        if (m_pcm.size() * sizeof(int16_t) < need) {
            std::vector<int16_t>().swap(m_pcm);
            m_pcm.resize(need / sizeof(int16_t) + 1);
        }
        if (m_out.size() < need + VQ_FRAME_HEAD_SIZE) {
            std::vector<uint8_t>().swap(m_out);
            m_out.resize(need + VQ_FRAME_HEAD_SIZE);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Tells whether packs start with a 4-byte head: 00 01, then the length of the rest in 16-bit
    // words, low byte first. A pack of 164 bytes would start 00 01 50 00, since (164 - 4) / 2 =
    // 80. Only the first pack is tested, and the answer holds for the whole frame.
    const bool packHeads = L >= 4 && P >= 4 && payload[0] == 0x00 && payload[1] == 0x01 && (P - 4) / 2 == vq::LoadLe16(payload + 2);
    const uint32_t skip = packHeads ? 4 : 0;
    size_t samples = 0;
    // G.726 is adaptive: each code is decoded from the state the earlier ones left, so the packs
    // must go through the same decoder in order.
    for (uint32_t pack = 0; pack < L / P; ++pack) {
        const uint8_t* codes = payload + size_t(pack) * P + skip;
        const int got = g726_decode(m_g726[rate], m_pcm.data() + samples, codes, int(P - skip));
        if (got <= 0)
            return false;
        samples += size_t(got);
    }
    const int bytes = g711_encode(m_g711, m_out.data() + VQ_FRAME_HEAD_SIZE, m_pcm.data(), int(samples));
    // The length must fit the 16-bit PackLen. An empty payload also ends here, with zero bytes
    // encoded.
    if (bytes <= 0 || bytes > 0xFFFF)
        return false;
    // Time and the other fields carry over from the source. PackLen equals FrameSize, which makes
    // the result a single pack.
    VQFrameHead out = head;
    out.Codec = VQ_ACODEC_ALAW;
    out.FrameSize = uint32_t(bytes);
    out.AudioHead.PackLen = uint16_t(bytes);
    std::memcpy(m_out.data(), &out, VQ_FRAME_HEAD_SIZE);
    return true;
}

int mp4_muxer::WriteFrame(void* frame, int& size)
{
    if (!is_open() || !frame || size < VQ_FRAME_HEAD_SIZE)
        return -1;
    const auto* in = static_cast<const VQFrameHead*>(frame);
    if (uint64_t(in->FrameSize) > uint64_t(size - VQ_FRAME_HEAD_SIZE))
        return -1; // the payload would run past the caller's buffer
    const uint8_t* start = static_cast<const uint8_t*>(frame);
    VQFrameHead head;
    std::memcpy(&head, start, VQ_FRAME_HEAD_SIZE);
    const uint8_t* payload = start + VQ_FRAME_HEAD_SIZE;
    uint32_t L = head.FrameSize;

    if (head.FrameType == VQ_FRAME_A) {
        if (G726RateIndex(head.Codec) >= 0) {
            if (!transcode_g726(head, payload))
                return -1;
            // From here on the frame is the A-law one in m_out. All four variables have to move
            // together, because the record below is copied from start.
            start = m_out.data();
            std::memcpy(&head, start, VQ_FRAME_HEAD_SIZE);
            payload = start + VQ_FRAME_HEAD_SIZE;
            L = head.FrameSize;
        }
        // Comes after the conversion, so that the track is created with the codec actually stored.
        if (!m_audioAdded) {
            add_audio_track(head.AudioHead.SampleRate, head.AudioHead.Channels, head.AudioHead.BitsPerSample,
                            head.Codec);
            m_audioAdded = true;
        }
        // Drops the same 4-byte head from sound that was not converted: 324 bytes starting 00 01
        // A0 00 leave 320. Only payload and L move; head.FrameSize and the record still include
        // those bytes.
        if (L >= 4 && payload[0] == 0x00 && payload[1] == 0x01 && (L - 4) / 2 == vq::LoadLe16(payload + 2) &&
            head.Codec != VQ_ACODEC_AAC && head.Codec != VQ_ACODEC_FLAC) {
            payload += 4;
            L -= 4;
        }
    } else {
        if (!m_videoAdded) {
            add_video_track(m_videoTimeScale, head.VideoHead.Width, head.VideoHead.Height, head.Codec);
            m_videoAdded = true;
        }
    }

    if (!m_firstTaken) {
        std::memcpy(m_firstHead, &head, VQ_FRAME_HEAD_SIZE);
        m_firstTaken = true;
    } else if (head.FrameType != VQ_FRAME_A) {
        const auto* first = reinterpret_cast<const VQFrameHead*>(m_firstHead);
        if (head.Codec != first->Codec || head.VideoHead.Width != first->VideoHead.Width ||
            head.VideoHead.Height != first->VideoHead.Height)
            m_formatChanged = true;
    }

    // The frame record: the header and the first 8 payload bytes (zeros past a short payload).
    uint8_t record[kMp4FrameRecordSize] = {};
    std::memcpy(record, start, VQ_FRAME_HEAD_SIZE);
    std::memcpy(record + VQ_FRAME_HEAD_SIZE, start + VQ_FRAME_HEAD_SIZE,
                std::min<uint32_t>(head.FrameSize, kMp4FrameRecordSize - VQ_FRAME_HEAD_SIZE));

    // The flag is not taken back within a recording, so samples keep their trailer even if the
    // first format returns.
    if (m_formatChanged && head.FrameType != VQ_FRAME_A) {
        // After a change of codec or picture size every video sample carries its own
        // frame header as a trailer, so that a reader sees where the format changes.
        if (uint64_t(L) + 2 * VQ_FRAME_HEAD_SIZE > uint64_t(VQ_FRAME_BUFFER_CAPACITY))
            return -1;
        if (m_scratch.empty())
            m_scratch.resize(VQ_FRAME_BUFFER_CAPACITY);
        VQFrameHead scratchHead = head;
        // The outer header counts the trailer, while the trailer itself keeps the original size: a
        // payload of 1000 bytes gives 1040 in front and 1000 at the end.
        scratchHead.FrameSize = L + VQ_FRAME_HEAD_SIZE;
        std::memcpy(m_scratch.data(), &scratchHead, VQ_FRAME_HEAD_SIZE);
        std::memcpy(m_scratch.data() + VQ_FRAME_HEAD_SIZE, payload, L);
        std::memcpy(m_scratch.data() + VQ_FRAME_HEAD_SIZE + L, &head, VQ_FRAME_HEAD_SIZE);
        // The record has to state the size of the sample as stored, trailer included.
        std::memcpy(record, m_scratch.data(), VQ_FRAME_HEAD_SIZE);
        payload = m_scratch.data() + VQ_FRAME_HEAD_SIZE;
        L += VQ_FRAME_HEAD_SIZE;
    }

    write_sample(reinterpret_cast<const char*>(payload), int(L), reinterpret_cast<const char*>(record),
                 kMp4FrameRecordSize, head.Time, head.FrameType, head.Codec,
                 !(head.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY));
    // write_sample returns nothing, so a failed write is noticed only here.
    return io_failed() ? -1 : 0;
}

void mp4_muxer::write_sample(const char* data, int size, const char* record, int record_size,
                             unsigned long long time, int type, int codec, bool shown)
{
    const bool audio = type == VQ_FRAME_A;
    atom_trak* trak = audio ? atom_trak_audio_ : atom_trak_video_;
    if (!trak)
        return;
    // Has to be taken before anything is written: it is the sample's offset in the file.
    const long long offset = ftell();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    int written = size;
    if (audio) {
        const char* body = data;
        if (codec == VQ_ACODEC_AAC && size >= 7 && bytes[0] == 0xFF && (bytes[1] & 0xF0) == 0xF0) {
            body += 7;
            written -= 7;
        }
        write(body, written);
    } else if (IsH26x(codec)) {
        // The count can differ from size, since start codes of three or four bytes become lengths
        // of four. The sample table needs the bytes really written.
        written = ff_avc_parse_nal_units(bytes, size, *this);
    } else {
        write(data, size);
    }

    // Each time is rounded once from the track's start, so that rounding never adds up.
    const int64_t place = (audio ? m_audioTimeline : m_videoTimeline).next(time);
    // Microseconds to track ticks: 40,000 us at 90000 ticks per second are 3600, and 33,333 us are
    // 2999.97, rounded to 3000.
    const int64_t ticks = av_rescale_rnd(place, int64_t(trak->time_scale), 1000000, AV_ROUND_NEAR_INF);
    trak->update_samle_info(offset, written, ticks, !audio && type == VQ_FRAME_I, shown);
    // Overwritten with each sound sample, so at close it describes the last one, which has no
    // successor to measure its length by.
    if (audio)
        trak->last_duration = SoundSampleCount(codec, written, trak->channels, trak->bits);
    else
        read_picture_order(trak, bytes, size_t(size), codec);

    if (!trak->has_first_sample() &&
        ((audio && codec == VQ_ACODEC_AAC) || (!audio && type == VQ_FRAME_I && IsH26x(codec))))
        trak->set_first_sample(bytes, size_t(size));
    // WriteFrame passes one record per sample, which keeps record n with sample n.
    if (record && record_size)
        trak->add_extra_data(record, record_size);
}

void mp4_muxer::write_free_tag()
{
    // The tracks are gathered first because the box head, written before them, already states
    // their number and the total size.
    std::vector<atom_trak*> taken;
    uint64_t recordBytes = 0;
    for (atom_trak* t : {atom_trak_video_, atom_trak_audio_})
        if (t && !t->records.empty()) {
            taken.push_back(t);
            recordBytes += t->records.size();
        }
    if (taken.empty())
        return;
    mp4_box_buffer head;
    // 16 bytes of box head, 24 for each track's entry, then the records: one track with 100
    // records of 48 bytes gives 16 + 24 + 4800 = 4840.
    head.u32(uint32_t(24 * taken.size() + recordBytes + 16));
    // Players skip a box of this type, so the records do not disturb them.
    head.fourcc("free");
    head.u32(uint32_t(taken.size()));
    head.u32(0);
    write(reinterpret_cast<const char*>(head.data()), int(head.size()));
    for (atom_trak* t : taken) {
        mp4_box_buffer e;
        // The position of this entry itself, taken before it is written. The track's records
        // follow directly after its 24 bytes.
        const long long pos = ftell();
        e.u32(t->track_id);
        e.u32(uint32_t(t->samples.size()));
        e.u32(uint32_t(t->records.size()));
        e.u32(0);
        e.u64(uint64_t(pos));
        write(reinterpret_cast<const char*>(e.data()), int(e.size()));
        // Large record blocks go out in pieces that fit an int.
        const char* p = reinterpret_cast<const char*>(t->records.data());
        size_t left = t->records.size();
        while (left) {
            const size_t n = std::min<size_t>(left, 1u << 30);
            write(p, int(n));
            p += n;
            left -= n;
        }
    }
}
