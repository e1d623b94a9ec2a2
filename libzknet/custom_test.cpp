/*
 * Drives ZKNetCL clients against a relay for console and load tests. Normal parses the command
 * line and picks a mode. The console callbacks print library events to standard output, and sender
 * threads push video or binary blocks at a rate derived from a frame rate or a delay. Process-wide
 * atomics carry the send size, frame rate, time-out and a sending flag from the option parser to
 * callbacks and threads that have no other path to them. Every thread that writes through a client
 * must finish before that client's DeleteZKNetCL. SendVideo cuts an H.264 file into start-code
 * frames with h264_frame::split_frames and streams them from one task per client.
 */
#include "custom_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zknet_cl.h"

namespace custom_test {

namespace {

using Clock = std::chrono::steady_clock;

// The fixed endpoints of the tests that take no configuration.
const char* const kTestRelayHost = "127.0.0.1";
const char* const kTestRelayPort = "443";
const char* const kTestRoom = "zknet-test-room";
const char* const kTestIdentifier = "zknet-test-user";
// The .invalid top-level domain is reserved, so name resolution fails and the join reports a
// resolve error.
const char* const kUnresolvableHost = "zknet-relay.invalid";
// Loopback: refused at once, unless a listener whose queue is full sits
// there (then the connect runs into its time-out).
const char* const kSilentHost = "127.0.0.2";
// This path is relative to the working directory and uses backslash separators; SendVideo falls
// back to it when given an empty path.
const char* const kDefaultVideoFile = "..\\..\\UnitTest\\tools\\galaxy_1Mbps.h264";
// test_send reads its file in blocks of this many bytes; only the last block can be shorter.
constexpr int kBlockSize = 16350;

// Process-wide test state.
std::atomic<bool> g_connected{false};
// This is the byte count of each InSender write. When it is above 0, Normal registers InSender
// instead of OnPhaseSpaceIn, so every member arrival starts a sender thread.
std::atomic<int> g_send_size{0};
// A value of 0 means no pause between writes, because DelayOf turns it into 0 ms.
std::atomic<int> g_fps{0};
// This time-out is passed to every write; Normal overwrites it from -o before any client exists.
std::atomic<int> g_timeout{10000};
// InSender threads loop while this is true. WaitForInSenders clears it and nothing sets it again,
// so a sender started later exits without writing.
std::atomic<bool> g_sending{true};
// This is the net count of P2P connects minus disconnects, summed over both clients of
// test_multi_p2p.
std::atomic<int> g_p2p_count{0};
// In senders still running (they end on their own; the run waits for them
// before its client goes away).
std::mutex g_senders_mutex;
// The live InSender thread count is guarded by g_senders_mutex, and the condition variable is
// notified at each decrement.
std::condition_variable g_senders_cv;
int g_senders = 0;

// Converts a frame rate to the milliseconds between writes by integer division. For example, 30
// fps gives 1000/30 = 33 ms. Zero or negative rates give 0, and so does anything above 1000.
int DelayOf(int fps) { return fps > 0 ? 1000 / fps : 0; }

void Pause(int ms)
{
    // Zero or negative durations return at once without sleeping.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits for a line on standard input (or its end).
void WaitLine()
{
    // Flushes first so that any pending prompt is visible before the call blocks.
    std::fflush(stdout);
    for (;;) {
        int c = std::getchar();
        // EOF ends the wait too, so closed input cannot spin this loop forever.
        if (c == '\n' || c == EOF)
            return;
    }
}

// Returns false only when the file cannot be opened. On success, out is replaced by every byte;
// binary mode prevents newline translation.
bool ReadWholeFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// This is the member-arrival callback used when --send is given. It prints like OnPhaseSpaceIn,
// then starts a detached thread that writes zeros on channel 1 until g_sending is cleared or a
// write fails. user must be the ZKNetCL that Normal registers.
void InSender(const _Member& member, void* user)
{
    OnPhaseSpaceIn(member, user);
    auto* client = static_cast<ZKNetCL*>(user);
    {
        // The count is raised before the thread starts, so WaitForInSenders cannot miss a thread
        // that has not yet begun running.
        std::lock_guard<std::mutex> lock(g_senders_mutex);
        ++g_senders;
    }
    std::thread([client] {
        // The buffer always holds at least one byte.
        std::vector<char> data(static_cast<size_t>(std::max(g_send_size.load(), 1)));
        while (g_sending.load()) {
            // A negative result ends the loop; the pause follows only successful writes.
            if (client->WriteVideo(1, data.data(), static_cast<int>(data.size()), 0, g_timeout.load(), nullptr, 0) <
                0)
                break;
            Pause(DelayOf(g_fps.load()));
        }
        // The decrement and notify happen under the mutex and are the thread's last steps, so
        // after a waiter sees 0 no sender touches the client.
        std::lock_guard<std::mutex> lock(g_senders_mutex);
        --g_senders;
        g_senders_cv.notify_all();
    }).detach();
}

// Clears the flag, then blocks until every sender has left. Each sender first finishes its current
// WriteVideo, which can take up to g_timeout. This must run before the client is deleted.
void WaitForInSenders()
{
    g_sending.store(false);
    std::unique_lock<std::mutex> lock(g_senders_mutex);
    g_senders_cv.wait(lock, [] { return g_senders == 0; });
}

// This is the completion callback of Normal's AsyncJoin; it prints the result code.
void AsyncJoinDone(int result, void*) { std::printf("async join result : %d\n", result); }

}  // namespace

// ---- console callbacks ---------------------------------------------------------------------

void printlog(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* message, void*)
{
    // Prints only the message; the tag, file, line and level are ignored.
    std::printf("%s\n", message);
}

void OnQOS(unsigned, ZKNet::QOS::LEVEL, void*) { std::printf("OnQOS\n"); }

void OnDisconnect(void*) { std::printf("OnDisconnect\n"); }

// When user carries the client, the error code is turned into text and the client disjoins with
// FLUSH from inside the callback. UserErrorTest registers this with nullptr, so there it only
// prints.
void OnException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void*, int, void* user)
{
    std::printf("Exception : command[%d] step[%d] %d\n", static_cast<int>(command), static_cast<int>(step), error);
    if (user == nullptr)
        return;
    auto* client = static_cast<ZKNetCL*>(user);
    char text[256] = {0};
    client->StrError(error, text, sizeof(text));
    client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
    std::printf("End Exception callback\n");
}

void OnPhaseSpaceOut(unsigned tag, const char* identifier_id, ZKNet::DISCONNECT::TYPE type, void*)
{
    // Any type not listed below prints an empty reason.
    const char* reason = "";
    switch (type) {
    case ZKNet::DISCONNECT::REQUEST_USER:
        reason = "request user";
        break;
    case ZKNet::DISCONNECT::FORCE_SERVER:
        reason = "force server";
        break;
    case ZKNet::DISCONNECT::UNKNOWN:
        reason = "Unknown";
        break;
    default:
        break;
    }
    // A null identifier prints as an empty string.
    std::printf("Event OutMember : %s/%s [%u]\n", identifier_id != nullptr ? identifier_id : "", reason, tag);
}

void OnPhaseSpaceIn(const _Member& member, void*)
{
    std::printf("Event InMember : %s : %s [%u]\n", member.phase_space_id, member.identifier_id, member.instant_tag);
}

void OnSpaceSync(const _Member* list, int count, void*)
{
    // A count of 0 or less prints nothing.
    for (int i = 0; i < count; ++i)
        std::printf("Member : %s [%u]\n", list[i].identifier_id, list[i].instant_tag);
}

void OnConnectionEv(ZKNet::CONNECTION::STATE state, void*)
{
    switch (state) {
    case ZKNet::CONNECTION::CONNECTED_P2P:
        std::printf("----- CONNECTED_P2P ----- %d\n", static_cast<int>(state));
        break;
    case ZKNet::CONNECTION::DISCONNECTED_P2P:
        std::printf("----- DISCONNECTED_P2P ----- %d\n", static_cast<int>(state));
        break;
    case ZKNet::CONNECTION::CONNECTED_RELAY:
        // CONNECTED_RELAY is the only state with an effect beyond printing: it sets g_connected.
        g_connected.store(true);
        std::printf("----- CONNECTED_RELAY ----- %d\n", static_cast<int>(state));
        break;
    case ZKNet::CONNECTION::DISCONNECTED_RELAY:
        std::printf("----- DISCONNECTED_RELAY ----- %d\n", static_cast<int>(state));
        break;
    default:
        std::printf("on p2p %d\n", static_cast<int>(state));
        break;
    }
}

// On every read, this re-applies the client's current QoS level through SetQosLevel(QosLevel()).
// It then prints the size and up to the first 10 bytes in hex.
void read_cb(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char* data, int read_size, void* user)
{
    if (user != nullptr) {
        auto* client = static_cast<ZKNetCL*>(user);
        client->SetQosLevel(static_cast<ZKNet::QOS::LEVEL>(client->QosLevel()));
    }
    std::string line = "read cb " + std::to_string(read_size) + "\n";
    // Each entry is at most "0xff " plus the terminator, which is 6 bytes. The # flag prints a
    // zero byte as plain "0", so bytes 00 1a show as "0 0x1a ".
    char hex[8];
    // Stops at read_size or 10 bytes, whichever comes first; null data prints only the size line.
    for (int i = 0; i < read_size && i < 10 && data != nullptr; ++i) {
        std::snprintf(hex, sizeof(hex), "%#02x ", static_cast<unsigned char>(data[i]));
        line += hex;
    }
    line += "\n";
    std::fputs(line.c_str(), stdout);
}

void OnRead(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char* data, int read_size, void* user)
{
    auto* client = static_cast<ZKNetCL*>(user);
    // %.*s prints exactly read_size bytes, so data need not be NUL-terminated.
    std::printf("Read %s : %.*s\n", client != nullptr ? client->UserID() : "", data != nullptr ? read_size : 0,
                data != nullptr ? data : "");
}

// ---- H.264 frames ---------------------------------------------------------------------------

namespace h264_frame {

int is_startcode(const char* position, size_t left)
{
    // Even a 3-byte code needs 4 bytes left, so a 00 00 01 in the final three bytes is not
    // detected.
    if (position == nullptr || left < 4)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(position);
    // The 4-byte form is tested first. Otherwise the scanner would find 00 00 01 one byte later
    // and leave the leading zero at the end of the previous frame.
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    if (p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    return 0;
}

void split_frames(const char* bytes, size_t length, std::vector<std::string>& frames)
{
    std::printf("split_frames...\n");
    // The sentinel start == length means no frame has begun; any bytes before the first start code
    // are dropped.
    size_t start = length;  // no frame before the first start code
    size_t i = 0;
    while (i < length) {
        int code = is_startcode(bytes + i, length - i);
        if (code == 0) {
            ++i;
            continue;
        }
        // Emits the previous frame, from its start code up to this one.
        if (start < i)
            frames.emplace_back(bytes + start, i - start);
        start = i;
        // Skips past the code so its zeros are not rescanned. For 00 00 00 01 65 AA 00 00 01 41
        // BB: i=0 gives code 4, start 0, i 4; i=6 gives code 3 and pushes bytes 0 to 5 (6 bytes);
        // start 6, i 9.
        i += static_cast<size_t>(code);
    }
    // The last frame runs to the end. In the example, bytes 6 to 10 (5 bytes) are pushed; empty
    // input or input without a start code yields no frames.
    if (start < length)
        frames.emplace_back(bytes + start, length - start);
}

}  // namespace h264_frame

// ---- the console ----------------------------------------------------------------------------

int Normal(int argc, char** argv)
{
    // The config starts with the defaults from configuration's member initialisers; -s, -p, -r and
    // -i override them.
    configuration config;
    // channel is argc unless -c gives a value; it is only printed.
    int channel = argc;
    bool acodec = false, p2p = false, rec = false, binary = false, reconnect = false, error_test = false;
    bool streamrec = false;
    std::string stream_file;
    int stream_clients = 1, stream_seconds = 0, delay = 0, timeout = 10000, data_size = 160000;
    // Unknown arguments are skipped silently.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        // An option whose value is missing at the end of the line is ignored.
        if (arg == "-s") {
            if (more)
                config.host = argv[++i];
        } else if (arg == "-p") {
            if (more)
                config.port = argv[++i];
        } else if (arg == "-r") {
            if (more)
                config.room = argv[++i];
        } else if (arg == "-i") {
            if (more)
                config.identifier = argv[++i];
        } else if (arg == "-c") {
            if (more)
                channel = std::atoi(argv[++i]);
        } else if (arg == "--acodec") {
            acodec = true;
        } else if (arg == "--p2p") {
            p2p = true;
        } else if (arg == "--rec") {
            rec = true;
        } else if (arg == "--bin") {
            binary = true;
        } else if (arg == "--fps") {
            if (more)
                g_fps.store(std::atoi(argv[++i]));
        } else if (arg == "--reconnect") {
            reconnect = true;
        } else if (arg == "-o") {
            if (more)
                timeout = std::atoi(argv[++i]);
        } else if (arg == "-d") {
            if (more)
                data_size = std::atoi(argv[++i]);
        } else if (arg == "--error") {
            error_test = true;
        } else if (arg == "--streamrec") {
            streamrec = true;
            rec = true;
            // The next argument is always consumed as the file when present, even if it is another
            // option.
            if (more)
                stream_file = argv[++i];
        } else if (arg == "--streamrec_nclients") {
            if (more)
                stream_clients = std::atoi(argv[++i]);
        } else if (arg == "--streamrec_sec") {
            if (more)
                stream_seconds = std::atoi(argv[++i]);
        } else if (arg == "--send") {
            if (more)
                g_send_size.store(std::atoi(argv[++i]));
        } else if (arg == "--delay") {
            if (more)
                delay = std::atoi(argv[++i]);
        } else if (arg == "--file") {
            // --file is the only option whose missing value ends the run; its value is only
            // printed.
            if (!more) {
                std::printf("file_path is empty\n");
                return -1;
            }
            std::printf("file_path : %s\n", argv[++i]);
        } else if (arg == "--time") {
            if (more)
                std::printf("sending time %dsec\n", std::atoi(argv[++i]));
        }
    }
    // Published before any client or thread exists, so InSender and the write loops read the final
    // value.
    g_timeout.store(timeout);

    std::printf("relay : %s\n", config.host.c_str());
    std::printf("room : %s\n", config.room.c_str());
    std::printf("id : %s\n", config.identifier.c_str());
    std::printf("channel : %d\n", channel);
    std::printf("p2p : %s\n", p2p ? "on" : "off");
    std::printf("enable_rec : %s\n", rec ? "on" : "off");
    RegisterLogCallback(printlog, ZKNETCL_LOG_DEBUG, nullptr);

    // The error test builds its own client, so it returns before this function creates one.
    if (error_test) {
        std::printf("start user error test\n");
        UserErrorTest(config);
        return 0;
    }

    ZKNetCL* client = NewZKNetCL();
    // The client is passed as user so that OnException can disjoin it.
    client->RegisterExceptionCallback(OnException, client);
    client->RegisterReadCallback(read_cb, client);
    // --send decides once, here, between InSender and OnPhaseSpaceIn; InSender needs the client
    // passed as the last argument.
    client->RegisterEventCallback(OnSpaceSync, g_send_size.load() > 0 ? InSender : OnPhaseSpaceIn, OnPhaseSpaceOut,
                                  OnQOS, OnDisconnect, OnConnectionEv, nullptr, client);
    if (rec)
        client->SetVideoRecord(true);
    if (acodec)
        client->SetEnableAudioCodec(true, 0, 0);
    // The same -o value is used for both time-outs.
    client->SetTimeout(timeout, timeout);

    // Stream mode makes its own clients inside SendVideo; this client never joins and is deleted
    // straight away.
    if (streamrec) {
        SendVideo(config, stream_file, stream_clients, delay, g_fps.load(), stream_seconds);
        std::printf("End SendTestVideo\n");
        DeleteZKNetCL(client);
        return 0;
    }

    // AwaitAsyncJoin blocks until the asynchronous join completes, and AsyncJoinDone prints its
    // result. The result is not checked, so the test continues even after a failed join.
    client->AsyncJoin(config.host.c_str(), config.port.c_str(), config.room.c_str(), 0, config.identifier.c_str(),
                      nullptr, p2p, 5000, AsyncJoinDone, nullptr);
    client->AwaitAsyncJoin();
    std::printf("Join zknet_cl1\n");

    // With --reconnect the loop never ends. It disjoins, waits a second, then retries Join every
    // 500 ms until it returns 0.
    if (reconnect) {
        for (;;) {
            Pause(1000);
            client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
            Pause(1000);
            while (client->Join(config.host.c_str(), config.port.c_str(), config.room.c_str(), 0,
                                config.identifier.c_str(), nullptr, p2p, 5000) != 0)
                Pause(500);
        }
    }

    std::printf("getchar() Testing.. ZKNet\n");
    {
        // One 16384-byte block of zeros goes out on channel 0 before the console waits for Enter.
        std::vector<char> zeros(16384, 0);
        client->WriteBinary(0, zeros.data(), static_cast<int>(zeros.size()), 0, timeout, nullptr, 0);
    }
    WaitLine();

    // The delay comes from --fps only; --delay is used only in stream mode.
    const int delay_ms = DelayOf(g_fps.load());
    std::printf("delay_ms %d\n", delay_ms);
    std::mutex command_mutex;
    char last_command = 0;
    bool video_running = true;
    // The thread captures locals by reference, so it must be joined before this function returns,
    // which happens after the command loop.
    std::thread sender([&, delay_ms] {
        std::vector<char> data(static_cast<size_t>(std::max(data_size, 1)), 0);
        // In binary mode, commands are ignored; only a negative WriteBinary result ends the
        // thread, and 's' and 'e' do not stop it.
        if (binary) {
            while (client->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, timeout, nullptr, 0) >= 0)
                Pause(delay_ms);
            return;
        }
        const char hello[] = "hello [OnPhaseSpaceIn]";
        // The greeting is copied with its terminator and is cut short if data_size is smaller.
        std::memcpy(data.data(), hello, std::min(sizeof(hello), data.size()));
        for (;;) {
            {
                // The flag is read under the same mutex that the command loop writes it under.
                std::lock_guard<std::mutex> lock(command_mutex);
                if (!video_running)
                    break;
            }
            // The write result is ignored; only the flag stops video sending.
            client->WriteVideo(1, data.data(), static_cast<int>(data.size()), 0, timeout, nullptr, 0);
            Pause(delay_ms);
        }
        std::printf("End to send data\n");
    });

    // Commands are single characters: newlines are skipped, 's' stops video, 'd' disjoins and
    // keeps the loop running, and 'e' or EOF ends it.
    for (;;) {
        std::fflush(stdout);
        int c = std::getchar();
        if (c == '\n')
            continue;
        if (c == EOF)
            c = 'e';
        {
            std::lock_guard<std::mutex> lock(command_mutex);
            last_command = static_cast<char>(c);
            if (c == 's' || c == 'e')
                video_running = false;  // "e" also ends a video sender that "s" did not stop
        }
        if (c == 'd')
            client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
        if (c == 'e')
            break;
    }
    (void)last_command;
    // Reads one more character, such as the newline after 'e', before teardown.
    std::getchar();
    // The order is disjoin, join the sender, wait for InSender threads, then delete, so no thread
    // uses the client after DeleteZKNetCL.
    client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
    sender.join();
    WaitForInSenders();
    DeleteZKNetCL(client);
    std::fflush(stdout);
    return 0;
}

// ---- the other tests ------------------------------------------------------------------------

int UserErrorTest(const configuration& config)
{
    RegisterLogCallback(printlog, ZKNETCL_LOG_DEBUG, nullptr);
    ZKNetCL* client = NewZKNetCL();
    // With a nullptr user, OnException only prints and never disjoins here.
    client->RegisterExceptionCallback(OnException, nullptr);
    client->RegisterReadCallback(read_cb, client);
    auto report = [client] {
        char text[256] = {0};
        // Passing size - 1 keeps the last zero of the buffer untouched.
        client->GetLastErrorStr(client->GetLastError(), text, sizeof(text) - 1);
        std::printf("last err str : %s\n", text);
    };
    for (const char* host : {kUnresolvableHost, kSilentHost, "127.0.0.1"}) {
        client->Join(host, "443", kTestRoom, 0, kTestIdentifier, nullptr, false, 1000);
        if (std::strcmp(host, "127.0.0.1") == 0)
            WaitLine();
        report();
    }
    (void)config;
    DeleteZKNetCL(client);
    return 0;
}

void SendVideo(const configuration& config, const std::string& file_path, int clients, int delay_ms, int fps,
               int seconds)
{
    // The frame rate and the delay are taken once per process.
    static const int kFps = fps;
    // Both values are fixed by the first call. For example, fps 25 gives 40 ms, and fps 0 uses
    // delay_ms; later calls keep those numbers whatever they pass.
    static const int kDelay = kFps > 0 ? 1000 / kFps : delay_ms;
    const std::string path = file_path.empty() ? kDefaultVideoFile : file_path;
    std::printf("SendTestVideo : %s, fps : %d, delay_ms : %d, streamrec_sec : %d\n", path.c_str(), kFps, kDelay,
                seconds);
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        std::printf("file open failed\n");
        return;
    }
    std::vector<std::string> frames;
    h264_frame::split_frames(bytes.data(), bytes.size(), frames);
    // At least one client runs, even when clients is 0 or negative.
    const int count = std::max(clients, 1);
    std::vector<ZKNetCL*> members;
    std::vector<std::future<void>> tasks;
    for (int index = 0; index < count; ++index) {
        ZKNetCL* client = NewZKNetCL();
        members.push_back(client);
        // The tasks capture config, frames and seconds by reference; these stay alive because
        // every task is waited on before SendVideo returns.
        tasks.push_back(std::async(std::launch::async, [&, client, index] {
            client->SetVideoRecord(true);
            // Each client joins its own room: room + "0", room + "1" and so on, all as "RecUser".
            const std::string room = config.room + std::to_string(index);
            bool joined = client->Join(config.host.c_str(), config.port.c_str(), room.c_str(), 0, "RecUser", nullptr,
                                       false, 5000) == 0;
            const auto joined_at = Clock::now();
            // Every task opens the same test.h264 in the working directory and truncates it.
            std::ofstream out("test.h264", std::ios::binary);
            // In timed mode, all frames are resent pass after pass. The task returns without
            // writing the file or waiting for input.
            if (joined && seconds >= 1) {
                for (;;) {
                    for (const std::string& frame : frames) {
                        if (client->WriteVideo(0, const_cast<char*>(frame.data()), static_cast<int>(frame.size()),
                                               0, g_timeout.load(), nullptr, 0) == ZKNETCL_ERROR_NOT_CONNECTED)
                            return;
                        Pause(kDelay);
                    }
                    // The time is checked only after a full pass. A file of 300 frames at 40 ms
                    // takes about 12 s per pass, so seconds = 5 still sends one whole pass.
                    if (Clock::now() - joined_at > std::chrono::seconds(seconds))
                        return;
                }
            }
            // In single-pass mode, each frame is also written to the file before it is sent.
            if (joined) {
                for (const std::string& frame : frames) {
                    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
                    if (client->WriteVideo(0, const_cast<char*>(frame.data()), static_cast<int>(frame.size()), 0,
                                           g_timeout.load(), nullptr, 0) == ZKNETCL_ERROR_NOT_CONNECTED)
                        return;
                    Pause(kDelay);
                }
            }
            std::printf("end SendTestVideo getchar()...\n");
            // Each task waits for its own line, so N clients need N lines. A task whose join
            // failed goes straight here.
            WaitLine();
            out.close();
        }));
    }
    // Clients are deleted only after every task has finished using them.
    for (auto& task : tasks)
        task.wait();
    for (ZKNetCL* client : members)
        DeleteZKNetCL(client);
}

void test_shutdown_network(configuration& config)
{
    ZKNetCL* client = NewZKNetCL();
    if (client->Join(config.host.c_str(), config.port.c_str(), config.room.c_str(), 0, config.identifier.c_str(),
                     nullptr, false, 5000) != 0) {
        std::printf("Join failed \n");
        DeleteZKNetCL(client);
        return;
    }
    std::printf("start sending\n");
    char data[] = "1234";
    // Makes up to 50000 writes of the 4 bytes "1234", 30 ms apart, which is about 25 minutes. The
    // loop stops early on ZKNETCL_ERROR_NOT_CONNECTED.
    for (int i = 0; i < 50000; ++i) {
        if (client->WriteVideo(0, data, 4, 0, g_timeout.load(), nullptr, 0) == ZKNETCL_ERROR_NOT_CONNECTED) {
            std::printf("ZKNETCL_ERROR_NOT_CONNECTED\n");
            break;
        }
        Pause(30);
    }
    std::printf("end sending\n");
    DeleteZKNetCL(client);
}

namespace {

// N only labels the output; both instances share g_p2p_count.
template <int N> void P2PState(ZKNet::CONNECTION::STATE state, void*)
{
    if (state == ZKNet::CONNECTION::CONNECTED_P2P)
        std::printf("[zknet%d] Connected P2P %d\n", N, ++g_p2p_count);
    else if (state == ZKNet::CONNECTION::DISCONNECTED_P2P)
        std::printf("[zknet%d] Disconnected P2P %d\n", N, --g_p2p_count);
}

}  // namespace

void test_multi_p2p()
{
    RegisterLogCallback(printlog, ZKNETCL_LOG_DEBUG, nullptr);
    // Made once per process; they stay for the rest of it.
    static ZKNetCL* first = NewZKNetCL();
    static ZKNetCL* second = NewZKNetCL();
    first->RegisterEventCallback(nullptr, nullptr, nullptr, nullptr, nullptr, P2PState<1>, nullptr, nullptr);
    second->RegisterEventCallback(nullptr, nullptr, nullptr, nullptr, nullptr, P2PState<2>, nullptr, nullptr);
    // The identifier includes the time in seconds; both clients use it, each in a different room.
    const std::string identifier = "p2puser_" + std::to_string(static_cast<long long>(std::time(nullptr)));
    first->Join("127.0.0.1", "443", "zknet-p2p-room-1", 0, identifier.c_str(), nullptr, true, 5000);
    second->Join("127.0.0.1", "443", "zknet-p2p-room-2", 0, identifier.c_str(), nullptr, true, 5000);
    WaitLine();
}

namespace {

// Collects totals for CountingRead, which locks the mutex on every read.
struct SendStats {
    std::mutex mutex;
    long long total = 0;
    // Reports are made at every decimal megabyte: 1000000, 2000000 and so on.
    long long next_report = 1000000;
    bool have_last = false;
    Clock::time_point last;
    long long delta_sum = 0;
    int deltas = 0;
};

void CountingRead(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int read_size, void* user)
{
    auto* stats = static_cast<SendStats*>(user);
    std::lock_guard<std::mutex> lock(stats->mutex);
    stats->total += read_size;
    // A loop rather than a test, so a read that crosses several marks prints each one. Going from
    // 0.9 MB to 3.1 MB prints 1, 2 and 3.
    while (stats->total >= stats->next_report) {
        std::printf("[test_send] total read... %dMB\n", static_cast<int>(stats->next_report / 1000000));
        stats->next_report += 1000000;
    }
    auto now = Clock::now();
    // The first read only records its time; after that, every 10 gaps are averaged and the sums
    // reset.
    if (stats->have_last) {
        stats->delta_sum += std::chrono::duration_cast<std::chrono::milliseconds>(now - stats->last).count();
        if (++stats->deltas == 10) {
            std::printf("[test_send] delta time avg : %d\n", static_cast<int>(stats->delta_sum / 10));
            stats->deltas = 0;
            stats->delta_sum = 0;
        }
    }
    stats->have_last = true;
    stats->last = now;
}

}  // namespace

void test_send(configuration& config, std::string file_path, int delay_ms, int seconds)
{
    // stats lives here and its address is the read callback's user, so the client is deleted
    // before stats goes out of scope.
    SendStats stats;
    ZKNetCL* client = NewZKNetCL();
    client->RegisterReadCallback(CountingRead, &stats);
    bool joined = client->Join(config.host.c_str(), config.port.c_str(), config.room.c_str(), 0,
                               config.identifier.c_str(), nullptr, false, 5000) == 0;
    std::printf(joined ? "zknet1.Join SUCCESS\n" : "zknet1.Join FAILED\n");
    // An empty path means receive only.
    if (file_path.empty()) {
        std::printf("receiving..\n");
    } else {
        std::thread sender([&] {
            std::printf("[test_send] delay %d\n", delay_ms);
            std::printf("[test_send] sending_time_sec : %d\n", seconds);
            std::ifstream in(file_path, std::ios::binary);
            if (!in) {
                std::printf("file open failed\n");
                return;
            }
            std::vector<char> block(kBlockSize);
            const auto start = Clock::now();
            // With seconds below 1, the file is streamed once in kBlockSize blocks.
            if (seconds < 1) {
                while (in) {
                    in.read(block.data(), kBlockSize);
                    auto n = static_cast<int>(in.gcount());
                    if (n <= 0)
                        break;
                    if (client->WriteBinary(0, block.data(), n, 0, g_timeout.load(), nullptr, 0) ==
                        ZKNETCL_ERROR_NOT_CONNECTED)
                        return;
                    Pause(delay_ms);
                }
                std::printf("duration time %dsec\n",
                            static_cast<int>(
                                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
                return;
            }
            // Otherwise the whole file is loaded into blocks and resent until seconds have passed.
            // start is taken before loading, so the load time counts, and the time is checked only
            // between full passes. An empty file sends nothing.
            std::vector<std::vector<char>> blocks;
            while (in) {
                in.read(block.data(), kBlockSize);
                auto n = static_cast<size_t>(in.gcount());
                if (n > 0)
                    blocks.emplace_back(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
            }
            while (!blocks.empty() && Clock::now() - start < std::chrono::seconds(seconds)) {
                for (auto& b : blocks) {
                    if (client->WriteBinary(0, b.data(), static_cast<int>(b.size()), 0, g_timeout.load(), nullptr,
                                            0) == ZKNETCL_ERROR_NOT_CONNECTED)
                        return;
                    Pause(delay_ms);
                }
            }
        });
        // The sender is joined before the wait for input and before the delete below.
        sender.join();
    }
    std::printf("getchar()\n");
    WaitLine();
    DeleteZKNetCL(client);
}

void test_performance(int delay_ms)
{
    // The target is 1 GiB (2^30 bytes), which still fits the int casts below.
    constexpr long long kTarget = 1073741824LL;
    std::printf("test_performance\n");
    std::printf("delay : %d\n", delay_ms);
    ZKNetCL* client = NewZKNetCL();
    client->Join(kTestRelayHost, kTestRelayPort, kTestRoom, 0, kTestIdentifier, nullptr, false, 5000);
    std::printf("target_size : %d\n", static_cast<int>(kTarget));

    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
        bool pending = false;
        int value = 0;
    };
    // The shared_ptr keeps Signal alive for the detached reader thread.
    auto signal = std::make_shared<Signal>();
    std::thread([signal] {
        for (;;) {
            std::printf("-1 : exit\n-2 : stop\ninput data size (KB) : ");
            std::fflush(stdout);
            int value = 0;
            // Non-numeric input or EOF counts as -1, which exits.
            if (std::scanf("%d", &value) != 1)
                value = -1;
            {
                std::lock_guard<std::mutex> lock(signal->mutex);
                signal->value = value;
                signal->pending = true;
            }
            signal->cv.notify_all();
            if (value == -1)
                return;
        }
    }).detach();

    for (;;) {
        const auto start = Clock::now();
        int value = 0;
        {
            std::unique_lock<std::mutex> lock(signal->mutex);
            // Each wait consumes exactly one entered value.
            signal->cv.wait(lock, [&] { return signal->pending; });
            signal->pending = false;
            value = signal->value;
        }
        if (value == -1) {
            std::printf("exit\n");
            std::fflush(stdout);
            // std::exit ends the whole process from this point.
            std::exit(0);
        }
        if (value == -2) {
            std::printf("stop\n");
        } else if (value > 0) {
            // The value is in KB, so 64 gives a 65536-byte block.
            std::vector<char> block(static_cast<size_t>(value) * 1024);
            long long total = 0;
            long long window_ms = 0;
            int writes = 0;
            while (total < kTarget) {
                {
                    std::lock_guard<std::mutex> lock(signal->mutex);
                    // A pending -2 is only peeked, not consumed, so the outer loop takes it next
                    // and prints "stop". Any other pending value does not interrupt sending.
                    if (signal->pending && signal->value == -2)
                        break;
                }
                // The last write is trimmed to the target. With 1000 KB blocks, 1048 writes send
                // 1073152000 bytes and the final write sends 589824.
                int size = static_cast<int>(std::min<long long>(static_cast<long long>(block.size()), kTarget - total));
                const auto before = Clock::now();
                client->WriteBinary(0, block.data(), size, 0, g_timeout.load(), nullptr, 0);
                window_ms += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
                total += size;
                Pause(delay_ms);
                // Averages the write time over each window of 100 writes, excluding the pauses.
                if (++writes % 100 == 0) {
                    std::printf("write avg : %dms\n", static_cast<int>(window_ms / 100));
                    window_ms = 0;
                }
            }
            if (total >= kTarget)
                std::printf("total send size : %d\n", static_cast<int>(total));
        }
        // The duration includes the time spent waiting for input.
        std::printf("Write duration : %lldms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
}

void test_binsend()
{
    ZKNetCL* client = NewZKNetCL();
    client->Join(kTestRelayHost, kTestRelayPort, kTestRoom, 0, kTestIdentifier, nullptr, false, 5000);
    // Sends 16370 zero bytes once; the join result is not checked.
    std::vector<char> data(16370, 0);
    client->WriteBinary(0, data.data(), static_cast<int>(data.size()), 0, g_timeout.load(), nullptr, 0);
    DeleteZKNetCL(client);
}

void test_duration_for_write()
{
    ZKNetCL* client = NewZKNetCL();
    client->Join("127.0.0.1", kTestRelayPort, kTestRoom, 0, kTestIdentifier, nullptr, false, 5000);
    struct Size {
        long long bytes;
        const char* format;
    };
    for (Size s : {Size{102400, "duration 100KB : %lldms\n"}, Size{512000, "duration 500KB : %lldms\n"},
                   Size{1048576, "duration 1MB : %lldms\n"}, Size{104857600, "duration 100MB : %lldms\n"},
                   Size{268435456, "duration 256MB : %lldms\n"}}) {
        // Each size is allocated zero-filled and sent in a single timed WriteBinary; the largest,
        // 268435456, fits in int.
        std::vector<char> data(static_cast<size_t>(s.bytes));
        const auto start = Clock::now();
        client->WriteBinary(0, data.data(), static_cast<int>(s.bytes), 0, g_timeout.load(), nullptr, 0);
        std::printf(s.format, static_cast<long long>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
    DeleteZKNetCL(client);
}

}  // namespace custom_test
