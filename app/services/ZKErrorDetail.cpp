/*
 * Serialises the shared session facts into the detail JSON of either product form, each a flat
 * object of string values whose key order is the order listed.
 */
#include "ZKErrorDetail.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

// One JSON object of string values in the order given, written by the JSON
// writer so that every value is escaped.
std::string jsonObject(std::initializer_list<std::pair<const char*, const std::string*>> pairs) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [key, value] : pairs) json[key] = *value;
    // Unlike the client info header, ensure_ascii is off here, so non-ASCII text stays raw UTF-8;
    // invalid bytes are replaced instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// A function-local static, built on first use with thread-safe initialisation and returned as the
// same object on every call.
ZKErrorDetail& ZKErrorDetail::sharedInstance() {
    static ZKErrorDetail detail;
    return detail;
}

std::string ZKErrorDetail::getFVErrorDetailJsonData() const {
    return jsonObject({{"sessionId", &sessionId},
                       {"agentId", &agentId},
                       {"userId", &userId},
                       {"roomId", &roomId},
                       {"mobileNo", &mobileNo},
                       {"webServerIP", &webServerIP},
                       {"updateServerIP", &updateServerIP},
                       {"sessionServerIP", &sessionServerIP},
                       {"gatewayServerIP", &gatewayServerIP}});
}

// Adds accessCode and supportType to the fields of the other form, in its own key order.
std::string ZKErrorDetail::getPDErrorDetailJsonData() const {
    return jsonObject({{"accessCode", &accessCode},
                       {"userId", &userId},
                       {"agentId", &agentId},
                       {"sessionId", &sessionId},
                       {"roomId", &roomId},
                       {"mobileNo", &mobileNo},
                       {"supportType", &supportType},
                       {"webServerIP", &webServerIP},
                       {"updateServerIP", &updateServerIP},
                       {"sessionServerIP", &sessionServerIP},
                       {"gatewayServerIP", &gatewayServerIP}});
}
