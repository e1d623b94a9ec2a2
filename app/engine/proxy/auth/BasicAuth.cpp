/*
 * Builds a Basic Proxy-Authorization value, "Basic " and base64 of "user:password", wiping the
 * joined plain text once encoded.
 */
#include "proxy/auth/ProxyAuth.h"

namespace curalis::proxyauth {

std::string basicAuthorization(const std::string& user, const std::string& password)
{
    std::string joined = user + ":" + password;
    std::string value = "Basic " + base64Encode(Bytes(joined.begin(), joined.end()));
    wipe(joined);
    return value;
}

}  // namespace curalis::proxyauth
