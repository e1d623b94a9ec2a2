// One request of the HTTP client: a plain record filled by the caller and
// read once by NetHttpManager.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct NetHttpRequest {
    enum Method : std::int64_t { GET = 0, POST = 1, DELETE = 2 };
    enum RequestDataType : std::int64_t { Form = 1, JSON = 2, JSONText = 3, Multipart = 4 };
    enum ResponseDataType : std::int64_t { Unparsed = 1, XML = 2, JSONAnswer = 3 };

    // Target; none when the caller had no valid URL (the exchange then
    // fails as a transport failure).
    std::optional<std::string> url;
    std::int64_t method = GET;
    // 1 form, 2 JSON from requestParameters, 3 JSON text from
    // requestDirectParameters, 4 multipart; anything else goes as text/html.
    std::int64_t requestDataType = 0;
    // 2 XML, 3 JSON; any other value leaves the answer unparsed.
    std::int64_t responseDataType = Unparsed;
    // Form fields, query parameters, JSON object or multipart text fields,
    // in insertion order. Values are texts, numbers, Booleans or lists.
    // Present (as an empty object) unless the caller resets it.
    std::optional<nlohmann::ordered_json> requestParameters = nlohmann::ordered_json::object();
    std::optional<std::string> requestDirectParameters;
    // Extra header fields, set before all others.
    std::map<std::string, std::string> httpHeaders;
    std::optional<std::string> filePath;
    std::optional<std::string> fileParameterName;
    std::optional<std::string> fileMimeType;
    std::optional<std::string> multipartformBoundary;
    // A complete multipart body prepared by the caller.
    std::optional<std::string> bodyData;
};
