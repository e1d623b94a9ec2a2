// What a peer or a STUN server sends that libzkhp keeps (docs/zkhp.md, "What
// a peer can make libzkhp hold"), the rows a parser bounds: each at its
// bound passes whole, one step past it is held to the bound. The race's rows
// (connections that reach its listener, candidates dialled) need a network
// namespace and are flooded by RaceTest.
#include "libzkhp.h"
#include "stunclient/stun_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace libzkhp;

namespace {

// What a peer's input left: what is held (in the row's unit) and whether
// the input was taken.
struct Outcome {
    size_t held = 0;
    bool taken = false;
};

struct Row {
    const char* name;
    size_t cap;            // in the unit of Outcome::held
    size_t honest, flood;  // the input's size: at the bound, past it (or the largest there can be)
    bool flood_refused;
    std::function<Outcome(size_t)> run;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A candidate text of one private candidate, with an extra member the
// reader does not use.
std::string CandidateText(const std::string& extra)
{
    return R"({"error_set":false,"filtering_type":1,"is_server":false,"local_ip":[{"private_ip":"192.0.2.7",)"
           R"("private_port":50000}],"mapping_type":1,"public_ip":"","public_port":0,"source_ip":"",)"
           R"("source_port":0,"zz":)" +
           extra + "}";
}

// What is held of a peer's text: all of it when it was taken, nothing else.
Outcome Taken(const std::string& text, size_t size)
{
    Candidates set(text.data(), text.size());
    const bool taken = set.local_ip.size() == 1;
    return {taken ? size : 0, taken};
}

// n bytes long, through a string member.
Outcome CandidateTextBytes(size_t n)
{
    const size_t around = CandidateText("\"\"").size();
    const std::string text = CandidateText("\"" + std::string(n - around, 'a') + "\"");
    return Taken(text, text.size());
}

// n levels deep: the text's own object, then arrays in a member.
Outcome CandidateTextDepth(size_t n)
{
    return Taken(CandidateText(std::string(n - 1, '[') + std::string(n - 1, ']')), n);
}

// A Binding answer whose attribute bytes are n long: empty attributes of
// an unknown type, then its XOR-MAPPED-ADDRESS. held: the attributes kept.
Outcome StunAnswer(size_t n)
{
    std::vector<char> m(20 + n, 0);
    auto put16 = [&](size_t at, unsigned v) {
        m[at] = static_cast<char>(v >> 8);
        m[at + 1] = static_cast<char>(v);
    };
    put16(0, 0x0101);
    put16(2, static_cast<unsigned>(n));
    m[4] = 0x21, m[5] = 0x12, m[6] = static_cast<char>(0xa4), m[7] = 0x42;
    const size_t address_at = 20 + n - 12;
    for (size_t at = 20; at < address_at; at += 4)
        put16(at, 0x8030);
    put16(address_at, 0x0020);  // XOR-MAPPED-ADDRESS, IPv4, port 1 ^ 0x2112, 192.0.2.7 ^ cookie
    put16(address_at + 2, 8);
    put16(address_at + 4, 0x0001);
    put16(address_at + 6, 0x2113);
    m[address_at + 8] = static_cast<char>(192 ^ 0x21), m[address_at + 9] = static_cast<char>(0 ^ 0x12);
    m[address_at + 10] = static_cast<char>(2 ^ 0xa4), m[address_at + 11] = static_cast<char>(7 ^ 0x42);
    zk::stun::Packet answer;
    const bool decoded = answer.Decode(m.data(), static_cast<int>(m.size()), false);
    bool mapped = false;
    for (zk::stun::Attribute* a : answer.GetAttributes())
        if (auto* address = dynamic_cast<zk::stun::Address*>(a))
            mapped = mapped || address->text == "192.0.2.7";
    return {answer.GetAttributes().size(), decoded && mapped};
}

const Row kRows[] = {
    {"CandidateTextBytes", kMaxPeerTextBytes, kMaxPeerTextBytes, kMaxPeerTextBytes + 1, true, CandidateTextBytes},
    {"CandidateTextDepth", kMaxPeerTextDepth, kMaxPeerTextDepth, kMaxPeerTextDepth + 1, true, CandidateTextDepth},
    // An answer of 12 bytes beside one of the length field's largest value
    // (a multiple of four): 16383 attributes, the address still found.
    {"StunAnswerAttributes", 65532 / 4, 12, 65532, false, StunAnswer},
};

class PeerBounds : public ::testing::TestWithParam<Row> {};

TEST_P(PeerBounds, TheCapHoldsAndAnHonestPeerJustInsideGetsThrough)
{
    const Row& row = GetParam();
    const Outcome honest = row.run(row.honest);
    EXPECT_TRUE(honest.taken) << "an input at the bound was refused";
    EXPECT_LE(honest.held, row.cap);
    const Outcome flood = row.run(row.flood);
    EXPECT_LE(flood.held, row.cap) << "held beyond the bound";
    EXPECT_EQ(flood.taken, !row.flood_refused);
}

INSTANTIATE_TEST_SUITE_P(PeerInput, PeerBounds, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
