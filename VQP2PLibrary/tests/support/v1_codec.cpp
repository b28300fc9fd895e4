/*
 * Hands test cases to a Python codec script and turns its printed answers back into C++ values.
 * The two frame builders make a table of one case named "f" and decode the hex answer that
 * CodecTable() returns for it. CodecParseRouter() goes the other way: it passes a frame as hex and
 * parses the JSON that comes back.
 */
#include "support/v1_codec.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "media_fixture.h"

namespace p2ptest {

namespace {

std::string codec_script()
{
    return std::string(VQ_P2P_PEERS_DIR) + "/v1_codec.py";
}

} // namespace

std::map<std::string, std::string> CodecTable(const Json::Value& cases)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("cases.json");
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        std::ofstream out(path);
        out << Json::writeString(builder, cases);
    }
    int status = -1;
    const std::string out = vqtest::RunCapture({"/usr/bin/python3", "-B", codec_script(), "table", "@" + path}, &status);
    EXPECT_EQ(status, 0) << "the codec could not run its table";
    std::map<std::string, std::string> answers;
    // The expectation above records the failure without leaving the function, which has a value to
    // return, so the empty map is returned here.
    if (status != 0)
        return answers;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The split is at the first colon, so an answer may hold colons itself: "a:b:c" gives
        // "b:c" under "a".
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            answers[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return answers;
}

std::string CodecRouterFrame(const Json::Value& head, const std::string& body)
{
    Json::Value cases(Json::arrayValue);
    Json::Value c;
    c["name"] = "f";
    c["kind"] = "router";
    c["head"] = head;
    c["body"] = body;
    cases.append(c);
    // When the codec gave no answer, operator[] makes an empty string for "f", and that is what
    // gets decoded.
    return FromHex(CodecTable(cases)["f"]);
}

Json::Value CodecParseRouter(const std::string& frame)
{
    int status = -1;
    // The frame travels as hex because a command-line argument cannot carry zero bytes.
    const std::string out =
        vqtest::RunCapture({"/usr/bin/python3", "-B", codec_script(), "parse-router", ToHex(frame)}, &status);
    Json::Value v;
    // Unlike CodecTable(), a failed run records no test failure: null is an answer the caller can
    // check for.
    if (status != 0)
        return v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(out);
    if (!Json::parseFromStream(builder, in, &v, &errors))
        return Json::Value();
    return v;
}

std::string CodecRawRouterFrame(const std::string& head_text, const std::string& body)
{
    Json::Value cases(Json::arrayValue);
    Json::Value c;
    c["name"] = "f";
    c["kind"] = "router";
    c["head_raw"] = head_text;
    c["body"] = body;
    cases.append(c);
    return FromHex(CodecTable(cases)["f"]);
}

} // namespace p2ptest
