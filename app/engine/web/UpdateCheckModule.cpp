/*
 * Runs the update server check as a chain of download, save, unpack and inspection steps inside a
 * private folder that updateCheck creates. It records the number of the first step that fails.
 * updateCheck must run first, because it makes folder_ and sets the three paths the later steps
 * use, and inFolder refuses any path not directly in folder_. The list loaded by
 * updateListDownloadCheck is shared through _fv_update_ini with itemValue for the size and name
 * steps. UpdateServerCheck runs one module per check and maps the step to the codes 702 to 709, or
 * to 701 on a time-out.
 */
#include "web/UpdateCheckModule.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PrivateDirectory.h"
#include "ZipArchiveWrapper.h"
#include "http/NetHttpManager.h"
#include "manager/ModuleManager.h"
#include "model/ModuleLog.h"
#include "web/LoginResponse.h"
#include "web/SynchronousDownload.h"
#include "web/TimedExchange.h"

namespace fs = std::filesystem;

namespace {

// A name the server gave for a file below our folder: relative, without
// ".." and not empty.
bool isContainedName(const std::string& name)
{
    // An empty name, or one starting at the root, is refused before the component walk.
    if (name.empty() || name.front() == '/')
        return false;
    // Components are compared whole, so "a..b" passes while "a/../b" is refused.
    for (const auto& part : fs::path(name))
        if (part == "..")
            return false;
    return true;
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop resumes where it stopped. It retries
        // after a signal interruption and treats a zero-length write as failure.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

UpdateCheckModule::UpdateCheckModule(std::optional<fs::path> temporaryFolder)
    : temporaryFolder_(std::move(temporaryFolder))
{
}

UpdateCheckModule::~UpdateCheckModule()
{
    // folder_ is empty when updateCheck never ran or mkdtemp failed. Errors go into ec, so the
    // destructor never throws.
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);  // never follows links
    }
}

curalis::web::Download UpdateCheckModule::download(const std::string& host, const std::string& port,
                                                  const std::string& downloadPath, bool useSSL,
                                                  const curalis::web::DownloadLimits& limits)
{
    std::optional<std::string> url;
    if (host.find("http") == std::string::npos)
        url = std::string(useSSL ? "https://" : "http://") + host + "/" + downloadPath;
    else
        url = combineUrl(host, port, downloadPath);
    return curalis::web::synchronousDownload(url, limits);
}

std::optional<std::string> UpdateCheckModule::updateDownloadCheck(const std::string& host, const std::string& port,
                                                                  const std::string& downloadPath, bool useSSL) const
{
    return download(host, port, downloadPath, useSSL, {.largestBody = kLargestList}).bytes;
}

bool UpdateCheckModule::inFolder(const fs::path& path) const
{
    // Only direct children of folder_ count; a file in a subfolder, or the folder itself, is
    // refused.
    return !folder_.empty() && path.parent_path() == folder_;
}

bool UpdateCheckModule::downloadFileCheckAndSave(const std::optional<std::string>& bytes, const fs::path& savePath)
{
    if (!bytes || !inFolder(savePath))
        return false;
    ::unlink(savePath.c_str());
    // The unlink first clears any old file. O_EXCL with O_NOFOLLOW then refuses a file or link
    // that reappears at the name, and 0600 keeps the new file private.
    const int fd = ::open(savePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, *bytes);
    const bool closed = ::close(fd) == 0;
    // A failed write or close removes the partial file so that no later step reads it.
    if (!written || !closed) {
        std::printf("update file not saved: %s\n", savePath.filename().c_str());
        ::unlink(savePath.c_str());
        return false;
    }
    struct stat st{};
    return ::lstat(savePath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool UpdateCheckModule::updateFileUnzipCheck(const fs::path& archive)
{
    // The archive is unpacked straight into folder_, where the list step expects update.ini to
    // appear.
    return !folder_.empty() && ZipArchiveWrapper::unzipFileAtPath(archive.string(), folder_.string());
}

bool UpdateCheckModule::updateListFileCheck() const
{
    struct stat st{};
    // lstat is used, so a link named update.ini does not pass.
    return !_unzip_ini_file_path.empty() && ::lstat(_unzip_ini_file_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> UpdateCheckModule::itemValue(const std::string& key) const
{
    if (!_fv_update_ini)
        return std::nullopt;
    // Two lookups are made. If FILE0 in [Files] says "Agent", the key is then read from [Agent].
    const auto section = _fv_update_ini->getDataForKey("FILE0", "Files");
    if (!section)
        return std::nullopt;
    return _fv_update_ini->getDataForKey(key, *section);
}

std::optional<std::string> UpdateCheckModule::updateListDownloadCheck(const std::string& host, const std::string& port,
                                                                      bool useSSL)
{
    // The list is read whole into memory: only a list of a list's size.
    struct stat st{};
    if (::lstat(_unzip_ini_file_path.c_str(), &st) != 0 || st.st_size > kLargestListFile) {
        std::printf("update list too large: %lld bytes\n", static_cast<long long>(st.st_size));
        return std::nullopt;
    }
    // Replaces any list loaded earlier; the size and name steps read from it later through
    // itemValue.
    _fv_update_ini = std::make_unique<INIManager>(_unzip_ini_file_path.string());
    if (!_fv_update_ini->loadINI())
        return std::nullopt;
    const auto name = itemValue("DownFileName");
    if (!name)
        return std::nullopt;
    // An item longer than announced cannot pass the size step: its transfer
    // stops there.
    const std::int64_t announced = std::max<std::int64_t>(0, leadingInteger(itemValue("DownFileSize").value_or("")));
    // A negative or non-numeric DownFileSize becomes a limit of 0, so any item counts as too
    // large.
    if (announced > kLargestItem) {
        std::printf("update item too large: %lld bytes announced\n", static_cast<long long>(announced));
        return std::nullopt;
    }
    auto item = download(host, port, "update/agent_mac/" + *name, useSSL,
                         {.largestBody = static_cast<std::size_t>(announced)});
    // Kept so that updateCheck reports an over-long item as step 7 rather than step 5.
    itemTooLarge_ = item.tooLarge;
    return std::move(item.bytes);
}

bool UpdateCheckModule::updateListSizeCheck(const std::optional<std::string>& bytes) const
{
    const std::int64_t expected = leadingInteger(itemValue("DownFileSize").value_or(""));
    // The size is read again from the list. An absent size reads as 0, which no kept body matches,
    // since empty bodies are dropped.
    return bytes && static_cast<std::int64_t>(bytes->size()) == expected;
}

bool UpdateCheckModule::downloadItemFileUnzipCheck(const fs::path& archive)
{
    if (!updateFileUnzipCheck(archive))
        return false;
    const auto realName = itemValue("RealFileName");
    if (!realName || !isContainedName(*realName)) {
        if (realName)
            std::printf("update item name refused: %s\n", realName->c_str());
        return false;
    }
    // Walk down without following any link.
    fs::path at = folder_;
    struct stat st{};
    // Each directory on the way is checked with lstat before going deeper. For "bin/agent",
    // folder_ and folder_/bin must both be real directories, so a link anywhere on the way fails
    // the walk.
    for (const auto& part : fs::path(*realName)) {
        if (part.empty() || part == "/" || part == ".")
            continue;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        at /= part;
    }
    // The target must be a regular file. Removing it leaves nothing of the item behind.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::unlink(at.c_str()) == 0;
}

void UpdateCheckModule::cleanup(const std::vector<fs::path>& paths)
{
    // Paths outside folder_, including empty ones when no folder was made, are skipped.
    for (const auto& path : paths)
        if (inFolder(path))
            ::unlink(path.c_str());
}

bool UpdateCheckModule::updateCheck(const std::string& host, const std::string& port, const std::string& downloadPath,
                                    bool useSSL)
{
    // A private folder of this run: nothing another user or run left can be in it.
    const auto base = temporaryFolder_ ? std::optional<fs::path>(*temporaryFolder_)
                                       : curalis::platform::privateTemporaryDirectory(&folderRefusal_);
    // The folder is made once per module and reused by later calls. mkdtemp creates it with mode
    // 0700.
    if (folder_.empty() && base) {
        std::string pattern = (*base / "update-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            folder_ = pattern;
        else
            folderRefusal_ = pattern + ": " + std::strerror(errno);
    }
    // With no folder, all three paths are empty and inFolder refuses them, so step 2 fails and
    // runCheck reports folderRefusal_.
    _unzip_ini_file_path = folder_.empty() ? fs::path() : folder_ / "update.ini";
    listArchivePath_ = folder_.empty() ? fs::path() : folder_ / fs::path(downloadPath).filename();
    itemArchivePath_ = folder_.empty() ? fs::path() : folder_ / "down.zip";

    isTimeout_ = true;
    // The first download is bounded by the wait: given up, it stops.
    const auto waitStarted = std::chrono::steady_clock::now();
    // The task may outlive the wait, so it captures copies of its arguments and stops through the
    // abandoned flag.
    const auto downloaded = curalis::web::runWithTimeLimit<std::optional<std::string>>(
        [host, port, downloadPath, useSSL](const std::atomic<bool>& abandoned) {
            return download(host, port, downloadPath, useSSL, {.largestBody = kLargestList, .abandoned = &abandoned})
                .bytes;
        },
        curalis::web::kExchangeWait);
    if (!downloaded)
        return false;
    // On a busy machine the waiter can wake after the download has already
    // given up (its 5 s without a byte ending with the wait); a list that
    // did not come within the wait is the time-out all the same.
    if (!*downloaded && std::chrono::steady_clock::now() - waitStarted >= curalis::web::kExchangeWait)
        return false;
    isTimeout_ = false;

    // Each step runs only if every earlier one passed, and failed holds the first failure. For
    // example, a list that downloads but will not unpack gives 3.
    const std::optional<std::string>& listBytes = *downloaded;
    std::optional<std::string> itemBytes;
    std::int64_t failed = 0;
    if (!listBytes)
        failed = 1;
    else if (!downloadFileCheckAndSave(listBytes, listArchivePath_))
        failed = 2;
    else if (!updateFileUnzipCheck(listArchivePath_))
        failed = 3;
    else if (!updateListFileCheck())
        failed = 4;
    else if (!(itemBytes = updateListDownloadCheck(host, port, useSSL)))
        failed = itemTooLarge_ ? 7 : 5;  // longer than announced: its size differs
    else if (!downloadFileCheckAndSave(itemBytes, itemArchivePath_))
        failed = 6;
    else if (!updateListSizeCheck(itemBytes))
        failed = 7;
    else if (!downloadItemFileUnzipCheck(itemArchivePath_))
        failed = 8;
    _update_check_error = failed;
    // Runs whatever the outcome; the unpacked files stay until the destructor removes folder_.
    cleanup({listArchivePath_, itemArchivePath_, _unzip_ini_file_path});
    return failed == 0;
}

bool UpdateServerCheck::runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                                 const std::optional<std::string>& port)
{
    UpdateCheckModule module(temporaryFolder_);
    manager.startStopwatch();
    bool passed = false;
    const std::string portText = port.value_or("");
    // Only these four port texts run the check. Any other port, or none, leaves errorCode at 0,
    // which maps to "999".
    if (portText == "80" || portText == "8080" || portText == "443" || portText == "8443")
        passed = module.updateCheck(host.value_or(""), portText, "update/agent_mac/Update.zip",
                                    portText == "443" || portText == "8443");
    manager.recordElapsedTime();
    if (module.isTimeout()) {
        moduleLog(1, "0", "[ModuleManager] UpdateCheckModule dis connect (time out)");
        manager.setModuleErrorCode("701");
        return false;
    }
    if (passed) {
        moduleLog(1, "0", "[ModuleManager] UpdateCheckModule connect");
        return true;
    }
    const std::int64_t step = module.errorCode();
    // Step n maps to 701 + n, so step 1 gives 702 and step 8 gives 709; anything else gives 999.
    const std::string code = step >= 1 && step <= 8 ? std::to_string(701 + step) : "999";
    manager.setModuleErrorCode(code);
    // The list could not be saved because there was nowhere private to save
    // it, not for want of disk space as the code's text says.
    if (step == 2 && !module.folderRefusal().empty()) {
        manager.setModuleErrorNote("no private folder for the update files: " + module.folderRefusal());
        moduleLog(2, code, "[ModuleManager] UpdateCheckModule %s", manager.moduleErrorNote()->c_str());
    }
    moduleLog(1, code, "[ModuleManager] UpdateCheckModule dis connect");
    return false;
}
