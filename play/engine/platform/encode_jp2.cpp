/*
 * Encodes packed 8-bit RGB as a lossless JP2 file in memory with OpenJPEG. The pixels are split
 * into three component planes, and the codec then writes through callbacks that treat the output
 * vector as a seekable file. The callbacks share one MemoryStream, whose position can move back
 * over bytes already written. Library errors reach the caller's string through a handler.
 */
#include <openjpeg.h>

#include <algorithm>
#include <cstring>

#include "platform/picture_encoders.h"

namespace vqplat::encode {

namespace {

// OpenJPEG writes through a stream that seeks back to fill in box lengths; this one
// keeps the bytes in memory so that the file is written (and checked) in one place.
struct MemoryStream {
    std::vector<uint8_t>* bytes;
    size_t position = 0;
};

// Overwrites what lies at the position and grows the vector only for the part past its end: 8
// bytes at position 4 of a 10-byte vector replace 6 and extend it to 12.
OPJ_SIZE_T stream_write(void* data, OPJ_SIZE_T length, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    if (s->position + length > s->bytes->size())
        s->bytes->resize(s->position + length);
    std::memcpy(s->bytes->data() + s->position, data, length);
    s->position += length;
    return length;
}

// Moves relative to the position and refuses to go before the start. Moving past the end grows the
// vector with zeros, so the position never exceeds its size.
OPJ_OFF_T stream_skip(OPJ_OFF_T count, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    if (count < 0 && static_cast<size_t>(-count) > s->position)
        return -1;
    s->position = static_cast<size_t>(static_cast<OPJ_OFF_T>(s->position) + count);
    if (s->position > s->bytes->size())
        s->bytes->resize(s->position);
    return count;
}

OPJ_BOOL stream_seek(OPJ_OFF_T offset, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    if (offset < 0)
        return OPJ_FALSE;
    s->position = static_cast<size_t>(offset);
    if (s->position > s->bytes->size())
        s->bytes->resize(s->position);
    return OPJ_TRUE;
}

// Keeps the first message only, as later ones tend to be consequences of it; the library's
// trailing newlines are cut off.
void on_opj_error(const char* message, void* user)
{
    auto* error = static_cast<std::string*>(user);
    if (error && error->empty()) {
        *error = std::string("JPEG 2000: ") + message;
        while (!error->empty() && error->back() == '\n')
            error->pop_back();
    }
}

} // namespace

// Needs positive sizes and a non-null error string. The resolution levels are lowered until
// 2^(levels - 1) fits the shorter side: with a side of 10, six levels (32) and five (16) are too
// many, and four (8) fit.
bool jp2(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out, std::string* error)
{
    opj_image_cmptparm_t components[3];
    std::memset(components, 0, sizeof components);
    for (opj_image_cmptparm_t& c : components) {
        c.dx = c.dy = 1;
        c.w = static_cast<OPJ_UINT32>(width);
        c.h = static_cast<OPJ_UINT32>(height);
        c.prec = 8;
        c.sgnd = 0;
    }
    opj_image_t* image = opj_image_create(3, components, OPJ_CLRSPC_SRGB);
    if (!image) {
        *error = "JPEG 2000: cannot create the image";
        return false;
    }
    image->x0 = image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(width);
    image->y1 = static_cast<OPJ_UINT32>(height);
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < count; ++i) {
        image->comps[0].data[i] = rgb[3 * i];
        image->comps[1].data[i] = rgb[3 * i + 1];
        image->comps[2].data[i] = rgb[3 * i + 2];
    }

    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    // Lossless: one layer, reversible wavelet, no rate given.
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = 0;
    parameters.cp_disto_alloc = 1;
    parameters.irreversible = 0;
    // Turns on the colour transform across the three components; with irreversible at 0 it is the
    // reversible one, so the result stays lossless.
    parameters.tcp_mct = 1;
    // A small picture cannot carry the default six resolution levels.
    while (parameters.numresolution > 1 && (1 << (parameters.numresolution - 1)) > std::min(width, height))
        --parameters.numresolution;

    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
    opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
    // Writing starts at offset 0 and does not shrink the vector, so out must be empty on entry.
    MemoryStream memory{out, 0};
    bool ok = codec && stream;
    if (ok) {
        opj_set_error_handler(codec, on_opj_error, error);
        // No free function is given: the stream must not release this object, which lives on the
        // stack.
        opj_stream_set_user_data(stream, &memory, nullptr);
        opj_stream_set_write_function(stream, stream_write);
        opj_stream_set_skip_function(stream, stream_skip);
        opj_stream_set_seek_function(stream, stream_seek);
        ok = opj_setup_encoder(codec, &parameters, image) && opj_start_compress(codec, image, stream) &&
             opj_encode(codec, stream) && opj_end_compress(codec, stream);
    }
    if (stream)
        opj_stream_destroy(stream);
    if (codec)
        opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok && error->empty())
        *error = "JPEG 2000: encoding failed";
    return ok;
}

} // namespace vqplat::encode
