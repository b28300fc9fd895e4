/*
 * Holds one track in both directions: it gathers samples and frame records while recording and
 * turns them into the boxes under `trak`, or it takes the boxes of a file and builds the sample
 * index from them. When writing, samples come in first; order_by_pictures() and place_unshown()
 * then settle their times before finish_timing() derives durations and composition offsets from
 * them. build_atoms() follows, as it chooses the edit and ctts boxes by those results. When
 * reading, the box walk fills the children, and build_chunks_read() joins their tables into
 * `table`.
 */
#include "mp4/atom_trak.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "mp4/atom_header.h"
#include "mp4/atom_sample_entry.h"
#include "mp4/atom_sample_table.h"
#include "mp4/mp4_timeline.h"

namespace {
// A chunk gathers neighbouring samples up to this many bytes; a single larger sample still gets a
// chunk of its own.
constexpr uint64_t kMaxChunkBytes = 0xFFFFF;
// Room added at each growth, in samples or records, on top of doubling, so that a long recording
// seldom moves its lists.
constexpr size_t kListStep = 2048;

// The chunk offsets and samples-per-chunk runs of a track, read from its boxes.
class ChunkBoxes : public mp4_chunk_tables {
public:
    ChunkBoxes(atom_stco& offsets, atom_stsc& runs) : m_offsets(offsets), m_runs(runs) {}
    bool next_chunk(uint64_t& offset) override { return m_offsets.next_offset(offset); }
    bool skip_chunks(uint64_t n) override { return m_offsets.skip_offsets(n); }
    bool next_run(std::pair<uint32_t, uint32_t>& run) override { return m_runs.next_run(run); }

private:
    // The position lives in the boxes' own cursors, not here, so build_chunks_read() must rewind
    // both boxes before it hands this object on.
    atom_stco& m_offsets;
    atom_stsc& m_runs;
};
} // namespace

atom_trak::atom_trak(mp4file& file) : atom_basic(file, "trak") {}

// `a` and `b` depend on the kind: width and height for video, channels and bits for anything else.
atom_trak::atom_trak(mp4file& file, ZKTrakType k, uint8_t c, uint32_t id, uint32_t scale, int a, int b)
    : atom_basic(file, "trak"), kind(k), codec(c), track_id(id), time_scale(scale)
{
    if (kind == ZK_TRAK_VIDEO) {
        width = a;
        height = b;
        video_coding = vq_video_coding(c);
    } else {
        channels = a;
        bits = b;
    }
}

int atom_trak::read(long long size, atom_trak*)
{
    // Passes itself down as the track, which is what lets the walk create sample table boxes and
    // lets the boxes below fill in this track's fields.
    return mp4_read_children(this, m_file, size, this);
}

// ---- writing ----

void atom_trak::update_samle_info(long long offset, int size, int64_t time, bool key, bool shown)
{
    // The first sample reserves 2048 places, the 2049th 6144, so growth stays rare.
    if (samples.size() == samples.capacity())
        samples.reserve(samples.size() * 2 + kListStep);
    mp4_sample s;
    s.offset = uint64_t(offset);
    s.time = time;
    s.size = uint32_t(size);
    s.key = key ? 1 : 2;
    s.shown = shown;
    samples.push_back(s);
    if (key)
        ++has_keyframes;
    total_bytes += uint64_t(uint32_t(size));
}

void atom_trak::order_by_pictures()
{
    const size_t n = samples.size();
    if (kind != ZK_TRAK_VIDEO || !orders_known || n < 2)
        return;
    for (size_t i = 1; i < n; ++i)
        if (samples[i].time < samples[i - 1].time)
            return; // presentation times already
    std::vector<size_t> members;
    std::vector<int64_t> times;
    // Each pass takes one group: the sample at `begin`, key or not, and those after it up to the
    // next key sample. Times 0, 40, 80, 120 with order numbers 0, 6, 2, 4 become 0, 120, 40, 80:
    // the group keeps its set of times and only deals them out anew.
    for (size_t begin = 0; begin < n;) {
        size_t end = begin + 1;
        while (end < n && samples[end].key != 1)
            ++end;
        members.clear();
        times.clear();
        for (size_t i = begin; i < end; ++i) {
            members.push_back(i);
            times.push_back(samples[i].time); // rising
        }
        // Stable, so that samples with equal order numbers keep their decoding order.
        std::stable_sort(members.begin(), members.end(),
                         [this](size_t a, size_t b) { return samples[a].order < samples[b].order; });
        for (size_t r = 0; r < members.size(); ++r)
            samples[members[r]].time = times[r];
        begin = end;
    }
}

void atom_trak::place_unshown()
{
    int64_t firstShown = INT64_MAX;
    for (const mp4_sample& s : samples)
        if (s.shown)
            firstShown = std::min(firstShown, s.time);
    size_t cut = 0;
    for (mp4_sample& s : samples) {
        if (s.shown)
            continue;
        // A sample at the very time of the first shown one is cut too. When nothing is marked as
        // shown, every sample becomes shown and the method ends at the test below.
        if (firstShown != INT64_MAX && s.time <= firstShown)
            ++cut;
        else
            s.shown = true;
    }
    if (!cut)
        return;
    // One frame: the least step between shown samples (25 frames a second without one).
    std::vector<int64_t> times;
    for (const mp4_sample& s : samples)
        if (s.shown)
            times.push_back(s.time);
    std::sort(times.begin(), times.end());
    int64_t step = INT64_MAX;
    // Equal times are passed over: a step of 0 would put all the cut samples on the first shown
    // one.
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[i - 1])
            step = std::min(step, times[i] - times[i - 1]);
    if (step == INT64_MAX)
        step = std::max<int64_t>(1, av_rescale_rnd(mp4_timeline::kJumpGapUs, int64_t(time_scale), 1000000,
                                                   AV_ROUND_NEAR_INF));
    // `k` counts the cut samples in decoding order. With two of them, a step of 40 and the first
    // shown sample at 100, they get 20 and 60.
    size_t k = 0;
    for (mp4_sample& s : samples)
        if (!s.shown)
            s.time = firstShown - int64_t(cut - k++) * step;
}

bool atom_trak::finish_timing()
{
    // Cleared first, so that a track without samples, or a second call, keeps nothing from before.
    total_duration = 0;
    edit_media_time = 0;
    edit_duration = 0;
    first_shown_time = 0;
    has_composition = false;
    const size_t n = samples.size();
    if (n == 0)
        return true;
    // The decoding times: the presentation times in rising order. Without reordered
    // pictures they are the presentation times themselves, and no copy is made.
    const bool inOrder = std::is_sorted(samples.begin(), samples.end(),
                                        [](const mp4_sample& a, const mp4_sample& b) { return a.time < b.time; });
    std::vector<int64_t> sorted;
    if (!inOrder) {
        sorted.reserve(n);
        for (const mp4_sample& s : samples)
            sorted.push_back(s.time);
        std::sort(sorted.begin(), sorted.end());
    }
    auto decodeAt = [&](size_t i) { return inOrder ? samples[i].time : sorted[i]; };
    // The least delay that decodes no sample after it is shown.
    int64_t delay = 0;
    // Times 0, 3, 1, 2 in decoding order sort to 0, 1, 2, 3; the third and fourth samples would be
    // decoded 1 after they are shown, so the delay is 1 and the offsets become 1, 3, 0, 0. With
    // this delay no offset is negative.
    if (!inOrder)
        for (size_t i = 0; i < n; ++i)
            delay = std::max(delay, sorted[i] - samples[i].time);
    bool fits = true;
    for (size_t i = 0; i < n; ++i) {
        int64_t duration = 0;
        // Samples with equal times give a duration of 0, and so does a lone sample whose own
        // length is not known.
        if (i + 1 < n)
            duration = decodeAt(i + 1) - decodeAt(i);
        else if (last_duration)
            duration = last_duration; // the last sample's own length
        else if (n >= 2)
            duration = decodeAt(i) - decodeAt(i - 1); // the last lasts as long as the one before it
        const int64_t offset = samples[i].time - decodeAt(i) + delay;
        // Other programs read composition offsets as signed 32-bit numbers.
        fits = fits && duration <= int64_t(UINT32_MAX) && offset <= int64_t(INT32_MAX);
        // Held at the field's limit instead of wrapping; the result false tells the caller. The
        // total below still adds the full duration.
        samples[i].duration = uint32_t(std::min<int64_t>(duration, UINT32_MAX));
        samples[i].composition = uint32_t(std::min<int64_t>(offset, INT32_MAX));
        has_composition = has_composition || offset != 0;
        total_duration += uint64_t(duration);
    }
    // The edit shows from the first shown sample on (all of them when none is marked).
    int64_t firstShown = INT64_MAX;
    for (const mp4_sample& s : samples)
        if (s.shown)
            firstShown = std::min(firstShown, s.time);
    if (firstShown == INT64_MAX)
        firstShown = decodeAt(0);
    first_shown_time = firstShown;
    // The delay moves the whole presentation, so the edit starts that much later. In the example
    // above the start is 1, the end 4 + 1 = 5 and the edit shows 4.
    const int64_t start = firstShown - decodeAt(0) + delay;
    const int64_t end = int64_t(total_duration) + delay;
    edit_media_time = uint64_t(start);
    edit_duration = end > start ? uint64_t(end - start) : 0;
    return fits;
}

int64_t atom_trak::first_shown_us() const
{
    return time_scale ? av_rescale_rnd(first_shown_time, 1000000, int64_t(time_scale), AV_ROUND_NEAR_INF) : 0;
}

void atom_trak::add_extra_data(const char* data, int size, int)
{
    if (size <= 0 || !data)
        return;
    // Room is counted in records of the size given: the first 48-byte record reserves 2048 of
    // them.
    if (records.capacity() - records.size() < size_t(size))
        records.reserve((records.size() / size_t(size) * 2 + kListStep) * size_t(size));
    records.insert(records.end(), data, data + size);
}

void atom_trak::set_first_sample(const uint8_t* data, size_t size)
{
    m_firstSample.assign(data, data + size);
}

void atom_trak::build_chunks_write()
{
    chunk_count = 0;
    mp4_sample* first = nullptr;
    uint64_t bytes = 0;
    for (mp4_sample& s : samples) {
        // A sample joins only when it lies directly behind the chunk's bytes, since a chunk stores
        // just one offset. Three adjoining samples of 400000 bytes make two chunks: two samples
        // reach 800000, and a third would pass 1048575.
        if (first && s.offset == first->offset + bytes && bytes + s.size <= kMaxChunkBytes) {
            ++first->samples_in_chunk;
            bytes += s.size;
            continue;
        }
        // Only a chunk's first sample carries its number and sample count. The pointer stays good
        // because the loop adds no samples.
        first = &s;
        s.chunk = ++chunk_count;
        s.samples_in_chunk = 1;
        bytes = s.size;
    }
}

uint64_t atom_trak::duration_ms() const
{
    if (!time_scale)
        return 0;
    // Rounded up, so that a part of a millisecond is not lost: 90001 units at 90000 a second give
    // 1001.
    return uint64_t(av_rescale_rnd(int64_t(total_duration), 1000, int64_t(time_scale), AV_ROUND_UP));
}

uint64_t atom_trak::edit_ms() const
{
    if (!time_scale)
        return 0;
    return uint64_t(av_rescale_rnd(int64_t(edit_duration), 1000, int64_t(time_scale), AV_ROUND_UP));
}

void atom_trak::build_atoms()
{
    if (samples.empty())
        return;
    add_child(new atom_tkhd(m_file, this));
    // has_edit() compares what finish_timing() has set with `start_ms`, so both must be final
    // here.
    if (has_edit()) {
        auto* edts = new atom_edts(m_file, "edts");
        add_child(edts);
        edts->add_child(new atom_elst(m_file, this));
    }
    auto* mdia = new atom_mdia(m_file, "mdia");
    add_child(mdia);
    mdia->add_child(new atom_mdhd(m_file, this));
    mdia->add_child(new atom_hdlr(m_file, kind == ZK_TRAK_VIDEO));
    auto* minf = new atom_minf(m_file, "minf");
    mdia->add_child(minf);
    if (kind == ZK_TRAK_VIDEO)
        minf->add_child(new atom_vmhd(m_file));
    else
        minf->add_child(new atom_smhd(m_file));
    auto* dinf = new atom_dinf(m_file, "dinf");
    minf->add_child(dinf);
    dinf->add_child(new atom_dref(m_file));
    build_stbl_tag(minf);
}

void atom_trak::build_stbl_tag(atom_basic* minf)
{
    auto* stbl = new atom_stbl(m_file, "stbl");
    minf->add_child(stbl);
    auto* stsd = new atom_stsd(m_file);
    stbl->add_child(stsd);
    if (kind == ZK_TRAK_VIDEO) {
        atom_basic* entry = nullptr;
        if (video_coding == VQ_CODING_H264) {
            entry = new atom_video(m_file, "avc1", this);
            entry->add_child(new atom_avcC(m_file, this));
        } else if (video_coding == VQ_CODING_H265) {
            entry = new atom_video(m_file, "hvc1", this);
            entry->add_child(new atom_hvcC(m_file, this));
        } else if (video_coding == VQ_CODING_MJPEG) {
            entry = new atom_video(m_file, "mp4v", this);
            entry->add_child(new atom_esds(m_file, false, this));
        }
        if (entry)
            stsd->add_child(entry);
    } else {
        uint32_t fourcc;
        switch (codec) {
        case VQ_ACODEC_PCM: fourcc = 0x6D730001u; break;
        case VQ_ACODEC_ALAW: fourcc = 0x616C6177u; break; // "alaw"
        case VQ_ACODEC_ULAW: fourcc = 0x756C6177u; break; // "ulaw"
        case VQ_ACODEC_ADPCM: fourcc = 0x6D730061u; break;
        case VQ_ACODEC_AAC: fourcc = 0x6D703461u; break;  // "mp4a"
        case VQ_ACODEC_FLAC: fourcc = 0x664C6143u; break; // "fLaC"
        default: fourcc = 0; break;
        }
        auto* entry = new atom_audio(m_file, fourcc, this);
        if (codec == VQ_ACODEC_AAC)
            entry->add_child(new atom_esds(m_file, true, this));
        else if (codec == VQ_ACODEC_FLAC)
            entry->add_child(new atom_dfLa(m_file));
        stsd->add_child(entry);
    }
    stbl->add_child(new atom_stts(m_file, this));
    if (has_composition)
        stbl->add_child(new atom_ctts(m_file, this));
    // To readers of the format a missing stss means that all samples are key samples, so a track
    // made up of key samples does without it.
    if (kind == ZK_TRAK_VIDEO && has_keyframes != 0 && has_keyframes != samples.size())
        stbl->add_child(new atom_stss(m_file, this));
    stbl->add_child(new atom_stsc(m_file, this));
    stbl->add_child(new atom_stsz(m_file, this));
    stbl->add_child(new atom_stco(m_file, this));
}

// ---- reading ----

int atom_trak::build_chunks_read(uint32_t most_samples)
{
    // The casts rest on the box walk creating exactly these classes for these type names.
    auto* stts = static_cast<atom_stts*>(find_child_atom("stts"));
    auto* stss = static_cast<atom_stss*>(find_child_atom("stss"));
    auto* stsc = static_cast<atom_stsc*>(find_child_atom("stsc"));
    auto* stsz = static_cast<atom_stsz*>(find_child_atom("stsz"));
    auto* stco = static_cast<atom_stco*>(find_child_atom("stco"));
    if (!stco)
        stco = static_cast<atom_stco*>(find_child_atom("co64"));
    // Only stss may be missing; a track without the others cannot be read.
    if (!stts || !stsc || !stsz || !stco)
        return -1;

    // Every table is read only as far as the samples reach, the cheapest checks first.
    sample_count = stsz->count;
    if (sample_count > most_samples || !stts->read_entries(sample_count))
        return -1;
    // The durations must cover all samples but may describe more. Entries {3, 1000} and {1, 500}
    // count 4 samples and last 3500.
    uint64_t counted = 0;
    total_duration = 0;
    for (const auto& e : stts->entries) {
        counted += e.first;
        total_duration += uint64_t(e.first) * e.second;
    }
    if (counted < sample_count || !stsz->read_sizes())
        return -1;

    // Every sample lies inside the file; the index holds no more entries than the tables.
    const long long fileSize = m_file.stat_size();
    // Both cursors must stand at their first entry before the build, and the pieces they hold are
    // freed after it whether it worked or not.
    stco->rewind_entries();
    stsc->rewind_entries();
    ChunkBoxes chunks(*stco, *stsc);
    const bool built =
        fileSize >= 0 && table.build(chunks, stsz->uniform_size, stsz->sizes, sample_count, uint64_t(fileSize));
    stco->end_entries();
    stsc->end_entries();
    if (!built || (stss && !stss->read_numbers(sample_count)))
        return -1;
    key_count = stss ? uint32_t(stss->numbers.size()) : 0;
    return 0;
}
