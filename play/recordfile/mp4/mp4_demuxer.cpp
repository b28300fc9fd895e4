/*
 * Opens an MP4 file and hands out its frames, each as a VQFrameHead followed by its payload.
 * open() walks the boxes and picks the tracks; a plain file then takes its heads from the stored
 * frame records, while a fragmented one has its samples gathered from the fragments and its heads
 * made anew. In a plain file the file position is the reading state: a seek moves it, and
 * read_plain() looks up the sample that lies there. In a fragmented file each sample list keeps
 * its own next sample. The tracks belong to the box tree, so close() drops them with it.
 */
#include "mp4/mp4_demuxer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "mp4/atom_header.h"
#include "mp4/atom_sample_table.h"
#include "toolkit/vq_parameter_sets.h"
#include "toolkit/vq_adts.h"
#include "toolkit/vq_bitstream.h"
#include "toolkit/vq_byte_order.h"
#include "toolkit/vq_frame_head.h"

namespace {

// Bytes looked at from each end of the file to tell its kind.
constexpr int kProbeBytes = 64;
// Keeps the sizes of fragment samples well inside the `int` that read() takes.
constexpr uint32_t kMaxSampleSize = 1u << 30;
constexpr int kDefaultFps = 25;
// A decoder holds at most 16 pictures back: the latest picture is among the last 17 decoded.
constexpr uint64_t kReorderedAtMost = 17;


bool Contains(const uint8_t* data, int size, const char* pattern)
{
    // Compares raw bytes at each position, zeros included; the pattern must be at least four
    // characters long.
    for (int i = 0; i + 4 <= size; ++i)
        if (std::memcmp(data + i, pattern, 4) == 0)
            return true;
    return false;
}

bool IsH26x(uint8_t codec)
{
    const VQVideoCoding c = vq_video_coding(codec);
    return c == VQ_CODING_H264 || c == VQ_CODING_H265;
}

} // namespace

mp4_demuxer::mp4_demuxer(const char* path) : mp4file(nullptr, true)
{
    // The result is not passed on: after a failure there is no box tree, and reads and seeks
    // return -1.
    if (path)
        open(path);
}

mp4_demuxer::~mp4_demuxer()
{
    close();
}

int mp4_demuxer::close()
{
    // m_video, m_audio and the trex pointers of the fragment states point into this tree, so they
    // are reset along with it.
    if (m_root) {
        m_root->delete_child_atom();
        delete m_root;
    }
    m_root = nullptr;
    m_audio = m_video = nullptr;
    // 1 means that no mark is waiting; 0 makes the next video frame of a plain file
    // reference-only.
    m_referenceMark = 1;
    m_pendingPosition = 0;
    m_fps = 0;
    m_fileSize = 0;
    m_tfhdSeen = false;
    m_trackId = 0;
    m_baseDataOffset = m_moofStart = m_runningDataOffset = 0;
    m_defaultDescription = m_defaultDuration = m_defaultSize = m_defaultFlags = 0;
    m_videoFrag = m_audioFrag = frag_track_state{};
    m_videoSamples.clear();
    m_audioSamples.clear();
    // The swap gives the memory back, which clear() would not.
    std::vector<uint8_t>().swap(m_paramSets);
    mp4file::close();
    return 0;
}

// Gives -5 when "IMKH" is among the first 64 bytes, 0 when the last 64 hold the frame magic, and
// -6 otherwise, also for a file shorter than that. open_file() acts on -5 alone.
int mp4_demuxer::get_mp4_file_type()
{
    uint8_t buf[kProbeBytes];
    int result = -6;
    if (fseek(0, SEEK_SET) == 0 && read(reinterpret_cast<char*>(buf), kProbeBytes) == 1) {
        if (Contains(buf, kProbeBytes, "IMKH")) {
            result = -5;
        } else if (fseek(-kProbeBytes, SEEK_END) == 0 && read(reinterpret_cast<char*>(buf), kProbeBytes) == 1) {
            result = Contains(buf, kProbeBytes, VQ_FRAME_MAGIC_PLAIN) ? 0 : -6;
        }
    }
    // The box walk starts at the current position, so the file must stand at its beginning again.
    fseek(0, SEEK_SET);
    return result;
}

int mp4_demuxer::open(const char* path)
{
    close();
    int result;
    try {
        result = open_file(path);
    } catch (const std::bad_alloc&) {
        // Tables are bounded by their boxes, but a large file's may still not fit in the
        // memory at hand: that file cannot be read here.
        result = -1;
    }
    // A failure can leave half a tree behind; closing brings the object back to its empty state.
    if (result != 0)
        close();
    return result;
}

int mp4_demuxer::open_file(const char* path)
{
    const int r = mp4file::open(path, true);
    if (r != 0)
        return r;
    if (get_mp4_file_type() == -5)
        return -5;
    m_fileSize = stat_size();
    if (m_fileSize < 0)
        return -1;
    // The root has no parent, and that is how the walk tells a top-level `moof` from a nested one.
    m_root = new atom_basic(*this, nullptr);
    if (const int rc = mp4_read_children(m_root, *this, m_fileSize, nullptr); rc != 0)
        return rc;
    // Nothing may move the file before this call: after a walk that met a `moof`, parsing goes on
    // from where it stopped.
    return do_after_read_all(m_fileSize);
}

const uint8_t* mp4_demuxer::record(const atom_trak* t, size_t i) const
{
    // Needs `i` below the table's size. build_chunks_read() allows no more samples than there are
    // records, so the 48 bytes exist: record 2 starts at byte 96.
    return t->records.data() + i * kMp4FrameRecordSize;
}

int mp4_demuxer::do_after_read_all(long long file_size)
{
    std::vector<atom_basic*> traks;
    m_root->find_all_child_atom("trak", traks);
    // With several tracks of one kind the last one is used.
    for (atom_basic* b : traks) {
        auto* t = static_cast<atom_trak*>(b);
        if (t->kind == ZK_TRAK_VIDEO)
            m_video = t;
        else if (t->kind == ZK_TRAK_AUDIO)
            m_audio = t;
    }
    if (!m_video)
        return -1;
    auto* frame_records = static_cast<atom_free*>(m_root->find_child_atom("free"));

    if (m_root->fragmented()) {
        std::vector<atom_basic*> trexes;
        m_root->find_all_child_atom("trex", trexes);
        for (atom_basic* b : trexes) {
            auto* x = static_cast<atom_trex*>(b);
            // The trex box holds the defaults that a fragment may leave out. Without one for the
            // video track the fragments are not parsed.
            if (m_audio && x->track_id == m_audio->track_id)
                m_audioFrag.trex = x;
            if (x->track_id == m_video->track_id)
                m_videoFrag.trex = x;
        }
        if (m_videoFrag.trex)
            return parse_fmp4_file(file_size);
        return frame_records ? -1 : -2;
    }
    if (!frame_records)
        return -2;
    if (frame_records->entries().empty())
        return -1;

    // Each track takes over its own records: one 48-byte record per sample. A track can
    // use no more samples than it has records, so its tables are read only that far.
    for (atom_trak* t : {m_video, m_audio}) {
        if (!t)
            continue;
        bool found = false;
        // The first entry with the track's id is taken, and the swap moves its bytes without a
        // copy.
        for (atom_free::entry& e : frame_records->entries())
            if (e.track_id == t->track_id && !found) {
                t->records.swap(e.data);
                found = true;
            }
        const size_t records = t->records.size() / kMp4FrameRecordSize;
        if (!found || t->build_chunks_read(uint32_t(std::min<size_t>(records, UINT32_MAX))) != 0)
            return -1;
        // Later code reads these records as frame heads without testing them again, so each one in
        // use is checked here.
        for (size_t i = 0; i < t->table.size(); ++i)
            if (!vq_has_frame_magic(reinterpret_cast<const VQFrameHead*>(record(t, i))))
                return -1;
    }

    auto* mdat = static_cast<atom_mdat*>(m_root->find_child_atom("mdat"));
    // Leaves the file at the first byte of the media data, where the first ReadFrame() looks for a
    // sample.
    if (!mdat || fseek(mdat->payload_position(), SEEK_SET) != 0)
        return -1;

    // Key-frame index of the video track.
    atom_trak* v = m_video;
    size_t k = 0;
    for (size_t i = 0; i < v->table.size(); ++i)
        if (vq_is_key_frame(record(v, i)[4]))
            ++k;
    auto* stss = static_cast<atom_stss*>(v->find_child_atom("stss"));
    const size_t s = stss ? stss->numbers.size() : 0;
    v->key_index.clear();
    // The two counts decide which source is used. When stss lists as many samples as the records
    // have key frames, its numbers serve; otherwise the index comes from the records' frame types.
    // A track of key frames without stss has s = 0 and so takes this way.
    if (s != k) {
        uint64_t lastI = 0;
        bool haveI = false;
        for (size_t i = 0; i < v->table.size(); ++i) {
            const auto* h = reinterpret_cast<const VQFrameHead*>(record(v, i));
            if (h->FrameType == VQ_FRAME_I) {
                v->key_index.push_back({h->Time, v->table.offset(i), v->table.offset(i), false});
                lastI = v->table.offset(i);
                haveI = true;
            } else if (h->FrameType == VQ_FRAME_V) {
                // A V frame with no I frame before it is its own starting point.
                v->key_index.push_back({h->Time, v->table.offset(i), haveI ? lastI : v->table.offset(i), false});
            }
        }
    } else if (stss) {
        for (uint32_t number : stss->numbers) {
            // The numbers count from 1 while the table and the records count from 0, so 0 has no
            // sample.
            if (number == 0 || number > v->table.size())
                return -1;
            const auto* h = reinterpret_cast<const VQFrameHead*>(record(v, number - 1));
            const uint64_t off = v->table.offset(number - 1);
            v->key_index.push_back({h->Time, off, off, false});
        }
    }
    return 0;
}

bool mp4_demuxer::unparse_in_place(uint8_t* data, uint32_t size)
{
    // Each 4-byte length becomes the start code 00 00 00 01, which is just as long, so nothing
    // moves. A sample of 12 bytes with two units of 2 bytes is walked as 4 + 2 + 4 + 2 and ends
    // exactly at 12. A length that runs past the end, or bytes left over, give false, with the
    // units before that already changed.
    uint64_t pos = 0;
    while (pos + 4 <= size) {
        const uint32_t d = vq::LoadBe32(data + pos);
        // The loop's condition ensures that `size - pos - 4` does not drop below 0.
        if (uint64_t(d) > size - pos - 4)
            return false;
        data[pos] = data[pos + 1] = data[pos + 2] = 0;
        data[pos + 3] = 1;
        pos += 4 + uint64_t(d);
    }
    return pos == size;
}

int mp4_demuxer::ReadFrame(void* frame, int& size, int capacity)
{
    size = 0;
    // The capacity must hold at least a head; both readers subtract the head's size from it
    // without testing again.
    if (!is_open() || !m_root || !frame || capacity < VQ_FRAME_HEAD_SIZE)
        return -1;
    auto* out = static_cast<uint8_t*>(frame);
    return m_root->fragmented() ? read_fragmented(out, size, capacity) : read_plain(out, size, capacity);
}

int mp4_demuxer::read_plain(uint8_t* out, int& size, int capacity)
{
    const long long pos = ftell();
    if (pos < 0)
        return -1;
    const uint64_t p = uint64_t(pos);
    atom_trak* track = nullptr;
    size_t index = 0;
    // The quick way for reading straight on: the next sample of a track is expected at the file
    // position. It also tells apart samples of one track that start at the same offset.
    for (atom_trak* t : {m_video, m_audio})
        if (!track && t && t->cursor < t->table.size() && t->table.offset(t->cursor) == p) {
            track = t;
            index = t->cursor;
        }
    for (atom_trak* t : {m_video, m_audio}) {
        if (track || !t)
            continue;
        // After a seek the cursors no longer match the position, so the sample is looked up by its
        // offset. A position where no sample starts ends the reading.
        const size_t i = t->table.find(p);
        if (i != mp4_sample_index::npos) {
            track = t;
            index = i;
        }
    }
    if (!track)
        return -1;

    const uint32_t sampleSize = track->table.sample_size(index);
    const uint64_t room = uint64_t(capacity) - VQ_FRAME_HEAD_SIZE;
    VQFrameHead head;
    std::memcpy(&head, record(track, index), VQ_FRAME_HEAD_SIZE);

    if (track == m_video) {
        // Used once: SeekByTime() or GetTimeRange() set it for a frame that is only there to
        // decode the one after it.
        if (m_referenceMark == 0) {
            head.Flags |= VQ_FRAME_FLAG_REFERENCE_ONLY;
            m_referenceMark = 1;
        }
        uint8_t* payload = out + VQ_FRAME_HEAD_SIZE;
        uint32_t length;
        if (IsH26x(head.Codec)) {
            // The stored sample has lengths in front of its units; they are turned into start
            // codes right in the caller's buffer, and the size stays the same.
            if (sampleSize > room || read(reinterpret_cast<char*>(payload), int(sampleSize)) != 1 ||
                !unparse_in_place(payload, sampleSize))
                return -1;
            length = sampleSize;
        } else {
            if (head.FrameSize > room || read(reinterpret_cast<char*>(payload), int(head.FrameSize)) != 1)
                return -1;
            length = head.FrameSize;
        }
        head.FrameSize = length;
        std::memcpy(out, &head, VQ_FRAME_HEAD_SIZE);
        size = VQ_FRAME_HEAD_SIZE + int(length);
    } else {
        // A sound sample can lack the first bytes of its frame; the record keeps them in its bytes
        // 40 to 47. AAC takes back 7. Other sound takes back 4 when they read 00 01 and then half
        // the sample's size, low byte first: for 320 bytes that is A0 00, or 160.
        const uint8_t* rec = record(track, index);
        int prefix = VQ_FRAME_HEAD_SIZE;
        if (head.Codec == VQ_ACODEC_AAC)
            prefix = VQ_FRAME_HEAD_SIZE + 7;
        else if (rec[40] == 0x00 && rec[41] == 0x01 && sampleSize / 2 == uint32_t(rec[42] | (rec[43] << 8)))
            prefix = VQ_FRAME_HEAD_SIZE + 4;
        if (uint64_t(sampleSize) + uint64_t(prefix) > uint64_t(capacity))
            return -1;
        std::memcpy(out + VQ_FRAME_HEAD_SIZE, rec + VQ_FRAME_HEAD_SIZE, size_t(prefix - VQ_FRAME_HEAD_SIZE));
        if (sampleSize && read(reinterpret_cast<char*>(out + prefix), int(sampleSize)) != 1)
            return -1;
        // The record's size is replaced by what is really handed out, the restored bytes included.
        head.FrameSize = uint32_t(prefix - VQ_FRAME_HEAD_SIZE) + sampleSize;
        std::memcpy(out, &head, VQ_FRAME_HEAD_SIZE);
        size = prefix + int(sampleSize);
    }
    // Set after both ways of finding the sample, so that one lookup after a seek is enough to read
    // straight on again.
    track->cursor = index + 1;
    if (track == m_video && m_pendingPosition) {
        const long long target = m_pendingPosition;
        m_pendingPosition = 0;
        if (fseek(target, SEEK_SET) != 0)
            return -1;
    }
    return 0;
}

uint64_t mp4_demuxer::presentation_us(const atom_trak* t, const mp4_fragment_samples::sample& s)
{
    // A picture shown before time 0 (a negative offset on the first pictures) is shown at 0.
    const int64_t shown = int64_t(std::min<uint64_t>(s.time, INT64_MAX / 2)) + s.composition;
    return track_us(t, uint64_t(std::max<int64_t>(shown, 0)));
}

uint64_t mp4_demuxer::track_us(const atom_trak* t, uint64_t time)
{
    const int64_t us = av_rescale_rnd(int64_t(std::min<uint64_t>(time, INT64_MAX)), 1000000, int64_t(t->time_scale),
                                      AV_ROUND_NEAR_INF);
    // av_rescale_rnd reports an overflow as a negative number, which becomes 0 here.
    return us < 0 ? 0 : uint64_t(us);
}

int mp4_demuxer::read_fragmented(uint8_t* out, int& size, int capacity)
{
    if (m_videoSamples.empty())
        return -1;
    const bool videoLeft = !m_videoSamples.at_end();
    const bool audioLeft = !m_audioSamples.at_end();
    if (!videoLeft && !audioLeft)
        return -1;
    const uint64_t videoNo = m_videoSamples.next();
    const uint64_t audioNo = m_audioSamples.next();
    const mp4_fragment_samples::sample v = videoLeft ? m_videoSamples.at(videoNo) : mp4_fragment_samples::sample{};
    const mp4_fragment_samples::sample a = audioLeft ? m_audioSamples.at(audioNo) : mp4_fragment_samples::sample{};
    // The sample that lies first in the file goes first, and video wins a tie: with video at 5000
    // and sound at 4000 the sound is read. This keeps the reading moving forward in an interleaved
    // file.
    const bool takeVideo = videoLeft && (!audioLeft || a.offset >= v.offset);
    const uint64_t room = uint64_t(capacity) - VQ_FRAME_HEAD_SIZE;

    if (takeVideo) {
        const int kind = m_video->codec_kind;
        if (kind != ZK_CODEC_H264 && kind != ZK_CODEC_H265 && kind != ZK_CODEC_MP4V)
            return -1;
        // A key frame may need the parameter sets in front: the sample is read behind
        // room for them and moved up when it carries its own.
        const size_t sets = v.key && kind != ZK_CODEC_MP4V ? m_paramSets.size() : 0;
        // Room is asked for both, even if the sets turn out not to be needed, because the sample
        // is first read behind their place.
        if (uint64_t(v.size) + sets > room)
            return -1;
        uint8_t* payload = out + VQ_FRAME_HEAD_SIZE;
        uint8_t* sample = payload + sets;
        if (fseek((long long)v.offset, SEEK_SET) != 0 || (v.size && read(reinterpret_cast<char*>(sample), int(v.size)) != 1))
            return -1;
        if (kind != ZK_CODEC_MP4V && vq_write_mp4_to_annexb(sample, int(v.size)) != 0)
            return -1;
        uint32_t length = v.size;
        // With 40 bytes of sets and a sample of 1000, the sample is read at payload + 40. If it
        // has its own sets it moves to the front and the length stays 1000; otherwise the sets
        // fill the gap and the length is 1040.
        if (sets) {
            if (vq::PayloadHasSequenceParameterSet(sample, v.size, kind == ZK_CODEC_H265)) {
                std::memmove(payload, sample, v.size);
            } else {
                std::memcpy(payload, m_paramSets.data(), sets);
                length += uint32_t(sets);
            }
        }
        const uint8_t codec =
            kind == ZK_CODEC_H264 ? VQ_CODEC_H264 : kind == ZK_CODEC_H265 ? VQ_CODEC_H265 : VQ_CODEC_MJPEG;
        // There are no stored records here: the frame number is the sample's place in the list,
        // and the type follows from its key mark.
        const VQFrameHead head =
            vq::MakeVideoFrameHead(v.key ? VQ_FRAME_I : VQ_FRAME_P, codec, uint32_t(videoNo), length,
                                   presentation_us(m_video, v),
                                   VQVideoHead{uint16_t(m_video->width), uint16_t(m_video->height), uint8_t(m_fps), 0, 0});
        std::memcpy(out, &head, VQ_FRAME_HEAD_SIZE);
        size = VQ_FRAME_HEAD_SIZE + int(length);
        // Moved on only after success, so a failed read, for example into too small a buffer,
        // leaves the same sample next.
        m_videoSamples.set_next(videoNo + 1);
        return 0;
    }

    if (m_audio->codec_kind != ZK_CODEC_AAC)
        return -1;
    const uint32_t frameLength = a.size + uint32_t(kAdtsHeaderSize);
    if (uint64_t(a.size) + kAdtsHeaderSize > room)
        return -1;
    // The samples hold AAC without ADTS headers, so one is written in front from the track's
    // settings, and the frame grows by its size.
    uint8_t* adts = out + VQ_FRAME_HEAD_SIZE;
    if (!vq_write_adts_header(adts, m_audio->aac_profile, m_audio->aac_sampling_index, m_audio->aac_channel_config,
                              a.size))
        return -1;
    if (fseek((long long)a.offset, SEEK_SET) != 0 ||
        (a.size && read(reinterpret_cast<char*>(adts + kAdtsHeaderSize), int(a.size)) != 1))
        return -1;
    const VQFrameHead head = vq::MakeAudioFrameHead(
        VQ_FRAME_A, VQ_ACODEC_AAC, uint32_t(audioNo), frameLength, track_us(m_audio, a.time),
        VQAudioHead{m_audio->sample_rate, uint8_t(m_audio->channels), uint8_t(m_audio->sample_size_bits),
                    uint16_t(frameLength)});
    std::memcpy(out, &head, VQ_FRAME_HEAD_SIZE);
    size = VQ_FRAME_HEAD_SIZE + int(frameLength);
    m_audioSamples.set_next(audioNo + 1);
    return 0;
}

int mp4_demuxer::parse_fmp4_file(long long file_size)
{
    // Empties both lists, so that no part of a broken fragment can be read.
    auto fail = [this]() {
        m_videoSamples.clear();
        m_audioSamples.clear();
        return -1;
    };
    // Starts at the first `moof`, where the box walk left the file. A refused box keeps its own
    // code; other failures become -1.
    if (const int rc = parse_default_atom(file_size, 0); rc != 0)
        return rc == kMp4BoxRefused ? (fail(), rc) : fail();
    // These values go into each frame head or divide its times, so a track without them cannot be
    // handed out.
    if (m_video->codec_kind == ZK_CODEC_UNKNOWN || !m_video->time_scale || !m_video->width || !m_video->height ||
        m_videoSamples.empty())
        return fail();
    if (m_audio && (m_audio->codec_kind == ZK_CODEC_UNKNOWN || !m_audio->time_scale || !m_audio->sample_size_bits ||
                    !m_audio->sample_rate || !m_audio->channels))
        return fail();
    // Samples divided by the start of the last one: 251 samples, the last at 10 seconds, give 25.
    // The cap of 255 fits the one byte the head has for it; when the last sample starts at 0 the
    // default is used.
    const uint64_t last = track_us(m_video, m_videoSamples.at(m_videoSamples.total() - 1).time);
    m_fps = last ? int(std::min<uint64_t>(m_videoSamples.total() * 1000000 / last, 255)) : kDefaultFps;
    // Other programs keep the parameter sets only in the sample description. One that
    // cannot be read leaves the frames as they are.
    m_paramSets.clear();
    const int kind = m_video->codec_kind;
    if ((kind == ZK_CODEC_H264 || kind == ZK_CODEC_H265) && !m_video->decoder_config.empty() &&
        !vq::Mp4ParameterSetsToAnnexB(m_video->decoder_config.data(), m_video->decoder_config.size(),
                                      kind == ZK_CODEC_H265, &m_paramSets))
        m_paramSets.clear();
    return 0;
}

// Goes down into `moof` and `traf` and passes over other boxes it does not use. `end` is a
// position in the file, not a length. The members carry the state from box to box: tfhd chooses
// the track and its defaults, tfdt sets its time, and each trun adds samples from there.
int mp4_demuxer::parse_default_atom(long long end, int depth)
{
    if (depth > kMaxBoxDepth)
        return -1;
    for (;;) {
        const long long start = ftell();
        if (start < 0)
            return -1;
        if (end - start < 8)
            return 0;
        uint8_t h[16];
        if (read(reinterpret_cast<char*>(h), 8) != 1)
            return -1;
        uint64_t size = vq::LoadBe32(h);
        long long header = 8;
        if (size == 1) {
            if (end - start < 16 || read(reinterpret_cast<char*>(h + 8), 8) != 1)
                return -1;
            size = (uint64_t(vq::LoadBe32(h + 8)) << 32) | vq::LoadBe32(h + 12);
            header = 16;
        }
        if (size < uint64_t(header) || size > uint64_t(end - start))
            return -1;
        const long long payload = (long long)size - header;
        const std::string type(reinterpret_cast<const char*>(h + 4), 4);
        if (type == "moof" || type == "traf") {
            if (type == "moof") {
                // Each `moof` needs its own tfhd before a run is accepted, and its data offsets
                // start from its own first byte.
                m_tfhdSeen = false;
                m_moofStart = m_runningDataOffset = uint64_t(start);
            }
            if (const int rc = parse_default_atom(start + (long long)size, depth + 1); rc != 0)
                return rc;
        } else if (type == "tfhd" || type == "tfdt" || type == "trun") {
            std::vector<uint8_t> p;
            // Tested before the buffer is made, so that a claimed size cannot ask for unbounded
            // memory.
            if (payload > (type == "trun" ? kMaxTrackRunPayload : kMaxFragmentHeadPayload)) {
                std::printf("[mp4] %s box of %lld bytes is past its bound: file refused\n", type.c_str(), payload);
                return kMp4BoxRefused;
            }
            if (payload < 4)
                return -1;
            p.resize(size_t(payload));
            if (read(reinterpret_cast<char*>(p.data()), int(payload)) != 1)
                return -1;
            mp4_payload_reader r(p.data(), p.size());
            const uint32_t version = r.u8();
            const uint32_t flags = r.u24();
            if (type == "tfhd") {
                const uint32_t id = r.u32();
                frag_track_state* st = nullptr;
                if (id == m_video->track_id && m_videoFrag.trex)
                    st = &m_videoFrag;
                else if (m_audio && id == m_audio->track_id && m_audioFrag.trex)
                    st = &m_audioFrag;
                if (!st)
                    return -1;
                m_tfhdSeen = true;
                m_trackId = id;
                // Three ways to find the data: a base given here, the start of this `moof`, or the
                // end of the run before it, which for the first run is also the start of the
                // `moof`.
                if (flags & 0x000001)
                    m_baseDataOffset = r.u64();
                else if (flags & 0x020000)
                    m_baseDataOffset = m_moofStart;
                else
                    m_baseDataOffset = m_runningDataOffset;
                // Each field is present only when its bit is set, and reading moves on only then,
                // so these lines must stay in the order of the fields in the box.
                m_defaultDescription = (flags & 0x000002) ? r.u32() : st->trex->default_sample_description_index;
                m_defaultDuration = (flags & 0x000008) ? r.u32() : st->trex->default_sample_duration;
                m_defaultSize = (flags & 0x000010) ? r.u32() : st->trex->default_sample_size;
                m_defaultFlags = (flags & 0x000020) ? r.u32() : st->trex->default_sample_flags;
            } else if (type == "tfdt") {
                // Replaces the running time. Without a tfdt the track goes on from the end of its
                // last run.
                const uint64_t t = version == 1 ? r.u64() : r.u32();
                if (m_tfhdSeen && m_trackId == m_video->track_id)
                    m_videoFrag.decode_time = t;
                else if (m_tfhdSeen && m_audio && m_trackId == m_audio->track_id)
                    m_audioFrag.decode_time = t;
            } else {
                const bool video = m_tfhdSeen && m_trackId == m_video->track_id;
                const bool audio = m_tfhdSeen && m_audio && m_trackId == m_audio->track_id;
                if (!video && !audio)
                    return -1;
                frag_track_state& st = video ? m_videoFrag : m_audioFrag;
                mp4_fragment_samples& list = video ? m_videoSamples : m_audioSamples;
                const uint32_t count = r.u32();
                uint64_t offset = m_baseDataOffset;
                // The offset is signed: FFFFFFF8 is -8 and turns a base of 5000 into 4992. A
                // result below 0 wraps to a huge number, which the test against the file size
                // refuses.
                if (flags & 0x000001)
                    offset += uint64_t(int64_t(int32_t(r.u32())));
                const bool firstFlags = flags & 0x000004;
                const uint32_t firstSampleFlags = firstFlags ? (r.u32() & 0xFFFF0000u) : 0;
                // The bytes one entry takes, 4 for each field present. With duration and size, 100
                // entries need 800 bytes in the box.
                const int perSample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                                      ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
                // A run yields no more samples than its box lists, or, when the box lists
                // none, than the data it points to holds at the default size.
                if (r.failed() || offset > uint64_t(m_fileSize))
                    return -1;
                if (perSample) {
                    if (uint64_t(count) * uint64_t(perSample) > r.left())
                        return -1;
                } else if (count && (m_defaultSize == 0 || m_defaultSize >= kMaxSampleSize ||
                                     uint64_t(count) * m_defaultSize > uint64_t(m_fileSize) - offset)) {
                    return -1;
                }
                if (!perSample) {
                    // One entry for the whole run; the first sample may carry its own flags.
                    const bool firstKey = audio || !((firstFlags ? firstSampleFlags : m_defaultFlags) & 0x01010000u);
                    const bool restKey = audio || !(m_defaultFlags & 0x01010000u);
                    if (count) {
                        // However large the count, the run costs two entries. With 100 samples of
                        // 500 bytes at 1000, the first lies at 1000, the other 99 start at 1500,
                        // and the run ends at 51000.
                        list.append(offset, st.decode_time, m_defaultSize, m_defaultDuration, 1, firstKey);
                        list.append(offset + m_defaultSize, st.decode_time + m_defaultDuration, m_defaultSize,
                                    m_defaultDuration, count - 1, restKey);
                    }
                    offset += uint64_t(count) * m_defaultSize;
                    st.decode_time += uint64_t(count) * m_defaultDuration;
                }
                for (uint32_t i = 0; perSample && i < count; ++i) {
                    // The first sample's own flags replace the default, and flags listed per
                    // sample replace both.
                    uint32_t sflags = (i == 0 && firstFlags) ? firstSampleFlags : m_defaultFlags;
                    const uint32_t duration = (flags & 0x100) ? r.u32() : m_defaultDuration;
                    const uint32_t sz = (flags & 0x200) ? r.u32() : m_defaultSize;
                    if (flags & 0x400)
                        sflags = r.u32() & 0xFFFF0000u;
                    // Version 1 composition offsets are signed; version 0 ones are not,
                    // and those beyond a signed field are damage read as none.
                    int32_t composition = 0;
                    if (flags & 0x800) {
                        const uint32_t raw = r.u32();
                        composition = version == 1 || raw <= uint32_t(INT32_MAX) ? int32_t(raw) : 0;
                    }
                    // The offset is tested first, so that the subtraction after it cannot go below
                    // 0.
                    if (sz >= kMaxSampleSize || offset > uint64_t(m_fileSize) || sz > uint64_t(m_fileSize) - offset)
                        return -1;
                    const bool key = audio || !(sflags & 0x01000000u || sflags & 0x00010000u);
                    list.append(offset, st.decode_time, sz, duration, 1, key, composition);
                    offset += sz;
                    st.decode_time += duration;
                }
                // Where a following tfhd without a base of its own finds its data.
                m_runningDataOffset = offset;
            }
        }
        // The next box is found by this one's size, whatever was read of it; this also steps over
        // the media data.
        if (fseek(start + (long long)size, SEEK_SET) != 0)
            return -1;
    }
}

int mp4_demuxer::get_total_key_frame_count()
{
    if (!m_root || !m_video)
        return 0;
    int n = 0;
    if (m_root->fragmented()) {
        return int(std::min<uint64_t>(m_videoSamples.key_count(), INT32_MAX));
    }
    // Counts by the records' frame types, not by stss, so the result does not depend on how the
    // key index was built.
    for (size_t i = 0; i < m_video->table.size(); ++i)
        if (vq_is_key_frame(record(m_video, i)[4]))
            ++n;
    return n;
}

int mp4_demuxer::seek_fragmented(unsigned long long time_us)
{
    // The last key frame at or before the time; the first key frame when it precedes all.
    const atom_trak* video = m_video;
    const uint64_t chosen =
        m_videoSamples.key_at_or_before(time_us, [video](uint64_t t) { return track_us(video, t); });
    if (chosen == mp4_fragment_samples::npos)
        return -1;
    // Both lists must move together. Sound goes on from its first sample at or behind the key
    // frame in the file, as read_fragmented() chooses by offset.
    m_videoSamples.set_next(chosen);
    // Past the end when no sound follows: the sound is exhausted.
    m_audioSamples.set_next(m_audioSamples.first_at_or_after(m_videoSamples.at(chosen).offset));
    return 0;
}

int mp4_demuxer::SeekByTime(unsigned long long time_us)
{
    if (!m_root || !m_video)
        return -1;
    if (m_root->fragmented())
        return seek_fragmented(time_us);
    const mp4_key_entry* chosen = nullptr;
    // The first entry in use is taken even when it is later than the time, and later ones replace
    // it while they are not past it. With keys at 0, 2 and 4 seconds, a seek to 3 lands on 2.
    // Stopping at the first later key relies on rising times.
    for (const mp4_key_entry& e : m_video->key_index) {
        if (e.disabled)
            continue;
        if (!chosen || e.time <= time_us)
            chosen = &e;
        if (e.time > time_us)
            break;
    }
    if (!chosen)
        return -1;
    if (chosen->offset == chosen->reference) {
        m_pendingPosition = 0;
        m_referenceMark = 1;
        return fseek((long long)chosen->offset, SEEK_SET) == 0 ? 0 : -1;
    }
    // A V frame: its I frame first, marked for decoding only, then on at the V frame.
    if (fseek((long long)chosen->reference, SEEK_SET) != 0)
        return -1;
    m_pendingPosition = (long long)chosen->offset;
    m_referenceMark = 0;
    return 0;
}

int mp4_demuxer::SeekByKeyFrameIndex(int index)
{
    if (!m_root || !m_video || index < 0)
        return -1;
    int n = 0;
    // `index` counts key frames from 0. The key is turned into a time and the seek goes by that,
    // so it follows the same rules as any other seek.
    if (m_root->fragmented()) {
        const uint64_t i = m_videoSamples.nth_key(uint64_t(index));
        return i == mp4_fragment_samples::npos ? -1 : SeekByTime(track_us(m_video, m_videoSamples.at(i).time));
    }
    for (size_t i = 0; i < m_video->table.size(); ++i) {
        const auto* h = reinterpret_cast<const VQFrameHead*>(record(m_video, i));
        // `n` rises only for key frames, as the second test is not reached for others.
        if (vq_is_key_frame(h->FrameType) && n++ == index)
            return SeekByTime(h->Time);
    }
    return -1;
}

int mp4_demuxer::GetTimeRange(unsigned long long& first, unsigned long long& last)
{
    if (!m_root || !m_video)
        return -1;
    if (m_root->fragmented()) {
        if (m_videoSamples.empty())
            return -1;
        // The latest picture: among the last ones decoded, as a decoder reorders no more.
        first = 0;
        last = 0;
        const uint64_t total = m_videoSamples.total();
        // With 100 samples this looks at 83 to 99. The last one decoded need not be the last one
        // shown, so the greatest time counts.
        for (uint64_t i = total - std::min<uint64_t>(total, kReorderedAtMost); i < total; ++i)
            last = std::max(last, (unsigned long long)presentation_us(m_video, m_videoSamples.at(i)));
        return 0;
    }
    const size_t n = m_video->table.size();
    if (n == 0)
        return -1;
    const auto* h0 = reinterpret_cast<const VQFrameHead*>(record(m_video, 0));
    const auto* hn = reinterpret_cast<const VQFrameHead*>(record(m_video, n - 1));
    first = h0->Time;
    last = hn->Time;
    if (n >= 2) {
        const auto* h1 = reinterpret_cast<const VQFrameHead*>(record(m_video, 1));
        // In this case the call does more than report: the next video frame read is marked
        // reference-only, and later seeks no longer choose the first key entry.
        if (h1->FrameType == VQ_FRAME_V) {
            // The leading key frame only serves to decode the V frame after it.
            first = h1->Time;
            m_referenceMark = 0;
            if (!m_video->key_index.empty())
                m_video->key_index.front().disabled = true;
        }
    }
    return 0;
}
