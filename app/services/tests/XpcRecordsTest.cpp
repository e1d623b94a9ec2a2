// The keyed archives of the viewer protocol and the client facts: round
// trips, and strict decoding of anything mistyped or malformed.
#include <gtest/gtest.h>

#include "xpc/QXXPCClientInfo.h"
#include "xpc/XPCClientExtend.h"
#include "xpc/XPCLoggerProtocolAnalyzer.h"
#include "xpc/XPCServiceExtend.h"

using nlohmann::json;

namespace {

// Records every receiveLogData argument, empty optionals included, so a test can tell no call from
// a call with nothing decoded.
struct Received : XPCLoggerProtocolAnalyzerDelegate {
    std::vector<std::optional<XPCLoggerSendData>> calls;
    void receiveLogData(const std::optional<XPCLoggerSendData>& data) override { calls.push_back(data); }
};

// Encodes a json value as CBOR, so malformed records can be written by hand.
XPCBlob cbor(const json& j)
{
    return json::to_cbor(j);
}

}  // namespace

TEST(XpcRecords, ALogLineSurvivesTheDoubleArchive)
{
    const XPCLoggerSendData line{"viewer-name", "[S|v3|FV|App|1.0|I|2025-01-31 08:05:09.042|0|a|b\n|E]\n"};
    // The archived line becomes the commandData of an outer record with category 0 and command 0,
    // the only pair shown to reach the delegate.
    const XPCLoggerProtocol outer{0, 0, line.archive()};
    Received received;
    XPCLoggerProtocolAnalyzer analyzer;
    analyzer.setDelegate(&received);
    // commandAnalyze decodes the outer record, then the inner one, and calls the delegate before
    // returning, since the count is checked right after.
    analyzer.commandAnalyze(outer.archive());
    ASSERT_EQ(received.calls.size(), 1u);
    ASSERT_TRUE(received.calls[0]);
    EXPECT_EQ(*received.calls[0], line);

    // Other categories and commands are not log lines: no call at all.
    analyzer.commandAnalyze(XPCLoggerProtocol{1, 0, line.archive()}.archive());
    analyzer.commandAnalyze(XPCLoggerProtocol{0, 1, line.archive()}.archive());
    EXPECT_EQ(received.calls.size(), 1u);
}

TEST(XpcRecords, MistypedOrBrokenArchivesAreDecodeErrors)
{
    struct Case {
        const char* what;
        XPCBlob outer;
        bool delegateCalled;  // the outer record decoded, the inner did not
    };
    const XPCBlob goodInner = XPCLoggerSendData{"a", "b"}.archive();
    // Two groups of cases. A broken or mistyped outer record produces no call. A valid outer
    // record with category and command 0 that wraps a bad inner record produces one call with an
    // empty optional. Keys must have their exact CBOR types: text, float or an oversized unsigned
    // value all fail.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"not CBOR", {0xff, 0xff, 0x01}, false},
        {"truncated", XPCBlob(goodInner.begin(), goodInner.begin() + 3), false},
        {"array", cbor(json::array({0, 0})), false},
        {"array announcing 2^62 items", {0x9b, 0x40, 0, 0, 0, 0, 0, 0, 0}, false},
        {"category as text", cbor({{"category", "0"}, {"command", 0}, {"commandData", json::binary(goodInner)}}), false},
        {"command as float", cbor({{"category", 0}, {"command", 0.0}, {"commandData", json::binary(goodInner)}}), false},
        {"commandData as text", cbor({{"category", 0}, {"command", 0}, {"commandData", "abc"}}), false},
        {"commandData missing", cbor({{"category", 0}, {"command", 0}}), false},
        {"huge unsigned category", cbor({{"category", UINT64_MAX}, {"command", 0}, {"commandData", json::binary(goodInner)}}), false},
        {"inner log as number",
         XPCLoggerProtocol{0, 0, cbor({{"appName", "a"}, {"log", 5}})}.archive(), true},
        {"inner appName missing", XPCLoggerProtocol{0, 0, cbor({{"log", "x"}})}.archive(), true},
        {"inner not CBOR", XPCLoggerProtocol{0, 0, {0x1c}}.archive(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Received received;
        XPCLoggerProtocolAnalyzer analyzer;
        analyzer.setDelegate(&received);
        analyzer.commandAnalyze(c.outer);
        if (c.delegateCalled) {
            ASSERT_EQ(received.calls.size(), 1u);
            EXPECT_FALSE(received.calls[0]);
        } else {
            EXPECT_TRUE(received.calls.empty());
        }
    }
}

TEST(XpcRecords, ClientFactsKeepTheirTypesAndRanges)
{
    // A round trip must restore every field, compared with the record's own equality.
    const QXXPCClientInfo info{1000, 100, 4242, "XPC_CLIENT_viewer_ann_4242", "ann", "viewer"};
    std::string error;
    const auto back = QXXPCClientInfo::unarchive(info.archive(), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, info);

    json j = json::from_cbor(info.archive());
    // A ProcessID of 2 to the 33rd does not fit in 32 bits, so unarchive fails and writes an error
    // naming the limit into the out parameter.
    j["ProcessID"] = std::int64_t{1} << 33;
    EXPECT_FALSE(QXXPCClientInfo::unarchive(json::to_cbor(j), error));
    EXPECT_NE(error.find("32-bit"), std::string::npos) << error;
    j = json::from_cbor(info.archive());
    // processUser as a byte string instead of text is refused too.
    j["processUser"] = json::binary({1, 2});
    EXPECT_FALSE(QXXPCClientInfo::unarchive(json::to_cbor(j), error));
}

TEST(XpcRecords, IdsAndResponseKeysHaveTheirFixedShapes)
{
    // The client id is XPC_CLIENT_ and the three arguments joined by underscores; the response key
    // appends the number with six decimals, so 12.5 becomes job_12.500000.
    EXPECT_EQ(XPCClientExtend::makeClientId("viewer", "ann", 501), "XPC_CLIENT_viewer_ann_501");
    EXPECT_EQ(XPCServiceExtend::generateResponseKey("job", 12.5), "job_12.500000");
    // The instance id is a fixed prefix plus this process's id, which lets tests predict it.
    EXPECT_EQ(QXXPCServiceManager::makeServiceInstanceId(), "QX_XPC_SERVICE_" + std::to_string(::getpid()));
}
