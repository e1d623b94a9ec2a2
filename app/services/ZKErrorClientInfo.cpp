/*
 * Writes the client fields as one JSON object under fixed snake_case keys.
 */
#include "ZKErrorClientInfo.h"

#include <nlohmann/json.hpp>

std::string ZKErrorClientInfo::getJsonString() const {
    nlohmann::ordered_json json;
    json["client_type"] = clientType;
    json["product_name"] = productName;
    json["product_type"] = productType;
    json["app_type"] = appType;
    json["app_version"] = appVersion;
    json["os_code"] = osCode;
    json["os_version"] = osVersion;
    json["os_name"] = osName;
    json["engine_code"] = engineCode;
    json["engine_version"] = engineVersion;
    json["device_model"] = deviceModel;
    json["device_id"] = deviceId;
    // No indentation gives a single line; invalid UTF-8 in a value is replaced rather than
    // throwing.
    return json.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
