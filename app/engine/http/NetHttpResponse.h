// One answer of the HTTP client.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct NetHttpResponse {
    // Local error codes.
    static constexpr const char* kJsonNotWritten = "55020";   // request JSON could not be written; nothing sent
    static constexpr const char* kJsonNotParsed = "55021";    // JSON answer could not be parsed
    static constexpr const char* kTransportFailed = "55022";  // no answer: connection, name, TLS or time-out

    // True when the transport delivered an answer of any HTTP status.
    bool result = false;
    // The answer body as UTF-8 text; none when it is not valid UTF-8.
    std::optional<std::string> resultString;
    // The parsed answer: the JSON object, or the flattened XML table as an
    // object whose members are texts or objects of texts. None when the
    // request asked for no parsing.
    std::optional<nlohmann::json> resultData;
    std::optional<std::string> errorCode;
    // The HTTP status of the final answer; 0 when there was none.
    long statusCode = 0;
    // The answer body exactly as received (resultString holds it only when
    // it is UTF-8 text); empty when there was no answer.
    std::string bodyData;
    std::optional<std::string> errorMessage;
    // Set with "55022" when the answer body passed the exchange's limit and
    // the transfer was stopped.
    bool bodyTooLarge = false;
};
