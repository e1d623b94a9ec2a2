// Candidate sets: the text they write, what they read back from a peer's
// text, and the candidate message around it.
#include "libzkhp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace libzkhp;

namespace {
// The text of a default discovery_info: keys in alphabetical order, no spaces, mapping and
// filtering types 1, error_set true, and empty strings and lists.
const char* const kDefaultText =
    R"({"error_set":true,"filtering_type":1,"is_server":false,"local_ip":[],"mapping_type":1,)"
    R"("public_ip":"","public_port":0,"source_ip":"","source_port":0})";

discovery_info sample()
{
    discovery_info info;
    info.mapping_type = NAT_TYPE_EIM;
    info.filtering_type = NAT_TYPE_APDF;
    info.public_ip = "203.0.113.9";
    info.public_port = 40001;
    info.source_ip = "192.168.1.20";
    info.source_port = 41000;
    info.local_ip = {{"192.168.1.20", 50012}, {"10.0.0.5", 50012}};
    info.error_set = false;
    return info;
}

// Builds a message as a peer receives it: the 7-character header, the candidate text and a
// terminating zero. Its size is therefore ArrayLen() + 8.
std::string message(Candidates& set)
{
    std::string m = P2PInfoHeader();
    m.append(set.Array(), static_cast<size_t>(set.ArrayLen()));
    m.push_back('\0');
    return m;
}
}  // namespace

TEST(CandidatesTest, DefaultRecordWritesSortedCompactText)
{
    discovery_info defaults;
    Candidates set(defaults);
    EXPECT_STREQ(set.Array(), kDefaultText);
    EXPECT_EQ(set.ArrayLen(), static_cast<int>(std::strlen(kDefaultText)));
}

// Writes with the server flag on and reads the text back into a peer set. It then checks that
// every field, the flag and the re-encoded text match. EIM is written as 12 and APDF as 11.
TEST(CandidatesTest, TextRoundTripsEveryField)
{
    discovery_info info = sample();
    Candidates mine(info);
    mine.SetServerEnabled(true);
    std::string text = mine.Array();
    EXPECT_EQ(text,
              R"({"error_set":false,"filtering_type":11,"is_server":true,"local_ip":[)"
              R"({"private_ip":"192.168.1.20","private_port":50012},{"private_ip":"10.0.0.5","private_port":50012}],)"
              R"("mapping_type":12,"public_ip":"203.0.113.9","public_port":40001,"source_ip":"192.168.1.20",)"
              R"("source_port":41000})");
    Candidates peer(text.data());
    discovery_info back;
    peer.GetDiscoveryInfo(back);
    EXPECT_EQ(back.mapping_type, info.mapping_type);
    EXPECT_EQ(back.filtering_type, info.filtering_type);
    EXPECT_EQ(back.public_ip, info.public_ip);
    EXPECT_EQ(back.public_port, info.public_port);
    EXPECT_EQ(back.source_ip, info.source_ip);
    EXPECT_EQ(back.source_port, info.source_port);
    EXPECT_EQ(back.local_ip, info.local_ip);
    EXPECT_EQ(back.error_set, info.error_set);
    EXPECT_TRUE(peer.IsServerEnabled());
    EXPECT_EQ(std::string(peer.Array()), text);
}

// Each case gives the mapping_type, the number of local candidates and the error_set expected
// after reading. When one field is bad, error_set stays true while the other fields keep what they
// read; the second-candidate case keeps its one complete candidate. A boolean port does not count
// as an error.
TEST(CandidatesTest, PeerTextsThatStopEarly)
{
    struct Case {
        const char* name;
        const char* text;
        int mappingType;
        size_t privateCount;
        bool errorSet;
    } cases[] = {
        {"not json", "{mapping_type:12", 1, 0, true},
        {"array", "[1,2,3]", 1, 0, true},
        {"no error_set",
         R"({"filtering_type":9,"is_server":false,"local_ip":[],"mapping_type":12,"public_ip":"1.2.3.4",)"
         R"("public_port":5,"source_ip":"","source_port":0})",
         12, 0, true},
        {"second candidate without port",
         R"({"error_set":false,"filtering_type":9,"is_server":false,"local_ip":[{"private_ip":"10.0.0.1",)"
         R"("private_port":50001},{"private_ip":"10.0.0.2"}],"mapping_type":12,"public_ip":"","public_port":0,)"
         R"("source_ip":"","source_port":0})",
         12, 1, true},
        {"string as port",
         R"({"error_set":false,"filtering_type":9,"is_server":false,"local_ip":[],"mapping_type":12,)"
         R"("public_ip":"","public_port":"80","source_ip":"","source_port":0})",
         12, 0, true},
        {"boolean as port and unknown key kept",
         R"({"error_set":false,"extra":1,"filtering_type":9,"is_server":false,"local_ip":[],"mapping_type":14,)"
         R"("public_ip":"","public_port":true,"source_ip":"","source_port":0})",
         14, 0, false},
        {"number too large", R"({"mapping_type":1e300})", 1, 0, true},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        Candidates set(text.data());
        EXPECT_EQ(set.mapping_type, c.mappingType) << c.name;
        EXPECT_EQ(set.local_ip.size(), c.privateCount) << c.name;
        EXPECT_EQ(set.error_set, c.errorSet) << c.name;
        // Array() writes from the fields: members the reader does not know
        // are gone.
        EXPECT_EQ(std::string(set.Array()).find("extra"), std::string::npos) << c.name;
    }
}

TEST(CandidatesTest, TextOfKnownLengthNeedsNoTerminatingZero)
{
    discovery_info info = sample();
    Candidates mine(info);
    std::string text = mine.Array();
    // Followed by bytes that would change the JSON if they were read.
    std::string buffer = text + "garbage";
    // Length-bounded reading parses only the first text.size() bytes, so the trailing garbage is
    // never seen.
    Candidates peer(buffer.data(), text.size());
    EXPECT_EQ(peer.public_ip, "203.0.113.9");
    EXPECT_EQ(peer.local_ip.size(), 2u);
    // A cut text parses nothing.
    Candidates cut(buffer.data(), text.size() - 1);
    EXPECT_TRUE(cut.public_ip.empty());
    EXPECT_TRUE(cut.local_ip.empty());
}

TEST(CandidatesTest, ServerFlagReencodesOnlyOnChange)
{
    discovery_info info = sample();
    Candidates set(info);
    // Array() hands out the set's own buffer, and this pointer is read again after
    // SetServerEnabled(false).
    const char* before = set.Array();
    std::string beforeText = before;
    set.public_port = 1;  // a field change that only a re-encode would show
    // false equals the current flag, so nothing is re-encoded. The buffer at before still holds
    // the old text, without the port change.
    set.SetServerEnabled(false);
    std::string unchanged = before;
    EXPECT_EQ(unchanged, beforeText);
    // A real change re-encodes from all current fields, so it picks up public_port 1 as well.
    set.SetServerEnabled(true);
    std::string after = set.Array();
    EXPECT_NE(after.find(R"("is_server":true)"), std::string::npos);
    EXPECT_NE(after.find(R"("public_port":1,)"), std::string::npos);
}

TEST(CandidatesTest, MessageIsHeaderTextAndZero)
{
    discovery_info info = sample();
    Candidates set(info);
    const std::string m = message(set);
    EXPECT_EQ(m.size(), static_cast<size_t>(set.ArrayLen()) + 8);
    EXPECT_EQ(m.compare(0, 7, "p2pinfo"), 0);
    EXPECT_EQ(m.back(), '\0');
    // Skips the 7-byte header and passes the rest along with its zero; the candidate list reads
    // back unchanged.
    Candidates peer(m.data() + 7, m.size() - 7);
    EXPECT_EQ(peer.local_ip, info.local_ip);
}
