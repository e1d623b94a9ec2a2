/*
 * Turns the flattened login XML table into a LoginResponseParam. String fields are read with
 * textOf, numbered session servers with multipleKey, and the update server list with splitAtBars.
 * The record is dropped unless isValidResult finds every required field. A value that is not a
 * string counts as absent.
 */
#include "web/LoginResponse.h"

#include <cstdio>
#include <cstdlib>

namespace {

std::optional<std::string> textOf(const nlohmann::json& table, const std::string& key)
{
    auto it = table.find(key);
    if (it == table.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Splits at every '|' and keeps empty pieces: "a||b" gives {"a", "", "b"}, and an empty text gives
// one empty piece.
std::vector<std::string> splitAtBars(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0, bar;
    while ((bar = text.find('|', start)) != std::string::npos) {
        pieces.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

std::int64_t leadingInteger(const std::string& text)
{
    // strtoll skips leading white space and stops at the first non-digit, so " 42abc" gives 42 and
    // "abc" gives 0. Out-of-range values clamp to the int64 limits.
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::optional<std::vector<std::string>> LoginResponse::multipleKey(const std::string& key, const nlohmann::json& dic)
{
    const auto count = textOf(dic, "SESSIONSERVER_COUNT");
    // Without SESSIONSERVER_COUNT only the base key is read. A count of 3 reads KEY, KEY2 and
    // KEY3, while a count of 0 or less still yields KEY alone.
    const std::int64_t n = count ? leadingInteger(*count) : 1;
    const auto first = textOf(dic, key);
    if (!first)
        return std::nullopt;
    std::vector<std::string> values{*first};
    // Stops at the first missing numbered key: with count 3 and only KEY and KEY3 present, the
    // result is {KEY}.
    for (std::int64_t i = 2; i <= n; ++i) {
        const auto next = textOf(dic, key + std::to_string(i));
        if (!next)
            break;
        values.push_back(*next);
    }
    return values;
}

std::optional<LoginResponseParam> LoginResponse::LoginWebQueryResponseParsing(
    const std::optional<nlohmann::json>& table) const
{
    // A missing table is the only case that is logged; every other shape failure returns none
    // silently.
    if (!table) {
        std::printf("Login Web Query Response is Nil\n");
        return std::nullopt;
    }
    if (!table->is_object())
        return std::nullopt;
    auto data = table->find("DATA");
    if (data == table->end() || !data->is_object())
        return std::nullopt;
    const nlohmann::json& d = *data;
    const auto result = textOf(d, "RESULT");
    if (!result || result->empty())
        return std::nullopt;

    LoginResponseParam p;
    p.result = leadingInteger(*result);
    p.loginId = textOf(d, "ID");
    p.sessionIPArr = multipleKey("SESSIONIP", d).value_or(std::vector<std::string>{});
    p.sessionPortArr = multipleKey("SESSIONPORT", d).value_or(std::vector<std::string>{});
    p.displayName = textOf(d, "DISPLAYNAME");
    p.ssl = textOf(d, "SSL");
    p.sharedFolder = textOf(d, "SHAREDFOLDER");
    p.logoutPage = textOf(d, "LOGOUT_PAGE");
    p.sessionResultPage = textOf(d, "SESSIONRESULT_PAGE");
    p.accountChangePage = textOf(d, "ACCOUNTCHANGE_PAGE");
    p.configModifyPage = textOf(d, "CONFIGMODIFY_PAGE");
    p.configQueryPage = textOf(d, "CONFIGQUERY_PAGE");
    p.RMTCallConnectPage = textOf(d, "RMTCALLCONNECT_PAGE");
    p.RMTCallDisconnectPage = textOf(d, "RMTCALLDISCONNECT_PAGE");
    p.RMTFTPConnectPage = textOf(d, "RMTFTPCONNECT_PAGE");
    p.RMTFTPDiscconectPage = textOf(d, "RMTFTPDISCONNECT_PAGE");
    p.agentHelpPage = textOf(d, "AGENTHELP_PAGE");
    p.loginPage = textOf(d, "LOGIN_PAGE");
    p.authWebServer = textOf(d, "AUTHWEB_SERVER");
    p.authWebPort = textOf(d, "AUTHWEB_PORT");
    p.updateCheckPage = textOf(d, "UPDATECHECK_PAGE");
    p.updateAddr = textOf(d, "UPDATEADDR");
    p.updatePort = textOf(d, "UPDATEPORT");
    p.updateDir = textOf(d, "UPDATEDIR");
    p.autoScreenLock = textOf(d, "AUTOSCREENLOCK");
    p.enabledEXT = textOf(d, "ENABLED_EXT");
    // Unlike the other fields, an absent CONNECT_SSL_TYPE becomes "0" rather than none.
    p.connectSSLType = textOf(d, "CONNECT_SSL_TYPE").value_or("0");
    p.viewerHostConnectSuccessURL = textOf(d, "VIEWER_HOST_CONNECT_SUCCESS_URL");
    if (const auto servers = textOf(d, "UPDATEADDR2"))
        p.multiUpdateServer = splitAtBars(*servers);
    p.FVOEMType = textOf(d, "FVOEMTYPE");
    if (!isValidResult(p))
        return std::nullopt;
    return p;
}

bool LoginResponse::isValidResult(const LoginResponseParam& p)
{
    // Presence is all that is tested, so an empty string passes. displayName, ssl, the RMT pages,
    // FVOEMType and multiUpdateServer are not required.
    return p.loginId && !p.sessionIPArr.empty() && !p.sessionPortArr.empty() && p.logoutPage && p.sessionResultPage
           && p.accountChangePage && p.configModifyPage && p.configQueryPage && p.loginPage && p.authWebServer
           && p.authWebPort && p.updateCheckPage && p.updateAddr && p.updatePort && p.updateDir
           && p.viewerHostConnectSuccessURL;
}
