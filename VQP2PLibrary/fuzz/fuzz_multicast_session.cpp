// Drives a LAN search session's datagram reader from datagram to unsealing to the reply's
// entries and the record handed up. Input: one mode byte, then
//   mode 0: a whole datagram, read against one held search;
//   mode 1: a reply body (marker and sealed box, or anything) inside a well-formed
//           datagram for the held search;
//   mode 2: the plaintext of a reply, sealed under the right key, so that the entries'
//           walk sees arbitrary messages.
// Modes 0 and 1 can never be reported (the tag cannot be forged); in mode 2 every record
// handed up has matching protocol and port lists, names that are not empty, ports in
// 1-65534 and the sender's or an in-subnet dotted address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <google/protobuf/stubs/logging.h>
#include <openssl/evp.h>

#include "v0/common/io_service_pool.h"
#include "v0/lan/multicast_session.h"
#include "v0/proto/multicast_iot.pb.h"
#include "v0/proto_fields.h"
#include "v0/session/p2p_session_base.h"

namespace {

using vq_p2p::multicast_session;
using udp = boost::asio::ip::udp;

constexpr const char* kId = "AB1device";
constexpr const char* kSender = "10.0.0.9";

class asker : public vq_p2p::p2p_session_base {
public:
    int init(const char*) override { return 0; }
    int uninit(const char*) override { return 0; }
    int start_connect(const char*) override { return 0; }
    int stop_connect(const char*) override { return 0; }
    int start_port_mapping(const char*) override { return 0; }
    int stop_port_mapping(const char*) override { return 0; }
    int status(_VQ_P2P_STATUS_*) override { return 0; }
    void connect_notify(vq_p2p_error_code code, unsigned int origin, vq_p2p::map_info&& info) override
    {
        ++reports;
        if (code != vq_p2p_success || origin != 5 || info.protocols.empty() ||
            info.protocols.size() != info.ports.size())
            std::abort();
        for (std::size_t i = 0; i < info.ports.size(); ++i)
            if (info.protocols[i].empty() || info.ports[i] < 1 || info.ports[i] > 65534)
                std::abort();
        if (info.ip != kSender) {
            boost::system::error_code ec;
            const auto a = boost::asio::ip::make_address_v4(info.ip, ec);
            if (ec || (a.to_uint() & 0xFF000000u) != 0x0A000000u)
                std::abort();
        }
    }
    void local_server_notify(vq_p2p_error_code, unsigned int) override {}
    void map_notify(vq_p2p_error_code, unsigned int, vq_p2p::map_info&&) override {}
    int reports = 0;
};

class reader : public multicast_session {
public:
    using multicast_session::multicast_session;
    void read(const std::string& bytes)
    {
        vq_p2p::buffer buf;
        buf.append(bytes.data(), bytes.size());
        udp::endpoint from(boost::asio::ip::make_address(kSender), 9555);
        if (unpacker(buf, from) != 0 || !buf.empty())
            std::abort();
    }
};

std::string seal(const std::string& key, const std::string& plain)
{
    const unsigned char iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::string out(plain.size() + 28, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    std::memcpy(out.data() + plain.size(), iv, sizeof(iv));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size() + 12);
    EVP_CIPHER_CTX_free(ctx);
    return std::string("\xB0", 1) + out;
}

std::string datagram(std::uint32_t number, const std::string& digest, const std::string& reply)
{
    multicast_iot::MulticastIot m;
    m.add_head(vq_p2p::u32_to_le_element(number));
    m.add_head(digest);
    m.set_reply(reply);
    return std::string("\x22\xBB", 2) + m.SerializeAsString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const int mode = data[0] % 3;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto who = std::make_shared<asker>();
    auto session = std::make_shared<reader>(vq_p2p::io_service_pool::instance().get_io_service(), nullptr);
    vq_p2p::lan_subnet subnet;
    subnet.known = true;
    subnet.address = 0x0A000001;
    subnet.mask = 0xFF000000;
    session->set_receiving_subnet(subnet);
    vq_p2p::_info_multicast_ search;
    search.session = who;
    search.session_number = who->session_number();
    search.id = kId;
    multicast_session::generate_hash_iot_and_salt(kId, search.hash_iot, search.salt);
    session->search_one_id(search);

    if (mode == 0) {
        session->read(rest);
    } else if (mode == 1) {
        session->read(datagram(search.session_number, search.hash_iot, rest));
    } else {
        std::string key;
        if (!multicast_session::derive_key_iv(kId, search.salt, key))
            std::abort();
        session->read(datagram(search.session_number, search.hash_iot, seal(key, rest)));
    }
    if (mode != 2 && who->reports != 0)
        std::abort();
    if (who->reports > 1)
        std::abort();
    return 0;
}
