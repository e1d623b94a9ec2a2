// The one leveled logger of the process. Each accepted line becomes one
// record
//   [S|<logVersion>|<productCode>|<appName>|<appVersion>|<L>|yyyy-MM-dd HH:mm:ss.SSS|<code>|<message>|E]\n
// appended with a single write(2) to a daily file <logFileName>_yyyyMMdd.<extension>
// in the log folder, optionally echoed to the console and handed to the
// viewer forwarding sink. Folders are made 0700 and checked, files 0600,
// opened without following links. Retention removes files and dated folders
// by calendar-day age; the log package "log_package.zip" packs the folder's
// top-level *.log files (links skipped), the current file first and then the
// others newest first, within the archive's limits.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "IntegrationLoggerConfigure.h"
#include "LogForwardingSink.h"

namespace curalis::platform {
class SerialExecutor;
}

class IntegrationLogger {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    // The entry of a log package that names what the package lacks (only in
    // a package that lacks anything).
    static constexpr const char* kPackageNotesName = "log_package_notes.txt";

    // A separate logger (tests and tools); the application uses sharedInstance().
    IntegrationLogger();
    ~IntegrationLogger();
    IntegrationLogger(const IntegrationLogger&) = delete;
    IntegrationLogger& operator=(const IntegrationLogger&) = delete;

    // The process-wide logger, created on first use; lives until the process ends.
    static IntegrationLogger* sharedInstance();
    // Applies `configure` to the shared logger; always true.
    static bool initializeWithConfigure(const IntegrationLoggerConfigure& configure);

    // Applies a configuration: header, names, folder, one viewer connect
    // attempt, the retention sweep (on this thread), folder and file. An
    // empty logPath means no log folder: lines go to the console (with
    // isShowNSLog) and the viewer only, and there is no log file or package.
    void setConfigure(const IntegrationLoggerConfigure& configure);
    IntegrationLoggerConfigure configure() const;

    // The formatted entry point. Lines below limitLevel are dropped before
    // the arguments are formatted.
    void logLevel(std::int64_t level, const std::string& code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void logLevelV(std::int64_t level, const std::string& code, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));
    // The verbatim entry point: `message` is written exactly as given.
    void swiftLogLevel(std::int64_t level, const std::string& code, const std::string& message);

    // 0 D, 1 I, 2 W, 3 E, 4 F; anything else U.
    static std::string levelStringFromLevel(std::int64_t level);
    std::string getDateString() const;          // today, "yyyyMMdd" (local)
    std::string getDateTimeStringEx() const;    // now, "yyyy-MM-dd HH:mm:ss.SSS" (local)
    std::string getDateTimeString() const;      // same text, built from %Y-%m-%d %H:%M:%S + .%03ld
    // The bundle folder; when it ends in ".app", the folder containing it.
    static std::string getStartupPath();

    std::string getCompressPath() const;        // <logDirectory>/log_package.zip
    bool zipLogFile();
    std::optional<std::string> generateCompressLogFile();
    bool removeCompressLogFile();

    // Makes the folder (and missing parents) 0700 and checks it is ours.
    bool createLogDicrectory(const std::string& path);
    // Opens (creating, 0600) the file for appending without following links.
    bool createLogFile(const std::string& path);
    void cleanStoredLog();
    void checkandremoveLogFile(const std::string& entryName);
    void checkLogFileDate();
    // The sweep as run at a day change (queued on the retention queue).
    void checkStoreLog();

    bool isShowNSLog() const;
    void setIsShowNSLog(bool value);
    std::string logFilePath() const;
    void setLogFilePath(const std::string& value);
    std::string logHeader() const;
    void setLogHeader(const std::string& value);
    std::int64_t limitLevel() const;
    void setLimitLevel(std::int64_t value);
    std::int64_t storeDay() const;
    void setStoreDay(std::int64_t value);
    std::string prefixLogFile() const;
    void setPrefixLogFile(const std::string& value);
    std::string logDirectory() const;
    void setLogDirectory(const std::string& value);
    std::string appCategory() const;
    void setAppCategory(const std::string& value);

    // The viewer link; null: nothing is forwarded.
    void setForwardingSink(std::shared_ptr<LogForwardingSink> sink);
    // Waits until every record queued for forwarding was handed on.
    void drainForwarding();
    // The wall clock the logger reads (one reading per line); tests fake midnight with it.
    void setClock(WallClock clock);
    // Waits until the retention queue is idle (tests).
    void drainRetention();
    // Waits until the log folder's watch has taken in every change made so
    // far (tests: a removed file is then re-created with the next line).
    void drainFolderWatch();

private:
    struct State;
    void writeLine(std::int64_t level, const std::string& code, const std::string& message);
    void checkLogFileDateLocked(const std::string& today, bool checkPath);
    void watchFolderLocked();
    void watchFolder();
    bool openLogFileLocked(const std::string& path);
    void cleanStoredLogAt(std::chrono::system_clock::time_point now);
    bool makeLogDirectoryLocked(const std::string& path);
    void removeIfExpired(const std::filesystem::path& folder, const std::string& name,
                         std::chrono::system_clock::time_point now);

    std::unique_ptr<State> state_;
    mutable std::mutex mutex_;  // the logger lock: every accepted line, day check and write
    std::unique_ptr<curalis::platform::SerialExecutor> forwardQueue_;
    std::unique_ptr<curalis::platform::SerialExecutor> retentionQueue_;
};
