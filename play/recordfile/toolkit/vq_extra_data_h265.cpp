/*
 * Builds an `hvcC` record in one walk over the units of a start-code buffer. Parameter sets and
 * SEI units are copied into one Record, grouped by type. The parameter sets are also parsed in
 * stream order, each merging its values into the Record or overwriting those of the set before.
 * Many syntax elements are read only to bring the bit reader to the next wanted field, so a skip
 * of the wrong length would spoil what follows it. After the walk the entry point settles the
 * segmentation and parallelism fields, checks the unit counts and serialises the Record.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "toolkit/vq_bit_reader.h"
#include "toolkit/vq_extra_data.h"

namespace {

enum : int {
    kNalVps = 32,
    kNalSps = 33,
    kNalPps = 34,
    kNalSeiPrefix = 39,
    kNalSeiSuffix = 40,
};
constexpr uint32_t kMaxSpatialSegmentation = 4096;
constexpr unsigned kMaxShortTermRefPicSets = 64;
constexpr unsigned kMaxLongTermRefPics = 31;

struct NalArray {
    int type = 0;
    // Becomes the top bit of the array's header byte: the units of this type are all in the record
    // and none in the stream. Set for parameter sets, not for SEI.
    bool complete = false;
    std::vector<std::vector<uint8_t>> units;
};

// Fields merged over several parameter sets start at the neutral value of their merge: all ones
// for AND, 0 for a maximum, and a value above the limit for the minimum.
struct Record {
    uint8_t profileSpace = 0;
    uint8_t tierFlag = 0;
    uint8_t profileIdc = 0;
    uint32_t compatibility = 0xFFFFFFFFu;
    uint64_t constraints = 0xFFFFFFFFFFFFull;
    uint8_t levelIdc = 0;
    // 4097 means that no VUI has given a value; it is turned into 0 before the record is written.
    uint32_t minSpatialSegmentation = kMaxSpatialSegmentation + 1;
    uint8_t parallelismType = 0;
    uint8_t chromaFormat = 0;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
    uint8_t numTemporalLayers = 0;
    uint8_t temporalIdNested = 0;
    // Sample units carry 4-byte length prefixes, stored as 4 - 1.
    uint8_t lengthSizeMinusOne = 3;
    std::vector<NalArray> arrays;
};

// Merges the general profile, tier and level of a VPS or SPS into the record, then steps over the
// sub-layer entries so that the caller can read on behind them.
void ParseProfileTierLevel(VQBitReader& br, Record& rec, unsigned maxSubLayersMinus1)
{
    const uint8_t space = uint8_t(br.Bits(2));
    const uint8_t tier = uint8_t(br.Bit());
    const uint8_t idc = uint8_t(br.Bits(5));
    const uint32_t compat = br.Bits(32);
    const uint64_t constraints = br.Bits64(48);
    const uint8_t level = uint8_t(br.Bits(8));

    rec.profileSpace = space;
    // A higher tier brings its own level, even a smaller one: level 120 in tier 0, then 93 in tier
    // 1, gives 93. Otherwise the larger level stays. The test needs the old tier, so it comes
    // before tierFlag is raised.
    if (rec.tierFlag < tier)
        rec.levelIdc = level;
    else
        rec.levelIdc = std::max(rec.levelIdc, level);
    rec.tierFlag = std::max(rec.tierFlag, tier);
    rec.profileIdc = std::max(rec.profileIdc, idc);
    // AND keeps just the compatibility and constraint bits that each set read so far has declared.
    rec.compatibility &= compat;
    rec.constraints &= constraints;

    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.Bit();
        levelPresent[i] = br.Bit();
    }
    // The flag pairs are filled up to eight when there is at least one sub-layer. With a value of
    // 2, two pairs and six paddings make 16 bits.
    if (maxSubLayersMinus1 > 0)
        for (unsigned i = maxSubLayersMinus1; i < 8; ++i)
            br.Skip(2); // reserved_zero_2bits
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        // A sub-layer profile has the layout of the general one above: 2 + 1 + 5 + 32 + 48 = 88
        // bits.
        if (profilePresent[i])
            br.Skip(88);
        if (levelPresent[i])
            br.Skip(8);
    }
}

// Steps over one entry per coded picture buffer. The count is stored minus one, so 0 still means
// one round; the caller has limited it to 31.
void SkipSubLayerHrd(VQBitReader& br, unsigned cpbCntMinus1, bool subPic)
{
    for (unsigned i = 0; i <= cpbCntMinus1; ++i) {
        br.Ue(); // bit_rate_value_minus1
        br.Ue(); // cpb_size_value_minus1
        if (subPic) {
            br.Ue(); // cpb_size_du_value_minus1
            br.Ue(); // bit_rate_du_value_minus1
        }
        br.Skip(1); // cbr_flag
    }
}

// Steps over the HRD parameters inside a VUI. False when a buffer count exceeds 32 or the data
// runs out, since the position of everything behind them would then be unknown.
bool SkipHrdParameters(VQBitReader& br, bool commonInfPresent, unsigned maxSubLayersMinus1)
{
    bool nalHrd = false, vclHrd = false, subPic = false;
    if (commonInfPresent) {
        nalHrd = br.Bit();
        vclHrd = br.Bit();
        if (nalHrd || vclHrd) {
            subPic = br.Bit();
            if (subPic)
                br.Skip(19);
            br.Skip(8); // bit_rate_scale, cpb_size_scale
            if (subPic)
                br.Skip(4); // cpb_size_du_scale
            br.Skip(15);
        }
    }
    for (unsigned i = 0; i <= maxSubLayersMinus1; ++i) {
        const bool fixedGeneral = br.Bit();
        // A rate fixed in general is fixed within the coded video sequence too.
        bool fixedWithinCvs = true;
        if (!fixedGeneral)
            fixedWithinCvs = br.Bit();
        bool lowDelay = false;
        if (fixedWithinCvs)
            br.Ue(); // elemental_duration_in_tc_minus1
        else
            lowDelay = br.Bit();
        unsigned cpbCntMinus1 = 0;
        // The count is present only without low delay; otherwise it stays 0, which means one
        // buffer.
        if (!lowDelay) {
            cpbCntMinus1 = br.Ue();
            if (cpbCntMinus1 > 31)
                return false;
        }
        // The NAL and VCL parts have the same layout and share the count, one following the other.
        if (nalHrd)
            SkipSubLayerHrd(br, cpbCntMinus1, subPic);
        if (vclHrd)
            SkipSubLayerHrd(br, cpbCntMinus1, subPic);
        if (br.Overrun())
            return false;
    }
    return true;
}

// Takes one value from the VUI, the minimum spatial segmentation, which lies near its end; the
// rest is read to get there.
bool ParseVui(VQBitReader& br, Record& rec, unsigned maxSubLayersMinus1)
{
    // The && matters: the 8-bit indicator is in the stream only when the flag is set, and only the
    // value 255 is followed by a 16-bit width and height.
    if (br.Bit() && br.Bits(8) == 255) // aspect ratio, extended SAR
        br.Skip(32);
    if (br.Bit()) // overscan_info_present_flag
        br.Skip(1);
    if (br.Bit()) { // video_signal_type_present_flag
        br.Skip(4);
        if (br.Bit()) // colour_description_present_flag
            br.Skip(24);
    }
    if (br.Bit()) { // chroma_loc_info_present_flag
        br.Ue();
        br.Ue();
    }
    br.Skip(3); // neutral_chroma_indication, field_seq, frame_field_info_present
    if (br.Bit()) { // default_display_window_flag
        for (int i = 0; i < 4; ++i)
            br.Ue();
    }
    if (br.Bit()) { // vui_timing_info_present_flag
        br.Skip(64);
        if (br.Bit()) // vui_poc_proportional_to_timing_flag
            br.Ue();
        if (br.Bit() && !SkipHrdParameters(br, true, maxSubLayersMinus1))
            return false;
    }
    if (br.Bit()) { // bitstream_restriction_flag
        br.Skip(3);
        const uint32_t minSpatial = br.Ue();
        // The smallest value over the SPSs is kept, as the record must hold for each of them.
        rec.minSpatialSegmentation = std::min(rec.minSpatialSegmentation, minSpatial);
        for (int i = 0; i < 4; ++i)
            br.Ue();
    }
    return true;
}

// Steps over explicit scaling lists: six matrices for each of the first three sizes, two for the
// largest.
void SkipScalingListData(VQBitReader& br)
{
    for (int sizeId = 0; sizeId < 4; ++sizeId)
        for (int matrixId = 0; matrixId < (sizeId == 3 ? 2 : 6); ++matrixId) {
            if (!br.Bit()) {
                br.Ue(); // scaling_list_pred_matrix_id_delta
            } else {
                // Sizes 0 to 3 give 16, 64, 64 and 64 coefficients: larger matrices are sent
                // subsampled, with a separate DC value.
                const int coefs = std::min(64, 1 << (4 + (sizeId << 1)));
                if (sizeId > 1)
                    br.Se(); // scaling_list_dc_coef_minus8
                for (int k = 0; k < coefs && !br.Overrun(); ++k)
                    br.Se();
            }
        }
}

// Steps over one reference picture set and notes its number of entries in numDeltaPocs[idx],
// because a following set predicted from it has a length that depends on that number. Sets must
// therefore be parsed in index order.
bool ParseShortTermRefPicSet(VQBitReader& br, unsigned idx, unsigned count, unsigned* numDeltaPocs)
{
    if (idx && br.Bit()) { // inter_ref_pic_set_prediction_flag
        if (idx >= count)
            return false;
        br.Skip(1); // delta_rps_sign
        br.Ue();    // abs_delta_rps_minus1
        numDeltaPocs[idx] = 0;
        // One round more than the previous set has entries. The second flag is sent only when the
        // first is 0, and a round counts if either is 1: after a set of 2, the bits 1, 01, 00 give
        // 2 entries.
        for (unsigned i = 0; i <= numDeltaPocs[idx - 1]; ++i) {
            const bool usedByCurr = br.Bit();
            const bool useDelta = usedByCurr ? false : br.Bit();
            if (usedByCurr || useDelta)
                ++numDeltaPocs[idx];
            if (br.Overrun())
                return false;
        }
        return true;
    }
    const uint64_t negative = br.Ue();
    const uint64_t positive = br.Ue();
    // Each entry takes at least two bits, one for the code and one for the flag, so a count that
    // the remaining data cannot hold is refused before the loop. The 64-bit sum cannot wrap.
    if ((negative + positive) * 2 > br.BitsLeft())
        return false;
    numDeltaPocs[idx] = unsigned(negative + positive);
    for (uint64_t i = 0; i < negative + positive; ++i) {
        br.Ue();    // delta_poc_s0/s1_minus1
        br.Skip(1); // used_by_curr_pic_s0/s1_flag
    }
    return !br.Overrun();
}

// Only the layer count and the profile, tier and level are wanted from a VPS, so parsing ends
// behind them.
bool ParseVps(VQBitReader& br, Record& rec)
{
    br.Skip(12); // vps id, base layer flags, max layers
    const unsigned maxSubLayersMinus1 = br.Bits(3);
    rec.numTemporalLayers = std::max<uint8_t>(rec.numTemporalLayers, uint8_t(maxSubLayersMinus1 + 1));
    br.Skip(17); // temporal id nesting, reserved 16 bits
    ParseProfileTierLevel(br, rec, maxSubLayersMinus1);
    return true;
}

// Reads an SPS up to its VUI. Chroma format, bit depths and the nesting flag are overwritten, so
// the last SPS decides them, while layer count, profile and level are merged. False when a count
// is out of range or a nested parser fails.
bool ParseSps(VQBitReader& br, Record& rec)
{
    br.Skip(4); // sps_video_parameter_set_id
    const unsigned maxSubLayersMinus1 = br.Bits(3);
    rec.numTemporalLayers = std::max<uint8_t>(rec.numTemporalLayers, uint8_t(maxSubLayersMinus1 + 1));
    rec.temporalIdNested = uint8_t(br.Bit());
    ParseProfileTierLevel(br, rec, maxSubLayersMinus1);
    br.Ue(); // sps_seq_parameter_set_id
    rec.chromaFormat = uint8_t(br.Ue());
    if (rec.chromaFormat == 3)
        br.Skip(1); // separate_colour_plane_flag
    br.Ue();        // pic_width_in_luma_samples
    br.Ue();        // pic_height_in_luma_samples
    if (br.Bit()) { // conformance_window_flag
        for (int i = 0; i < 4; ++i)
            br.Ue();
    }
    rec.bitDepthLumaMinus8 = uint8_t(br.Ue());
    rec.bitDepthChromaMinus8 = uint8_t(br.Ue());
    const unsigned log2MaxPocLsbMinus4 = br.Ue();
    // With the flag set there is one triple per sub-layer, otherwise just one for the highest. A
    // value of 2 gives three rounds or one.
    for (unsigned i = br.Bit() ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        br.Ue(); // sps_max_dec_pic_buffering_minus1
        br.Ue(); // sps_max_num_reorder_pics
        br.Ue(); // sps_max_latency_increase_plus1
    }
    for (int i = 0; i < 6; ++i)
        br.Ue(); // coding block and transform sizes and depths
    if (br.Bit() && br.Bit()) // scaling_list_enabled, sps_scaling_list_data_present
        SkipScalingListData(br);
    br.Skip(2);     // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (br.Bit()) { // pcm_enabled_flag
        br.Skip(8);
        br.Ue();
        br.Ue();
        br.Skip(1);
    }
    const unsigned numShortTerm = br.Ue();
    // Bounds the index into numDeltaPocs, which has one slot per permitted set.
    if (numShortTerm > kMaxShortTermRefPicSets || br.Overrun())
        return false;
    unsigned numDeltaPocs[kMaxShortTermRefPicSets] = {};
    for (unsigned i = 0; i < numShortTerm; ++i)
        if (!ParseShortTermRefPicSet(br, i, numShortTerm, numDeltaPocs))
            return false;
    if (br.Bit()) { // long_term_ref_pics_present_flag
        const unsigned numLongTerm = br.Ue();
        if (numLongTerm > kMaxLongTermRefPics)
            return false;
        for (unsigned i = 0; i < numLongTerm; ++i) {
            // The picture order count field is as wide as the SPS declared earlier: a stored 4
            // means 8 bits.
            br.Skip(std::min(log2MaxPocLsbMinus4 + 4, 16u));
            br.Skip(1);
        }
    }
    br.Skip(2);   // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    if (br.Bit()) // vui_parameters_present_flag
        return ParseVui(br, rec, maxSubLayersMinus1);
    return true;
}

bool ParsePps(VQBitReader& br, Record& rec)
{
    br.Ue();    // pps_pic_parameter_set_id
    br.Ue();    // pps_seq_parameter_set_id
    br.Skip(7); // dependent slices .. cabac_init_present_flag
    br.Ue();    // num_ref_idx_l0_default_active_minus1
    br.Ue();    // num_ref_idx_l1_default_active_minus1
    br.Se();    // init_qp_minus26
    br.Skip(2); // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (br.Bit())
        br.Ue(); // diff_cu_qp_delta_depth
    br.Se();     // pps_cb_qp_offset
    br.Se();     // pps_cr_qp_offset
    br.Skip(4);
    const bool tiles = br.Bit();
    const bool entropySync = br.Bit();
    // Values of the record's parallelism field: 0 for mixed or unknown, 1 slices, 2 tiles, 3
    // wavefronts. The last PPS decides.
    if (entropySync && tiles)
        rec.parallelismType = 0;
    else if (entropySync)
        rec.parallelismType = 3;
    else if (tiles)
        rec.parallelismType = 2;
    else
        rec.parallelismType = 1;
    return true;
}

// Files a copy of the unit under its type, arrays standing in order of first appearance, and
// parses it if it is a parameter set. False makes the whole build fail.
bool AddUnit(Record& rec, const uint8_t* unit, uint32_t size)
{
    // The NAL header has two bytes, and the record stores a unit's length in 16 bits.
    if (size < 2 || size > 0xFFFF)
        return false;
    const int type = (unit[0] >> 1) & 0x3F;
    auto it = std::find_if(rec.arrays.begin(), rec.arrays.end(), [&](const NalArray& a) { return a.type == type; });
    if (it == rec.arrays.end()) {
        NalArray a;
        a.type = type;
        a.complete = type == kNalVps || type == kNalSps || type == kNalPps;
        rec.arrays.push_back(a);
        // push_back may move the elements, so the iterator is taken anew.
        it = rec.arrays.end() - 1;
    }
    it->units.emplace_back(unit, unit + size);

    if (type != kNalVps && type != kNalSps && type != kNalPps)
        return true;
    // Parsing uses the unescaped copy, starting behind the two header bytes; the record keeps the
    // unit as it came.
    const std::vector<uint8_t> rbsp = VQUnescapeNal(unit, size);
    VQBitReader br(rbsp.data() + 2, rbsp.size() - 2);
    if (type == kNalVps)
        return ParseVps(br, rec);
    if (type == kNalSps)
        return ParseSps(br, rec);
    return ParsePps(br, rec);
}

size_t CountOf(const Record& rec, int type)
{
    for (const NalArray& a : rec.arrays)
        if (a.type == type)
            return a.units.size();
    return 0;
}

void Put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

} // namespace

int vq_extra_data_h265(const unsigned char* data, int size, void* buffer, int* buffer_size)
{
    if (!buffer_size)
        return -1;
    const int capacity = *buffer_size;
    *buffer_size = 0;
    if (!data || size < 4 || !buffer || capacity <= 0)
        return -1;
    if (!(data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1))
        return -1;

    Record rec;
    VQNalUnitWalker walker(data, data + size);
    const uint8_t* unit;
    uint32_t unitSize;
    while (walker.Next(&unit, &unitSize)) {
        // The type is the six bits below the top one: 0x40 gives 32, a VPS, and 0x26 gives 19, a
        // picture slice, which is passed over.
        const int type = (unit[0] >> 1) & 0x3F;
        if (type != kNalVps && type != kNalSps && type != kNalPps && type != kNalSeiPrefix && type != kNalSeiSuffix)
            continue;
        if (!AddUnit(rec, unit, unitSize))
            return -1;
    }

    if (rec.minSpatialSegmentation > kMaxSpatialSegmentation)
        rec.minSpatialSegmentation = 0;
    // The parallelism type says how the segmentation limit is met, so without a limit it is 0.
    // This has to follow the replacement of the 4097 marker above.
    if (rec.minSpatialSegmentation == 0)
        rec.parallelismType = 0;
    const size_t vps = CountOf(rec, kNalVps), sps = CountOf(rec, kNalSps), pps = CountOf(rec, kNalPps);
    if (vps < 1 || vps > 16 || sps < 1 || sps > 32 || pps < 1 || pps > 256)
        return -1;

    // The unit count of an array is written in 16 bits. Parameter sets are already limited, so
    // this concerns SEI units.
    for (const NalArray& a : rec.arrays)
        if (a.units.size() > 0xFFFF)
            return -1;

    std::vector<uint8_t> out;
    out.push_back(1);
    out.push_back(uint8_t((rec.profileSpace << 6) | (rec.tierFlag << 5) | (rec.profileIdc & 0x1F)));
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(rec.compatibility >> s));
    for (int s = 40; s >= 0; s -= 8)
        out.push_back(uint8_t(rec.constraints >> s));
    out.push_back(rec.levelIdc);
    Put16(out, 0xF000 | (rec.minSpatialSegmentation & 0x0FFF));
    // From here the unused upper bits of several bytes are reserved and written as ones, hence the
    // 0xFC and 0xF8.
    out.push_back(uint8_t(0xFC | rec.parallelismType));
    out.push_back(uint8_t(0xFC | (rec.chromaFormat & 3)));
    out.push_back(uint8_t(0xF8 | (rec.bitDepthLumaMinus8 & 7)));
    out.push_back(uint8_t(0xF8 | (rec.bitDepthChromaMinus8 & 7)));
    Put16(out, 0); // average frame rate
    // One temporal layer with the nesting flag set gives 8 + 4 + 3 = 0x0F.
    out.push_back(uint8_t(((rec.numTemporalLayers & 7) << 3) | ((rec.temporalIdNested & 1) << 2) |
                          rec.lengthSizeMinusOne));
    out.push_back(uint8_t(rec.arrays.size()));
    for (const NalArray& a : rec.arrays) {
        out.push_back(uint8_t((a.complete ? 0x80 : 0) | (a.type & 0x3F)));
        Put16(out, uint32_t(a.units.size()));
        for (const auto& u : a.units) {
            Put16(out, uint32_t(u.size()));
            out.insert(out.end(), u.begin(), u.end());
        }
    }
    // Checked on the finished record, so a buffer that is too small receives no bytes at all.
    if (out.size() > size_t(capacity))
        return -1;
    std::memcpy(buffer, out.data(), out.size());
    *buffer_size = int(out.size());
    return 0;
}
