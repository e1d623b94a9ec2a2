#include "IntegrationLogger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "ZipArchiveWrapper.h"
#include "xpc/LoggerViewerLink.h"
#include "platform/Bundle.h"
#include "platform/Executors.h"
#include "platform/PrivateDirectory.h"

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

constexpr const char* kPackageName = "log_package.zip";
// Records waiting for a slow viewer beyond this are dropped, not queued.
constexpr std::size_t kMaxForwardBacklog = 10000;

std::tm localTime(SystemTime when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

std::string format(const std::tm& tm, const char* pattern)
{
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, pattern, &tm);
    return std::string(text, n);
}

// "yyyyMMdd"
std::string dateText(SystemTime when)
{
    return format(localTime(when), "%Y%m%d");
}

// "yyyy-MM-dd HH:mm:ss.SSS"; milliseconds cut, not rounded.
std::string dateTimeText(SystemTime when)
{
    const auto sinceEpoch = when.time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    if (millis < 0) {
        millis += 1000;
    }
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", static_cast<int>(millis));
    return format(localTime(when), "%Y-%m-%d %H:%M:%S") + suffix;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Strict "yyyyMMdd": eight digits, a real month and day of that month.
std::optional<std::int64_t> dayNumber(const std::string& text)
{
    if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int year = std::stoi(text.substr(0, 4));
    const unsigned month = static_cast<unsigned>(std::stoi(text.substr(4, 2)));
    const unsigned day = static_cast<unsigned>(std::stoi(text.substr(6, 2)));
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) {
        return std::nullopt;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > monthDays) {
        return std::nullopt;
    }
    return daysFromCivil(year, month, day);
}

std::int64_t localDayNumber(SystemTime when)
{
    const std::tm tm = localTime(when);
    return daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

void writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // disk full or closed: the record is lost, the program goes on
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

struct IntegrationLogger::State {
    IntegrationLoggerConfigure configure;
    bool configured = false;
    bool folderUsable = false;  // the log folder passed its ownership and mode check
    int fd = -1;
    std::string currentDate;
    bool isShowNSLog = false;
    std::string logFilePath;
    std::string logHeader;
    std::atomic<std::int64_t> limitLevel{0};
    std::int64_t storeDay = 0;
    std::string prefixLogFile;
    std::string logDirectory;
    std::string appCategory;
    WallClock clock = [] { return std::chrono::system_clock::now(); };
    std::shared_ptr<LogForwardingSink> sink;
    std::shared_ptr<std::atomic<std::size_t>> forwardBacklog = std::make_shared<std::atomic<std::size_t>>(0);
    // Local date and time texts of the last second seen: most lines share it.
    std::int64_t cachedSecond = INT64_MIN;
    std::string cachedDate;      // yyyyMMdd
    std::string cachedDateTime;  // yyyy-MM-dd HH:mm:ss

    // The record being built (kept to reuse its storage).
    std::string record;

    // A watch on the log folder (runType 1) tells whether the file may have
    // gone, so a line need not look the path up: a helper thread raises
    // `fileGone` when an entry is removed or moved away or the folder goes,
    // and re-creates the file at once. Without a watch (no inotify) every
    // line asks the open descriptor instead.
    int notifyFd = -1;   // inotify instance
    int wakeFd = -1;     // eventfd that ends the helper thread
    int watch = -1;      // watch on logDirectory, -1 when none
    std::thread watcher;
    std::atomic<bool> fileGone{true};
    bool stopWatch = false;          // under the logger lock
    std::uint64_t syncAsked = 0;     // drainFolderWatch tickets, under the logger lock
    std::uint64_t syncDone = 0;
    std::condition_variable synced;

    // Brings the cached date texts to the second of `when` and returns its
    // milliseconds; true in `newSecond` when the second changed.
    int stamp(SystemTime when, bool& newSecond)
    {
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
        std::int64_t second = millis / 1000;
        std::int64_t fraction = millis % 1000;
        if (fraction < 0) {
            fraction += 1000;
            --second;
        }
        newSecond = second != cachedSecond;
        if (newSecond) {
            const std::tm tm = localTime(when);
            cachedDate = format(tm, "%Y%m%d");
            cachedDateTime = format(tm, "%Y-%m-%d %H:%M:%S");
            cachedSecond = second;
        }
        return static_cast<int>(fraction);
    }

    void closeFile()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    std::string fileNameFor(const std::string& date) const
    {
        return configure.logFileName + "_" + date + "." + configure.extension;
    }
};

IntegrationLogger::IntegrationLogger()
    : state_(std::make_unique<State>()),
      forwardQueue_(std::make_unique<curalis::platform::SerialExecutor>("com.talmoro.logger.xpc.queue.serial")),
      retentionQueue_(
          std::make_unique<curalis::platform::SerialExecutor>("com.talmoro.logger.storeday.checker.serial"))
{
}

IntegrationLogger::~IntegrationLogger()
{
    State& s = *state_;
    if (s.watcher.joinable()) {
        {
            std::lock_guard lock(mutex_);
            s.stopWatch = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.wakeFd, &one, sizeof one);
        s.watcher.join();
    }
    for (int fd : {s.notifyFd, s.wakeFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    retentionQueue_.reset();
    forwardQueue_.reset();
    state_->closeFile();
}

IntegrationLogger* IntegrationLogger::sharedInstance()
{
    // Lives until the process ends: library callbacks may log during exit.
    // It comes with its link to the log viewer, which listens for the
    // viewer's alive notice from the start.
    static IntegrationLogger* instance = [] {
        auto* logger = new IntegrationLogger();
        logger->setForwardingSink(std::make_shared<LoggerViewerLink>());
        return logger;
    }();
    return instance;
}

bool IntegrationLogger::initializeWithConfigure(const IntegrationLoggerConfigure& configure)
{
    sharedInstance()->setConfigure(configure);
    return true;
}

void IntegrationLogger::setConfigure(const IntegrationLoggerConfigure& configure)
{
    std::shared_ptr<LogForwardingSink> sink;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        const SystemTime now = s.clock();
        const std::string today = dateText(now);
        s.configure = configure;
        s.configured = true;
        s.logHeader = "[S|" + configure.logVersion + "|" + configure.productCode + "|" + configure.appName + "|" +
                      configure.appVersion + "|";
        const std::string fileName = s.fileNameFor(today);
        const fs::path base = fs::path(configure.logPath) / configure.appCode;
        // No log path: no folder at all (never one below the working
        // folder); the lines go to the console and the viewer only.
        s.logDirectory = configure.logPath.empty() ? std::string()
                         : configure.runType == 1  ? base.string()
                                                   : (base / (today + "_" + configure.logKey)).string();
        s.currentDate = today;
        s.logFilePath = s.logDirectory.empty() ? std::string() : (fs::path(s.logDirectory) / fileName).string();
        s.limitLevel.store(configure.limitLevel);
        s.storeDay = configure.storeDay;
        s.isShowNSLog = configure.isShowNSLog;
        s.prefixLogFile = configure.logFileName;
        s.appCategory = configure.appKey;
        sink = s.sink;
    }
    if (sink) {
        sink->tryConnect();
    }
    std::lock_guard lock(mutex_);
    cleanStoredLogAt(state_->clock());
    state_->folderUsable = !state_->logDirectory.empty() && makeLogDirectoryLocked(state_->logDirectory);
    if (state_->folderUsable) {
        openLogFileLocked(state_->logFilePath);
    } else {
        state_->closeFile();
    }
    watchFolderLocked();
}

// (Re)places the watch on the log folder (runType 1 with a usable folder),
// starting the helper thread on first use; without inotify there is none.
void IntegrationLogger::watchFolderLocked()
{
    State& s = *state_;
    if (s.watch >= 0) {
        ::inotify_rm_watch(s.notifyFd, s.watch);
        s.watch = -1;
    }
    s.fileGone = true;
    if (!s.configured || s.configure.runType != 1 || !s.folderUsable) {
        return;
    }
    if (!s.watcher.joinable()) {
        s.notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
        if (s.notifyFd < 0 || s.wakeFd < 0) {
            // No watch (inotify instances used up): every line asks the file.
            for (int* fd : {&s.notifyFd, &s.wakeFd}) {
                if (*fd >= 0) {
                    ::close(*fd);
                }
                *fd = -1;
            }
            return;
        }
        s.watcher = std::thread([this] { watchFolder(); });
    }
    s.watch = ::inotify_add_watch(s.notifyFd, s.logDirectory.c_str(),
                                  IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

// The helper thread: raises `fileGone` for every removal or move it is told
// of, and answers drainFolderWatch, until the logger ends.
void IntegrationLogger::watchFolder()
{
    State& s = *state_;
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd waits[2] = {{s.notifyFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        std::uint64_t asked = 0;
        if (waits[1].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t r = ::read(s.wakeFd, &count, sizeof count);
            std::lock_guard lock(mutex_);
            if (s.stopWatch) {
                return;
            }
            asked = s.syncAsked;
        }
        bool gone = false;
        ssize_t n;
        while ((n = ::read(s.notifyFd, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                gone = gone || (event->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                               IN_IGNORED | IN_Q_OVERFLOW)) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (gone) {
            s.fileGone = true;
        }
        if (asked != 0) {
            std::lock_guard lock(mutex_);
            s.syncDone = std::max(s.syncDone, asked);
            s.synced.notify_all();
        }
    }
}

void IntegrationLogger::drainFolderWatch()
{
    State& s = *state_;
    std::unique_lock lock(mutex_);
    if (!s.watcher.joinable()) {
        return;
    }
    const std::uint64_t ticket = ++s.syncAsked;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wakeFd, &one, sizeof one);
    s.synced.wait(lock, [&] { return s.syncDone >= ticket; });
}

IntegrationLoggerConfigure IntegrationLogger::configure() const
{
    std::lock_guard lock(mutex_);
    return state_->configure;
}

void IntegrationLogger::logLevel(std::int64_t level, const std::string& code, const char* format, ...)
{
    if (level < state_->limitLevel.load(std::memory_order_relaxed)) {
        return;  // below the limit: not even formatted
    }
    va_list args;
    va_start(args, format);
    logLevelV(level, code, format, args);
    va_end(args);
}

void IntegrationLogger::logLevelV(std::int64_t level, const std::string& code, const char* format, va_list args)
{
    if (level < state_->limitLevel.load(std::memory_order_relaxed) || format == nullptr) {
        return;
    }
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        return;
    }
    std::string message;
    if (static_cast<std::size_t>(needed) < sizeof small) {
        message.assign(small, static_cast<std::size_t>(needed));
    } else {
        message.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(message.data(), message.size(), format, args);
        message.resize(static_cast<std::size_t>(needed));
    }
    writeLine(level, code, message);
}

void IntegrationLogger::swiftLogLevel(std::int64_t level, const std::string& code, const std::string& message)
{
    if (level < state_->limitLevel.load(std::memory_order_relaxed)) {
        return;
    }
    writeLine(level, code, message);
}

void IntegrationLogger::writeLine(std::int64_t level, const std::string& code, const std::string& message)
{
    std::lock_guard lock(mutex_);
    State& s = *state_;
    // One clock reading per line: the file's date and the record's time agree.
    bool newSecond = false;
    const int millis = s.stamp(s.clock(), newSecond);
    if (s.configured && s.configure.runType == 1) {
        checkLogFileDateLocked(s.cachedDate, newSecond);
    }
    std::string& record = s.record;
    record.clear();
    record += s.logHeader;
    record += levelStringFromLevel(level);
    record += '|';
    record += s.cachedDateTime;
    const char fraction[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10), '|'};
    record.append(fraction, sizeof fraction);
    record += code;
    record += '|';
    record += message;
    record += "|E]\n";

    if (s.sink && s.forwardBacklog->load() < kMaxForwardBacklog) {
        s.forwardBacklog->fetch_add(1);
        forwardQueue_->post([sink = s.sink, backlog = s.forwardBacklog, appName = s.appCategory, record] {
            backlog->fetch_sub(1);
            if (sink->isConnected()) {
                sink->sendLogRecord(appName, record);
            }
        });
    }
    if (s.fd >= 0) {
        writeAll(s.fd, record);
    }
    if (s.isShowNSLog) {
        writeAll(STDERR_FILENO, message + "\n");
    }
}

std::string IntegrationLogger::levelStringFromLevel(std::int64_t level)
{
    switch (level) {
    case 0: return "D";
    case 1: return "I";
    case 2: return "W";
    case 3: return "E";
    case 4: return "F";
    default: return "U";
    }
}

std::string IntegrationLogger::getDateString() const
{
    std::lock_guard lock(mutex_);
    return dateText(state_->clock());
}

std::string IntegrationLogger::getDateTimeStringEx() const
{
    std::lock_guard lock(mutex_);
    return dateTimeText(state_->clock());
}

std::string IntegrationLogger::getDateTimeString() const
{
    SystemTime now;
    {
        std::lock_guard lock(mutex_);
        now = state_->clock();
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    long millis = static_cast<long>((micros % 1000000) / 1000);
    if (millis < 0) {
        millis += 1000;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03ld", millis);
    return format(localTime(now), "%Y-%m-%d %H:%M:%S") + suffix;
}

std::string IntegrationLogger::getStartupPath()
{
    std::string path = curalis::platform::Bundle::locateMainBundle().string();
    if (path.size() > 1024) {
        path.resize(1024);
    }
    if (path.ends_with(".app")) {
        path = path.substr(0, path.rfind('/'));
    }
    return path;
}

std::string IntegrationLogger::getCompressPath() const
{
    std::lock_guard lock(mutex_);
    if (state_->logDirectory.empty()) {
        return {};  // no log folder: no package, and nothing below the working folder
    }
    return (fs::path(state_->logDirectory) / kPackageName).string();
}

// Packs the top-level *.log files of the log folder into log_package.zip,
// in-process. Links and other non-regular entries are skipped, so a planted
// "x.log" link cannot pull another file into the package. The current file
// is packed first and the others newest first, so the archive's limits
// leave out the oldest; what it lacks is named in it (kPackageNotesName).
bool IntegrationLogger::zipLogFile()
{
    std::string directory;
    ZipArchiveWrapper::PackOptions options;
    {
        std::lock_guard lock(mutex_);
        directory = state_->logDirectory;
        options.growingFile = state_->logFilePath;
    }
    options.notesEntry = kPackageNotesName;
    if (directory.empty()) {
        return false;
    }
    const std::string package = (fs::path(directory) / kPackageName).string();
    ::unlink(package.c_str());
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        if (name.size() > 4 && name[0] != '.' && name.ends_with(".log") && ::lstat(entry.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            files.push_back(entry.path().string());
        }
    }
    if (files.empty()) {
        return false;
    }
    std::sort(files.begin(), files.end());
    ZipArchiveWrapper::createZipFileAtPath(package, files, true, options);
    struct stat st {};
    return ::lstat(package.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> IntegrationLogger::generateCompressLogFile()
{
    if (!zipLogFile()) {
        return std::nullopt;
    }
    return getCompressPath();
}

bool IntegrationLogger::removeCompressLogFile()
{
    const std::string package = getCompressPath();
    struct stat st {};
    if (package.empty() || ::lstat(package.c_str(), &st) != 0) {
        return false;
    }
    ::unlink(package.c_str());
    return true;
}

bool IntegrationLogger::createLogDicrectory(const std::string& path)
{
    std::lock_guard lock(mutex_);
    return makeLogDirectoryLocked(path);
}

bool IntegrationLogger::makeLogDirectoryLocked(const std::string& path)
{
    using curalis::platform::DirectoryCheck;
    const DirectoryCheck check = curalis::platform::makePrivateDirectory(path, true);
    if (check != DirectoryCheck::Ok) {
        std::fprintf(stderr, "log folder %s refused: %s\n", path.c_str(), curalis::platform::describe(check));
        return false;
    }
    return true;
}

bool IntegrationLogger::createLogFile(const std::string& path)
{
    std::lock_guard lock(mutex_);
    return openLogFileLocked(path);
}

// Opens the file for appending, created 0600 when missing, never through a
// link and never blocking on a planted pipe; anything but a regular file of
// ours is refused and leaves the logger without a file.
bool IntegrationLogger::openLogFileLocked(const std::string& path)
{
    State& s = *state_;
    s.closeFile();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    s.fd = fd;
    return true;
}

void IntegrationLogger::checkLogFileDate()
{
    std::lock_guard lock(mutex_);
    checkLogFileDateLocked(dateText(state_->clock()), true);
}

// The day check, then whether the file is still there. A path lookup per
// line would cost as much as the write, so a line looks only when the
// folder watch saw an entry go (or, without a watch, when the open file has
// no links left), and once a second in any case.
void IntegrationLogger::checkLogFileDateLocked(const std::string& today, bool checkPath)
{
    State& s = *state_;
    if (!s.configured || !s.folderUsable) {
        return;  // a refused folder stays refused until the next configuration
    }
    if (today != s.currentDate) {
        s.closeFile();
        s.logFilePath = (fs::path(s.logDirectory) / s.fileNameFor(today)).string();
        s.prefixLogFile = s.configure.logFileName;
        s.currentDate = today;
        openLogFileLocked(s.logFilePath);
        if (s.configure.useStoreCheck) {
            retentionQueue_->post([this] { checkStoreLog(); });
        }
        return;
    }
    struct stat st {};
    if (!checkPath) {
        if (s.watch >= 0 && !s.fileGone.load()) {
            return;  // nothing left the folder since the last look
        }
        if (s.watch < 0 && s.fd >= 0 && ::fstat(s.fd, &st) == 0 && st.st_nlink > 0) {
            return;
        }
    }
    s.fileGone = false;
    if (::lstat(s.logFilePath.c_str(), &st) != 0 && errno == ENOENT) {
        // Deleted while we ran: start a new, empty file (and its folder, if that went too).
        s.folderUsable = makeLogDirectoryLocked(s.logDirectory);
        if (s.folderUsable) {
            openLogFileLocked(s.logFilePath);
        } else {
            s.closeFile();
        }
        // The folder may be a new one: watch it afresh.
        watchFolderLocked();
        s.fileGone = false;
    }
}

void IntegrationLogger::cleanStoredLog()
{
    std::lock_guard lock(mutex_);
    cleanStoredLogAt(state_->clock());
}

void IntegrationLogger::checkStoreLog()
{
    cleanStoredLog();
}

// Removes log files (runType 1) or dated log folders (runType 0) older than
// storeDay whole calendar days. Ages are signed: a future date is kept.
void IntegrationLogger::cleanStoredLogAt(SystemTime now)
{
    const State& s = *state_;
    if (s.storeDay < 0 || !s.configured || s.logDirectory.empty()) {
        return;
    }
    fs::path folder;
    if (s.configure.runType == 1) {
        folder = s.logDirectory;
    } else if (s.configure.runType == 0) {
        folder = fs::path(s.logDirectory).parent_path();
    } else {
        return;
    }
    std::vector<std::string> candidates;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (s.configure.runType == 1) {
            if (name.starts_with(s.prefixLogFile) && name.ends_with(".log")) {
                candidates.push_back(name);
            }
        } else if (name.substr(0, name.find('_')).size() == 8) {
            candidates.push_back(name);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& name : candidates) {
        removeIfExpired(folder, name, now);
    }
}

void IntegrationLogger::checkandremoveLogFile(const std::string& entryName)
{
    std::lock_guard lock(mutex_);
    const State& s = *state_;
    if (s.storeDay < 0 || !s.configured || s.logDirectory.empty() ||
        (s.configure.runType != 0 && s.configure.runType != 1)) {
        return;
    }
    const fs::path folder =
        s.configure.runType == 1 ? fs::path(s.logDirectory) : fs::path(s.logDirectory).parent_path();
    removeIfExpired(folder, entryName, s.clock());
}

void IntegrationLogger::removeIfExpired(const fs::path& folder, const std::string& name, SystemTime now)
{
    const State& s = *state_;
    if (name.find('_') == std::string::npos || name.find('/') != std::string::npos) {
        return;
    }
    std::string date;
    if (s.configure.runType == 0) {
        date = name.substr(0, name.find('_'));
    } else {
        const auto dot = name.rfind('.');
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        date = stem.substr(stem.rfind('_') + 1);
    }
    const auto day = dayNumber(date);
    if (!day) {
        return;  // not a date: kept
    }
    const std::int64_t age = localDayNumber(now) - *day;
    std::printf("file : %s, day : %lld\n", name.c_str(), static_cast<long long>(age));
    if (age > s.storeDay) {
        std::error_code ec;
        fs::remove_all(folder / name, ec);  // does not follow links: a link is removed, not its target
    }
}

bool IntegrationLogger::isShowNSLog() const
{
    std::lock_guard lock(mutex_);
    return state_->isShowNSLog;
}

void IntegrationLogger::setIsShowNSLog(bool value)
{
    std::lock_guard lock(mutex_);
    state_->isShowNSLog = value;
}

std::int64_t IntegrationLogger::limitLevel() const
{
    return state_->limitLevel.load();
}

void IntegrationLogger::setLimitLevel(std::int64_t value)
{
    state_->limitLevel.store(value);
}

std::int64_t IntegrationLogger::storeDay() const
{
    std::lock_guard lock(mutex_);
    return state_->storeDay;
}

void IntegrationLogger::setStoreDay(std::int64_t value)
{
    std::lock_guard lock(mutex_);
    state_->storeDay = value;
}

#define CURALIS_TEXT_PROPERTY(getter, setter, field)                \
    std::string IntegrationLogger::getter() const                   \
    {                                                               \
        std::lock_guard lock(mutex_);                               \
        return state_->field;                                       \
    }                                                               \
    void IntegrationLogger::setter(const std::string& value)        \
    {                                                               \
        std::lock_guard lock(mutex_);                               \
        state_->field = value;                                      \
    }

CURALIS_TEXT_PROPERTY(logFilePath, setLogFilePath, logFilePath)
CURALIS_TEXT_PROPERTY(logHeader, setLogHeader, logHeader)
CURALIS_TEXT_PROPERTY(prefixLogFile, setPrefixLogFile, prefixLogFile)
CURALIS_TEXT_PROPERTY(logDirectory, setLogDirectory, logDirectory)
CURALIS_TEXT_PROPERTY(appCategory, setAppCategory, appCategory)
#undef CURALIS_TEXT_PROPERTY

void IntegrationLogger::setForwardingSink(std::shared_ptr<LogForwardingSink> sink)
{
    std::lock_guard lock(mutex_);
    state_->sink = std::move(sink);
}

void IntegrationLogger::drainForwarding()
{
    forwardQueue_->sync([] {});
}

void IntegrationLogger::setClock(WallClock clock)
{
    std::lock_guard lock(mutex_);
    state_->clock = clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); });
}

void IntegrationLogger::drainRetention()
{
    retentionQueue_->sync([] {});
}
