// Lines per second through IntegrationLogger on 1 and 8 threads, and a raw
// write(2) loop of records of the same size to an O_APPEND file: the
// physical limit of the same disk, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "IntegrationLogger.h"

namespace fs = std::filesystem;

namespace {

const std::string kMessage = "bench line: the quick brown fox jumps over the lazy dog 0123456789";

struct Fixture {
    fs::path dir;
    IntegrationLogger logger;
    int rawFd = -1;
    std::string rawRecord;

    Fixture()
    {
        char tmpl[] = "/tmp/curalis-logger-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        IntegrationLoggerConfigure c;
        c.logVersion = "v3";
        c.productCode = "FV";
        c.appName = "Bench";
        c.appVersion = "1.0";
        c.limitLevel = 1;
        c.logPath = dir.string();
        c.logFileName = "Bench";
        c.extension = "log";
        c.storeDay = -1;
        c.runType = 1;
        c.appCode = "Bench";
        logger.setConfigure(c);
        // The same bytes as one logger record (the time field has a fixed width).
        rawRecord = "[S|v3|FV|Bench|1.0|I|2025-01-31 08:05:09.042|0|" + kMessage + "|E]\n";
        rawFd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    ~Fixture()
    {
        ::close(rawFd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Keeps the files from filling the disk between runs.
    void truncate()
    {
        ::ftruncate(rawFd, 0);
        ::truncate(logger.logFilePath().c_str(), 0);
    }
};

Fixture* g_fixture = nullptr;

void BM_LoggerLines(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_fixture->truncate();
    }
    for (auto _ : state) {
        g_fixture->logger.swiftLogLevel(1, "0", kMessage);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_fixture->rawRecord.size()));
}

void BM_RawWriteLines(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_fixture->truncate();
    }
    const std::string& record = g_fixture->rawRecord;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(g_fixture->rawFd, record.data(), record.size()));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}

BENCHMARK(BM_LoggerLines)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawWriteLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    Fixture fixture;
    g_fixture = &fixture;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture = nullptr;
    return 0;
}
