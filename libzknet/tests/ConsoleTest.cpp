// The console test client: zknet-console runs against the relay double,
// fed from a file or typed at in tmux, and the exported helpers it is built on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RelayServer.h"
#include "TestHarness.h"
#include "custom_test.h"

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using curalis::testing::relay::Received;
using curalis::testing::relay::RelayServer;
using namespace std::chrono_literals;

namespace {

// Filled by RunProgram: status keeps -1 when wait gives no status or the child did not end through
// a normal exit, and out is empty when the output file cannot be read.
struct Outcome {
    int status = -1;  // exit code, -1 when it did not exit by itself
    std::string out;
};

// Runs a program to its end with standard input from a file.
Outcome RunProgram(const std::vector<std::string>& argv, const std::string& input, const TempDir& dir,
               std::chrono::milliseconds limit = 60s)
{
    // Numbers each run so every call in a directory gets its own input and output files; the third
    // call, for instance, writes run3.in and reads run3.out, so the Tmux commands sharing a
    // directory never mix their files.
    static int runs = 0;
    const std::string name = "run" + std::to_string(++runs);
    curalis::testing::writeFile(dir / (name + ".in"), input);
    ChildProcess::Options options;
    options.stdinFile = dir / (name + ".in");
    options.stdoutFile = dir / (name + ".out");
    options.workingDirectory = dir.path();
    Outcome run;
    ChildProcess child(argv, options);
    // Only an exit seen by WIFEXITED fills status, so a run killed by a signal or one with no
    // status by the limit reads as -1.
    auto status = child.wait(limit);
    if (status && WIFEXITED(*status))
        run.status = WEXITSTATUS(*status);
    // The output is read whatever the status, so a failed run still shows what it printed in the
    // assertion messages.
    run.out = curalis::testing::readFile(options.stdoutFile).value_or("");
    return run;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// What a callback prints, caught from standard output.
std::string Printed(const std::function<void()>& call)
{
    // Flushes first so output buffered before the call goes to the real standard output and not
    // into the capture.
    std::fflush(stdout);
    char path[] = "/tmp/zknet-console-XXXXXX";
    // mkstemp replaces the XXXXXX with a unique name and opens the file, so concurrent captures
    // never share a file.
    int fd = mkstemp(path);
    // Keeps a copy of descriptor 1 so the real standard output can be put back after the call.
    int saved = dup(1);
    dup2(fd, 1);
    call();
    // Flushes again before restoring descriptor 1; otherwise output the callback left in the stdio
    // buffer would reach the real standard output instead of the file.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The file is read by its path while fd is still open; it is closed and unlinked only
    // afterwards.
    std::string out = curalis::testing::readFile(path).value_or("");
    close(fd);
    unlink(path);
    return out;
}

// is_startcode answers with the length of the start code at the very start of the buffer: 4 for 00
// 00 00 01, 3 for 00 00 01 followed by a byte. It answers 0 when the three-byte code has no byte
// after it, for 00 00 02, and for an extra leading zero.
TEST(ConsoleTest, StartCodesAndFrames)
{
    using custom_test::h264_frame::is_startcode;
    struct Row {
        std::string bytes;
        int code;
    };
    for (const Row& row : {Row{std::string("\0\0\0\1", 4), 4}, Row{std::string("\0\0\1\x65", 4), 3},
                           Row{std::string("\0\0\1", 3), 0}, Row{std::string("\0\0\2\1", 4), 0},
                           Row{std::string("\0\0\0\0\1", 5), 0}}) {
        EXPECT_EQ(is_startcode(row.bytes.data(), row.bytes.size()), row.code) << row.bytes.size();
    }
    // The leading "junk" comes before any start code and must be dropped, and the 00 00 02 inside
    // the last frame must not split it, so exactly three frames are expected.
    const std::string stream = std::string("junk") + std::string("\0\0\0\1\x67\x42", 6) +
                               std::string("\0\0\1\x68", 4) + std::string("\0\0\0\1\x65\0\0\2\x11", 9);
    std::vector<std::string> frames;
    EXPECT_EQ(Printed([&] { custom_test::h264_frame::split_frames(stream.data(), stream.size(), frames); }),
              "split_frames...\n");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::string("\0\0\0\1\x67\x42", 6));
    EXPECT_EQ(frames[1], std::string("\0\0\1\x68", 4));
    EXPECT_EQ(frames[2], std::string("\0\0\0\1\x65\0\0\2\x11", 9));
}

// FORCE_USER and TIMEOUT are expected to print an empty reason between the slash and the bracket.
TEST(ConsoleTest, OutEventReasons)
{
    struct Row {
        ZKNet::DISCONNECT::TYPE type;
        const char* line;
    };
    for (Row row : {Row{ZKNet::DISCONNECT::REQUEST_USER, "Event OutMember : bob/request user [7]\n"},
                    Row{ZKNet::DISCONNECT::FORCE_SERVER, "Event OutMember : bob/force server [7]\n"},
                    Row{ZKNet::DISCONNECT::UNKNOWN, "Event OutMember : bob/Unknown [7]\n"},
                    Row{ZKNet::DISCONNECT::FORCE_USER, "Event OutMember : bob/ [7]\n"},
                    Row{ZKNet::DISCONNECT::TIMEOUT, "Event OutMember : bob/ [7]\n"}})
        EXPECT_EQ(Printed([&] { custom_test::OnPhaseSpaceOut(7, "bob", row.type, nullptr); }), row.line);
}

// Each test gets a fresh relay double and temporary directory. Console puts the shared options
// first and appends the row's options after them.
class ConsoleRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = relay.Start();
        ASSERT_GT(port, 0);
    }
    std::vector<std::string> Console(std::vector<std::string> extra)
    {
        std::vector<std::string> argv = {ZKNET_CONSOLE, "-s", "127.0.0.1", "-p", std::to_string(port), "-r", "room",
                                         "-i", "alice", "-d", "100"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    RelayServer relay;
    int port = 0;
    TempDir dir{"zknet-console"};
};

TEST_F(ConsoleRunTest, OptionsOfARunFedFromAFile)
{
    struct Row {
        std::vector<std::string> options;
        std::vector<std::string> lines;
    };
    // Each row pairs options with lines the output must contain; for example --fps 25 should print
    // delay_ms 40, one frame every 1000/25 ms.
    const std::vector<Row> rows = {
        {{"-o", "0"}, {"read_timeout_ms : 0", "write_timeout_ms : 0", "Join zknet_cl1", "delay_ms 0"}},
        {{"--fps", "25"}, {"delay_ms 40", "End to send data"}},
        {{"--fps", "0", "--bin", "-c", "3", "--time", "9"}, {"channel : 3", "sending time 9sec", "delay_ms 0"}},
        {{"--p2p", "--rec"}, {"p2p : on", "enable_rec : on"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options.front());
        // Enter starts the sender, "e" and one more key end the run.
        Outcome run = RunProgram(Console(row.options), "\ne\n", dir);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(Has(run.out, "relay : 127.0.0.1\nroom : room\nid : alice\n")) << run.out;
        for (const std::string& line : row.lines)
            EXPECT_TRUE(Has(run.out, line + "\n")) << line << "\n" << run.out;
    }

    // "--file" without its value ends the run before any client exists.
    Outcome bad = RunProgram(Console({"--file"}), "", dir);
    // 255 is the code as WEXITSTATUS reports it, which keeps only its low eight bits.
    EXPECT_EQ(bad.status, 255);
    EXPECT_EQ(bad.out, "file_path is empty\n");
    // Each of the four row runs connected to the relay once; the run with the bad option never
    // did.
    EXPECT_EQ(relay.AcceptedConnections(), static_cast<int>(rows.size()));
}

TEST_F(ConsoleRunTest, StreamedVideoFileArrivesFrameByFrame)
{
    // Three start codes, so three frames: a parameter set, another parameter set, and a frame with
    // 300 bytes of payload.
    const std::string stream = std::string("\0\0\0\1\x67\x42\x00\x1e", 8) + std::string("\0\0\1\x68\xce", 5) +
                               std::string("\0\0\0\1\x65", 5) + std::string(300, '\x55');
    curalis::testing::writeFile(dir / "clip.h264", stream);
    // No client count: one client, which joins "room0" as "RecUser".
    Outcome run = RunProgram(Console({"--streamrec", (dir / "clip.h264").string(), "--streamrec_nclients", "0"}), "\n",
                         dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Has(run.out, "SendTestVideo : " + (dir / "clip.h264").string() +
                                 ", fps : 0, delay_ms : 0, streamrec_sec : 0\n"))
        << run.out;
    // The two lines may come adjacent or with other output between them, so either form passes.
    EXPECT_TRUE(Has(run.out, "end SendTestVideo getchar()...\nEnd SendTestVideo\n") ||
                (Has(run.out, "end SendTestVideo getchar()...\n") && Has(run.out, "End SendTestVideo\n")));
    std::vector<std::string> sent;
    // Messages of frame type 9 are taken as video. The last eight bytes of each body, or the whole
    // body if it is shorter, are kept. Because the first frame is exactly eight bytes, sent[0]
    // matching it shows the frame ends the message body.
    for (const Received& r : relay.ReceivedMessages())
        if (r.frame.type == 9)
            sent.push_back(r.frame.body.substr(r.frame.body.size() - std::min<size_t>(r.frame.body.size(), 8)));
    ASSERT_EQ(sent.size(), 3u) << "one video message per frame";
    EXPECT_EQ(sent[0], std::string("\0\0\0\1\x67\x42\x00\x1e", 8));
    // The recording is written as test.h264 in the working directory and must equal the whole
    // input stream byte for byte.
    EXPECT_EQ(curalis::testing::readFile(dir / "test.h264").value_or(""), stream);

    // Without a file name the default file is taken (not there: nothing is sent).
    Outcome missing = RunProgram(Console({"--streamrec"}), "", dir);
    EXPECT_EQ(missing.status, 0);
    EXPECT_TRUE(Has(missing.out, "SendTestVideo : ..\\..\\UnitTest\\tools\\galaxy_1Mbps.h264, fps : 0")) << missing.out;
    EXPECT_TRUE(Has(missing.out, "file open failed\n"));
}

// ---- two consoles in tmux -----------------------------------------------------------------

class Tmux {
public:
    // The socket name joins the process id with a per-instance count, so each Tmux talks to its
    // own server through -L and never to another test's.
    explicit Tmux(const TempDir& dir) : dir_(dir)
    {
        socket_ = "zknet-console-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
    }
    // Killing the server ends every session and the consoles still running in them.
    ~Tmux() { Command({"kill-server"}); }
    Outcome Command(std::vector<std::string> args)
    {
        // -f /dev/null keeps any user tmux configuration out of the runs.
        std::vector<std::string> argv = {tmux_, "-L", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, "", dir_, 20s);
    }
    bool Start(const std::string& name, const std::vector<std::string>& command)
    {
        std::vector<std::string> args = {"new-session", "-d", "-s", name, "-x", "250", "-y", "50"};
        args.insert(args.end(), command.begin(), command.end());
        // The first Start chains start-server and the global options before new-session in one
        // tmux call, using ";" as the separator.
        if (!started_) {
            // The server's options first: a long history, and panes stay
            // after their program ends so that its exit status can be read.
            args.insert(args.begin(), {"start-server", ";", "set-option", "-g", "history-limit", "100000", ";",
                                       "set-option", "-g", "remain-on-exit", "on", ";"});
            started_ = true;
        }
        return Command(args).status == 0;
    }
    // -p prints the pane, -J joins wrapped lines, and -S - starts from the beginning of the
    // history, so early lines are still found.
    std::string Screen(const std::string& name) { return Command({"capture-pane", "-p", "-J", "-S", "-", "-t", name}).out; }
    void Keys(const std::string& name, const std::vector<std::string>& keys)
    {
        std::vector<std::string> args = {"send-keys", "-t", name};
        args.insert(args.end(), keys.begin(), keys.end());
        Command(args);
    }
    // The pane's exit status once its program ended; nothing while it runs.
    std::optional<int> ExitStatus(const std::string& name)
    {
        // Prints "1 <status>" for a dead pane and starts with "0" for a live one. The prefix test
        // and atoi past two characters turn "1 0\n" into 0.
        std::string out = Command({"display-message", "-p", "-t", name, "#{pane_dead} #{pane_dead_status}"}).out;
        if (out.rfind("1 ", 0) != 0)
            return std::nullopt;
        return std::atoi(out.c_str() + 2);
    }
    // Polls the whole history every 100 ms until the deadline; each poll is a separate tmux run.
    bool WaitScreen(const std::string& name, const std::string& piece, std::chrono::milliseconds limit = 20s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Has(Screen(name), piece))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::optional<int> WaitExit(const std::string& name, std::chrono::milliseconds limit = 30s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto status = ExitStatus(name))
                return status;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    // Empty when no tmux program is found, which the test uses to skip itself.
    const std::string tmux_ = curalis::testing::findProgram("tmux");

private:
    const TempDir& dir_;
    std::string socket_;
    bool started_ = false;
    // Shared by every instance, so names stay distinct within a process.
    static inline int count_ = 0;
};

// Runs against the separate relay program rather than the in-process double; two real consoles run
// in tmux panes.
TEST(ConsoleTmuxTest, TwoConsolesAgainstTheRelayProgram)
{
    TempDir dir("zknet-tmux");
    Tmux tmux(dir);
    if (tmux.tmux_.empty())
        GTEST_SKIP() << "tmux is not installed";
    const int port = curalis::testing::freeTcpPort();
    ChildProcess relay({ZKNET_TEST_RELAY, "--port", std::to_string(port)});
    // The consoles start only once the relay is listening on the port.
    ASSERT_TRUE(relay.waitForListener(port, 20s));
    auto console = [&](const std::string& id) {
        return std::vector<std::string>{ZKNET_CONSOLE, "-s", "127.0.0.1", "-p", std::to_string(port), "-r", "room",
                                        "-i", id, "-d", "100", "--fps", "20"};
    };

    ASSERT_TRUE(tmux.Start("alice", console("alice")));
    // Alice must be waiting at her prompt before Bob starts, so that Bob is told of her as an
    // existing member.
    ASSERT_TRUE(tmux.WaitScreen("alice", "getchar() Testing.. ZKNet")) << tmux.Screen("alice");
    ASSERT_TRUE(tmux.Start("bob", console("bob")));
    ASSERT_TRUE(tmux.WaitScreen("bob", "Member : alice [")) << tmux.Screen("bob");
    EXPECT_TRUE(tmux.WaitScreen("alice", "Event InMember : room : bob [")) << tmux.Screen("alice");
    // Bob's greeting: 16384 zero bytes.
    EXPECT_TRUE(tmux.WaitScreen("alice", "read cb 16384\n00 00 00 00 00 00 00 00 00 00 \n")) << tmux.Screen("alice");

    // Enter starts both video senders: "hello [OnP..." arrives on both sides.
    tmux.Keys("alice", {"Enter"});
    tmux.Keys("bob", {"Enter"});
    // A 100-byte message, shown as its length and then its first ten bytes in hex.
    const std::string hello = "read cb 100\n0x68 0x65 0x6c 0x6c 0x6f 0x20 0x5b 0x4f 0x6e 0x50 \n";
    EXPECT_TRUE(tmux.WaitScreen("alice", hello)) << tmux.Screen("alice");
    EXPECT_TRUE(tmux.WaitScreen("bob", hello)) << tmux.Screen("bob");

    // Bob leaves with "e" alone, Alice stops her sender with "s" first.
    tmux.Keys("bob", {"e", "Enter"});
    // remain-on-exit keeps Bob's pane after his console ends, so its exit status can still be
    // read.
    EXPECT_EQ(tmux.WaitExit("bob"), std::optional<int>(0)) << tmux.Screen("bob");
    EXPECT_TRUE(tmux.WaitScreen("alice", "Event OutMember : bob/request user [")) << tmux.Screen("alice");
    tmux.Keys("alice", {"s", "Enter"});
    EXPECT_TRUE(tmux.WaitScreen("alice", "End to send data"));
    tmux.Keys("alice", {"e", "Enter"});
    EXPECT_EQ(tmux.WaitExit("alice"), std::optional<int>(0)) << tmux.Screen("alice");
    // Bob's pane is kept after his exit, so his full history can still be captured here.
    EXPECT_TRUE(Has(tmux.Screen("bob"), "End to send data"));
}

}  // namespace
