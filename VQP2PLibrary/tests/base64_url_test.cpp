// The URL-safe Base64 of the cache-file names: the RFC 4648 vectors in the URL alphabet,
// random domains against Python's base64.urlsafe_b64encode, and where decoding stops.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "media_fixture.h"
#include "v1/common/base64_url.h"

namespace {

using vq_p2p_v1::base64_url_decode;
using vq_p2p_v1::base64_url_encode;

struct Vector {
    std::string plain;
    std::string encoded;
};

TEST(Base64Url, RfcVectorsBothWays)
{
    const Vector vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The two characters that differ from the standard alphabet ("+/8=" there).
        {std::string("\xfb\xff", 2), "-_8="},
        {std::string("\xfb\xef\xbe", 3), "----"},
        {std::string("\xff\xff\xff", 3), "____"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(base64_url_encode(v.plain), v.encoded) << v.encoded;
        EXPECT_EQ(base64_url_decode(v.encoded), v.plain) << v.encoded;
    }
}

TEST(Base64Url, DecodingStopsAtPaddingOrAForeignCharacter)
{
    const Vector cases[] = {
        {"foo", "Zm9v=Zm9v"},     // '=' ends the text even with more after it
        {"foo", "Zm9v.txt"},      // the cache-file extension
        {"foo", "Zm9v+Zm9v"},     // '+' and '/' are not in the URL alphabet
        {"foo", "Zm9v/Zm9v"},
        {"foo", "Zm9v Zm9v"},
        {"f", "Zg"},              // no padding needed
        {"fo", "Zm8"},
        {"", "Z"},                // six bits hold no byte
        {"", "=Zm9v"},
        {"", ".hidden"},
        {"foo", std::string("Zm9v\0Zm9v", 9)},
    };
    for (const Vector& c : cases)
        EXPECT_EQ(base64_url_decode(c.encoded), c.plain) << c.encoded;
}

// 1000 domains of random lengths and characters (all 256 byte values among them), encoded
// here and by Python; each must agree, and decode back to the domain.
TEST(Base64Url, RandomDomainsAgreeWithPython)
{
    vqtest::TempDir dir;
    std::mt19937 generator(4648);
    std::vector<std::string> domains;
    const std::string host_chars = "abcdefghijklmnopqrstuvwxyz0123456789-./?=&_";
    for (int i = 0; i < 1000; ++i) {
        const std::size_t length = 1 + generator() % 120;
        std::string domain;
        for (std::size_t k = 0; k < length; ++k)
            domain += (i % 4 == 0) ? char(generator() & 0xFF) : host_chars[generator() % host_chars.size()];
        domains.push_back(domain);
    }
    {
        // One domain a line, hex-coded so that any byte passes.
        std::ofstream out(dir.file("domains.txt"));
        for (const std::string& d : domains) {
            for (unsigned char c : d) {
                static const char hex[] = "0123456789abcdef";
                out << hex[c >> 4] << hex[c & 15];
            }
            out << '\n';
        }
    }
    const std::string script =
        "import base64,sys\n"
        "for line in open(sys.argv[1]):\n"
        "    print(base64.urlsafe_b64encode(bytes.fromhex(line.strip())).decode())\n";
    int status = -1;
    const std::string encoded = vqtest::RunCapture({"/usr/bin/python3", "-c", script, dir.file("domains.txt")}, &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(encoded);
    std::string line;
    std::size_t index = 0;
    for (; std::getline(lines, line) && index < domains.size(); ++index) {
        EXPECT_EQ(base64_url_encode(domains[index]), line) << index;
        EXPECT_EQ(base64_url_decode(line), domains[index]) << index;
    }
    EXPECT_EQ(index, domains.size());
}

} // namespace
