/*
 * Sends a device's new network settings from every local address in parallel and reports whether
 * any device accepted them. broadcast_modify derives the target, the key and the short form from
 * the record, creates one task per address and message form, starts them all and then joins them
 * all. Each task sends on its own socket and listens until a matching answer, a failed receive or
 * the end of its time. Tasks share the record, the short form and the settings by pointer or
 * reference, so these must stay alive and unchanged until the last join.
 */
#include "vq_lan/broadcast_modify.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_lan/lan_datagrams.h"
#include "vq_lan/local_interfaces.h"

namespace vqnet {

namespace {

constexpr std::size_t kHeadSize = 16;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kUnicastFlagAt = 227;
constexpr std::size_t kDeviceAddressAt = 144;
constexpr std::size_t kSequenceAt = 12; // of the message head

// The limit matters because a text may fill its field with no terminator.
std::size_t text_length(const std::uint8_t* at, std::size_t limit)
{
    return strnlen(reinterpret_cast<const char*>(at), limit);
}

void copy(std::uint8_t* out, std::size_t to, const std::uint8_t* in, std::size_t from, std::size_t length)
{
    std::memcpy(out + to, in + from, length);
}

void set_timeout(int sock, int option, std::chrono::milliseconds ms)
{
    // A zero timeval would mean no time limit at all, so the least wait is 1 ms. 1500 ms becomes 1
    // s and 500000 microseconds.
    const long long count = std::max<long long>(1, ms.count());
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(count / 1000);
    tv.tv_usec = static_cast<suseconds_t>((count % 1000) * 1000);
    setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

std::string dotted(std::uint32_t network_order)
{
    in_addr a{};
    a.s_addr = network_order;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// One sender: one message form from one local address.
class BroadcastModifyTask {
public:
    BroadcastModifyTask(std::string local, std::string key, std::uint16_t main, const std::uint8_t* body,
                        std::size_t length, std::string target, const modify_settings& settings)
        : m_local(std::move(local)),
          m_key(std::move(key)),
          m_main(main),
          m_body(body),
          m_length(length),
          m_target(std::move(target)),
          m_settings(settings)
    {
    }

    // A thread that cannot be created is only logged: m_result stays -1, join finds nothing to
    // wait for, and the other senders go on.
    void start()
    {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "set new dev info: a sender thread was not started\n");
        }
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Meaningful only after join, since the sender thread writes m_result without a lock.
    int result() const { return m_result; }

private:
    void run()
    {
        // Each sender draws its own number, by which wait_for_answer tells replies to its message
        // from replies to the other senders.
        const std::uint32_t sequence = next_message_sequence();
        std::vector<std::uint8_t> message(kHeadSize + m_length, 0);
        store_u16(message.data() + 4, m_main);
        store_u32(message.data() + 8, static_cast<std::uint32_t>(m_length));
        store_u32(message.data() + kSequenceAt, sequence);
        std::memcpy(message.data() + kHeadSize, m_body, m_length);
        const bool sent = send(message);
        // Cleared before the wait rather than after it, so the credentials do not stay in this
        // buffer while the task listens.
        OPENSSL_cleanse(message.data(), message.size());
        if (sent)
            m_result = wait_for_answer(sequence);
        m_socket.Close(__LINE__);
    }

    bool send(const std::vector<std::uint8_t>& message)
    {
        const bool broadcast = m_target.empty();
        const std::string to = broadcast ? m_settings.broadcast_address : m_target;
        // Binding to the local address ties the sender to its interface; port 0 lets the system
        // pick a free port, to which the answer returns.
        if (!m_socket.Socket(to.c_str(), m_settings.port, "[boardcast]", false) || !m_socket.Bind(m_local.c_str(), 0))
            return false;
        const int on = 1;
        // The system refuses a send to a broadcast address on a socket without this option.
        if (broadcast && !m_socket.SetSockOpt(SO_BROADCAST, &on, SOL_SOCKET))
            return false;
        set_timeout(m_socket.sock(), SO_SNDTIMEO, m_settings.send_timeout);
        return m_socket.SendTo(message.data(), static_cast<unsigned>(message.size()));
    }

    // 0 for the device's answer with result 0, -1 for any other outcome.
    int wait_for_answer(std::uint32_t sequence)
    {
        // A steady clock, so setting the system time neither shortens nor stretches the wait.
        const auto sent = std::chrono::steady_clock::now();
        std::array<std::uint8_t, kLanDatagramCapacity> datagram{};
        for (;;) {
            const auto left = m_settings.give_up - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - sent);
            if (left.count() <= 0)
                return -1;
            // Each receive gets no more than what is left of the whole. With give_up at 3000 ms,
            // receive_timeout at 2000 ms and a foreign datagram after 1500 ms, the next receive
            // waits 1500 ms, so steady foreign traffic cannot keep the loop going.
            set_timeout(m_socket.sock(), SO_RCVTIMEO, std::min(left, m_settings.receive_timeout));
            unsigned length = static_cast<unsigned>(datagram.size());
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            // A time-out counts as a failed receive and ends the wait; only datagrams that do not
            // match lead to another round.
            if (!m_socket.RecvFrom(datagram.data(), &length, reinterpret_cast<sockaddr*>(&from), &from_length))
                return -1;
            // Another device's answer, or no answer: keep listening.
            if (const std::optional<int> result = read_modify_answer(datagram.data(), length, m_main, sequence, m_key))
                return *result;
        }
    }

    std::string m_local;
    std::string m_key;
    std::uint16_t m_main;
    // Not owned: it points at the caller's record or at the short form in broadcast_modify.
    const std::uint8_t* m_body;
    std::size_t m_length;
    std::string m_target;
    const modify_settings& m_settings;
    VQSyncSocketWrapper m_socket{nullptr, "boardcast_modify"};
    std::thread m_thread;
    int m_result = -1;
};

} // namespace

// Packs the long form's fields closer together. The 64-byte texts at 16 and 80 shrink to 10 and 14
// bytes, and of the values at 216 and 220 the first two bytes go over. Byte 71 is not written and
// stays 0; the last copy ends at 112 + 4 = 116, the full size.
modify_short_form modify_short_from_long(const std::uint8_t* record)
{
    modify_short_form out{};
    std::uint8_t* s = out.data();
    copy(s, 0, record, 0, 16);
    copy(s, 16, record, 16, 10);
    copy(s, 26, record, 80, 14);
    copy(s, 40, record, 144, 16);
    copy(s, 56, record, 160, 4);
    copy(s, 60, record, 164, 4);
    copy(s, 64, record, 216, 2);
    copy(s, 66, record, 220, 2);
    copy(s, 68, record, 224, 3);
    copy(s, 72, record, 208, 8);
    copy(s, 80, record, 168, 32);
    copy(s, 112, record, 200, 4);
    return out;
}

modify_long_form modify_long_from_old(const std::uint8_t* old)
{
    modify_long_form out{};
    std::uint8_t* l = out.data();
    copy(l, 0, old, 0, 16);
    copy(l, 16, old, 16, 64);
    copy(l, 80, old, 26, 64);
    copy(l, 144, old, 40, 16);
    copy(l, 160, old, 56, 4);
    copy(l, 164, old, 60, 4);
    copy(l, 168, old, 80, 32);
    copy(l, 200, old, 112, 8);
    copy(l, 208, old, 72, 8);
    // The older request holds these two values in two bytes each, the long form in four.
    store_u32(l + 216, load_u16(old + 64));
    store_u32(l + 220, load_u16(old + 66));
    copy(l, 224, old, 68, 3);
    return out;
}

bool modify_sends_short_form(const std::uint8_t* record)
{
    // The limits are the short form's text fields of 10 and 14 bytes less a terminator. Lengths 10
    // and 13 still send the short form; 10 and 14 send the long one alone.
    return !(text_length(record + 16, 64) > 9 && text_length(record + 80, 64) > 13);
}

int broadcast_modify(const std::uint8_t* record, const modify_settings& settings)
{
    if (record == nullptr)
        return VQNET_SET_DEV_INFO_NOT_ACCEPTED;
    std::vector<std::string> locals;
    for (const std::uint32_t address : settings.local_addresses ? *settings.local_addresses : get_local_interfaces())
        locals.push_back(dotted(address));
    // The wildcard address leaves the choice of interface to the system, so one sender still tries
    // when no interface was found.
    if (locals.empty())
        locals.emplace_back("0.0.0.0");
    std::string target;
    if (record[kUnicastFlagAt] != 0) {
        char text[INET_ADDRSTRLEN];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", record[kDeviceAddressAt], record[kDeviceAddressAt + 1],
                      record[kDeviceAddressAt + 2], record[kDeviceAddressAt + 3]);
        target = text;
    }
    const std::string key(reinterpret_cast<const char*>(record), text_length(record, kKeySize));
    const bool with_short = modify_sends_short_form(record);
    modify_short_form short_form = modify_short_from_long(record);

    // Held by pointer because a running thread uses its task's `this`, which must not move as the
    // vector grows.
    std::vector<std::unique_ptr<BroadcastModifyTask>> tasks;
    for (const std::string& local : locals) {
        tasks.push_back(std::make_unique<BroadcastModifyTask>(local, key, kModifyLongCode, record, kModifyLongSize,
                                                              target, settings));
        if (with_short)
            tasks.push_back(std::make_unique<BroadcastModifyTask>(local, key, kModifyShortCode, short_form.data(),
                                                                  kModifyShortSize, target, settings));
    }
    // All are started before the first join, so the waits overlap: two local addresses with both
    // forms make four senders but take about as long as one.
    for (auto& task : tasks)
        task->start();
    int result = VQNET_SET_DEV_INFO_NOT_ACCEPTED;
    // Every task is joined even after one has succeeded, because the rest may still be reading the
    // record and the short form.
    for (auto& task : tasks) {
        task->join();
        if (task->result() == 0)
            result = VQNET_SET_DEV_INFO_ACCEPTED;
    }
    // Only after the last join, as the senders copy their messages out of this buffer.
    OPENSSL_cleanse(short_form.data(), short_form.size());
    return result;
}

} // namespace vqnet
