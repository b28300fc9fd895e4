// The Authorization builder: the published RFC 2617 and RFC 7616 vectors from their
// challenge texts as printed, one table of challenge cases, the kept answer of a
// connection, and every value read back by Python's urllib and recomputed there from the
// RFC alone.
#include <gtest/gtest.h>

#include <json/json.h>

#include <regex>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "net_test_util.h"
#include "vq_http/http_auth.h"
#include "vq_http/http_digest_hash.h"

namespace {

using parse_details::authorization_state;

// An RFC's challenge as printed, its folded lines joined as an HTTP reader unfolds them.
std::string Unfold(const std::string& printed)
{
    // The line break and all white space on both sides of it become one space, so "Digest", a
    // newline and an indented realm turn into "Digest realm=". Text without a line break comes
    // back unchanged.
    return std::regex_replace(printed, std::regex("\\s*\n\\s*"), " ");
}

// Gives the builder a known client nonce. The digest response depends on it, so a published
// response can only be reproduced when the nonce is fixed.
parse_details::cnonce_source Fixed(const std::string& cnonce)
{
    // The capture is by value, because the returned function is called after the argument, often a
    // temporary, may be gone.
    return [cnonce] { return cnonce; };
}

// The value of `name=` in a Digest header (quoted or not, escapes kept as sent).
std::string Field(const std::string& header, const std::string& name)
{
    std::smatch m;
    // The name must follow a space or a comma, otherwise a search for nonce would also match
    // inside cnonce. The quoted form is tried first, so commas inside quotes stay in the value.
    // Group 2 is the text between the quotes; when it took no part in the match, group 1 holds the
    // bare token, as in algorithm=SHA-256.
    if (std::regex_search(header, m, std::regex("[ ,]" + name + "=(\"((?:[^\"\\\\]|\\\\.)*)\"|[^,]*)")))
        return m[2].matched ? m[2].str() : m[1].str();
    // A marker instead of an empty string keeps two cases apart: qop="" is present and empty,
    // while an opaque that was not sent is absent. The table below uses the marker as an expected
    // value.
    return "<absent>";
}

// This challenge names no algorithm, which in Digest means MD5, and it offers two qop values of
// which the builder must pick auth.
const char kRfc2617Challenge[] = R"(Digest
                 realm="testrealm@host.com",
                 qop="auth,auth-int",
                 nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093",
                 opaque="5ccc069c403ebaf9f0171e9517f40e41")";

const char kRfc7616Sha256[] = R"(Digest
    realm="http-auth@example.org",
    qop="auth, auth-int",
    algorithm=SHA-256,
    nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
    opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";

// Apart from the algorithm this equals the SHA-256 challenge, nonce and opaque included, so a
// different response can come only from the hash that was chosen.
const char kRfc7616Md5[] = R"(Digest
    realm="http-auth@example.org",
    qop="auth, auth-int",
    algorithm=MD5,
    nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
    opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";

const char kRfc7616Cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TEST(NetHttpAuth, Rfc2617Vector)
{
    std::string out;
    // The password has a capital "Of" here, while the RFC 7616 test uses "of". They are two
    // different inputs, and swapping them changes the response.
    ASSERT_TRUE(parse_details::build_authorization("Mufasa", "Circle Of Life", {Unfold(kRfc2617Challenge)}, "GET",
                                                   "/dir/index.html", out, Fixed("0a4f113b")));
    EXPECT_EQ(Field(out, "response"), "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(Field(out, "qop"), "auth");
    // The nonce count is sent as eight digits and starts at 1 for the first answer to a challenge.
    EXPECT_EQ(Field(out, "nc"), "00000001");
    EXPECT_EQ(Field(out, "opaque"), "5ccc069c403ebaf9f0171e9517f40e41");
    // No algorithm was in the challenge, so none may be echoed, even though MD5 was used for the
    // hash.
    EXPECT_EQ(Field(out, "algorithm"), "<absent>");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It also fixes the order of the first two fields and the comma without a space.
    EXPECT_EQ(out.rfind("Digest username=\"Mufasa\",realm=\"testrealm@host.com\",", 0), 0u) << out;
}

TEST(NetHttpAuth, Rfc7616VectorsPreferSha256)
{
    const std::string sha = Unfold(kRfc7616Sha256);
    const std::string md5 = Unfold(kRfc7616Md5);
    const std::string sha256_response = "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1";
    const std::string md5_response = "8ca523f5e9506fed4657c9700eebdbec";
    struct Row {
        // One string stands for one header field, and a field may hold several challenges. In the
        // third row a comma separates parameters as well as challenges, so the parser has to
        // recognise the second "Digest" as a new start.
        std::vector<std::string> fields;
        std::string response;
        std::string algorithm;
    } rows[] = {
        {{sha, md5}, sha256_response, "SHA-256"},           // the RFC's two fields
        {{md5, sha}, sha256_response, "SHA-256"},           // order does not matter
        {{md5 + ", " + sha}, sha256_response, "SHA-256"},   // both challenges in one field
        {{md5}, md5_response, "MD5"},
        {{sha}, sha256_response, "SHA-256"},
    };
    // The response and the echoed algorithm are checked together: an answer hashed with one
    // algorithm but labelled with the other would be rejected by a server.
    for (const Row& row : rows) {
        std::string out;
        ASSERT_TRUE(parse_details::build_authorization("Mufasa", "Circle of Life", row.fields, "GET", "/dir/index.html",
                                                       out, Fixed(kRfc7616Cnonce)));
        EXPECT_EQ(Field(out, "response"), row.response) << out;
        EXPECT_EQ(Field(out, "algorithm"), row.algorithm) << out;
        EXPECT_EQ(Field(out, "opaque"), "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS") << out;
    }
}

TEST(NetHttpAuth, DigestsAndBase64AgainstKnownValues)
{
    EXPECT_EQ(parse_details::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(parse_details::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length is passed separately: 19 bytes are six groups of three and one byte over, which
    // gives 28 characters ending in two padding signs.
    EXPECT_EQ(parse_details::base64("Aladdin:open sesame", 19, false), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    const std::string long_text(100, 'x');
    // The last argument turns line breaks on or off. A header value must be on one line, so the
    // Basic comparison below uses false; 100 input bytes are enough to show the difference.
    EXPECT_EQ(parse_details::base64(long_text.data(), 100, false).find('\n'), std::string::npos);
    EXPECT_NE(parse_details::base64(long_text.data(), 100, true).find('\n'), std::string::npos);
    const std::string a = parse_details::random_uuid();
    // The pattern is that of a random, version 4 UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a;
    EXPECT_NE(a, parse_details::random_uuid());
}

// The outcome expected from one call of build_authorization; refused means that it returns false.
enum class Expect { basic, digest, refused };

struct Case {
    const char* name;
    std::vector<std::string> fields;
    Expect expect;
    // The value is written as it stands in the header, with its escapes, because Field does not
    // undo them. Members from here on have defaults, so most rows stop early; a row that sets a
    // user must first give this list, even if it is empty.
    std::vector<std::pair<std::string, std::string>> sent = {}; // field -> value as sent
    const char* user = "admin";
    const char* pwd = "pass word";
};

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. One row calls sha256 for its expected user name, and that too runs only then and not
// during static initialisation.
const std::vector<Case>& Cases()
{
    // A Digest challenge that cannot be parsed or answered makes the whole call fail, even beside
    // a Basic one, since falling back would send the password in a readable form. An unknown
    // algorithm is passed over only when another Digest can be answered: of nonces "a" and "b" the
    // second is used.
    static const std::vector<Case> cases = {
        {"basic challenge", {"Basic realm=\"x\""}, Expect::basic},
        {"empty challenge", {""}, Expect::basic},
        {"no challenge field", {}, Expect::basic},
        {"empty password still encodes the colon", {"Basic realm=\"x\""}, Expect::basic, {}, "u", ""},
        {"stale=false does not stop a first answer",
         {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale=false"}, Expect::digest},
        {"STALE=FALSE is another name", {"Digest realm=\"r\", nonce=\"n\", STALE=false"}, Expect::digest},
        {"stale=true", {"Digest realm=\"r\", nonce=\"n\", stale=true"}, Expect::digest},
        {"SHA-256 echoed unquoted", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256"},
         Expect::digest, {{"algorithm", "SHA-256"}}},
        {"MD5 echoed", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5"}, Expect::digest,
         {{"algorithm", "MD5"}}},
        {"no algorithm: MD5, none sent", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}, Expect::digest,
         {{"algorithm", "<absent>"}}},
        {"MD5-sess as a session variant", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5-sess"},
         Expect::digest, {{"algorithm", "MD5-sess"}}},
        {"SHA-256-sess as a session variant",
         {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256-sess"}, Expect::digest,
         {{"algorithm", "SHA-256-sess"}}},
        {"unknown algorithm refused", {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}, Expect::refused},
        {"unknown algorithm beside MD5: MD5 answered",
         {"Digest realm=\"r\", nonce=\"a\", algorithm=SHA-512-256", "Digest realm=\"r\", nonce=\"b\""},
         Expect::digest, {{"nonce", "b"}}},
        {"userhash", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256, userhash=true"},
         Expect::digest,
         {{"userhash", "true"}, {"username", parse_details::sha256("admin:r")}}},
        {"escaped quote in realm", {R"(Digest realm="a\"b", nonce="n")"}, Expect::digest, {{"realm", R"(a\"b)"}}},
        {"quote in user name escaped", {"Digest realm=\"r\", nonce=\"n\""}, Expect::digest,
         {{"username", R"(we\"ird\\)"}}, "we\"ird\\"},
        {"line break in a user name refused", {"Digest realm=\"r\", nonce=\"n\""}, Expect::refused, {},
         "a\r\nX-Injected: 1"},
        {"token value keeps spaces before its comma", {"Digest nonce=abc  , realm=\"r\""}, Expect::digest,
         {{"nonce", "abc  "}}},
        {"trailing comma parses", {"Digest realm=\"r\", nonce=\"n\","}, Expect::digest},
        {"comma then only spaces fails", {"Digest realm=\"r\", nonce=\"n\",   "}, Expect::refused},
        {"semicolon after a quoted value ends the list", {"Digest realm=\"r\", nonce=\"n\"; junk ((("}, Expect::digest,
         {{"nonce", "n"}}},
        {"semicolon inside a token value fails", {"Digest realm=\"r\", nonce=n;x"}, Expect::refused},
        {"item without equals sign fails", {"Digest realm=\"r\", nonce"}, Expect::refused},
        {"unterminated quoted value fails", {"Digest realm=\"r\", nonce=\"n"}, Expect::refused},
        {"backslash at the very end fails", {"Digest realm=\"r\", nonce=\"n\\"}, Expect::refused},
        {"control character fails", {"Digest realm=\"r\x01\", nonce=\"n\""}, Expect::refused},
        {"upper-case scheme", {"DIGEST realm=\"r\", nonce=\"n\""}, Expect::digest},
        {"lower-case scheme", {"digest realm=\"r\", nonce=\"n\""}, Expect::digest},
        {"qop list answered with auth", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\""}, Expect::digest,
         {{"qop", "auth"}}},
        {"only auth-int refused", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}, Expect::refused},
        {"no qop: the qop form with an empty qop", {"Digest realm=\"r\", nonce=\"n\""}, Expect::digest,
         {{"qop", ""}}},
        {"opaque echoed", {"Digest realm=\"r\", nonce=\"n\", opaque=\"o p\""}, Expect::digest, {{"opaque", "o p"}}},
        {"no opaque none sent", {"Digest realm=\"r\", nonce=\"n\""}, Expect::digest, {{"opaque", "<absent>"}}},
        {"challenge cannot replace the uri", {"Digest realm=\"r\", nonce=\"n\", uri=\"/evil\""}, Expect::digest,
         {{"uri", "/t"}}},
        {"first of a repeated parameter wins", {"Digest realm=\"one\", realm=\"two\", nonce=\"n\""}, Expect::digest,
         {{"realm", "one"}}},
        {"Basic first, Digest preferred", {"Basic realm=\"b\", Digest realm=\"r\", nonce=\"n\""}, Expect::digest},
        {"Digest and Basic fields", {"Basic realm=\"b\"", "Digest realm=\"r\", nonce=\"n\""}, Expect::digest},
        {"broken Digest never falls back to Basic", {"Basic realm=\"b\"", "Digest realm=\"r\", nonce"},
         Expect::refused},
        {"unanswerable Digest never falls back to Basic", {"Digest realm=\"r\", algorithm=foo", "Basic realm=\"b\""},
         Expect::refused},
        {"another scheme is not answered", {"Negotiate"}, Expect::refused},
        {"another scheme beside Basic: Basic", {"Negotiate", "Basic realm=\"b\""}, Expect::basic},
        {"Bearer with parameters is not answered", {"Bearer realm=\"x\""}, Expect::refused},
    };
    return cases;
}

TEST(NetHttpAuth, ChallengeTable)
{
    vqtest::TempDir dir;
    Json::Value lines(Json::arrayValue);
    std::string input;
    std::vector<std::string> headers;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::string out;
        // An empty nonce source makes the builder draw its own client nonce, so the response
        // differs in each run and cannot be written into the table. That is why the Python script
        // recomputes it.
        const bool ok =
            parse_details::build_authorization(c.user, c.pwd, c.fields, "GET", "/t", out, parse_details::cnonce_source());
        headers.push_back(out);
        if (c.expect == Expect::refused) {
            EXPECT_FALSE(ok) << out;
            continue;
        }
        // A failed ASSERT ends the whole test, so the remaining rows and the Python step do not
        // run after it.
        ASSERT_TRUE(ok);
        if (c.expect == Expect::basic) {
            // The colon is part of the encoded text even without a password: user "u" with an
            // empty password is encoded as "u:".
            const std::string pair = std::string(c.user) + ":" + c.pwd;
            EXPECT_EQ(out, "Basic " + parse_details::base64(pair.data(), static_cast<unsigned>(pair.size()), false));
            continue;
        }
        EXPECT_EQ(out.rfind("Digest username=", 0), 0u) << out;
        // The search covers the complete header, values included, so a new Digest row whose value
        // contains a comma followed by a space would fail here although the separators are right.
        EXPECT_EQ(out.find(", "), std::string::npos) << "no space after the commas: " << out;
        for (const auto& [name, value] : c.sent)
            EXPECT_EQ(Field(out, name), value) << out;
        Json::Value line;
        line["header"] = out;
        line["user"] = c.user;
        line["pwd"] = c.pwd;
        line["method"] = "GET";
        line["uri"] = "/t";
        line["name"] = c.name;
        Json::StreamWriterBuilder writer;
        // Without indentation the writer puts the object on one line. The input holds one object
        // per line, and a line break inside an object would split it.
        writer["indentation"] = "";
        input += Json::writeString(writer, line) + "\n";
        // Kept in the same order as the input, so that result number i can be matched with the row
        // that produced it.
        lines.append(line);
    }
    // Python reads every value back and recomputes the response from the RFC.
    vqnettest::WriteFile(dir.file("in.jsonl"), input);
    // Starts as a failure value, so the check below cannot pass on a status that was never set.
    int status = -1;
    // The -B option keeps Python from writing bytecode files, which would otherwise land in the
    // source tree beside the script.
    const std::string output = vqtest::RunCapture(
        {"/usr/bin/python3", "-B", std::string(VQ_SOURCE_DIR) + "/VQNet/tests/http_auth_readback.py",
         dir.file("in.jsonl")},
        &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream results(output);
    std::string result_line;
    Json::ArrayIndex i = 0;
    while (std::getline(results, result_line)) {
        // Guards the index before the row is used: more result lines than rows ends the test here,
        // and fewer are caught by the count after the loop.
        ASSERT_LT(i, lines.size());
        SCOPED_TRACE(lines[i]["name"].asString());
        Json::Value back;
        std::istringstream in(result_line);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &back, nullptr));
        // The two sides are independent: the response was computed by the builder, the expected
        // value by the script from the user, password, method and URI in the same line.
        EXPECT_EQ(back["fields"]["response"].asString(), back["expected"].asString()) << lines[i]["header"];
        EXPECT_EQ(back["fields"]["uri"].asString(), "/t");
        // A client nonce drawn by the builder has the length of a UUID text: 32 hexadecimal digits
        // and four hyphens.
        EXPECT_EQ(back["fields"]["cnonce"].asString().size(), 36u);
        ++i;
    }
    EXPECT_EQ(i, lines.size());
}

// Values put in come back unchanged through urllib, escapes included.
TEST(NetHttpAuth, UrllibReadsTheValuesPutIn)
{
    vqtest::TempDir dir;
    authorization_state state;
    // The values are chosen to upset a simple reader: the realm has quotes and a backslash, the
    // nonce a comma, and the opaque a quote. Choosing only parses and keeps the challenge; the
    // header is made by build.
    ASSERT_TRUE(state.choose({R"(Digest realm="r \"q\" \\ s", nonce="n,1", opaque="x\"y", qop="auth")"}));
    std::string out;
    // User name and client nonce contain a quote and the target a comma, so the values added on
    // this side need correct quoting just as much as those echoed from the challenge.
    ASSERT_TRUE(state.build("us\"er", "pw", "POST", "/a?b=1,2", out, Fixed("c\"n")));
    Json::Value line;
    line["header"] = out;
    line["user"] = "us\"er";
    line["pwd"] = "pw";
    line["method"] = "POST";
    line["uri"] = "/a?b=1,2";
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    vqnettest::WriteFile(dir.file("in.jsonl"), Json::writeString(writer, line) + "\n");
    int status = -1;
    const std::string output = vqtest::RunCapture(
        {"/usr/bin/python3", "-B", std::string(VQ_SOURCE_DIR) + "/VQNet/tests/http_auth_readback.py",
         dir.file("in.jsonl")},
        &status);
    ASSERT_EQ(status, 0) << output;
    Json::Value back;
    std::istringstream in(output);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &back, nullptr));
    const Json::Value& f = back["fields"];
    // From here the values are compared without escapes, because the script has already undone
    // them. The nonce "n,1" shows that a comma inside quotes does not end a value.
    EXPECT_EQ(f["username"].asString(), "us\"er");
    EXPECT_EQ(f["realm"].asString(), "r \"q\" \\ s");
    EXPECT_EQ(f["nonce"].asString(), "n,1");
    EXPECT_EQ(f["opaque"].asString(), "x\"y");
    EXPECT_EQ(f["uri"].asString(), "/a?b=1,2");
    EXPECT_EQ(f["cnonce"].asString(), "c\"n");
    EXPECT_EQ(f["qop"].asString(), "auth");
    EXPECT_EQ(f["nc"].asString(), "00000001");
    EXPECT_EQ(f["response"].asString(), back["expected"].asString());
}

TEST(NetHttpAuth, FreshAnswersDrawNewClientNoncesWithTheFirstCount)
{
    const std::vector<std::string> challenge = {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""};
    std::string a, b;
    // Each call of the free function starts from nothing, so both answers carry count 1 although
    // the challenge is the same. A new client nonce is what makes them differ.
    ASSERT_TRUE(parse_details::build_authorization("u", "p", challenge, "GET", "/", a, parse_details::cnonce_source()));
    ASSERT_TRUE(parse_details::build_authorization("u", "p", challenge, "GET", "/", b, parse_details::cnonce_source()));
    EXPECT_NE(Field(a, "cnonce"), Field(b, "cnonce"));
    EXPECT_EQ(Field(a, "nc"), "00000001");
    EXPECT_EQ(Field(b, "nc"), "00000001");
}

// A connection's kept Digest answer is computed again for each request: its own method and
// target, the next count, a new client nonce. Basic is reused as is.
TEST(NetHttpAuth, KeptAnswerIsRecomputedPerRequest)
{
    authorization_state digest;
    // One choose serves both builds below. The state keeps the challenge and the count between
    // them, which the free function does not.
    ASSERT_TRUE(digest.choose({Unfold(kRfc7616Md5)}));
    std::string first, second;
    ASSERT_TRUE(digest.build("Mufasa", "Circle of Life", "GET", "/dir/index.html", first, Fixed(kRfc7616Cnonce)));
    // No nonce source is given this time, so the fixed value of the first answer must not be
    // carried over.
    ASSERT_TRUE(digest.build("Mufasa", "Circle of Life", "POST", "/other", second));
    EXPECT_EQ(Field(first, "response"), "8ca523f5e9506fed4657c9700eebdbec");
    // The count belongs to the kept server nonce and goes up with each answer built from it; a
    // server may refuse a count it has already seen.
    EXPECT_EQ(Field(second, "nc"), "00000002");
    EXPECT_EQ(Field(second, "uri"), "/other");
    EXPECT_NE(Field(second, "cnonce"), kRfc7616Cnonce);
    EXPECT_NE(Field(second, "response"), Field(first, "response"));

    authorization_state basic;
    ASSERT_TRUE(basic.choose({"Basic realm=\"x\""}));
    std::string b1, b2;
    ASSERT_TRUE(basic.build("u", "p", "GET", "/a", b1));
    ASSERT_TRUE(basic.build("u", "p", "POST", "/b", b2));
    // "dTpw" is the Base64 form of "u:p". Neither method nor target enters into it, which is why
    // the two Basic answers are equal.
    EXPECT_EQ(b1, "Basic dTpw");
    EXPECT_EQ(b1, b2);

    // A new challenge may be chosen over the kept one. The value of stale is read without regard
    // to case, so TRUE counts as true.
    EXPECT_TRUE(digest.choose({"Digest realm=\"r\", nonce=\"new\", stale=TRUE"}));
    EXPECT_TRUE(digest.stale());
    // After clear there is no challenge left to answer, and build must report failure instead of
    // reusing the previous one.
    digest.clear();
    std::string none;
    EXPECT_FALSE(digest.build("u", "p", "GET", "/", none));
}

} // namespace
