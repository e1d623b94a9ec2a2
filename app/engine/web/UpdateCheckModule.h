// The Update sector's worker: downloads the update list archive, unpacks it,
// reads "update.ini", downloads the item archive the list names, checks its
// size and that it holds the named file. Each of those eight steps has its
// number, kept in errorCode when it is the first to fail.
//
// Everything the server names (archive entries, RealFileName) is handled in
// a private 0700 folder made for this run and removed at its end: an entry
// or name with an absolute path, a ".." component or a link is refused, and
// nothing outside that folder is written or removed.
//
// What the server sends is bounded: the list archive to kLargestList bytes,
// the list in it to kLargestListFile, the item to the size the list
// announces (at most kLargestItem), each download to its time-out, and
// unpacking to the zip wrapper's budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "INIManager.h"
#include "manager/ServerCheckModule.h"
#include "web/SynchronousDownload.h"

class UpdateCheckModule {
public:
    // The list archive holds a short text list; the list itself, read whole
    // into memory, names one item in a few lines.
    static constexpr std::size_t kLargestList = 16 * 1024 * 1024;
    static constexpr std::int64_t kLargestListFile = 1024 * 1024;
    // The largest item a list may announce: the download is held in memory.
    static constexpr std::int64_t kLargestItem = 256 * 1024 * 1024;

    // The run's folder is made below `temporaryFolder`; none: the per-user
    // private temporary folder.
    explicit UpdateCheckModule(std::optional<std::filesystem::path> temporaryFolder = std::nullopt);
    ~UpdateCheckModule();
    UpdateCheckModule(const UpdateCheckModule&) = delete;
    UpdateCheckModule& operator=(const UpdateCheckModule&) = delete;

    // True only when all eight steps pass.
    bool updateCheck(const std::string& host, const std::string& port, const std::string& downloadPath, bool useSSL);

    // The list archive, at most kLargestList bytes.
    std::optional<std::string> updateDownloadCheck(const std::string& host, const std::string& port,
                                                   const std::string& downloadPath, bool useSSL) const;
    // A host without "http" is reached on the scheme's default port, as
    // "<scheme>://<host>/<path>"; otherwise the URL comes from combineUrl.
    static curalis::web::Download download(const std::string& host, const std::string& port,
                                           const std::string& downloadPath, bool useSSL,
                                           const curalis::web::DownloadLimits& limits);
    // Replaces the file with exactly these bytes; false on any short write.
    bool downloadFileCheckAndSave(const std::optional<std::string>& bytes, const std::filesystem::path& savePath);
    bool updateFileUnzipCheck(const std::filesystem::path& archive);
    bool updateListFileCheck() const;
    // The item, at most as long as the list announces; none (and
    // itemTooLarge) when it is longer.
    std::optional<std::string> updateListDownloadCheck(const std::string& host, const std::string& port, bool useSSL);
    bool updateListSizeCheck(const std::optional<std::string>& bytes) const;
    bool downloadItemFileUnzipCheck(const std::filesystem::path& archive);
    void cleanup(const std::vector<std::filesystem::path>& paths);

    // The first failed step (1 to 8); 0 when none failed or nothing ran.
    std::int64_t errorCode() const { return _update_check_error; }
    bool isTimeout() const { return isTimeout_; }
    // This run's private folder; empty before updateCheck or when it could not be made.
    const std::filesystem::path& workFolder() const { return folder_; }
    // Why the run's folder could not be made (the folder refused, its owner,
    // mode or link, or the system's error); empty when it was.
    const std::string& folderRefusal() const { return folderRefusal_; }

private:
    // The item section's value of `key`: [Files] FILE0 names the section.
    std::optional<std::string> itemValue(const std::string& key) const;
    bool inFolder(const std::filesystem::path& path) const;

    std::optional<std::filesystem::path> temporaryFolder_;
    std::filesystem::path folder_;
    std::string folderRefusal_;
    std::int64_t _update_check_error = 0;
    std::filesystem::path _unzip_ini_file_path;
    std::filesystem::path listArchivePath_;
    std::filesystem::path itemArchivePath_;
    std::unique_ptr<INIManager> _fv_update_ini;
    bool isTimeout_ = false;
    bool itemTooLarge_ = false;
};

// The Update sector's check: picks TLS by the port text and reports the
// worker's outcome as the sector's codes.
class UpdateServerCheck : public ServerCheckModule {
public:
    explicit UpdateServerCheck(std::optional<std::filesystem::path> temporaryFolder = std::nullopt)
        : temporaryFolder_(std::move(temporaryFolder)) {}
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

private:
    std::optional<std::filesystem::path> temporaryFolder_;
};
