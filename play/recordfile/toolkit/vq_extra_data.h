// Decoder configuration records built from the parameter sets of a key frame in
// start-code form: the AVCDecoderConfigurationRecord of `avcC` and the
// HEVCDecoderConfigurationRecord of `hvcC` (ISO/IEC 14496-15). The framing helpers
// they walk units with come along.
#pragma once

#include "toolkit/vq_bitstream.h"

// Both builders write the record into `buffer` (capacity *buffer_size on entry) and set
// *buffer_size to its length. Nothing is built (length 0, result -1) when the data does
// not begin with 00 00 00 01, when the parameter sets are missing, oversized or invalid,
// or when the record does not fit the buffer.
int vq_extra_data_h264(const unsigned char* data, int size, void* buffer, int* buffer_size);
int vq_extra_data_h265(const unsigned char* data, int size, void* buffer, int* buffer_size);
