// Feeds any bytes to the unpacker of each kind of stream client (live, remote playback,
// download, talk), as version 0 (fixed key) or version 1: frames and status messages of
// every type, with the download handle's own frame and status handling behind it. Nothing
// crashes, over-reads or asserts; every frame handed on holds its 40-byte header (a
// notice, length 0, is a header alone; the end mark is null).
//
// Input: byte 0 bit 0 picks the version, bits 1-2 the client; the rest is what the device
// sends. For the download, bit 3 has it write into a record file (bits 4-5 its kind:
// private, AVI, MP4) set up by a time download's start text with an expected size; without
// it no record file can be opened and every frame ends in its write-failure path. The talk
// client takes bit 3 for half duplex. Version 1 (open bodies): no frame comes from a
// message whose head or body builds a value over the bounds of its kind, nor from any
// after it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_mptg_bounds.h"
#include "vq_common/io_context.h"
#include "vq_stream/download_client.h"
#include "vq_stream/live_client.h"
#include "vq_stream/remote_playback_client.h"
#include "vq_stream/talk_client.h"

namespace {

template <class Client>
class fuzz_feeder : public Client {
public:
    using Client::Client;
    int feed(vq::buffer& in) { return this->unpacker(in); }
};

fuzzmptg::refused_range g_refused;

// A frame; with length 0 a notice in a frame header of its own, or (null) the end mark.
bool take_frame(const char* data, unsigned length, void*)
{
    if (g_refused.holds(data))
        __builtin_trap();
    if (!data) {
        if (length != 0)
            std::abort();
        return true;
    }
    if (length != 0 && length < 40)
        std::abort();
    volatile char sink = data[length ? length - 1 : 39];
    (void)sink;
    return true;
}

void take_status(const char* text, void*)
{
    if (!text)
        std::abort();
}

int take_download_frame(const char* data, std::uint32_t length, void*)
{
    return take_frame(data, length, nullptr) ? 1 : 0;
}

void prepare(vq::base_client_wrapper& w, std::uint8_t version)
{
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    w.session.set_key(std::move(key));
    w.session.version = version;
    w.session.key_id = "key-1";
    w.data_callback = &take_frame;
    w.status_callback = &take_status;
}

template <class Client, class... Extra>
void run(vq::base_client_wrapper& w, const std::uint8_t* data, std::size_t size, Extra... extra)
{
    static vq::io_context io; // never run: nothing queued on it is executed
    auto client = std::make_shared<fuzz_feeder<Client>>(io, &w, extra...);
    client->set_server("127.0.0.1", "fuzz", 1, 1, false);
    vq::buffer in;
    in.append(data, size);
    g_refused.set(in.read_ptr(), size, w.session.version == 1);
    client->feed(in);
    client->detach();
}

const std::string& download_file_base()
{
    static const std::string base = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/fuzz_stream_clients." + std::to_string(getpid());
    }();
    return base;
}

// Sets the download up as a time download into a record file of the kind `kind` picks;
// the file's name.
std::string start_download_file(vq::vq_download_client_wrapper& w, unsigned kind)
{
    static const char* const extensions[] = {".vqr", ".avi", ".mp4", ".vqr"};
    const std::string path = download_file_base() + extensions[kind & 3];
    Json::Value v(Json::objectValue);
    v["file name"] = path;
    v["file size"] = 4096;
    v["max single file size"] = 1;
    v["begin time"] = "2024-03-01 10:00:00";
    v["end time"] = "2024-03-01 10:05:00";
    if (w.read_start_text(v, false) != 0)
        std::abort();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t version = data[0] & 1;
    switch ((data[0] >> 1) & 3) {
    case 0: {
        vq::vq_live_client_wrapper w;
        prepare(w, version);
        run<vq::live_client>(w, data + 1, size - 1);
        break;
    }
    case 1: {
        vq::vq_remote_playback_client_wrapper w;
        prepare(w, version);
        run<vq::remote_playback_client>(w, data + 1, size - 1);
        break;
    }
    case 2: {
        vq::vq_download_client_wrapper w;
        std::string path;
        if (data[0] & 8)
            path = start_download_file(w, data[0] >> 4);
        prepare(w, version); // the fuzzer's key, not the start text's
        w.data_callback = &vq::vq_download_client_wrapper::net_download_data_callback_fun;
        w.status_callback = &vq::vq_download_client_wrapper::net_download_status_callback_fun;
        w.user_data = &w;
        w.caller_data = &take_download_frame;
        w.caller_status = &take_status;
        run<vq::download_client>(w, data + 1, size - 1);
        w.finish();
        if (!path.empty())
            std::remove(path.c_str());
        break;
    }
    default: {
        vq::vq_talk_client_wrapper w;
        prepare(w, version);
        run<vq::talk_client>(w, data + 1, size - 1, (data[0] & 8) != 0);
        break;
    }
    }
    return 0;
}
