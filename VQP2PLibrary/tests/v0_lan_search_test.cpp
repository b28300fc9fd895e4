// The LAN search without sockets: its crypto steps against RFC 5869, a NIST CAVP
// AES-256-GCM vector and RFC 4648; replies sealed by the simulated device
// (peers/lan_device.py, python3-cryptography) read through a session's own datagram
// reader; the search and keep-alive datagrams read back by the device's parser.
#include <gtest/gtest.h>

#include <mutex>

#include <openssl/sha.h>

#include "child_process.h"
#include "lan_test_fixture.h"
#include "p2p_test_util.h"
#include "v0/common/io_service_pool.h"
#include "v0/lan/lan_crypto.h"
#include "v0/lan/multicast_session.h"
#include "v0/multicast_request.h"
#include "v0/session/p2p_session_base.h"
#include "v1_codec.h"

namespace {

using p2ptest::AskingSession;
using p2ptest::FromHex;
using p2ptest::ToHex;
using vq_p2p::multicast_session;
using udp = boost::asio::ip::udp;

const std::string kDevice = std::string(VQ_P2P_PEERS_DIR) + "/lan_device.py";

std::string Hex(const std::string& text)
{
    return FromHex(text);
}

// ---- crypto against published vectors ----

struct HkdfCase {
    const char* name;
    std::string ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
};

// The upper end is left out: Range(0xf0, 0xfa) gives the ten bytes f0 to f9, and Range(0x00, 0x0d)
// thirteen.
std::string Range(int from, int to)
{
    std::string s;
    for (int i = from; i < to; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

TEST(LanCrypto, HkdfStepsMatchRfc5869Cases1To3)
{
    // The lengths matter: SHA-256 yields 32 bytes a round, so 42 bytes need two rounds and 82 need
    // three, each cut short at the end. Case 3 adds an empty salt and an empty info.
    const HkdfCase cases[] = {
        {"case 1", std::string(22, '\x0b'), Range(0x00, 0x0d), Range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 2", Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case 3", std::string(22, '\x0b'), "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        std::string prk, okm;
        ASSERT_TRUE(vq_p2p::hkdf_sha256_extract(c.salt, c.ikm, prk)) << c.name;
        EXPECT_EQ(ToHex(prk), c.prk) << c.name;
        ASSERT_TRUE(vq_p2p::hkdf_sha256_expand(prk, c.info, c.length, okm)) << c.name;
        EXPECT_EQ(ToHex(okm), c.okm) << c.name;
    }
    // The expand step refuses a PRK shorter than a digest.
    std::string okm;
    EXPECT_FALSE(vq_p2p::hkdf_sha256_expand(std::string(31, 'k'), "x", 32, okm));
}

TEST(LanCrypto, ReplyKeyIsTheTwoStepHkdfOverTheFirst32SaltBytes)
{
    const std::string salt = Range(0x20, 0x60);  // 64 bytes: only the first 32 count
    std::string key, prk, expected;
    ASSERT_TRUE(multicast_session::derive_key_iv("AB1device", salt, key));
    // Extract takes the salt first and the device id as key material; expand then binds the result
    // to the label. The expected key is built from the two steps, so the test fixes how
    // derive_key_iv combines them.
    ASSERT_TRUE(vq_p2p::hkdf_sha256_extract(salt.substr(0, 32), "AB1device", prk));
    ASSERT_TRUE(vq_p2p::hkdf_sha256_expand(prk, vq_p2p::multicast_hkdf_info(), 32, expected));
    EXPECT_EQ(key, expected);
    EXPECT_EQ(vq_p2p::multicast_hkdf_info().size(), 10u);
    // One byte short of 32 is refused. The variable still held the key from the call above, so
    // finding it empty shows that a failure clears the output and leaves no old key to be used by
    // mistake.
    EXPECT_FALSE(multicast_session::derive_key_iv("AB1device", salt.substr(0, 31), key));
    EXPECT_TRUE(key.empty());
}

TEST(LanCrypto, Aes256GcmOpensTheNistCavpExtIvVector)
{
    // gcmEncryptExtIV256: Keylen 256, IVlen 96, PTlen 128, AADlen 0, Taglen 128, Count 0.
    const std::string key = Hex("31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22");
    const std::string iv = Hex("0d18e06c7c725ac9e362e1ce");
    const std::string ct = Hex("fa4362189661d163fcd6a56d8bf0405a");
    const std::string tag = Hex("d636ac1bbedd5cc3ee727dc2ab4a9489");
    std::string plain;
    ASSERT_TRUE(vq_p2p::aes256_gcm_open(key, iv, ct, tag, plain));
    EXPECT_EQ(ToHex(plain), "2db5168e932556f8089a0622981d017d");
    std::string bad_tag = tag;
    // One changed bit is enough for the tag to fail. The variable plain still held the good text
    // and must come back empty, so that a caller who overlooks the result gets no unverified
    // bytes.
    bad_tag[0] ^= 1;
    EXPECT_FALSE(vq_p2p::aes256_gcm_open(key, iv, ct, bad_tag, plain));
    EXPECT_TRUE(plain.empty());
    // As a sealed reply: ciphertext, IV, tag; raw (0xB0) and Base64 (0x30).
    const std::string box = ct + iv + tag;
    // The first byte selects the form, and 0xB0 means that the box follows as raw bytes. The box
    // is 44 bytes here: 16 of ciphertext, 12 of IV and 16 of tag. The fixed sizes of the last two
    // let the reader cut it from the end.
    ASSERT_TRUE(vq_p2p::unseal_multicast_reply(std::string("\xB0", 1) + box, key, plain));
    EXPECT_EQ(ToHex(plain), "2db5168e932556f8089a0622981d017d");
}

TEST(LanCrypto, Base64DecodesTheRfc4648Section10Examples)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const auto& [text, plain] : cases) {
        std::string out;
        ASSERT_TRUE(vq_p2p::base64_decode_standard(text, out)) << text;
        EXPECT_EQ(out, plain) << text;
    }
    // Lengths that are not a multiple of 4, a line break, a space, and the characters - and _ of
    // the URL alphabet. The decoder is strict: it does not skip white space or supply missing
    // padding.
    const char* refused[] = {"Zg=", "Zm9vY", "Zm9v\n", "Zm-v", "Zm_v", "Zm9v Zg=="};
    for (const char* text : refused) {
        std::string out;
        EXPECT_FALSE(vq_p2p::base64_decode_standard(text, out)) << text;
    }
}

// ---- the session's reader against the device's sealing ----

// A session never started: its reader is called directly on the test's thread.
class ReadingSession : public multicast_session {
public:
    using multicast_session::multicast_session;
    // Each read must return 0 and empty the buffer, rubbish included; otherwise the remains of a
    // bad datagram would stand before the next one. The reader takes its endpoint by reference,
    // hence the local copy.
    void read(const std::string& bytes, const udp::endpoint& sender)
    {
        vq_p2p::buffer buf;
        buf.append(bytes.data(), bytes.size());
        udp::endpoint from = sender;
        EXPECT_EQ(unpacker(buf, from), 0);
        EXPECT_TRUE(buf.empty());
    }
};

// The device's sealing of `cases` (a JSON array), one datagram each.
std::vector<std::string> Seal(const std::string& cases)
{
    // One process seals the whole array and prints one line of hex for each case, in the order
    // given. The loop ends when no further line comes; callers compare the count, so that an index
    // into the result is not off the end.
    vq_p2p_test::child_process device(
        {"/usr/bin/python3", kDevice, "seal", "--label", vq_p2p::multicast_hkdf_info(), cases});
    std::vector<std::string> out;
    std::string line;
    while (device.read_line(line, 10000))
        out.push_back(FromHex(line));
    EXPECT_EQ(device.wait(5000), 0) << device.error_output();
    return out;
}

const udp::endpoint kSender(boost::asio::ip::make_address("10.0.0.9"), 9555);

class LanReplies : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        asker_ = std::make_shared<AskingSession>();
        session_ = std::make_shared<ReadingSession>(vq_p2p::io_service_pool::instance().get_io_service(), nullptr);
        // Replies arrive on an interface in 10.0.0.0/8.
        vq_p2p::lan_subnet subnet;
        subnet.known = true;
        subnet.address = 0x0A000001;
        subnet.mask = 0xFF000000;
        session_->set_receiving_subnet(subnet);
    }
    void TearDown() override
    {
        session_.reset();
        P2PLibraryFixture::TearDown();
    }

    // Registers a search with a fresh digest and salt, and returns the record. The caller needs it
    // for Case(): the device must seal with the very salt that the session holds, or the reply
    // will not open.
    vq_p2p::_info_multicast_ Search(const std::string& id)
    {
        vq_p2p::_info_multicast_ info;
        info.session = asker_;
        info.session_number = asker_->session_number();
        info.id = id;
        multicast_session::generate_hash_iot_and_salt(id, info.hash_iot, info.salt);
        session_->search_one_id(info);
        return info;
    }

    std::shared_ptr<AskingSession> asker_;
    std::shared_ptr<ReadingSession> session_;
};

// One JSON case for the device's sealing tool.
std::string Case(const vq_p2p::_info_multicast_& s, const std::string& extra)
{
    // Salt bytes are written as hex because JSON text cannot carry them raw. The members in extra
    // come last, after a comma that is left out when there are none. The id goes in without
    // escaping, so it must hold no quotes or backslashes.
    return "{\"id\":\"" + s.id + "\",\"salt\":\"" + ToHex(s.salt) + "\",\"number\":" +
           std::to_string(s.session_number) + (extra.empty() ? "" : "," + extra) + "}";
}

const std::string kServices = "\"services\":[[\"http\",80],[\"media\",9000]]";

// One row of the table: what the device is told to send, and what must be left of the search and
// reach the asker.
struct ReplyCase {
    const char* name;
    std::string extra;          // JSON members of the case
    std::string sender;         // "" for the usual IPv4 sender, "v6" for an IPv6 one
    bool search_left;           // the search is still held afterwards
    const char* reported_ip;    // null: nothing reported
    std::vector<std::string> protocols;
    std::vector<int> ports;
};

TEST_F(LanReplies, EdgeCasesOfReadingAndUnsealing)
{
    const std::string ip5 = "\"devices\":[{\"ip\":\"10.0.0.5\"," + kServices + "}]";
    // The rows follow one rule. A reply that cannot be matched to a held search (wrong magic, one
    // head element, another digest, an IPv6 sender) leaves it in place. A reply that matches uses
    // it up, even if it does not open or has no usable service. A box of 28 bytes is just IV and
    // tag, 12 + 16, with no ciphertext.
    const std::vector<ReplyCase> cases = {
        {"base64 body, marker 0x30", "\"marker\":48," + ip5, "", false, "10.0.0.5", {"http", "media"}, {80, 9000}},
        {"raw body, marker 0xB0", "\"marker\":176," + ip5, "", false, "10.0.0.5", {"http", "media"}, {80, 9000}},
        {"marker 0x31", "\"marker\":49," + ip5, "", false, nullptr, {}, {}},
        {"box of 28 bytes, raw", "\"marker\":176,\"tamper\":\"short\"," + ip5, "", false, nullptr, {}, {}},
        {"box of 28 bytes, base64", "\"marker\":48,\"tamper\":\"short\"," + ip5, "", false, nullptr, {}, {}},
        {"changed tag byte", "\"marker\":48,\"tamper\":\"tag\"," + ip5, "", false, nullptr, {}, {}},
        {"base64 length not a multiple of 4", "\"marker\":48,\"tamper\":\"oddlen\"," + ip5, "", false, nullptr, {}, {}},
        {"sealed under another id's key", "\"seal_id\":\"XY9other\"," + ip5, "", false, nullptr, {}, {}},
        {"no reply field", "\"reply\":false," + ip5, "", false, nullptr, {}, {}},
        {"one head element", "\"heads\":1," + ip5, "", true, nullptr, {}, {}},
        {"three head elements", "\"heads\":3," + ip5, "", false, "10.0.0.5", {"http", "media"}, {80, 9000}},
        {"another digest", "\"digest\":\"" + std::string(64, '1') + "\"," + ip5, "", true, nullptr, {}, {}},
        {"wrong magic", "\"magic\":\"22bc\"," + ip5, "", true, nullptr, {}, {}},
        {"IPv6 sender", ip5, "v6", true, nullptr, {}, {}},
        {"ports 0 and 65535 skipped, 65534 counts",
         "\"devices\":[{\"ip\":\"10.0.0.5\",\"services\":[[\"http\",0],[\"media\",65535],[\"ssh\",65534],[\"\",81]]}]",
         "", false, "10.0.0.5", {"ssh"}, {65534}},
        {"only invalid services", "\"devices\":[{\"ip\":\"10.0.0.5\",\"services\":[[\"http\",0]]}]", "", false, nullptr,
         {}, {}},
        {"no ip, then an ip: the sender's address for both",
         "\"devices\":[{\"ip\":\"\"," + kServices + "},{\"ip\":\"10.0.0.5\",\"services\":[[\"ssh\",22]]}]", "", false,
         "10.0.0.9", {"http", "media"}, {80, 9000}},
        {"an empty ip with invalid services still sets the flag",
         "\"devices\":[{\"ip\":\"\",\"services\":[[\"http\",0]]},{\"ip\":\"10.0.0.5\",\"services\":[[\"ssh\",22]]}]",
         "", false, "10.0.0.9", {"ssh"}, {22}},
        {"15-character dotted ip with leading zeros",
         "\"devices\":[{\"ip\":\"010.000.000.005\"," + kServices + "}]", "", false, "10.0.0.5", {"http", "media"},
         {80, 9000}},
        {"letters are not an address: the sender's",
         "\"devices\":[{\"ip\":\"abc.def.ghi.jkl\"," + kServices + "}]", "", false, "10.0.0.9", {"http", "media"},
         {80, 9000}},
        {"an address outside the interface's subnet: the sender's",
         "\"devices\":[{\"ip\":\"192.168.1.7\"," + kServices + "}]", "", false, "10.0.0.9", {"http", "media"},
         {80, 9000}},
    };
    std::string json = "[";
    std::vector<vq_p2p::_info_multicast_> searches;
    // The records are made before any session exists, because the device seals all cases in one
    // run and needs each salt for that. The asker is filled in later.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        vq_p2p::_info_multicast_ s;
        s.session_number = asker_->session_number();
        s.id = "AB1device";
        multicast_session::generate_hash_iot_and_salt(s.id, s.hash_iot, s.salt);
        searches.push_back(s);
        json += (i ? "," : "") + Case(s, cases[i].extra);
    }
    json += "]";
    const auto datagrams = Seal(json);
    ASSERT_EQ(datagrams.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ReplyCase& c = cases[i];
        // Each case gets its own session and asker, so that a search left over or a notice from
        // one row cannot affect the next.
        auto asker = std::make_shared<AskingSession>();
        auto session =
            std::make_shared<ReadingSession>(vq_p2p::io_service_pool::instance().get_io_service(), nullptr);
        vq_p2p::lan_subnet subnet;
        subnet.known = true;
        subnet.address = 0x0A000001;
        subnet.mask = 0xFF000000;
        session->set_receiving_subnet(subnet);
        vq_p2p::_info_multicast_ s = searches[i];
        s.session = asker;
        // The number is that of the fixture's asker_, not of the new asker: the datagrams were
        // sealed with it, and the reader finds the search by this number.
        s.session_number = asker_->session_number();
        session->search_one_id(s);
        const udp::endpoint sender =
            c.sender == "v6" ? udp::endpoint(boost::asio::ip::make_address("fe80::9"), 9555) : kSender;
        session->read(datagrams[i], sender);
        EXPECT_EQ(session->search_table().size(), c.search_left ? 1u : 0u) << c.name;
        const auto notices = asker->notices();
        if (!c.reported_ip) {
            EXPECT_TRUE(notices.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_EQ(notices[0].code, vq_p2p_success) << c.name;
        EXPECT_EQ(notices[0].origin, 5u) << c.name;
        EXPECT_EQ(notices[0].info.ip, c.reported_ip) << c.name;
        EXPECT_EQ(notices[0].info.protocols, c.protocols) << c.name;
        EXPECT_EQ(notices[0].info.ports, c.ports) << c.name;
        // The reply fills the lists of protocols and ports; the single port and the protocol mask
        // stay zero.
        EXPECT_EQ(notices[0].info.port, 0) << c.name;
        EXPECT_EQ(notices[0].info.device_protocols, 0u) << c.name;
    }
}

TEST_F(LanReplies, ShortDatagramsUnknownNumbersAndTheKeepAliveLeaveTheSearch)
{
    const auto s = Search("AB1device");
    // Two bytes, one and none: nothing follows the magic, so there is no message to parse and the
    // held search must not be touched.
    session_->read(std::string("\x22\xBB", 2), kSender);
    session_->read(std::string("\x22", 1), kSender);
    session_->read(std::string(), kSender);
    vq_p2p::_info_multicast_ other = s;
    // Nobody has searched under the next number, so its reply finds no record, although digest and
    // salt are those of the held search.
    other.session_number = s.session_number + 1;
    vq_p2p::_info_multicast_ keep = s;
    // The reserved keep-alive number is no search either: an answer to it must not reach the
    // asker.
    keep.session_number = vq_p2p::multicast_keep_alive_session;
    const auto datagrams = Seal("[" + Case(other, "\"devices\":[{\"ip\":\"10.0.0.5\"," + kServices + "}]") + "," +
                                Case(keep, "\"devices\":[{\"ip\":\"10.0.0.5\"," + kServices + "}]") + "]");
    ASSERT_EQ(datagrams.size(), 2u);
    session_->read(datagrams[0], kSender);
    session_->read(datagrams[1], kSender);
    EXPECT_EQ(session_->search_numbers(), std::vector<std::uint32_t>{s.session_number});
    EXPECT_TRUE(asker_->notices().empty());
    // The held search still opens its own reply.
    const auto mine = Seal("[" + Case(s, "\"devices\":[{\"ip\":\"10.0.0.5\"," + kServices + "}]") + "]");
    ASSERT_EQ(mine.size(), 1u);
    session_->read(mine[0], kSender);
    EXPECT_EQ(asker_->notices().size(), 1u);
}

TEST_F(LanReplies, ASecondSearchUnderTheSameNumberKeepsTheFirstRecord)
{
    const auto first = Search("AB1device");
    const auto second = Search("AB1device");
    // Same id, same number, but a new salt each time. Were the salts equal, the rest of the test
    // would prove nothing.
    ASSERT_NE(first.salt, second.salt);
    ASSERT_EQ(session_->search_table().size(), 1u);
    EXPECT_EQ(session_->search_table().begin()->second.salt, first.salt);
    // The device answers the second datagram: its salt is not the one kept.
    const std::string devices = "\"devices\":[{\"ip\":\"10.0.0.5\"," + kServices + "}]";
    auto replies = Seal("[" + Case(second, devices) + "]");
    ASSERT_EQ(replies.size(), 1u);
    session_->read(replies[0], kSender);
    // The key comes from id and salt, so a reply sealed with the second salt does not open under
    // the first. The search is used up all the same, and the asker hears nothing.
    EXPECT_TRUE(asker_->notices().empty());
    EXPECT_TRUE(session_->search_table().empty());
    // Searched again, the first salt's answer opens.
    session_->search_one_id(first);
    replies = Seal("[" + Case(first, devices) + "]");
    session_->read(replies[0], kSender);
    EXPECT_EQ(asker_->notices().size(), 1u);
}

TEST_F(LanReplies, AReplyForAGoneSessionIsDroppedQuietly)
{
    const auto s = Search("AB1device");
    // The asker goes while its search is still held. The reply must then find nobody to notify and
    // still clear the record, without touching the object that is gone.
    asker_.reset();
    const auto replies = Seal("[" + Case(s, "\"devices\":[{\"ip\":\"10.0.0.5\"," + kServices + "}]") + "]");
    session_->read(replies[0], kSender);
    EXPECT_TRUE(session_->search_table().empty());
}

TEST(LanReplyAddress, FifteenCharacterDottedTextsAreReadPartByPart)
{
    const std::pair<const char*, const char*> cases[] = {
        {"010.000.000.005", "10.0.0.5"}, {"192.168.001.010", "192.168.1.10"}, {"10.0.0.5", "10.0.0.5"},
        {"abc.def.ghi.jkl", "abc.def.ghi.jkl"}, {"010.000.0000005", "010.000.0000005"},
        {"010.0-0.000.005", "10.0.0.5"}, {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(vq_p2p::normalize_reply_ip(in), out) << in;
}

// ---- the datagrams we send, read by the device's parser ----

TEST(LanDatagrams, SearchAndKeepAliveAsTheDeviceReadsThem)
{
    std::string digest, salt;
    multicast_session::generate_hash_iot_and_salt("AB1device", digest, salt);
    ASSERT_EQ(digest.size(), 32u);
    ASSERT_EQ(salt.size(), 32u);
    vq_p2p::buffer search;
    ASSERT_EQ(multicast_session::packer(search, 0x01020304, digest, salt), 0);
    const std::string s(reinterpret_cast<const char*>(search.read_begin()), search.readable_bytes());
    ASSERT_EQ(s.size(), 112u);
    // After the two magic bytes 22 bb, 0a is the protobuf tag of field 1 with a length, 04 that
    // length, and then comes the number in little-endian order: 0x01020304 is sent as 04 03 02 01.
    // The first elements have this fixed place, so a change of byte order shows here at once.
    EXPECT_EQ(ToHex(s.substr(0, 8)), "22bb0a0404030201");

    std::string keep_digest, keep_salt;
    // The keep-alive has the form of a search, with the text "keep_alive" in the place of a device
    // id and the reserved number ffffffff.
    multicast_session::generate_hash_iot_and_salt("keep_alive", keep_digest, keep_salt);
    vq_p2p::buffer keep;
    ASSERT_EQ(multicast_session::packer(keep, vq_p2p::multicast_keep_alive_session, keep_digest, keep_salt), 0);
    const std::string k(reinterpret_cast<const char*>(keep.read_begin()), keep.readable_bytes());
    EXPECT_EQ(ToHex(k.substr(0, 8)), "22bb0a04ffffffff");

    // Both datagrams go to the device's parser as hex arguments, and it prints one line for each
    // in the same order. This checks the packing against a second implementation and not just
    // against the library's own reader.
    vq_p2p_test::child_process device(
        {"/usr/bin/python3", kDevice, "read", "--id", "AB1device", ToHex(s), ToHex(k)});
    std::string line;
    ASSERT_TRUE(device.read_line(line, 10000)) << device.error_output();
    // 16909060 is 0x01020304 in decimal, so the number has survived the change of byte order in
    // both directions.
    EXPECT_EQ(line, "search number=16909060 digest=ok hash=same salt=" + ToHex(salt) + " length=112 fields=1,1,2");
    ASSERT_TRUE(device.read_line(line, 10000)) << device.error_output();
    EXPECT_EQ(line, "keepalive number=4294967295 digest=ok hash=same salt=" + ToHex(keep_salt) +
                        " length=112 fields=1,1,2");
}

} // namespace
