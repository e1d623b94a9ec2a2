// Keyed archives from other local processes: the first byte picks the log
// viewer's decoder (outer record, then the log line inside) or one record
// type. Whatever decodes must archive and decode again to the same record.
#include "xpc/QXXPCClientInfo.h"
#include "xpc/XPCLoggerProtocol.h"
#include "xpc/XPCLoggerProtocolAnalyzer.h"
#include "xpc/XPCLoggerSendData.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

template <typename Record>
void roundTrip(const std::optional<Record>& record)
{
    if (!record)
        return;
    std::string error;
    const auto again = Record::unarchive(record->archive(), error);
    if (!again || !(*again == *record))
        std::abort();
}

template <typename Record>
void decode(const XPCBlob& blob)
{
    std::string error;
    roundTrip(Record::unarchive(blob, error));
}

struct Viewer final : XPCLoggerProtocolAnalyzerDelegate {
    void receiveLogData(const std::optional<XPCLoggerSendData>& data) override { roundTrip(data); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every rejected archive writes a console line to stderr through stdio;
    // sanitizer and fuzzer reports do not go through this stream.
    if (std::FILE* null = std::fopen("/dev/null", "w"))
        stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const XPCBlob blob(data + 1, data + size);
    switch (data[0] % 4) {
    case 0: {
        Viewer viewer;
        XPCLoggerProtocolAnalyzer analyzer;
        analyzer.setDelegate(&viewer);
        analyzer.commandAnalyze(blob);
        break;
    }
    case 1: decode<XPCLoggerProtocol>(blob); break;
    case 2: decode<XPCLoggerSendData>(blob); break;
    case 3: decode<QXXPCClientInfo>(blob); break;
    }
    return 0;
}
