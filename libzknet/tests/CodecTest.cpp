// The voice codec: loading the plug-in the search path finds, the echo
// canceller chain, decoders per member, the far-end store, and coded audio
// between two clients on the relay double. The fake plug-in is on the search
// path of this program; the load table starts a probe with each folder.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "RelayServer.h"
#include "TestHarness.h"
#include "ZknetMember.h"
#include "client_link.h"
#include "connection.h"
#include "event_handler.h"
#include "p2p_network.h"
#include "relay_wire.h"
#include "zk_voice_net.h"

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using curalis::testing::relay::DataHeader;
using curalis::testing::relay::ParseDataHeader;
using curalis::testing::relay::Received;
using curalis::testing::relay::RelayServer;
using zknet_test::Delivery;
using zknet_test::Member;
using namespace std::chrono_literals;

namespace {

// Modes of the fake plug-in.
enum FakeMode { kNormal = 0, kEncodeOversized = 1, kDecodeOversized = 2, kEncodeFails = 3, kEchoFails = 4 };

// The fake plug-in's test exports, reached through the copy the library loaded.
struct Fake {
    // Opened by the same name, through the same search path: the very copy
    // the library loads (and kept loaded across the library's dlclose).
    Fake()
    {
        handle = dlopen(ZKVoiceNet::kLibraryName, RTLD_NOW);
        if (handle == nullptr)
            return;
        count = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "FakeVoiceCount"));
        echo_log = reinterpret_cast<void (*)(char*, int)>(dlsym(handle, "FakeVoiceEchoLog"));
        reset = reinterpret_cast<void (*)(int)>(dlsym(handle, "FakeVoiceReset"));
    }
    ~Fake()
    {
        if (handle != nullptr) {
            reset(kNormal);
            dlclose(handle);
        }
    }
    bool ok() const { return handle != nullptr && count && echo_log && reset; }
    std::string EchoLog()
    {
        char buf[4096];
        echo_log(buf, sizeof(buf));
        return buf;
    }
    void* handle = nullptr;
    int (*count)(const char*) = nullptr;
    void (*echo_log)(char*, int) = nullptr;
    void (*reset)(int) = nullptr;
};

// Lines of the library log, for the tests that look for one.
std::mutex log_mutex;
std::vector<std::string> log_lines;
void CaptureLog(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.emplace_back(text);
}
bool Logged(const std::string& piece)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const std::string& line : log_lines)
        if (line.find(piece) != std::string::npos)
            return true;
    return false;
}

// A frame of 160 samples of one value.
std::vector<char> Frame(int16_t value, size_t bytes = ZKVoiceNet::kFrameBytes)
{
    std::vector<char> frame(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2)
        std::memcpy(frame.data() + i, &value, 2);
    return frame;
}

int16_t SampleAt(const char* data, size_t index)
{
    int16_t s;
    std::memcpy(&s, data + 2 * index, 2);
    return s;
}

// Coded bytes the fake plug-in decodes into a frame of one value.
std::vector<char> Coded(int16_t value) { return Frame(value, 32); }

class FakeCodecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(codec.LoadLibrary(), 0);
        codec.InitLibrary(8000, 16);
        ASSERT_TRUE(fake.ok());
        fake.reset(kNormal);
    }
    ZKVoiceNet codec;
    Fake fake;
};

TEST(CodecLoadTest, PluginFoundThroughTheSearchPath)
{
    struct Row {
        const char* folder;
        const char* load;
        const char* enable;
    };
    std::vector<Row> rows = {
        {"none", "load -1 -1", "switch -2000 clearing 0 codec 0"},
        {"fake", "load 0 -3", "switch 0 clearing 1 codec 1"},
        {"noecho", "load -2 -3", "switch -2000 clearing 0 codec 0"},
    };
    if (std::filesystem::exists(std::string(VOICE_PLUGIN_DIR) + "/speex/ZKVoiceNet.so"))
        rows.push_back({"speex", "load 0 -3", "switch 0 clearing 1 codec 1"});
    TempDir dir("zknet-codec");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        ChildProcess::Options options;
        options.env["LD_LIBRARY_PATH"] = std::string(VOICE_PLUGIN_DIR) + "/" + row.folder;
        options.stdoutFile = dir / (std::string(row.folder) + ".out");
        ChildProcess probe({CODEC_PROBE}, options);
        auto status = probe.wait(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        auto out = curalis::testing::readFile(options.stdoutFile);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, std::string(row.load) + "\n" + row.enable + "\n");
    }
}

TEST_F(FakeCodecTest, EchoCancellersRunInTagOrderOnStoredFrames)
{
    auto near_end = Frame(1000);
    CODEC_RESULT_DATA_ result;
    // Nothing decoded yet: the near-end frame comes back as it is.
    std::memset(&result, 0xAB, sizeof(result));
    ASSERT_EQ(codec.EchoCancel(near_end.data(), &result), 0);
    EXPECT_EQ(result.data_length, 320u);
    EXPECT_EQ(result.carried, 0u);
    EXPECT_EQ(std::memcmp(result.data, near_end.data(), 320), 0);
    EXPECT_EQ(fake.count("EchoCancel"), 0);

    auto seven = Frame(7), three = Frame(3), nine = Frame(9);
    codec.StoreEchoCancelData(seven.data(), 320, 7);
    codec.StoreEchoCancelData(three.data(), 160, 3);  // the length is not used: 320 bytes are kept
    codec.StoreEchoCancelData(nine.data(), 320, 9);
    EXPECT_EQ(fake.count("NewEchoCanceler"), 3);
    EXPECT_EQ(fake.count("rate"), 8000);
    EXPECT_EQ(fake.count("frame_size"), 160);
    std::memset(&result, 0, sizeof(result));
    ASSERT_EQ(codec.EchoCancel(near_end.data(), &result), 0);
    EXPECT_EQ(fake.EchoLog(), "3,7,9,");
    // Each member's output fed the next canceller: 1000 - 3 - 7 - 9, to the last sample.
    EXPECT_EQ(SampleAt(result.data, 0), 981);
    EXPECT_EQ(SampleAt(result.data, 159), 981);

    // Member 9 has nothing stored now: its canceller is skipped.
    fake.reset(kNormal);
    codec.StoreEchoCancelData(seven.data(), 320, 7);
    codec.StoreEchoCancelData(three.data(), 320, 3);
    std::memset(&result, 0, sizeof(result));
    ASSERT_EQ(codec.EchoCancel(near_end.data(), &result), 0);
    EXPECT_EQ(fake.EchoLog(), "3,7,");
    EXPECT_EQ(fake.count("EchoCancel"), 2);
    EXPECT_EQ(fake.count("NewEchoCanceler"), 0) << "cancellers are made once per member";

    // A failing canceller ends the chain, and the frames are used up all the same.
    fake.reset(kEchoFails);
    codec.StoreEchoCancelData(seven.data(), 320, 7);
    codec.StoreEchoCancelData(three.data(), 320, 3);
    EXPECT_EQ(codec.EchoCancel(near_end.data(), &result), -13);
    EXPECT_EQ(fake.EchoLog(), "3,");
    std::memset(&result, 0, sizeof(result));
    EXPECT_EQ(codec.EchoCancel(near_end.data(), &result), 0);
    EXPECT_EQ(fake.count("EchoCancel"), 1) << "both stores were emptied by the failed call";
}

TEST_F(FakeCodecTest, OneDecoderPerMemberAndDecodedSizesBounded)
{
    auto coded = Coded(-42);
    for (unsigned tag : {5u, 5u, 6u, 5u}) {
        CODEC_RESULT_DATA_ result;
        std::memset(&result, 0, sizeof(result));
        ASSERT_EQ(codec.Decode(coded.data(), static_cast<int>(coded.size()), &result, tag), 0);
        EXPECT_EQ(result.data_length, 320u);
        EXPECT_EQ(SampleAt(result.data, 0), -42);
        EXPECT_EQ(SampleAt(result.data, 159), -42);
    }
    EXPECT_EQ(fake.count("NewDecoder"), 2);

    // A plug-in that reports more than a frame is held to 320 bytes.
    fake.reset(kDecodeOversized);
    CODEC_RESULT_DATA_ result;
    std::memset(&result, 0, sizeof(result));
    ASSERT_EQ(codec.Decode(coded.data(), static_cast<int>(coded.size()), &result, 5), 0);
    EXPECT_EQ(result.data_length, 320u);

    fake.reset(kEncodeFails);
    auto frame = Frame(1);
    EXPECT_EQ(codec.Encode(frame.data(), 320, &result), -11);

    // No coded data, or a negative length, never reaches the plug-in.
    fake.reset(kNormal);
    EXPECT_EQ(codec.Decode(nullptr, 10, &result, 5), -12);
    EXPECT_EQ(codec.Decode(coded.data(), -1, &result, 5), -12);
    EXPECT_EQ(fake.count("Decode"), 0);
}

// However many members a peer makes up, the codec keeps a decoder and an
// echo canceller for at most kMaxMembers of them; the one heard from longest
// ago gives way, and a member who leaves takes both along.
TEST_F(FakeCodecTest, DecodersAndCancellersAreBoundedAndEndWithTheirMember)
{
    auto coded = Coded(7);
    auto frame = Frame(7);
    CODEC_RESULT_DATA_ result;
    auto live = [&](const char* made, const char* deleted) { return fake.count(made) - fake.count(deleted); };
    const int members = static_cast<int>(ZKVoiceNet::kMaxMembers);
    for (unsigned tag = 1; tag <= 300; ++tag) {
        std::memset(&result, 0, sizeof(result));
        ASSERT_EQ(codec.Decode(coded.data(), 32, &result, tag), 0) << tag;
        codec.StoreEchoCancelData(frame.data(), 320, tag);
    }
    EXPECT_EQ(live("NewDecoder", "DeleteDecoder"), members);
    EXPECT_EQ(live("NewEchoCanceler", "DeleteEchoCanceler"), members);
    EXPECT_EQ(codec.DecoderCount(), ZKVoiceNet::kMaxMembers);
    EXPECT_EQ(codec.EchoCancelerCount(), ZKVoiceNet::kMaxMembers);

    // The most recent members kept theirs; member 1 lost his and gets a new one.
    const int made = fake.count("NewDecoder");
    ASSERT_EQ(codec.Decode(coded.data(), 32, &result, 300), 0);
    EXPECT_EQ(fake.count("NewDecoder"), made);
    ASSERT_EQ(codec.Decode(coded.data(), 32, &result, 1), 0);
    EXPECT_EQ(fake.count("NewDecoder"), made + 1);
    EXPECT_EQ(live("NewDecoder", "DeleteDecoder"), members);

    codec.ForgetMember(300);
    EXPECT_EQ(live("NewDecoder", "DeleteDecoder"), members - 1);
    EXPECT_EQ(live("NewEchoCanceler", "DeleteEchoCanceler"), members - 1);
    codec.ForgetMember(300);  // gone already: nothing more
    EXPECT_EQ(live("NewDecoder", "DeleteDecoder"), members - 1);
}

TEST_F(FakeCodecTest, FreedLibraryDeletesWhatItMade)
{
    auto coded = Coded(1);
    auto frame = Frame(1);
    CODEC_RESULT_DATA_ result;
    std::memset(&result, 0, sizeof(result));
    for (unsigned tag : {1u, 2u}) {
        ASSERT_EQ(codec.Decode(coded.data(), 32, &result, tag), 0);
        codec.StoreEchoCancelData(frame.data(), 320, tag);
    }
    codec.FreeLibrary();
    EXPECT_FALSE(codec.IsLoaded());
    EXPECT_EQ(fake.count("DeleteEncoder"), 1);
    EXPECT_EQ(fake.count("DeleteDecoder"), 2);
    EXPECT_EQ(fake.count("DeleteEchoCanceler"), 2);
    // Without its entry points the object answers -4 and calls nothing.
    EXPECT_EQ(codec.Encode(frame.data(), 320, &result), -4);
    EXPECT_EQ(codec.Decode(coded.data(), 32, &result, 1), -4);
    EXPECT_EQ(codec.EchoCancel(frame.data(), &result), -4);
}

TEST(EchoDataTest, BuffersAreReusedAndTheStoreIsBounded)
{
    ZKVoiceNet::EchoData store;
    EXPECT_EQ(store.FreeCount(), 5u);
    EXPECT_EQ(store.GetData(), nullptr);
    for (int16_t i = 1; i <= 6; ++i)
        store.SetData(Frame(i).data());
    EXPECT_EQ(store.StoredCount(), 6u);
    EXPECT_EQ(store.FreeCount(), 0u);
    EXPECT_EQ(store.AllocatedCount(), 6u) << "five free buffers and one new one";
    char* oldest = store.GetData();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(SampleAt(oldest, 159), 1);
    store.EndData(oldest);
    EXPECT_EQ(store.FreeCount(), 1u);

    // A member whose frames are never used up keeps only the latest ones.
    for (int16_t i = 100; i < 200; ++i)
        store.SetData(Frame(i).data());
    EXPECT_EQ(store.StoredCount(), ZKVoiceNet::kMaxStoredFrames);
    EXPECT_LE(store.AllocatedCount(), ZKVoiceNet::kMaxStoredFrames);
    char* kept = store.GetData();
    EXPECT_EQ(SampleAt(kept, 0), 200 - static_cast<int>(ZKVoiceNet::kMaxStoredFrames));
    store.EndData(kept);
}

// With the codec on, a full ring drops packets. A message of which a piece
// was dropped sends none of its later pieces: the receiver gets a clean
// beginning of the message, never one with a hole in it. The path runs over
// a socket pair whose other end reads slowly.
TEST(CodecRingTest, ADroppedPieceDropsTheRestOfItsMessage)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    for (int fd : pair) {
        int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    // The server end reads whatever has come.
    struct ServerEnd : P2PNetwork {
        using P2PNetwork::P2PNetwork;
        using P2PNetwork::ReadSome;
    };
    auto server = std::make_shared<ServerEnd>(1);
    auto client = std::make_shared<P2PNetwork>(2);
    server->SetSocket(pair[0]);
    client->SetSocket(pair[1]);
    auto served = std::async(std::launch::async, [&] { return server->SSLHandshakeServer(); });
    ASSERT_EQ(client->SSLHandshakeClient(), 0);
    ASSERT_EQ(served.get(), 0);

    auto config = std::make_shared<ConnectionConfig>();
    config->enable_audio_codec = true;
    config->instant_tag = 5;
    auto link = std::make_shared<ClientLink>(nullptr);
    link->join_state.store(ClientLink::kJoined);
    auto path = std::make_shared<Connection>(config, std::make_shared<EventHandler>(0), client, 0, link);
    ASSERT_EQ(path->SetEnableAudioCodec(true, 0, 0), 0);
    ASSERT_EQ(path->Start(), 0);
    ASSERT_TRUE(path->RingClearing()) << "the codec switch survives the start";

    // The other end starts reading once the ring has dropped a piece, so
    // room appears in the ring again while the message is being queued.
    std::string stream;
    std::atomic<bool> written{false};
    auto reading = std::async(std::launch::async, [&] {
        while (path->DroppedPackets() == 0 && !written.load())
            std::this_thread::sleep_for(1ms);
        for (;;) {
            char buf[16384];
            int r = server->ReadSome(reinterpret_cast<unsigned char*>(buf), sizeof(buf), 1000);
            if (r <= 0)
                return;  // quiet for a while: everything queued has come
            stream.append(buf, static_cast<size_t>(r));
        }
    });
    std::string data(64 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) / 7);
    ASSERT_EQ(path->WriteData(ZKNet::MESSAGE::BINARY, 0, false, data.data(), static_cast<int>(data.size()), false, 0,
                              0, nullptr, 0),
              0);
    written.store(true);
    reading.wait();

    std::vector<std::string> pieces;
    std::vector<int> fragments;
    while (auto frame = curalis::testing::relay::TakeFrame(stream)) {
        if (frame->type != 11)
            continue;  // keep-alive requests
        DataHeader header = ParseDataHeader(frame->body);
        pieces.push_back(frame->body.substr(header.fields_at + 4));
        fragments.push_back(frame->fragment);
    }
    ASSERT_FALSE(pieces.empty());
    size_t offset = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        ASSERT_EQ(fragments[k], k == 0 ? 2 : 3) << "piece " << k;
        ASSERT_EQ(pieces[k], data.substr(offset, pieces[k].size())) << "piece " << k << " is not the next one";
        offset += pieces[k].size();
    }
    EXPECT_GT(path->DroppedPackets(), 0u);
    EXPECT_LT(offset, data.size());
    path->Stop(ZKNet::DISJOIN::IMMEDIATE, 0, true);
    path->JoinWorkThread();
    link->SetVoiceCodec(nullptr);
}

// ---- two clients on the relay double ----------------------------------------------------

class CodecRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = relay.Start();
        ASSERT_GT(port, 0);
        ASSERT_EQ(a.Join(port, "voice", "alice"), 0);
        ASSERT_EQ(b.Join(port, "voice", "bob"), 0);
        ASSERT_TRUE(a.WaitEvent("in bob " + std::to_string(b->InstantTag())));
        ASSERT_TRUE(fake.ok());
        fake.reset(kNormal);
        RegisterLogCallback(CaptureLog, ZKNETCL_LOG_DEBUG, nullptr);
    }
    void TearDown() override { RegisterLogCallback(nullptr, ZKNETCL_LOG_NONE, nullptr); }
    std::vector<Received> AudioFrom(uint32_t tag)
    {
        std::vector<Received> out;
        for (const Received& r : relay.ReceivedMessages())
            if (r.member == tag && r.frame.type == 8)
                out.push_back(r);
        return out;
    }
    // Waits until the relay has a text from that member: what was written
    // before it has arrived.
    bool Marker(Member& m, const std::string& text)
    {
        if (m->WriteText(0, text.c_str(), 0, 1000, nullptr, 0) != 0)
            return false;
        uint32_t tag = m->InstantTag();
        return relay.WaitFor([&](const Received& r) { return r.member == tag && r.frame.type == 10; }, 10s);
    }
    static std::vector<Delivery> Audio(const std::vector<Delivery>& all)
    {
        std::vector<Delivery> out;
        for (const Delivery& d : all)
            if (d.type == ZKNet::MESSAGE::AUDIO)
                out.push_back(d);
        return out;
    }
    static int WriteFrame(Member& m, const std::vector<char>& frame)
    {
        return m->WriteAudio(0, const_cast<char*>(frame.data()), static_cast<int>(frame.size()), 0, 1000, nullptr,
                             0);
    }

    RelayServer relay;
    int port = 0;
    Member a, b;
    Fake fake;
};

TEST_F(CodecRelayTest, FifteenFramesTravelAsOneMessageAndComeBackAsFifteenRecords)
{
    ASSERT_EQ(a->SetEnableAudioCodec(true, 0, 0), 0);
    ASSERT_EQ(b->SetEnableAudioCodec(true, 0, 0), 0);
    EXPECT_TRUE(Logged("Init, VoiceNet. sample rate:8000, bit per sample:16"));
    for (int16_t i = 1; i <= 14; ++i)
        ASSERT_EQ(WriteFrame(a, Frame(i)), 0);
    ASSERT_TRUE(Marker(a, "fourteen"));
    EXPECT_TRUE(AudioFrom(a->InstantTag()).empty()) << "frames 1 to 14 send nothing";
    // The 15th frame is short: it is taken as 320 bytes, the rest silence.
    ASSERT_EQ(WriteFrame(a, Frame(15, 100)), 0);
    EXPECT_TRUE(Logged("AudioFrameSize is unknown: 100. convert to 320"));

    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return Audio(d).size() >= 15; }));
    auto audio = AudioFrom(a->InstantTag());
    ASSERT_EQ(audio.size(), 1u);
    const auto& frame = audio[0].frame;
    EXPECT_EQ(frame.fragment, 1);
    DataHeader header = ParseDataHeader(frame.body);
    // Version 2 audio fields: time stamp, quality byte, data size, record flag.
    size_t at = header.fields_at + 5;
    uint32_t data_size = 0;
    std::memcpy(&data_size, frame.body.data() + at, 4);
    EXPECT_EQ(data_size, 750u);
    const std::string payload = frame.body.substr(at + 5);
    ASSERT_EQ(payload.size(), 750u);
    for (int i = 0; i < 15; ++i) {
        const char* slot = payload.data() + i * 50;
        uint64_t carried = 0;
        uint32_t coded = 0;
        std::memcpy(&carried, slot, 8);
        std::memcpy(&coded, slot + 8, 4);
        EXPECT_EQ(carried, static_cast<uint64_t>(i + 1)) << "slot " << i;
        EXPECT_EQ(coded, 32u) << "slot " << i;
    }

    auto got = Audio(b.Deliveries());
    ASSERT_EQ(got.size(), 15u);
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        const Delivery& d = got[static_cast<size_t>(i)];
        EXPECT_EQ(d.order, ZKNet::ORDER::WHOLE);
        EXPECT_EQ(d.type, ZKNet::MESSAGE::AUDIO);
        EXPECT_EQ(d.tag, a->InstantTag());
        EXPECT_EQ(d.total, 332);
        ASSERT_EQ(d.data.size(), 320u) << "read size is the decoded length";
        uint64_t carried = 0;
        uint32_t length = 0;
        std::memcpy(&carried, d.data.data(), 8);
        std::memcpy(&length, d.data.data() + 8, 4);
        EXPECT_EQ(carried, static_cast<uint64_t>(i + 1));
        EXPECT_EQ(length, 320u);
        EXPECT_EQ(SampleAt(d.data.data() + 12, 0), i + 1);
    }
    // The short frame: its 50 samples, then silence.
    EXPECT_EQ(SampleAt(got[14].data.data() + 12, 40), 15);
    EXPECT_EQ(SampleAt(got[14].data.data() + 12, 60), 0);

    // Bob's own audio now passes his echo canceller with Alice's 15 frames
    // as the far end, oldest first, before it is coded.
    fake.reset(kNormal);
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(WriteFrame(b, Frame(100)), 0);
    ASSERT_TRUE(a.WaitDeliveries([](const std::vector<Delivery>& d) { return d.size() >= 15; }));
    EXPECT_EQ(fake.EchoLog(), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,");
    auto back = a.Deliveries();
    ASSERT_EQ(back.size(), 15u);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(SampleAt(back[static_cast<size_t>(i)].data.data() + 12, 0), 100 - (i + 1)) << i;

    // Bob leaves: Alice's decoder and echo canceller for him go with him.
    const int decoders = fake.count("DeleteDecoder");
    const int cancellers = fake.count("DeleteEchoCanceler");
    const std::string out_bob = "out bob " + std::to_string(b->InstantTag()) + " 1";
    ASSERT_EQ(b->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    ASSERT_TRUE(a.WaitEvent(out_bob));
    EXPECT_EQ(fake.count("DeleteDecoder"), decoders + 1);
    EXPECT_EQ(fake.count("DeleteEchoCanceler"), cancellers + 1);
}

TEST_F(CodecRelayTest, FailingCodecCallsAndOversizedFrames)
{
    // The values given reach the log line; the codec runs at 8000 Hz all the same.
    ASSERT_EQ(a->SetEnableAudioCodec(true, 8, 16000), 0);  // bits per sample, sample rate
    EXPECT_TRUE(Logged("Init, VoiceNet. sample rate:16000, bit per sample:8"));
    struct Row {
        FakeMode mode;
        int result;
    };
    // A coded record longer than its 50-byte slot is refused, not cut or
    // written past the slot.
    for (Row row : {Row{kEncodeOversized, -1}, Row{kEncodeFails, -1}, Row{kNormal, 0}}) {
        SCOPED_TRACE(row.mode);
        fake.reset(row.mode);
        EXPECT_EQ(WriteFrame(a, Frame(1)), row.result);
    }
    EXPECT_TRUE(Logged("does not fit a slot of 50 bytes"));
}

TEST_F(CodecRelayTest, CodecSwitchedOnWithoutAPluginLoadedLeavesAudioPlain)
{
    // Switched on before any path exists: the flag is on, no codec is loaded.
    Member c, d;
    EXPECT_EQ(c->SetEnableAudioCodec(true, 0, 0), ZKNETCL_ERROR_NOT_CONNECTED);
    EXPECT_EQ(d->SetEnableAudioCodec(true, 0, 0), ZKNETCL_ERROR_NOT_CONNECTED);
    ASSERT_EQ(c.Join(port, "plain", "carol"), 0);
    ASSERT_EQ(d.Join(port, "plain", "dave"), 0);
    ASSERT_TRUE(c.WaitEvent("in dave " + std::to_string(d->InstantTag())));
    EXPECT_TRUE(c->GetEnableAudioCodec());
    auto frame = Frame(321);
    ASSERT_EQ(WriteFrame(c, frame), 0);
    ASSERT_TRUE(d.WaitDeliveries([](const std::vector<Delivery>& v) { return !v.empty(); }));
    auto got = d.Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].order, ZKNet::ORDER::WHOLE);
    EXPECT_EQ(got[0].total, 320);
    EXPECT_EQ(got[0].data, std::string(frame.data(), frame.size()));
    EXPECT_EQ(fake.count("Encode"), 0);
    EXPECT_EQ(fake.count("Decode"), 0);
}

}  // namespace
