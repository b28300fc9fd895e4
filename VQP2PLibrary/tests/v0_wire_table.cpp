#include "v0_wire_table.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "media_fixture.h"

namespace v0wire {

namespace {

const char* const kPython = "/usr/bin/python3";

std::string peers_script() { return std::string(VQ_P2P_PEERS_DIR) + "/v0_messages.py"; }

}  // namespace

// "name:hex" lines of the peers' table.
std::map<std::string, std::string> peer_messages(const std::string& package)
{
    int status = -1;
    const std::string out = vqtest::RunCapture({kPython, "-B", peers_script(), "build", package}, &status);
    EXPECT_EQ(status, 0) << "peers' table of " << package << " could not be built";
    std::map<std::string, std::string> messages;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            messages[line.substr(0, colon)] = from_hex(line.substr(colon + 1));
    }
    return messages;
}

std::string from_hex(const std::string& hex)
{
    std::string out;
    int high = -1;
    for (const char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

void check_package(const std::string& package, const std::vector<row>& rows)
{
    // Our writer gives the examples' bytes, and our reader takes them back to the values.
    std::ostringstream ours;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bytes = r.write();
        if (r.hex) {
            EXPECT_EQ(ToHex(bytes), ToHex(from_hex(*r.hex)));
            r.read(from_hex(*r.hex));
        }
        r.read(bytes);
        ours << r.name << ':' << ToHex(bytes) << '\n';
    }

    // The peers' codec and protoc read our bytes as the fields of the message tables.
    vqtest::TempDir dir;
    const std::string file = dir.file(package + ".txt");
    std::ofstream(file) << ours.str();
    int status = -1;
    const std::string report =
        vqtest::RunCapture({kPython, "-B", peers_script(), "check", package, file}, &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("ok "), 0u) << report;

    // The peers' bytes, built from the tables, parse in our classes to the same values.
    const auto theirs = peer_messages(package);
    EXPECT_EQ(theirs.size(), rows.size());
    for (const row& r : rows) {
        SCOPED_TRACE("peers' " + r.name);
        const auto it = theirs.find(r.name);
        ASSERT_NE(it, theirs.end());
        r.read(it->second);
    }
}

}  // namespace v0wire
