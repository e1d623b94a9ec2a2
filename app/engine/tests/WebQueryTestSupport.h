// Shared pieces of the web check tests: the check's log lines as
// "<level>|<code>|<message>", the HTTP client aimed at the fixture's test CA
// without any proxy, and the answers of the login and image services written
// here as the services write them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HttpFixture.h"
#include "IntegrationLogger.h"
#include "LogForwardingSink.h"
#include "http/NetHttpManager.h"
#include "model/CuralisShareData.h"

namespace webtest {

// A body longer than any limit of the client: what a hostile server streams.
inline constexpr std::uint64_t kEndlessBody = 128ull << 20;
// What the socket buffers of both ends take in besides what the client keeps
// (Linux lets a receive buffer grow to 32 MiB and a send buffer to 4 MiB).
inline constexpr std::uint64_t kSocketBuffers = 40ull << 20;

class LogLines {
public:
    LogLines()
    {
        CuralisShareData::sharedInstance();
        IntegrationLogger::sharedInstance()->setForwardingSink(sink_);
    }
    ~LogLines() { IntegrationLogger::sharedInstance()->setForwardingSink(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // The lines written since the last call, in order; a record is
    // "[S|...|<level>|<time>|<code>|<message>|E]".
    std::vector<std::string> take()
    {
        IntegrationLogger::sharedInstance()->drainForwarding();
        std::vector<std::string> lines;
        for (const auto& record : sink_->take()) {
            std::vector<std::string> fields;
            std::string::size_type start = 0, bar;
            while ((bar = record.find('|', start)) != std::string::npos) {
                fields.push_back(record.substr(start, bar - start));
                start = bar + 1;
            }
            if (fields.size() >= 4)
                lines.push_back(fields[fields.size() - 4] + "|" + fields[fields.size() - 2] + "|" + fields.back());
        }
        return lines;
    }

private:
    struct Sink : LogForwardingSink {
        bool isConnected() const override { return true; }
        void sendLogRecord(const std::string&, const std::string& record) override
        {
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        std::vector<std::string> take()
        {
            std::lock_guard lock(mutex);
            return std::exchange(records, {});
        }
        std::mutex mutex;
        std::vector<std::string> records;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// The client trusts the fixture's CA and connects directly.
inline void useFixtureCa()
{
    auto& options = NetHttpManager::defaultOptions();
    options.caFile = curalis::testing::HttpFixture::caFile().string();
    options.proxy = std::string();
}

inline std::string xmlDocument(const std::vector<std::pair<std::string, std::string>>& elements)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DATA>";
    for (const auto& [name, value] : elements)
        xml += value.empty() ? "<" + name + "/>" : "<" + name + ">" + value + "</" + name + ">";
    return xml + "</DATA>\n";
}

inline curalis::testing::ScriptedAnswer xmlAnswer(const std::string& body, int status = 200)
{
    curalis::testing::ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.contentType = "application/xml";
    return answer;
}

}  // namespace webtest
