// libFuzzer target: ZipArchiveWrapper::unzipFileAtPath on arbitrary archive
// bytes. Whatever the archive says, nothing may appear beside the
// destination, every link unpacked must resolve inside it, and what is
// written stays within the unpacking budget (above 1 MiB in all, no more
// than 100 times the archive's size; nothing more than 512 MiB).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "ZipArchiveWrapper.h"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox()
{
    static const curalis::fuzz::TempFolder folder("curalis-unzip-fuzz");
    return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const curalis::fuzz::MemoryFile archive(data, size);
    const fs::path dest = sandbox() / "dest";
    ZipArchiveWrapper::unzipFileAtPath(archive.path(), dest.string());

    for (const auto& entry : fs::directory_iterator(sandbox())) {
        if (entry.path() != dest) {
            std::abort();  // written outside the destination
        }
    }
    std::error_code ec;
    const std::uint64_t largestTotal = std::min<std::uint64_t>(
        ZipArchiveWrapper::kLargestUnpackedTotal,
        std::max<std::uint64_t>(ZipArchiveWrapper::kSmallestArchiveHeldToRatio, ZipArchiveWrapper::kLargestArchiveRatio * size));
    std::uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink()) {
            const std::uint64_t length = it->file_size();
            total += length;
            if (total > largestTotal) {
                std::abort();  // unpacked past the budget
            }
        }
        if (it->is_symlink()) {
            const fs::path target = fs::read_symlink(it->path(), ec);
            const fs::path resolved = (it->path().parent_path() / target).lexically_normal();
            const auto rel = resolved.lexically_relative(dest);
            if (ec || target.is_absolute() || rel.empty() || *rel.begin() == "..") {
                std::abort();  // a link that leaves the destination
            }
        }
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);  // so it can be removed
    }
    fs::remove_all(dest, ec);
    return 0;
}
