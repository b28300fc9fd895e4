// Parameter sets of an H.264 or H.265 stream, taken from the decoder configuration a
// foreign file keeps beside its packets ("avcC" / "hvcC" in an MP4 sample description or
// an AVI stream format), in start-code form. Files written by other tools carry them only
// there, while every frame record handed to the decoder must be decodable on its own from
// a key frame on. Shared by the MP4 demuxer and the fallback reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

// Appends each parameter set of `config` as 00 00 00 01 + NAL unit to `out`. A
// configuration already in start-code form is copied. False (and `out` unchanged) for a
// configuration that is cut off or malformed.
bool Mp4ParameterSetsToAnnexB(const uint8_t* config, size_t size, bool hevc, std::vector<uint8_t>* out);

// True when the start-code payload holds a sequence parameter set (H.264 type 7, H.265
// type 33).
bool PayloadHasSequenceParameterSet(const uint8_t* payload, size_t size, bool hevc);

} // namespace vq
