// libFuzzer target: ZipArchiveWrapper::unzipFileAtPath on arbitrary archive
// bytes. Whatever the archive says, nothing may appear beside the
// destination and no link may appear inside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "ZipArchiveWrapper.h"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox()
{
    static const fs::path root = [] {
        char tmpl[] = "/tmp/curalis-unzip-fuzz-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::memfd_create("unzip-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    const fs::path dest = sandbox() / "dest";
    ZipArchiveWrapper::unzipFileAtPath("/proc/self/fd/" + std::to_string(fd), dest.string());
    ::close(fd);

    for (const auto& entry : fs::directory_iterator(sandbox())) {
        if (entry.path() != dest) {
            std::abort();  // written outside the destination
        }
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) {
            std::abort();  // a link was unpacked
        }
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);  // so it can be removed
    }
    fs::remove_all(dest, ec);
    return 0;
}
