// One registration serves both libraries: libzkhp's lines reach the host's
// callback with tag "zkhp" and level 2, under the threshold given to libzknet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "libzkhp.h"
#include "zknet_cl.h"

namespace {

struct Line {
    std::string tag;
    int level;
    std::string text;
    void* user;
};

std::mutex g_mutex;
std::vector<Line> g_lines;

void Capture(const char* tag, const char*, int, ZKNETCL_LOG_LEVEL level, const char* text, void* user)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(Line{tag, level, text, user});
}

std::vector<Line> HolePunchingLines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Line> lines;
    for (const Line& l : g_lines)
        if (l.tag == "zkhp")
            lines.push_back(l);
    g_lines.clear();
    return lines;
}

TEST(HolePunchingLogTest, LinesAreRelayedUnderTheSameThreshold)
{
    int user = 0;
    struct Case {
        ZKNETCL_LOG_LEVEL threshold;
        bool delivered;
    };
    for (const Case& c : std::vector<Case>{{ZKNETCL_LOG_INFO, true},
                                           {ZKNETCL_LOG_VERBOSE, true},
                                           {ZKNETCL_LOG_WARN, false},
                                           {ZKNETCL_LOG_NONE, false},
                                           {static_cast<ZKNETCL_LOG_LEVEL>(9), true}}) {  // out of range: 2
        RegisterLogCallback(Capture, c.threshold, &user);
        HolePunchingLines();
        DeleteZkhp(CreateZkhp());  // logs its creation and disposal at info level
        std::vector<Line> lines = HolePunchingLines();
        EXPECT_EQ(!lines.empty(), c.delivered) << "threshold " << c.threshold;
        for (const Line& l : lines) {
            EXPECT_EQ(l.level, ZKNETCL_LOG_INFO);
            EXPECT_EQ(l.user, &user);
        }
        if (c.delivered && !lines.empty()) {
            bool created = false;
            for (const Line& l : lines)
                created = created || l.text.find("Created LibZkHp") != std::string::npos;
            EXPECT_TRUE(created);
        }
    }
    RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr);
    DeleteZkhp(CreateZkhp());
    EXPECT_TRUE(HolePunchingLines().empty());
}

// Resident memory of this process, in bytes.
long ResidentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// A host may register its log function as often as it likes: a registration
// replaces the one before and keeps nothing (each used to be kept for the
// life of the process, 1e6 registrations took about 90 MB between the two
// libraries), also while library threads log.
TEST(HolePunchingLogTest, RegistrationsKeepNoMemory)
{
    int users[2] = {0, 0};
    std::atomic<bool> done{false};
    // Logs a line per write (no path), allocating nothing.
    ZKNetCL* client = NewZKNetCL();
    std::thread logging([&] {
        while (!done.load())
            client->WriteText(0, "x", 0, 0, nullptr, 0);
    });
    const long before = ResidentBytes();
    for (int i = 0; i < 1000000; ++i)
        RegisterLogCallback(Capture, ZKNETCL_LOG_NONE, &users[i % 2]);
    const long grown = ResidentBytes() - before;
    done.store(true);
    logging.join();
    DeleteZKNetCL(client);
    RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr);
    RecordProperty("resident_growth_bytes", std::to_string(grown));
    EXPECT_LT(grown, 8l << 20) << "registrations kept " << grown << " bytes";
}

}  // namespace
