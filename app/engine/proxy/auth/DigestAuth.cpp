// Digest access authentication (RFC 2617) with MD5 or MD5-sess and the
// "auth" quality of protection (or none, the RFC 2069 form).
#include "proxy/auth/ProxyAuth.h"

#include <openssl/evp.h>
#include <strings.h>

namespace curalis::proxyauth {

namespace {

// Lower-case hex of the MD5 digest, 32 characters, the form every Digest hash is written in.
std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    return hexLower(digest, len);
}

// Writes a quoted-string: '"' and '\' get a backslash, so a user a"b becomes "a\"b".
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

std::optional<std::string> digestAuthorization(const std::string& params, const std::string& user,
                                               const std::string& password, const std::string& method,
                                               const std::string& uri)
{
    // Eight random bytes give a 16-character hex cnonce; the With form takes the cnonce as given.
    Bytes cn = randomBytes(8);
    return digestAuthorizationWith(params, user, password, method, uri, hexLower(cn.data(), cn.size()));
}

std::optional<std::string> digestAuthorizationWith(const std::string& params, const std::string& user,
                                                   const std::string& password, const std::string& method,
                                                   const std::string& uri, const std::string& cnonce)
{
    // A challenge without a nonce cannot be answered, and an algorithm other than MD5 or MD5-sess
    // also gives none.
    auto nonce = challengeParam(params, "nonce");
    if (!nonce)
        return std::nullopt;
    std::string realm = challengeParam(params, "realm").value_or("");
    std::string algorithm = challengeParam(params, "algorithm").value_or("MD5");
    bool sess = strcasecmp(algorithm.c_str(), "MD5-sess") == 0;
    if (!sess && strcasecmp(algorithm.c_str(), "MD5") != 0)
        return std::nullopt;
    // qop is a list ("auth,auth-int"); only "auth" is offered here.
    std::optional<std::string> qop = challengeParam(params, "qop");
    bool useQop = false;
    if (qop) {
        // Commas around the list and spaces turned into commas make "auth" match only as a whole
        // token: "auth-int, auth" becomes ",auth-int,,auth," and matches, while "auth-int" alone
        // does not and gives none.
        std::string list = "," + *qop + ",";
        for (auto& c : list)
            if (c == ' ')
                c = ',';
        useQop = list.find(",auth,") != std::string::npos;
        if (!useQop)
            return std::nullopt;
    }

    // Each answer is the first use of its nonce, so the count is always 1.
    const std::string nc = "00000001";
    std::string secret = user + ":" + realm + ":" + password;
    std::string ha1 = md5Hex(secret);
    wipe(secret);
    // MD5-sess hashes HA1 again with the nonce and cnonce, so the stored secret hash differs per
    // nonce.
    if (sess)
        ha1 = md5Hex(ha1 + ":" + *nonce + ":" + cnonce);
    std::string ha2 = md5Hex(method + ":" + uri);
    // With qop the response binds nc, cnonce and "auth"; without it the RFC 2069 form hashes only
    // HA1, nonce and HA2.
    std::string response = useQop ? md5Hex(ha1 + ":" + *nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                   : md5Hex(ha1 + ":" + *nonce + ":" + ha2);
    wipe(ha1);

    std::string value = "Digest username=" + quoted(user) + ", realm=" + quoted(realm) + ", nonce=" + quoted(*nonce)
                        + ", uri=" + quoted(uri) + ", response=" + quoted(response);
    // The algorithm is echoed only when the challenge named it, in the challenge's own spelling
    // and unquoted.
    if (challengeParam(params, "algorithm"))
        value += ", algorithm=" + algorithm;
    if (useQop)
        value += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
    if (auto opaque = challengeParam(params, "opaque"))
        value += ", opaque=" + quoted(*opaque);
    return value;
}

}  // namespace curalis::proxyauth
