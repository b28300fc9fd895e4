/*
 * Sends LAN search datagrams over a UDP socket and turns sealed answers into an address and port
 * record for the session that asked. A search is stored under its session number and then sent; an
 * incoming datagram must match that number and the stored hash before the entry is taken out and
 * its id and salt give the key for the reply. The opening packet makes the hash and salt that
 * heartbeats reuse, and posts the ready report. Ready and failure each reach the manager at most
 * once, through a weak pointer.
 */
#include "v0/lan/multicast_session.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "v0/common/traced_post.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/lan/lan_crypto.h"
#include "v0/multicast_request.h"
#include "v0/proto/multicast_iot.pb.h"
#include "v0/proto_fields.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "vq_p2p_agent.h"

namespace vq_p2p {

namespace {

constexpr unsigned char kDatagramMagic[2] = {0x22, 0xBB};
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kReplyKeySize = 32;
constexpr std::uint32_t kHeartBeatSeconds = 60;
constexpr unsigned int kLanConnectMode = 5;
constexpr std::uint32_t kLastValidPort = 65534;

// Clears a secret when it goes out of scope.
struct cleansed {
    // The guard keeps a reference, so the string has to be declared before it; locals are
    // destroyed in reverse order and the wipe then runs on a live string.
    std::string& text;
    ~cleansed() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

// ---- helpers ----

lan_subnet find_interface_subnet(const boost::asio::ip::address_v4& local, const boost::asio::ip::address_v4& sender)
{
    lan_subnet found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    const std::uint32_t want = local.to_uint();
    const std::uint32_t from = sender.to_uint();
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET)
            continue;
        const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        // A given local address must match exactly; the unspecified address instead picks the
        // first interface whose subnet holds the sender. With a 24-bit mask only the first three
        // bytes are compared, so hosts 5 and 20 of one network match.
        const bool match = want != 0 ? address == want : (address & mask) == (from & mask);
        if (match) {
            found.known = true;
            found.address = address;
            found.mask = mask;
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::string normalize_reply_ip(const std::string& ip)
{
    // Fifteen characters is the length of an address with every part padded to three digits;
    // shorter text is returned as it came, padded parts included.
    if (ip.size() != 15)
        return ip;
    int dots = 0;
    for (char c : ip) {
        if (c == '.')
            ++dots;
        if (std::isalpha(static_cast<unsigned char>(c)))
            return ip;
    }
    if (dots != 3)
        return ip;
    int parts[4] = {0, 0, 0, 0};
    std::size_t start = 0;
    for (int k = 0; k < 4; ++k) {
        const std::size_t dot = ip.find('.', start);
        const std::string part = ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // atoi reads decimal, so "020" becomes 20 and not octal 16; a part without digits gives 0.
        parts[k] = std::atoi(part.c_str());
        start = dot == std::string::npos ? ip.size() : dot + 1;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}

// ---- the session ----

multicast_session::multicast_session(io_service& service, const std::shared_ptr<client_manager_multicast>& manager)
    : udp_client(service), manager_(manager)
{
    type_ = "mul_sess";
    heart_beat_on_ = true;
    no_read_timeout_ = true;
    heart_beat_timeout_ = kHeartBeatSeconds;
    log(spdlog::level::info, "<multicast_session> create");
}

multicast_session::~multicast_session()
{
    log(spdlog::level::info, "<multicast_session> destroy");
    OPENSSL_cleanse(salt_.data(), salt_.size());
}

void multicast_session::stop(unsigned int code)
{
    log(spdlog::level::info, "<multicast_session> stop {}", caller_code_name(code));
    udp_client::stop();
}

void multicast_session::search_one_id(const _info_multicast_& info)
{
    // Packing comes first so that a search that cannot be packed is not stored. The entry goes in
    // before sending, since a reply is matched against it; one already stored under this number
    // stays as it is.
    buffer datagram;
    if (packer(datagram, info.session_number, info.hash_iot, info.salt) != vq_p2p_success)
        return;
    search_table_.emplace(info.session_number, info);
    send_in_loop(std::move(datagram));
}

void multicast_session::remove_session_base(std::uint32_t session_number)
{
    search_table_.erase(session_number);
}

std::vector<std::uint32_t> multicast_session::search_numbers() const
{
    std::vector<std::uint32_t> numbers;
    for (const auto& entry : search_table_)
        numbers.push_back(entry.first);
    return numbers;
}

int multicast_session::packer(buffer& buf, std::uint32_t session_number, const std::string& hash_iot,
                              const std::string& salt)
{
    const int rc = buf.append(kDatagramMagic, sizeof(kDatagramMagic));
    if (rc != vq_p2p_success)
        return rc;
    return append_multicast_request(buf, session_number, hash_iot, salt);
}

void multicast_session::generate_hash_iot_and_salt(const std::string& text, std::string& hash_iot, std::string& salt)
{
    hash_iot.assign(kDigestSize, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
           reinterpret_cast<unsigned char*>(hash_iot.data()));
    salt.assign(kSaltSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
        // Without random bytes no search can be answered safely: an empty salt fails
        // the key derivation, so such a search is never matched.
        salt.clear();
    }
}

bool multicast_session::derive_key_iv(const std::string& id, const std::string& salt, std::string& key)
{
    key.clear();
    if (salt.size() < kSaltSize)
        return false;
    std::string prk;
    cleansed clear_prk{prk};
    // The id is the key material and the search's salt is the HKDF salt, so a reply opens only
    // with the key both of them give. An empty id fails in the extract step.
    if (!hkdf_sha256_extract(std::string_view(salt).substr(0, kSaltSize), id, prk) || prk.size() < kDigestSize)
        return false;
    return hkdf_sha256_expand(prk, multicast_hkdf_info(), kReplyKeySize, key);
}

// ---- base hooks ----

int multicast_session::packer(buffer& buf)
{
    // Looked up once, and only for a socket bound to a specific IPv4 address; the second argument
    // plays no part then, because a non-zero local address is matched exactly.
    if (local_endpoint_.address().is_v4() && !local_endpoint_.address().is_unspecified() && !subnet_fixed_) {
        subnet_ = find_interface_subnet(local_endpoint_.address().to_v4(), boost::asio::ip::address_v4::any());
        subnet_fixed_ = true;
    }
    auto self = std::static_pointer_cast<multicast_session>(shared_from_this());
    // Ready is posted instead of reported here, so the manager does not hear of it while this
    // packet is still being built.
    post_traced(io_service_, "packer", __LINE__, self, [this] {
        // A session that failed or was stopped in the meantime is not reported ready.
        if (stopped_ || !socket_.is_open())
            return;
        process_connect_status(net_send_ready);
    });
    // hash_iot_ and salt_ are kept for packer_heart_beat(), which relies on this having run and
    // sends the same pair again.
    generate_hash_iot_and_salt(multicast_keep_alive_text, hash_iot_, salt_);
    const int rc = packer(buf, multicast_keep_alive_session, hash_iot_, salt_);
    if (rc != vq_p2p_success)
        log(spdlog::level::err, "<packer> error:{}", vq_p2p_agent_error_code_message(rc));
    return rc;
}

int multicast_session::packer_heart_beat(buffer& buf)
{
    const int rc = packer(buf, multicast_keep_alive_session, hash_iot_, salt_);
    if (rc != vq_p2p_success)
        log(spdlog::level::err, "<packer_heart_beat> error:{}", vq_p2p_agent_error_code_message(rc));
    return rc;
}

int multicast_session::unpacker_buffers(buffer& buf)
{
    buf.update_read_index(buf.readable_bytes());
    return 0;
}

void multicast_session::sub_clear_all() {}

int multicast_session::unpacker(buffer& buf, udp::endpoint& sender)
{
    const std::uint64_t n = buf.readable_bytes();
    const unsigned char* data = buf.read_begin();
    // The length test comes first, so both magic bytes exist before they are read and the parser
    // gets at least one byte.
    if (n > sizeof(kDatagramMagic) && sender.address().is_v4() && data[0] == kDatagramMagic[0] &&
        data[1] == kDatagramMagic[1]) {
        multicast_iot::MulticastIot message;
        if (message.ParseFromArray(data + 2, static_cast<int>(n - 2)) && message.head_size() >= 2) {
            const auto entry = search_table_.find(u32_from_le_element(message.head(0)));
            // Number and hash must both match; a datagram with a known number and another hash
            // leaves the search waiting.
            if (entry != search_table_.end() && message.head(1) == entry->second.hash_iot) {
                std::string reply = message.msg_case() == multicast_iot::MulticastIot::kReply ? message.reply()
                                                                                               : std::string();
                // Copied because the erase destroys the stored entry. The search is over for this
                // socket from here on, even when the reply is empty or does not decode, and a
                // second answer to it finds no entry.
                const _info_multicast_ info = entry->second;
                search_table_.erase(entry);
                decode_and_parse(reply, info, sender.address().to_v4().to_string());
            }
        }
    }
    buf.update_read_index(buf.readable_bytes());
    return 0;
}

void multicast_session::decode_and_parse(std::string& reply, const _info_multicast_& entry,
                                         std::string&& sender_address)
{
    std::string key;
    cleansed clear_key{key};
    if (!derive_key_iv(entry.id, entry.salt, key))
        return;
    std::string plain;
    cleansed clear_plain{plain};
    if (!unseal_multicast_reply(reply, key, plain))
        return;
    multicast_iot::DecReply parsed;
    if (!parsed.ParseFromString(plain))
        return;

    boost::system::error_code ec;
    const auto sender = boost::asio::ip::make_address_v4(sender_address, ec);
    // Without a fixed subnet the sender's address selects the interface, and announced addresses
    // are then checked against that one.
    const lan_subnet subnet =
        subnet_fixed_ ? subnet_ : find_interface_subnet(boost::asio::ip::address_v4::any(), sender);

    std::vector<map_info> records;
    bool raw_ip_empty = false;
    for (const auto& device : parsed.device()) {
        if (device.ip().empty()) {
            // Only the first device without an address goes on, to be given the sender's address;
            // further ones are skipped.
            if (raw_ip_empty)
                continue;
            raw_ip_empty = true;
        }
        std::vector<std::string> names;
        std::vector<int> ports;
        std::vector<std::string> port_texts;
        for (const auto& service : device.protocol_port()) {
            // Ports 1 to 65534 pass, so 65535 is dropped along with 0. The lists grow together,
            // which keeps names[i] and ports[i] a pair.
            if (service.protocol().empty() || service.port() < 1 || service.port() > kLastValidPort)
                continue;
            names.push_back(service.protocol());
            ports.push_back(static_cast<int>(service.port()));
            port_texts.push_back(std::to_string(service.port()));
        }
        const std::string support =
            names.empty() ? std::string("support:empty")
                          : fmt::format("support:{}, port:{}", fmt::join(names, ", "), fmt::join(port_texts, ", "));
        log_for(entry.id, spdlog::level::info, "recv multicast, {}, raw_ip_empty:{}", support, raw_ip_empty);
        if (names.empty())
            continue;
        std::string address = raw_ip_empty ? sender_address : normalize_reply_ip(device.ip());
        if (!raw_ip_empty) {
            // The announced address counts only inside the receiving interface's subnet.
            const auto announced = boost::asio::ip::make_address_v4(address, ec);
            if (ec || !subnet.contains(announced.to_uint())) {
                // Reached for text that does not parse as IPv4 as well as for an address in
                // another subnet.
                log_for(entry.id, spdlog::level::warn, "<decode_and_parse> ip:{} outside the interface's subnet, "
                        "using the sender's address", address);
                address = sender_address;
            }
        }
        map_info record;
        record.ip = std::move(address);
        record.protocols = std::move(names);
        record.ports = std::move(ports);
        records.push_back(std::move(record));
    }
    if (records.empty())
        return;
    // Only the first usable device is reported. The session is held weakly, so if it has gone in
    // the meantime the result is dropped.
    if (auto session = entry.session.lock())
        session->connect_notify(vq_p2p_success, kLanConnectMode, std::move(records.front()));
}

int multicast_session::handle_connect_status(connect_status status)
{
    if (status == net_send_ready) {
        if (ready_reported_)
            return 0;
        ready_reported_ = true;
        auto manager = manager_.lock();
        if (!manager)
            return 0;
        return manager->connect_notify(true, std::static_pointer_cast<multicast_session>(shared_from_this()));
    }
    // Statuses from net_closed upwards all count as failure, as does net_unknown; the remaining
    // ones return 0 and are not passed on.
    if (status == net_unknown || status >= net_closed) {
        if (failure_reported_)
            return 0;
        failure_reported_ = true;
        auto manager = manager_.lock();
        // The local shared pointer keeps the manager for this one call. With the member reset,
        // nothing after a failure, a late ready included, reaches the manager.
        manager_.reset();
        if (!manager)
            return 0;
        return manager->connect_notify(false, std::static_pointer_cast<multicast_session>(shared_from_this()));
    }
    return 0;
}

} // namespace vq_p2p
