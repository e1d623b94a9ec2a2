/*
 * Works out where the default server certificate and key live and reads such a file whole. Each
 * path comes from its environment variable when that is set and not empty, otherwise from a folder
 * found from the path of this loaded library; the file is read in chunks, with a size cap.
 */
#include "DefaultCertificate.h"

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <iterator>

namespace zkbasenet {

namespace {

constexpr const char* kCertVariable = "CURALIS_ZKBASENET_CERT_FILE";
constexpr const char* kKeyVariable = "CURALIS_ZKBASENET_KEY_FILE";
constexpr std::size_t kMaxFileSize = 64 * 1024;

// The bundle's resource folder for this library: <lib dir>/../Resources/zkbasenet.
std::string resourceFolder()
{
    Dl_info info{};
    // dladdr on a function of this library names the loaded library file, not the program; failure
    // yields an empty folder.
    if (!::dladdr(reinterpret_cast<void*>(&resourceFolder), &info) || !info.dli_fname) {
        return {};
    }
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // For example "/opt/x/lib/libzk.so" gives "/opt/x/lib/../Resources/zkbasenet".
    return path.substr(0, slash) + "/../Resources/zkbasenet";
}

std::string setting(const char* variable, const std::string& fallback)
{
    const char* value = std::getenv(variable);
    // An unset or empty variable means the fallback is used.
    return value && *value ? std::string(value) : fallback;
}

}  // namespace

CertificateFiles defaultCertificateFiles()
{
    const std::string folder = resourceFolder();
    return {setting(kCertVariable, folder + "/default_server_cert.pem"),
            setting(kKeyVariable, folder + "/default_server_key.pem")};
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string data;
    char chunk[4096];
    // A read that fails at end of file still leaves gcount set, so the final partial chunk is
    // appended too.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        data.append(chunk, std::size_t(in.gcount()));
        // Checked after each chunk: a file of exactly 64 KiB is kept, while one byte more returns
        // empty.
        if (data.size() > kMaxFileSize) {
            return {};
        }
    }
    return data;
}

}  // namespace zkbasenet
