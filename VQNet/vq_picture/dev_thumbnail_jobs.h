// The thumbnail jobs on the shared attempt loop: one picture per recording of a list
// (written by a second worker that reports each in order), and the current picture of
// channels (written and reported by the receive worker). A device that answers part of
// the list is asked again for the rest only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VQNetPicture.h"
#include "vq_picture/dev_socket_job.h"

namespace vqnet {

// What a thumbnail result's status says.
enum thumbnail_status : std::int32_t {
    kThumbnailUnknownKind = 1,
    kThumbnailNotWritten = 2,
    kThumbnailNoPicture = 3,
    kThumbnailJpeg = 5,
    kThumbnailPng = 6,
};

// Writes a picture payload to `path`; false (and no file left) when it cannot be written
// whole or closed.
bool write_picture_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// Copies `count` entries whose stride is the first entry's size field into `slot`-byte
// slots (a size of `slot` copies the list whole); false for a size of 0 or above `slot`.
bool copy_entries(const void* list, int count, std::size_t slot, bool set_size, std::vector<std::uint8_t>& out);

class CThumbnailsConn : public DevSocketJob {
public:
    static constexpr std::size_t kSlot = 76;

    CThumbnailsConn(DevConnection* conn, const VQNetPlaybackThumbnailsParam& request, std::vector<std::uint8_t> slots,
                    std::string folder);
    ~CThumbnailsConn() override;
    // Both workers: the receive worker and the one that writes and reports.
    bool Start() override;
    void Stop() override;

protected:
    std::vector<std::uint8_t> Body() override;
    void Step(MsgBuf& reply) override;
    bool PauseAfterFailure(int left) const override { return left != 0; }
    bool GoOn(int) const override { return m_answered < m_count; }
    void Finish() override;

private:
    struct entry {
        std::vector<std::uint8_t> response; // at most 140 bytes
        std::vector<std::uint8_t> frame;    // header and payload, or empty
    };
    static long DecodeFun(void* job);
    void Decode();
    void Queue(std::unique_ptr<entry> e);

    VQNetThumbnailCallback m_callback;
    void* m_user;
    std::vector<std::uint8_t> m_slots;
    int m_count;
    int m_answered = 0;
    std::string m_folder;
    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<std::unique_ptr<entry>> m_queue; // a null entry marks the end
    bool m_decodeDone = false;
    bool m_decodeQueued = false;
    std::atomic<bool> m_decodeRunning{false};
};

class CChannelThumbnailsConn : public DevSocketJob {
public:
    static constexpr std::size_t kSlot = 56;

    CChannelThumbnailsConn(DevConnection* conn, const VQNetChannelThumbnailsParam& request,
                           std::vector<std::uint8_t> slots, std::string folder);

protected:
    std::vector<std::uint8_t> Body() override;
    void Step(MsgBuf& reply) override;
    bool GoOn(int left_before) const override { return left_before > 1 && m_answered < m_count; }
    void Finish() override;

private:
    void Report(const std::uint8_t* response, int status, const char* path);

    VQNetChannelThumbnailCallback m_callback;
    void* m_user;
    std::vector<std::uint8_t> m_slots;
    int m_count;
    int m_answered = 0;
    std::string m_folder;
};

} // namespace vqnet
