// The login JSON text of a connection request, against what Python's json module writes
// for the object the request should give, and the identity hash against hashlib.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "vq_common/dev_login_param.h"

namespace {

// Python renders each expected object in the library's writer form and hashes texts.
const char kPythonRender[] = R"PY(
import hashlib, json, sys
cases = json.loads(sys.argv[1])
out = [json.dumps(c["object"], sort_keys=True, indent="\t", separators=(",", " : ")) for c in cases]
hashes = [hashlib.sha256(t.encode()).hexdigest() for t in json.loads(sys.argv[2])]
print(json.dumps({"texts": out, "hashes": hashes}))
)PY";

// The first four fields are inputs that RequestOf turns into a request; the last three are read
// only by ExpectedObject, so a wrong expectation can never leak into the call under test.
struct LoginCase {
    int login_type;
    unsigned oem;
    unsigned choice;
    bool http_api;
    const char* p2p_type; // expected
    const char* protocol; // expected
    bool port_zero;       // expected
};

// The rows show how the inputs interact. With choice 0 the http_api flag decides between "auto"
// and "media", while choice 1 stays "media" even with the flag set. Choice 4 gives "https" and
// port 0. Type 24 with choice 0 and the flag set gives "auto" and also port 0, though type 0 with
// the same pair keeps its port.
const LoginCase kCases[] = {
    {0, 0, 0, false, "ip", "media", false},
    {0, 5, 0, true, "ip", "auto", false},
    {0, 16, 1, true, "ip", "media", false},
    {0, 17, 2, false, "ip", "http", false},
    {1, 0, 4, false, "id", "https", true},
    {2, 0, 3, false, "falq", "auto", false},
    {5, 16, 9, true, "xj", "auto", false},
    {9, 5, 0, false, "morvai v2", "media", false},
    {23, 0, 2, true, "ddns", "http", false},
    {24, 0, 8, false, "vq", "65000", false},
    {24, 0, 4, false, "vq", "https", true},
    {24, 17, 0, true, "vq", "auto", true},
    {6, 0, 5, false, "ip", "auto", false},   // unlisted type
    {77, 0, 6, true, "ip", "auto", false},   // unlisted type
};

// The strings set here are literals, so the request can be returned by value and used after this
// function ends.
VQNetConnectionParamV1 RequestOf(const LoginCase& c)
{
    VQNetConnectionParamV1 r{};
    r.address = c.login_type == 0 ? "192.0.2.7" : "DEVICE-ID-42";
    r.port = 8000;
    r.user = "admin";
    // A marker value that appears nowhere in the expected object, so the table test can search the
    // produced text for it.
    r.password = "never-in-json";
    r.login_type = c.login_type;
    r.id_server_address = "directory.example";
    r.oem_type = static_cast<std::uint8_t>(c.oem);
    r.protocol_choice = static_cast<std::uint8_t>(c.choice);
    r.http_api = c.http_api ? 1 : 0;
    r.remote_terminal_info = "terminal";
    r.register_uid = nullptr;
    r.enable_http_api_version_check = 1;
    r.enable_new_cgi_check = 0;
    r.support_new_schedule = 1;
    // Any non-zero value would do, but 7 shows that the text carries a normalised 1 and not the
    // raw number.
    r.has_real_protocol = 7;
    return r;
}

Json::Value ExpectedObject(const LoginCase& c, const VQNetConnectionParamV1& r)
{
    // The same port goes into both "port" and "log_dev", so a zeroed port must show up in both
    // places.
    const unsigned port = c.port_zero ? 0u : 8000u;
    Json::Value o(Json::objectValue);
    o["ip or id"] = r.address;
    // Type 1 puts the id server here and type 23 repeats the address, "DEVICE-ID-42"; other types
    // leave it empty even though the request names an id server.
    o["ddns id server addr"] =
        c.login_type == 1 ? "directory.example" : (c.login_type == 23 ? r.address : "");
    o["p2p alone"] = 0;
    o["log_msg"] = "sdk_new";
    o["remote_terminal_info"] = "terminal";
    o["register_uid"] = "";
    o["enable_http_api_version_check"] = 1;
    o["enable_new_cgi_check"] = 0;
    o["support_new_schedule"] = 1;
    o["p2p type"] = c.p2p_type;
    o["oem type int"] = c.oem;
    o["login type int"] = static_cast<unsigned>(c.login_type);
    o["port"] = port;
    o["protocol"] = c.protocol;
    o["has_real_protocol"] = 1;
    o["log_dev"] = std::string("[") + r.address + ":" + std::to_string(port) + "]";
    return o;
}

// The layout does not matter here, because Python parses this text and renders it again in the
// form being compared.
std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The whole table is collected first and rendered by one Python run. Both lists grow once per row,
// so index i means the same case in each.
TEST(NetLoginJson, TableMatchesPythonByteForByte)
{
    Json::Value cases(Json::arrayValue);
    std::vector<std::string> ours;
    for (const LoginCase& c : kCases) {
        const VQNetConnectionParamV1 r = RequestOf(c);
        const std::optional<std::string> text = vqnet::build_login_json(r);
        ASSERT_TRUE(text.has_value()) << c.login_type;
        EXPECT_EQ(text->find("never-in-json"), std::string::npos);
        ours.push_back(*text);
        Json::Value one;
        one["object"] = ExpectedObject(c, r);
        cases.append(one);
    }
    const std::vector<std::string> hashInputs = {"uid-1192.0.2.78000admin"};
    Json::Value hashes(Json::arrayValue);
    for (const std::string& h : hashInputs)
        hashes.append(h);
    // Starts as a failure value, so a run that never sets it cannot pass for exit code 0.
    int status = -1;
    // With -c, the script sees the cases as sys.argv[1] and the hash inputs as sys.argv[2], so
    // their order here must match the script.
    const std::string out =
        vqtest::RunCapture({"/usr/bin/python3", "-c", kPythonRender, Compact(cases), Compact(hashes)}, &status);
    ASSERT_EQ(status, 0) << out;
    Json::Value answer;
    Json::CharReaderBuilder rb;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    ASSERT_TRUE(reader->parse(out.data(), out.data() + out.size(), &answer, &errors)) << out;
    // Must hold before the loop, which indexes ours by the size of the answer.
    ASSERT_EQ(answer["texts"].size(), ours.size());
    for (Json::ArrayIndex i = 0; i < answer["texts"].size(); ++i)
        EXPECT_EQ(ours[i], answer["texts"][i].asString()) << "case " << i;
    // The identity hash: registration id, address, decimal port and user name joined.
    EXPECT_EQ(vqnet::identity_hash("uid-1", "192.0.2.7", 8000, "admin"), answer["hashes"][0].asString());
    // An empty registration id or address gives an empty result, not the digest of the remaining
    // parts.
    EXPECT_EQ(vqnet::identity_hash("", "192.0.2.7", 8000, "admin"), "");
    EXPECT_EQ(vqnet::identity_hash("uid-1", "", 8000, "admin"), "");
}

TEST(NetLoginJson, OemTextsAndIdServer)
{
    EXPECT_STREQ(vqnet::oem_text(0), "default");
    EXPECT_STREQ(vqnet::oem_text(5), "default");
    EXPECT_STREQ(vqnet::oem_text(17), "default");
    // The set proves that the twelve texts differ from one another; the loop alone would only show
    // that none is "default".
    std::set<std::string> distinct;
    for (unsigned t : {2u, 3u, 4u, 6u, 7u, 8u, 11u, 12u, 13u, 14u, 15u, 16u}) {
        EXPECT_STRNE(vqnet::oem_text(t), "default") << t;
        distinct.insert(vqnet::oem_text(t));
    }
    EXPECT_EQ(distinct.size(), 12u);
    // These types cannot be built without an id server, so a null one gives no text at all.
    for (int type : {1, 10, 11}) {
        VQNetConnectionParamV1 r = RequestOf(kCases[0]);
        r.login_type = type;
        r.id_server_address = nullptr;
        EXPECT_FALSE(vqnet::build_login_json(r).has_value()) << type;
    }
}

TEST(NetLoginJson, LogTagIsCutTo63Characters)
{
    // The cut keeps "[" and 62 characters of the address, so the port and the closing bracket are
    // lost. The short tag below has 13 characters and comes through whole.
    const std::string address(300, 'a');
    const std::string tag = vqnet::login_log_tag(address.c_str(), 8000);
    EXPECT_EQ(tag.size(), 63u);
    EXPECT_EQ(tag, "[" + std::string(62, 'a'));
    EXPECT_EQ(vqnet::login_log_tag("10.0.0.1", 80), "[10.0.0.1:80]");
}

} // namespace
