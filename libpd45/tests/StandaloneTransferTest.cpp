// Two processes in stand-alone mode, a viewer and a host, each loading
// libpd45.so: 16 MiB each way at once (1 MiB in sanitizer builds), over
// plain TCP and real TLS, with the block stream's encryption on and off;
// both ends' hashes must agree.
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// One stand-alone run's settings, handed to both peer processes; name also becomes the test-name
// suffix.
struct TransferCase {
    const char* name;
    // Passed to both peers as a decimal argument; the cases use 0 for plain TCP and 4 for real
    // TLS.
    int comm;
    // 1 turns the block stream's encryption on, 0 leaves it off; passed to both peers the same
    // way.
    int encrypt;
};

class Pd45StandAloneTransfer : public ::testing::TestWithParam<TransferCase> {};

// The "SENT <hash>" and "RECV <hash>" lines among the library's own output.
std::map<std::string, std::string> hashes(const std::string& output)
{
    std::map<std::string, std::string> out;
    // rfind(key, 0) == 0 below is a prefix test; a later line with the same key overwrites an
    // earlier one, and the map key drops the trailing space.
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        for (const char* key : {"SENT ", "RECV "})
            if (line.rfind(key, 0) == 0)
                out[std::string(key, 4)] = line.substr(5);
    return out;
}

TEST_P(Pd45StandAloneTransfer, BothWaysAtOnce)
{
    const TransferCase& c = GetParam();
    TempDir dir("pd45-standalone");
    const std::string library = (bundleDir() / "lib" / "libpd45.so").string();
    // Mebibytes to bytes: 16 << 20 = 16777216, passed as decimal text.
    const std::string bytes = std::to_string(PD45_TRANSFER_MIB << 20);
    const std::string guid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    ChildProcess::Options viewerOptions;
    viewerOptions.stdoutFile = dir / "viewer.out";
    viewerOptions.stderrFile = dir / "viewer.err";
    viewerOptions.env["PD45_DEFAULT_CERT_DIR"] = (bundleDir() / "lib" / "pd45").string();
    // The viewer starts first and alone; the host needs the viewer's actual port, which only the
    // viewer's output tells.
    ChildProcess viewer({PD45_PEER_PROGRAM, library, "viewer", std::to_string(freeTcpPort()), std::to_string(c.comm),
                         std::to_string(c.encrypt), bytes, guid},
                        viewerOptions);
    // The viewer says where it listens (the first free port from the one
    // it was given).
    int port = 0;
    // Poll the viewer's output for up to 30 s, giving up early if the viewer has exited.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string text = readFile(dir / "viewer.out").value_or("");
        const size_t at = text.find("\nLISTEN ");
        // Parse only once a newline follows the LISTEN line, so a half-written port number is
        // never read.
        if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos)
            port = std::stoi(text.substr(at + 8));
        else if (!viewer.running())
            break;
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(port, 0) << readFile(dir / "viewer.err").value_or("");

    ChildProcess::Options hostOptions;
    hostOptions.stdoutFile = dir / "host.out";
    hostOptions.stderrFile = dir / "host.err";
    ChildProcess host({PD45_PEER_PROGRAM, library, "host", std::to_string(port), std::to_string(c.comm),
                       std::to_string(c.encrypt), bytes, guid},
                      hostOptions);
    // The host gets the long wait; the viewer should end soon after, so 10 s more is enough.
    const auto hostStatus = host.wait(110s);
    const auto viewerStatus = viewer.wait(10s);
    ASSERT_TRUE(hostStatus.has_value());
    ASSERT_TRUE(viewerStatus.has_value());
    EXPECT_EQ(*hostStatus, 0) << readFile(dir / "host.err").value_or("");
    EXPECT_EQ(*viewerStatus, 0) << readFile(dir / "viewer.err").value_or("");
    auto v = hashes(readFile(dir / "viewer.out").value_or(""));
    auto h = hashes(readFile(dir / "host.out").value_or(""));
    // A missing SENT line would give an empty string, so the length check catches an absent hash.
    ASSERT_EQ(v["SENT"].size(), 64u);
    ASSERT_EQ(h["SENT"].size(), 64u);
    // Different data each way, so the cross checks below cannot pass by matching a side's own
    // stream.
    EXPECT_NE(v["SENT"], h["SENT"]);
    EXPECT_EQ(v["RECV"], h["SENT"]);
    EXPECT_EQ(h["RECV"], v["SENT"]);
}

// Four cases: plain TCP and real TLS, each with the stream's encryption off and on.
INSTANTIATE_TEST_SUITE_P(Modes, Pd45StandAloneTransfer,
                         ::testing::Values(TransferCase{"PlainTcp", 0, 0}, TransferCase{"PlainTcpEncrypted", 0, 1},
                                           TransferCase{"RealTls", 4, 0}, TransferCase{"RealTlsKeySet", 4, 1}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

} // namespace
