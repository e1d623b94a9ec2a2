/*
 * Archives the two log records as CBOR maps through nlohmann::json and decodes them key by key
 * with the xpc_archive helpers. A decode stops at the first missing or mistyped key, so `error`
 * holds that key's reason alone.
 */
#include "XPCLoggerProtocol.h"
#include "XPCLoggerSendData.h"

using nlohmann::json;

XPCBlob XPCLoggerProtocol::archive() const
{
    // Wrapped as json::binary so CBOR carries the inner record as a byte string rather than an
    // array of numbers.
    return json::to_cbor(json{{"category", category}, {"command", command}, {"commandData", json::binary(commandData)}});
}

std::optional<XPCLoggerProtocol> XPCLoggerProtocol::unarchive(const XPCBlob& blob, std::string& error)
{
    const auto map = xpc_archive::parseMap(blob, error);
    if (!map) {
        return std::nullopt;
    }
    const auto category = xpc_archive::integerField(*map, "category", error);
    // Each key is read only when the one before it was found, so a later helper never overwrites
    // the first error.
    const auto command = category ? xpc_archive::integerField(*map, "command", error) : std::nullopt;
    auto data = command ? xpc_archive::blobField(*map, "commandData", error) : std::nullopt;
    // Checking the last field suffices: it is none whenever any earlier one failed.
    if (!data) {
        return std::nullopt;
    }
    return XPCLoggerProtocol{*category, *command, std::move(*data)};
}

XPCBlob XPCLoggerSendData::archive() const
{
    return json::to_cbor(json{{"appName", appName}, {"log", log}});
}

std::optional<XPCLoggerSendData> XPCLoggerSendData::unarchive(const XPCBlob& blob, std::string& error)
{
    const auto map = xpc_archive::parseMap(blob, error);
    if (!map) {
        return std::nullopt;
    }
    auto appName = xpc_archive::textField(*map, "appName", error);
    // Same chain as above: "log" is read only once "appName" was found.
    auto log = appName ? xpc_archive::textField(*map, "log", error) : std::nullopt;
    if (!log) {
        return std::nullopt;
    }
    return XPCLoggerSendData{std::move(*appName), std::move(*log)};
}
