/*
 * Wraps one libzknet client object behind a shared mutex. Every call into the object goes through
 * withClient under a shared lock, while initialize, shutdownChannel and closeTask swap or delete
 * it under the exclusive lock, so a deletion waits for running calls to finish. Binary messages
 * arrive on the library's read threads and are reassembled in callbackRead under a separate mutex.
 * Whole messages are copied onto a lazily made serial data queue, decoded as records there and
 * handed to the virtual receiveDataReady. Tear-down goes either through closeChannel's close
 * queue, which also frees the library, or through shutdownChannel, which then waits for the data
 * queue; once shutdownChannel sets _is_terminate, a later closeTask skips its deletion.
 */
#include "gateway/FVZKNetChannelInstance.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "TextUtil.h"
#include "model/ModuleLog.h"

namespace {

// Copies eight bytes with memcpy, so p need not be aligned; the value comes out in the host's byte
// order.
std::int64_t readI64(const std::uint8_t* p)
{
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Same as readI64 with four bytes: unaligned reads are allowed and the host's byte order is used.
std::uint32_t readU32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

FVZKNetChannelInstance::FVZKNetChannelInstance(ZKNetLibrary& library, std::string libraryFile)
    : library_(library), libraryFile_(std::move(libraryFile))
{
}

// Subclass destructors call shutdownChannel first, so this second call normally finds no object to
// delete.
FVZKNetChannelInstance::~FVZKNetChannelInstance() { shutdownChannel(); }

void FVZKNetChannelInstance::shutdownChannel()
{
    {
        std::unique_lock lock(clientMutex_);
        if (_zknet_instance) {
            _is_terminate = true;
            library_.DeleteZKNetCL(_zknet_instance);
            _zknet_instance = nullptr;
        }
    }
    // Runs after the lock is released and after the object is gone, so no read callback posts new
    // records while this waits for the ones already queued.
    drainReceivedData();
}

bool FVZKNetChannelInstance::initialize()
{
    // Cleared so that a later closeTask deletes the new object again.
    _is_terminate = false;
    library_.LoadLibrary(libraryFile_.c_str());  // a failure shows as no object
    ZKNetCL* made = library_.NewZKNetCL();
    ZKNetCL* replaced = nullptr;
    {
        // The exclusive lock waits for every running withClient call, so once the pointer is
        // swapped no call can still be using the old object; it is deleted after the lock is
        // released.
        std::unique_lock lock(clientMutex_);
        replaced = _zknet_instance;
        _zknet_instance = made;
    }
    if (replaced) library_.DeleteZKNetCL(replaced);
    // Registered on each initialize with a null user context; logCallback is static and needs
    // none.
    library_.RegisterLogCallback(&FVZKNetChannelInstance::logCallback, ZKNETCL_LOG_INFO, nullptr);
    if (made) {
        moduleLog(1, "0", "[ZKNet] library load : %s", ZKNetCL::Version());
    } else {
        moduleLog(1, "0", "[ZKNet] library load Fail");
        // What the loader said, so a broken installation does not read as a
        // failed join.
        if (const std::string why = library_.loadError(); !why.empty())
            moduleLog(3, "0", "[ZKNet] library load error : %s", curalis::text::forLogLine(why).c_str());
    }
    return made != nullptr;
}

bool FVZKNetChannelInstance::setConfig(const FVZKNetServerConfigure& configure)
{
    configure_ = configure;
    return true;
}

bool FVZKNetChannelInstance::hasClient() const
{
    return withClient([](ZKNetCL* client) { return client != nullptr; });
}

bool FVZKNetChannelInstance::setSocket(int fd)
{
    // Descriptor 0 and negative values are rejected before the object is even checked.
    if (fd < 1) return false;
    return withClient([&](ZKNetCL* client) {
        if (!client) return false;
        // Recorded inside the shared lock, so the object cannot be deleted between storing the
        // number and handing it over.
        _proxy_socket = fd;
        client->SetSocket(fd);
        return true;
    });
}

void FVZKNetChannelInstance::clearSocket()
{
    // The descriptor belongs to the client object since setSocket; closing
    // it here as well would close a number that may already be reused.
    _proxy_socket = -1;
}

int FVZKNetChannelInstance::connect()
{
    return withClient([&](ZKNetCL* client) {
        if (!client) return -1;
        // Join takes the port as text, so port 443 becomes "443"; the phase space type is narrowed
        // to char, and the false argument keeps P2P off.
        const std::string port = std::to_string(configure_.port);
        return client->Join(configure_.serverAddr.c_str(), port.c_str(), configure_.roomId.c_str(),
                            static_cast<char>(configure_.phaseSpaceType), configure_.userId.c_str(),
                            configure_.userInfo.c_str(), false, kConnectTimeoutMs);
    });
}

int FVZKNetChannelInstance::disconnectBySelf(bool disjoin)
{
    return withClient([&](ZKNetCL* client) {
        if (!client) return -1;
        // Without disjoin nothing reaches the library and 0 comes back even though a client
        // exists.
        if (!disjoin) return 0;
        return client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
    });
}

int FVZKNetChannelInstance::disconnectByException()
{
    return withClient([](ZKNetCL* client) {
        if (!client) return -1;
        // The same FLUSH disjoin as disconnectBySelf, differing only in the last argument being
        // true.
        return client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, true);
    });
}

bool FVZKNetChannelInstance::closeChannel()
{
    // The close task runs on the serial close queue, so two close tasks never overlap.
    _zknet_instance_close_queue.post([this] { closeTask(); });
    // False when kCloseWait passes first; the task can still run after that.
    return _zknet_instance_close_sem.waitFor(kCloseWait);
}

void FVZKNetChannelInstance::closeTask()
{
    {
        std::unique_lock lock(clientMutex_);
        // Skipped when shutdownChannel already set _is_terminate or there is no object; unlike
        // shutdownChannel, this path also frees the library.
        if (_zknet_instance && !_is_terminate) {
            std::fprintf(stderr, "===================================\n");
            std::fprintf(stderr, "ZKNet Channel Close, serverid : %s\n", configure_.serverId.c_str());
            std::fprintf(stderr, "===================================\n");
            _is_terminate = true;
            library_.DeleteZKNetCL(_zknet_instance);
            library_.FreeLibrary();
            _zknet_instance = nullptr;
        }
    }
    // Signalled in every case: a caller never waits out the limit for a
    // channel that had nothing to close.
    _zknet_instance_close_sem.signal();
}

int FVZKNetChannelInstance::writeText(char type, const char* text)
{
    return withClient([&](ZKNetCL* client) {
        if (!client) return -1;
        return client->WriteText(type, text, 0, 0, nullptr, 0);
    });
}

int FVZKNetChannelInstance::writeBinary(char type, const char* bytes, int size)
{
    return withClient([&](ZKNetCL* client) {
        if (!client) return -1;
        // WriteBinary takes a non-const pointer, which is why the const is cast away.
        return client->WriteBinary(type, const_cast<char*>(bytes), size, 0, 0, nullptr, 0);
    });
}

void FVZKNetChannelInstance::callbackRead(ZKNet::ORDER::TYPE order, const char* data, int size)
{
    // A null pointer or a size of 0 or less counts as an empty piece: for (null, 5), length is 0
    // and end equals data, so nothing is appended.
    const std::size_t length = data && size > 0 ? static_cast<std::size_t>(size) : 0;
    const char* end = length ? data + length : data;
    std::vector<char> whole;
    {
        std::lock_guard lock(storeMutex_);
        const int number = static_cast<int>(order);
        // A whole message drops any half-built one. Example: FIRST stores A with order 1, a piece
        // numbered 2 appends B and sets order 2, and LAST appends C and moves A+B+C out for
        // decoding. A piece skipping a number, such as 4 after 2, lands in the reset branch unless
        // it is a WHOLE, FIRST or LAST piece.
        if (number == ZKNet::ORDER::WHOLE) {
            whole.assign(data, end);
            _store_data.clear();
            _store_order = -1;
        } else if (number == ZKNet::ORDER::FIRST) {
            // A new FIRST piece replaces whatever was stored before it.
            _store_data.assign(data, end);
            _store_order = 1;
            return;
        } else if (_store_order >= 1 && number == _store_order + 1) {
            _store_data.insert(_store_data.end(), data, end);
            ++_store_order;
            return;
        } else if (number == ZKNet::ORDER::LAST && _store_order >= 1) {
            _store_data.insert(_store_data.end(), data, end);
            // swap hands the buffer to whole and leaves _store_data empty for the next message.
            whole.swap(_store_data);
            _store_order = -1;
        } else {
            // A gap, or a last piece of a message whose start never came:
            // nothing that was stored can become a whole message.
            _store_data.clear();
            _store_order = -1;
            return;
        }
    }
    // Called outside storeMutex_, so posting to the data queue does not hold up other read
    // callbacks.
    processCallbackData(whole.data(), whole.size());
}

void FVZKNetChannelInstance::processCallbackData(const char* data, std::size_t size)
{
    // The bytes are copied because data points into whole, a local that ends with callbackRead;
    // the shared_ptr keeps the copy alive for the posted task.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
    // Decoding and delivery run on one serial queue, so receiveDataReady sees records in the order
    // they were posted.
    dataQueue().post([this, bytes] {
        auto record = decodeReceivedRecord(bytes->data(), bytes->size());
        if (!record) return;
        receiveDataReady(record->text, record->size, record->token, record->payload);
    });
}

void FVZKNetChannelInstance::receiveDataReady(const std::string&, std::uint32_t, std::int64_t,
                                              const std::vector<std::uint8_t>&)
{
}

std::optional<FVZKNetChannelInstance::ReceivedRecord> FVZKNetChannelInstance::decodeReceivedRecord(
    const std::uint8_t* data, std::size_t size)
{
    // At least 250 bytes, the payload offset, are needed even for a record whose payload is empty.
    if (!data || size < kRecordPayloadOffset) return std::nullopt;
    ReceivedRecord record;
    record.token = readI64(data);
    record.size = readU32(data + 8);
    // Summed in 64 bits so a size field near 4294967295 cannot wrap. A size of 10 needs at least
    // 260 bytes in all; bytes after 250 + size are ignored.
    if (static_cast<std::uint64_t>(kRecordPayloadOffset) + record.size > size) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(data + kRecordTextOffset);
    // The text field spans offsets 12 to 141, and 130 bytes with no zero are rejected; bytes 142
    // to 249 are never read.
    const std::size_t textLength = ::strnlen(text, kRecordTextSize);
    if (textLength == kRecordTextSize) return std::nullopt;
    record.text.assign(text, textLength);
    record.payload.assign(data + kRecordPayloadOffset, data + kRecordPayloadOffset + record.size);
    return record;
}

curalis::platform::SerialExecutor& FVZKNetChannelInstance::dataQueue()
{
    std::lock_guard lock(dataQueueMutex_);
    // Made on first use under dataQueueMutex_, since read threads reach here through
    // processCallbackData.
    if (!_zknet_instance_data_queue)
        _zknet_instance_data_queue =
            std::make_unique<curalis::platform::SerialExecutor>("com.talmoro.fv.qx.clipboard.queue");
    return *_zknet_instance_data_queue;
}

void FVZKNetChannelInstance::drainReceivedData()
{
    curalis::platform::SerialExecutor* queue = nullptr;
    {
        std::lock_guard lock(dataQueueMutex_);
        // Only the pointer is taken under the mutex; waiting outside it leaves read threads free
        // to post meanwhile.
        queue = _zknet_instance_data_queue.get();
    }
    // An empty task run with sync returns once every task posted earlier on the serial queue has
    // run. With no queue yet, nothing was ever posted.
    if (queue) queue->sync([] {});
}

std::int64_t FVZKNetChannelInstance::loggerLevel(int libraryLevel)
{
    switch (libraryLevel) {
    case ZKNETCL_LOG_VERBOSE:
    case ZKNETCL_LOG_DEBUG: return 0;
    case ZKNETCL_LOG_INFO: return 1;
    case ZKNETCL_LOG_WARN: return 2;
    case ZKNETCL_LOG_ERROR: return 3;
    default: return 1;
    }
}

void FVZKNetChannelInstance::logCallback(const char* tag, const char*, int, ZKNETCL_LOG_LEVEL level,
                                         const char* message, void*)
{
    // The library's lines carry what the relay sent: one line each, of a
    // bounded length.
    std::string line = "[";
    // forLogLine is applied to both parts, and a null tag or message is written as "(null)".
    line += tag ? curalis::text::forLogLine(tag) : "(null)";
    line += "] ";
    line += message ? curalis::text::forLogLine(message) : "(null)";
    moduleLogText(loggerLevel(level), "0", line);
}
