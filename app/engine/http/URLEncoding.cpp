#include "http/URLEncoding.h"

#include "ZKCryptoModule.h"

std::string URLEncode(const std::string& text)
{
    // Escaping every query character besides the unreserved ones leaves
    // letters, digits, "-", "_", "." and "~".
    return ZKCryptoModule::escapeForQuery(text, std::string("!$&'()*+,;=:@/?"));
}

std::optional<std::string> URLDecode(const std::string& text)
{
    return ZKCryptoModule::unescapePercent(text);
}
