// The C entries that talk to a device on a blocking socket of their own: log query,
// parameter export and import, and the capture of one picture.
#include <cstdio>
#include <cstring>
#include <vector>

#include "VQNet.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_sequence.h"
#include "vq_picture/dev_capture.h"
#include "vq_exchange/dev_exchange.h"

namespace {

constexpr std::uint16_t kQueryLogMain = 328;
constexpr std::uint16_t kExportMain = 415;
constexpr std::uint16_t kImportMain = 414;
constexpr std::uint16_t kCaptureMain = 306;
// The ack that export and import report to their caller as 2 instead of the general failure 0.
constexpr std::uint16_t kRefusedForRights = 50;
// The number of bytes read from the caller's query, which therefore must be at least this long.
constexpr std::size_t kQueryBlockSize = 24;
constexpr std::size_t kFileHeadSize = 40;
constexpr std::size_t kCapturePathSize = 260;
constexpr std::uint32_t kCaptureBodySize = 20;

vqnet::DevConnection* sync_conn_of(void* handle)
{
    return static_cast<vqnet::DevConnection*>(handle);
}

// Appends the value with its lowest byte first, whatever the byte order of the host: 415 (0x19F)
// becomes 9F 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    out.insert(out.end(), b, b + 4);
}

// Eight bytes, the login value and a zero u32. It is the whole body of an export and of the first
// import step, and the front of a log query.
std::vector<std::uint8_t> login_id_body(vqnet::DevConnection* conn)
{
    std::vector<std::uint8_t> body;
    put_u32(body, conn->login_value());
    put_u32(body, 0);
    return body;
}

// Log query and export: the reply body to the caller's callback.
int exchange_with_callback(vqnet::DevConnection* conn, const char* name, std::uint16_t main,
                           const std::vector<std::uint8_t>& body, VQNetDataCallback callback, void* user,
                           bool refusal_counts)
{
    // The results are 0 for failure, 1 when the callback was called and 2 for missing rights.
    if (!conn->logged_in)
        return 0;
    vqnet::dev_exchange ex(conn, name, true);
    vqnet::dev_exchange_result reply;
    // When the open fails, reply stays as constructed and is judged by the same checks as a real
    // one.
    if (ex.open())
        reply = ex.request(main, body, vqnet::next_message_sequence());
    // Closed before the callback runs, so a slow callback does not hold the device's socket open.
    ex.close();
    if (!reply.counted)
        return 0;
    // Export passes true for refusal_counts and the log query false, so ack 50 gives 2 for the one
    // and 0 for the other.
    if (reply.ack == kRefusedForRights && refusal_counts)
        return 2;
    if (reply.ack != 0 || !callback)
        return 0;
    // An empty body still counts as success: the callback gets null and length 0. The data belongs
    // to the local reply, so the callback must copy what it wants to keep.
    callback(reply.body.empty() ? nullptr : reply.body.data(), static_cast<unsigned>(reply.body.size()), user);
    return 1;
}

bool write_whole_file(const char* path, const std::vector<std::uint8_t>& data)
{
    FILE* f = std::fopen(path, "wb+");
    if (!f)
        return false;
    // Empty data skips fwrite, whose source pointer could be null then, and leaves an empty file
    // as a success.
    const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The result of fclose counts because buffered bytes may reach the disk only here, and a full
    // disk may show up no earlier.
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

int capture_binary(vqnet::DevConnection* conn, const QZKNetDevCaptureParam* p, const char* path)
{
    std::vector<std::uint8_t> body;
    put_u32(body, kCaptureBodySize);
    put_u32(body, conn->login_value());
    put_u32(body, p->channel);
    body.insert(body.end(), p->device_value, p->device_value + sizeof p->device_value);
    vqnet::dev_exchange ex(conn, "capture", true);
    if (!ex.open())
        return 0;
    const vqnet::dev_exchange_result reply = ex.request(kCaptureMain, body, vqnet::next_message_sequence());
    const std::uint32_t length = vqnet::capture_announced_length(reply);
    // Zero means that there is no picture to receive, so no file is made.
    if (length == 0)
        return 0;
    std::vector<std::uint8_t> picture;
    // The picture follows the reply on the same socket, which is why the exchange stays open until
    // all announced bytes are in.
    if (!ex.receive_exact(picture, length))
        return 0;
    ex.close();
    // The file is opened only after the whole picture has arrived, so a broken transfer does not
    // truncate an existing one.
    return write_whole_file(path, picture) ? 1 : 0;
}

} // namespace

int VQNetQueryLog(void* connection, const VQNetQueryLogParam* param)
{
    if (!connection || !param || !param->query)
        return 0;
    vqnet::DevConnection* conn = sync_conn_of(connection);
    std::vector<std::uint8_t> body = login_id_body(conn);
    const auto* query = static_cast<const std::uint8_t*>(param->query);
    body.insert(body.end(), query, query + kQueryBlockSize);
    return exchange_with_callback(conn, "query_log", kQueryLogMain, body, param->callback, param->user_data, false);
}

int VQNetExportBackupNew(void* connection, const VQNetExportBackupParam* param)
{
    if (!connection || !param)
        return 0;
    vqnet::DevConnection* conn = sync_conn_of(connection);
    return exchange_with_callback(conn, "export", kExportMain, login_id_body(conn), param->callback, param->user_data,
                                  true);
}

int VQNetRemoteParamImportNew(void* connection, const VQNetParamFileHead* block)
{
    if (!connection || !block)
        return 0;
    vqnet::DevConnection* conn = sync_conn_of(connection);
    // Summed in 64 bits so that a huge data_length cannot wrap: 0xFFFFFFF0 plus 40 would be 24 in
    // 32 bits and pass the limit below. The data must directly follow the head in the caller's
    // memory, as both are copied in one piece.
    const std::uint64_t total = kFileHeadSize + std::uint64_t{block->data_length};
    if (total > vqnet::kExchangeBodyMax)
        return 0;
    if (!conn->logged_in)
        return 0;
    // A copy of head and data whose first u32 is the total length.
    std::vector<std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(block),
                                   reinterpret_cast<const std::uint8_t*>(block) + total);
    // With a data_length of 100 the copy begins with 140. Only the copy is changed, never the
    // caller's block.
    const auto t = static_cast<std::uint32_t>(total);
    std::memcpy(file.data(), &t, sizeof t);

    vqnet::dev_exchange ex(conn, "import", false);
    if (!ex.open())
        return 0;
    // One sequence number serves both steps, so the answer to the file is awaited under the number
    // of the opening request.
    const std::uint32_t seq = vqnet::next_message_sequence();
    const vqnet::dev_exchange_result first = ex.request(kImportMain, login_id_body(conn), seq);
    // The first request carries no file; only ack 0 lets the file be sent. The login is looked at
    // again because it may have ended during the wait.
    if (!first.counted || first.ack != 0 || !conn->logged_in)
        return first.counted && first.ack == kRefusedForRights ? 2 : 0;
    if (!ex.send_only(kImportMain, file, seq))
        return 0;
    // The file is judged by this second answer alone, and here every ack but 0 gives 0, even the
    // one for missing rights.
    const vqnet::dev_exchange_result second = ex.receive(kImportMain, seq);
    return second.counted && second.ack == 0 ? 1 : 0;
}

int VQNetCapture(void* connection, const QZKNetDevCaptureParam* param)
{
    if (!connection || !param)
        return 0;
    vqnet::DevConnection* conn = sync_conn_of(connection);
    // The path must end inside its field.
    if (std::memchr(param->path, '\0', kCapturePathSize) == nullptr || param->path[0] == '\0')
        return 0;
    if (!conn->logged_in)
        return 0;
    char path[kCapturePathSize];
    // Copies the whole field; the memchr above has made sure that a terminating zero is among
    // these bytes.
    std::memcpy(path, param->path, sizeof path);
    // Media connections fetch the picture over the binary exchange, the others over HTTP; both
    // write to the same path.
    if (conn->is_media())
        return capture_binary(conn, param, path);
    return vqnet::capture_http(conn, param->channel, path);
}
