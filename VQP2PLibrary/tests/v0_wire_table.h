#pragma once
// A table of first-generation messages checked both ways against the test peers' tables
// (peers/v0_messages.py), which are built from the messages' field numbers and wire types
// alone: every row is written by our classes and compared with the bytes of the messages'
// examples, read back to its values, handed to the peers' codec and to
// "protoc --decode_raw", and the peers' bytes of the same name are read by our classes to
// the same values.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"

namespace v0wire {

struct row {
    std::string name;
    std::optional<std::string> hex;  // bytes of the messages' own examples, when they give some
    std::function<std::string()> write;             // our message, serialized
    std::function<void(const std::string&)> read;   // parses with our class, checks values
};

// A row for message type M: `fill` sets the values, `check` expects them on a parsed
// message (with gtest assertions).
template <typename M>
row make_row(std::string name, std::optional<std::string> hex, std::function<void(M&)> fill,
             std::function<void(const M&)> check)
{
    row r;
    r.name = name;
    r.hex = std::move(hex);
    r.write = [fill] {
        M m;
        fill(m);
        std::string out;
        EXPECT_TRUE(m.SerializeToString(&out));
        return out;
    };
    r.read = [name, check](const std::string& bytes) {
        M m;
        ASSERT_TRUE(m.ParseFromString(bytes)) << name << " does not parse";
        check(m);
    };
    return r;
}

// Runs every check of the table for one package ("iot", "client_iot", ...).
void check_package(const std::string& package, const std::vector<row>& rows);

// The peers' messages of a package by name (for messages only the library reads).
std::map<std::string, std::string> peer_messages(const std::string& package);

std::string from_hex(const std::string& hex);  // spaces allowed
using p2ptest::ToHex;

}  // namespace v0wire
