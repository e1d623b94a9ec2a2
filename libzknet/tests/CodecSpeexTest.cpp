// Coded audio between two clients on the relay double with a real codec
// plug-in (Speex narrowband, quality 8, and the Speex echo canceller) on the
// search path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "RelayServer.h"
#include "ZknetMember.h"

using curalis::testing::relay::ParseDataHeader;
using curalis::testing::relay::Received;
using curalis::testing::relay::RelayServer;
using zknet_test::Delivery;
using zknet_test::Member;

namespace {

// Frame n (20 ms) of a 440 Hz tone at 8 kHz.
std::vector<char> Tone(int n, double amplitude)
{
    std::vector<char> frame(320);
    for (int i = 0; i < 160; ++i) {
        double t = (n * 160 + i) / 8000.0;
        auto s = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * t));
        std::memcpy(frame.data() + 2 * i, &s, 2);
    }
    return frame;
}

double Rms(const char* pcm, int samples)
{
    double sum = 0;
    for (int i = 0; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, pcm + 2 * i, 2);
        sum += double(s) * s;
    }
    return std::sqrt(sum / samples);
}

TEST(CodecSpeexTest, ToneCodedBothWaysThroughTheRelay)
{
    RelayServer relay;
    int port = relay.Start();
    ASSERT_GT(port, 0);
    Member a, b;
    ASSERT_EQ(a.Join(port, "voice", "alice"), 0);
    ASSERT_EQ(b.Join(port, "voice", "bob"), 0);
    ASSERT_TRUE(a.WaitEvent("in bob " + std::to_string(b->InstantTag())));
    ASSERT_EQ(a->SetEnableAudioCodec(true, 0, 0), 0);
    ASSERT_EQ(b->SetEnableAudioCodec(true, 0, 0), 0);

    const double amplitude = 8000;
    for (int n = 0; n < 15; ++n) {
        auto frame = Tone(n, amplitude);
        ASSERT_EQ(a->WriteAudio(0, frame.data(), 320, 0, 1000, nullptr, 0), 0);
    }
    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return d.size() >= 15; }));

    // One message of 15 slots, each a 38-byte Speex frame and its time stamp in samples.
    std::vector<Received> audio;
    for (const Received& r : relay.ReceivedMessages())
        if (r.member == a->InstantTag() && r.frame.type == 8)
            audio.push_back(r);
    ASSERT_EQ(audio.size(), 1u);
    const std::string payload = audio[0].frame.body.substr(ParseDataHeader(audio[0].frame.body).fields_at + 10);
    ASSERT_EQ(payload.size(), 750u);
    for (int i = 0; i < 15; ++i) {
        uint64_t stamp = 0;
        uint32_t coded = 0;
        std::memcpy(&stamp, payload.data() + i * 50, 8);
        std::memcpy(&coded, payload.data() + i * 50 + 8, 4);
        EXPECT_EQ(coded, 38u) << i;
        EXPECT_EQ(stamp, static_cast<uint64_t>(i * 160)) << i;
    }

    // Decoded: 15 frames of 320 bytes; once the decoder has settled, the
    // tone's level comes back (within a factor of two).
    auto got = b.Deliveries();
    ASSERT_EQ(got.size(), 15u);
    for (const Delivery& d : got) {
        EXPECT_EQ(d.total, 332);
        ASSERT_EQ(d.data.size(), 320u);
    }
    std::vector<char> last(got[14].data.begin(), got[14].data.end());
    // The record's first 12 bytes are its time stamp and length; the PCM of
    // the callback's read size starts behind them.
    double level = Rms(last.data() + 12, 154);
    EXPECT_GT(level, amplitude / std::sqrt(2.0) / 2);
    EXPECT_LT(level, amplitude / std::sqrt(2.0) * 2);

    // Bob answers: his frames pass the Speex echo canceller (Alice's frames
    // as the far end) and reach Alice decoded.
    for (int n = 0; n < 15; ++n) {
        auto frame = Tone(n, amplitude / 2);
        ASSERT_EQ(b->WriteAudio(0, frame.data(), 320, 0, 1000, nullptr, 0), 0);
    }
    ASSERT_TRUE(a.WaitDeliveries([](const std::vector<Delivery>& d) { return d.size() >= 15; }));
    for (const Delivery& d : a.Deliveries())
        EXPECT_EQ(d.data.size(), 320u);
}

}  // namespace
