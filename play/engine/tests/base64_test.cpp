// Base64 of stream keys and stored fisheye records: RFC 4648 section 10 vectors, and the stop rules at '='
// and at characters outside the alphabet.
#include <gtest/gtest.h>

#include <cstring>

#include "util/Base64.h"

namespace {

struct Vector {
    const char* encoded;
    const char* decoded;
};

TEST(Base64, Rfc4648Section10Vectors)
{
    const Vector vectors[] = {
        {"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(vq::Base64Decode(v.encoded), v.decoded) << v.encoded;
        EXPECT_EQ(vq::Base64Encode(v.decoded, std::strlen(v.decoded)), v.encoded) << v.decoded;
    }
}

TEST(Base64, StopRulesAndBinaryBytes)
{
    const Vector cases[] = {
        {"Zm9v=Zm9v", "foo"},   // stops at the first '='
        {"Zm9v Zm9v", "foo"},   // stops at a character outside the alphabet
        {"Zm9vYmFy\n", "foobar"},
        {"Zm9vY", "foo"},       // a single leftover character yields nothing
        {"Zm", "f"},            // a final group of 2 yields 1 byte
        {"Zm9", "fo"},          // a final group of 3 yields 2 bytes
    };
    for (const Vector& c : cases)
        EXPECT_EQ(vq::Base64Decode(c.encoded), c.decoded) << c.encoded;
    EXPECT_EQ(vq::Base64Decode("+/8A"), std::string("\xfb\xff\x00", 3));
    EXPECT_EQ(vq::Base64Decode(nullptr), "");
}

} // namespace
