// The session object's block stream over the path's I/O callbacks.
//
// With encryption on, every piece of data travels as blocks:
//
//   Index  Description
//   0      plaintext length L, int32 in host byte order, 1..4096
//   4      L + P bytes: the plaintext and P zero bytes (P = (16 - L % 16) % 16),
//          AES-256, each 16-byte block on its own (ECB)
//
// Both directions use the same key: the first 32 bytes of the key text,
// which MakeSession(Ex) derives from the session identifier (SHA-256 of the
// GUID field's first 64 bytes as lower-case hex, the first 32 characters
// scrambled) and SetEncKey may replace. The format carries no integrity
// and the key follows from the identifier: it is an obfuscation that old
// peers speak; confidentiality comes from real TLS (comm bit 4).
#include "ZKNet4.h"

#include "Ceilings.h"
#include "Scramble.h"
#include "ZKNetSocket.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>
#include <mbedtls/platform_util.h>

namespace {

// The ciphers' chain text; ECB does not use it.
const char kChain[32] = {};

int paddedLength(int n) { return (n + 15) & ~15; }

bool nonBlockOn(_tagPD45Option* option) { return std::atomic_ref<int32_t>(option->nonBlock).load() != 0; }

} // namespace

void CZKNet4::encBitCrossWise(char* buffer, int length) { pd45Scramble(buffer, length); }

void CZKNet4::decBitCrossWise(char* buffer, int length) { pd45Scramble(buffer, length); }

// ------------------------------------------------------------ keys

void CZKNet4::Encryption(const char* guidField)
{
    unsigned char digest[32];
    Sha256::sha256_32byte(reinterpret_cast<const unsigned char*>(guidField), digest);
    std::lock_guard<std::mutex> hold(cipherLock_);
    wipeKey();
    Sha256::byte_array_to_str(digest, keyText_, 32);
    encBitCrossWise(keyText_, 32);
    mbedtls_platform_zeroize(digest, sizeof digest);
}

void CZKNet4::SetEncKey(const char* key, int length)
{
    {
        std::lock_guard<std::mutex> hold(cipherLock_);
        wipeKey();
        // A null key or a length below 1 installs the empty key: the key
        // text stays zeroed.
        const int n = !key || length < 0 ? 0 : length > 32 ? 32 : length;
        if (n > 0)
            std::memcpy(keyText_, key, static_cast<size_t>(n));
    }
    encryption_.store(1);
    keySet_.store(1);
    log_->Send(LOG_INFO, "Key Setting Complete.");
}

void CZKNet4::CreateAes(int force)
{
    if (!encryption_.load()) {
        log_->Send(LOG_INFO, "[KEY] CreateAes Not Use.");
        return;
    }
    if ((login_.commMode & PD45_COMM_REALSSL) && force != 1) {
        log_->Send(LOG_INFO, "[KEY] CreateAes Not Use.");
        encryption_.store(0);
        return;
    }
    // A new pair replaces the old one whole; a reader or writer still
    // holding the old pair finishes its block with it.
    auto made = std::make_shared<Ciphers>();
    bool renewed;
    {
        std::lock_guard<std::mutex> hold(cipherLock_);
        made->encryptor.MakeKey(keyText_, kChain, 32, 16);
        made->decryptor.MakeKey(keyText_, kChain, 32, 16);
        renewed = ciphers_ != nullptr;
        ciphers_ = std::move(made);
    }
    log_->Send(LOG_INFO, "%s", renewed ? "[KEY] Re CreateAes Success" : "[KEY] New CreateAes Success");
}

std::shared_ptr<CZKNet4::Ciphers> CZKNet4::ciphers()
{
    std::lock_guard<std::mutex> hold(cipherLock_);
    return ciphers_;
}

bool CZKNet4::hasCiphers() { return ciphers() != nullptr; }

void CZKNet4::sessionKey(char* out32) const { std::memcpy(out32, keyText_, 32); }

// ------------------------------------------------------------ write

// Reads and writes from inside a host callback are refused: the callback's
// thread may be the one they would wait for (the reconnect worker that
// brings a read's line back, a reader or writer whose lock the thread holds
// already).
int CZKNet4::refusedInCallback(const char* call)
{
    log_->Send(LOG_ERROR, "%s refused: called from inside a callback of the library", call);
    return RefusedInCallback;
}

int CZKNet4::Write(char* data, int length)
{
    if (length < 0 || (!data && length > 0))
        return -10;
    if (HostCallback::active())
        return refusedInCallback("Write");
    if (!nonBlockOn(option_))
        return writeNow(data, length, false);
    // Non-block mode: always under the write lock (the write-check thread
    // may start at any moment).
    std::lock_guard<std::mutex> hold(writeLock_);
    const int32_t status = std::atomic_ref<int32_t>(option_->reconnectStatus).load();
    if (status == 4)
        reconnecting_ = true;
    else if (status == 2)
        reconnecting_ = false;
    if (reconnecting_ && length > 0) {
        if (!queueForLater(data, length))
            return -10;
        // The queued bytes go out once the tunnel runs again, also when no
        // write failed before (a read or the line check saw the cut).
        startWriteCheck();
        setStepError(21);
        return -10;
    }
    if (writePending_.load() && writeQueue_->getSize() > 0) {
        if (resendQueue() != 0) {
            // The line went again: this write's bytes wait behind the
            // queue, as while reconnecting (-10 says they were kept).
            if (length > 0 && !queueForLater(data, length))
                return -10;
            startWriteCheck();
            setStepError(22);
            return -10;
        }
    }
    writePending_.store(0);
    return writeNow(data, length, true);
}

// Appends to the write queue for the write-check thread; false (logged)
// when the queue cannot take the bytes.
bool CZKNet4::queueForLater(const char* data, int length)
{
    if (writeQueue_->getFreeSize() < length && !growWriteQueue(length)) {
        setStepError(21);
        log_->Send(LOG_ERROR, "Write : queue of %d bytes full", writeQueue_->getSize());
        return false;
    }
    writeQueue_->add(data, length);
    writePending_.store(1);
    return true;
}

bool CZKNet4::growWriteQueue(int length)
{
    const int64_t capacity = static_cast<int64_t>(writeQueue_->getSize()) + length + QueueSize;
    if (capacity > INT32_MAX / 2)
        return false;
    auto* grown = new (std::nothrow) CZKQueue;
    if (!grown || grown->init(static_cast<int>(capacity)) != 0 || grown->copy(writeQueue_) != 0) {
        delete grown;
        return false;
    }
    delete writeQueue_;
    writeQueue_ = grown;
    writeQueueSize_ = static_cast<int32_t>(capacity);
    return true;
}

// Sends what waits in the write queue; the caller holds the write lock.
// Bytes leave the queue as they are sent, so a failure part-way resends
// only the rest. A piece whose write fails leaves it too: only non-block
// writes over the tunnel are queued, and there the tunnel keeps what it
// could not send (its resend queue, or its pending bytes that go first on
// the next write).
int CZKNet4::resendQueue()
{
    void* context = ioContext_.load();
    PD_IO_WRITE write = ioWrite_.load();
    const bool encrypted = encryption_.load() != 0;
    std::vector<char> piece(static_cast<size_t>(encrypted ? BlockMax : QueueSize));
    while (writeQueue_->getSize() > 0) {
        const int n = writeQueue_->read(piece.data(), static_cast<int>(piece.size()));
        if (n <= 0)
            break;
        const int rc = encrypted ? writeBlocks(piece.data(), n, nullptr) : write(context, piece.data(), n);
        writeQueue_->del(n);
        if (rc != 0)
            return -10;
    }
    log_->Send(LOG_INFO, "%s", encrypted ? "ReConnectSend USESSL Success!!" : "ReConnectSend Success!!");
    writeQueue_->clear();
    return 0;
}

// Encrypted blocks of at most 4096 bytes; 0, or -10 after a failed block
// (*sent: the bytes of the blocks that went out before it).
int CZKNet4::writeBlocks(const char* data, int length, int* sent)
{
    const std::shared_ptr<Ciphers> pair = ciphers();
    if (!pair) {
        // Encryption asked for but no cipher made: never send plaintext.
        log_->Send(LOG_ERROR, "Write : encryption on, no cipher made");
        if (sent)
            *sent = 0;
        return -10;
    }
    void* context = ioContext_.load();
    PD_IO_WRITE write = ioWrite_.load();
    char block[4 + BlockMax];
    char plain[BlockMax];
    int result = 0;
    int offset = 0;
    while (offset < length) {
        const int32_t chunk = length - offset < BlockMax ? length - offset : BlockMax;
        const int size = paddedLength(chunk);
        std::memcpy(block, &chunk, 4);
        std::memcpy(plain, data + offset, static_cast<size_t>(chunk));
        std::memset(plain + chunk, 0, static_cast<size_t>(size - chunk));
        pair->encryptor.Encrypt_AES(plain, block + 4, static_cast<size_t>(size), Talmoro::CRijndael::ECB);
        const int rc = write(context, block, 4 + size);
        offset += chunk;
        if (rc != 0) {
            result = -10;
            break;
        }
    }
    mbedtls_platform_zeroize(plain, sizeof plain);
    if (sent)
        *sent = offset;
    return result;
}

// A write through the path; in non-block mode over the tunnel a failure
// keeps what did not go out for the write-check thread.
int CZKNet4::writeNow(char* data, int length, bool nonBlock)
{
    const bool tunnel = nonBlock && (login_.commMode & PD45_COMM_RECONNECT);
    if (!encryption_.load()) {
        const int rc = ioWrite_.load()(ioContext_.load(), data, length);
        if (rc != 0) {
            setStepError(23);
            writePending_.store(1);
            if (tunnel)
                startWriteCheck();
        }
        return rc;
    }
    int sent = 0;
    if (writeBlocks(data, length, &sent) == 0)
        return 0;
    setStepError(23);
    // The failed block stays with the tunnel; the bytes after it wait here.
    if (tunnel && sent < length) {
        writePending_.store(1);
        if (writeQueue_->getFreeSize() < length - sent)
            growWriteQueue(length - sent);
        writeQueue_->add(data + sent, length - sent);
        startWriteCheck();
        log_->Send(LOG_INFO, "None Block Write Return : ret=[%d], wanted=[%d], offset=[%d]", -10, length - sent, sent);
    } else if (tunnel) {
        writePending_.store(1);
        startWriteCheck();
    }
    return -10;
}

// ------------------------------------------------------------ write check

void CZKNet4::startWriteCheck()
{
    std::lock_guard<std::mutex> hold(writeCheckLock_);
    if (writeCheckRunning_ || writeCheckStop_)
        return;
    if (writeCheckHandle_) {
        // The last one has ended (it clears the running flag last).
        WaitForSingleObject(writeCheckHandle_, PD45_INFINITE_WAIT);
        CloseHandle(writeCheckHandle_);
        writeCheckHandle_ = nullptr;
    }
    writeCheckRunning_ = true;
    if (!Create_Thread(writeCheckHandle_, writeCheckThread, this)) {
        CloseHandle(writeCheckHandle_);
        writeCheckHandle_ = nullptr;
        writeCheckRunning_ = false;
    }
}

void* CZKNet4::writeCheckThread(void* self)
{
    static_cast<CZKNet4*>(self)->runWriteCheck();
    return nullptr;
}

void CZKNet4::runWriteCheck()
{
    log_->Send(LOG_INFO, "TH_NoneBlockWriteCheck Start");
    for (;;) {
        const int32_t status = std::atomic_ref<int32_t>(option_->reconnectStatus).load();
        if (status == 3)
            break;
        bool sent = false;
        if (status == 2) {
            {
                std::lock_guard<std::mutex> hold(writeLock_);
                if (!writePending_.load())
                    break;
            }
            log_->Send(LOG_INFO, "None Block Write Check Run : %d", writePending_.load());
            sent = Write(nullptr, 0) == 0;
        }
        if (sent)
            break;
        std::unique_lock<std::mutex> hold(writeCheckLock_);
        if (writeCheckWake_.wait_for(hold, std::chrono::milliseconds(1000), [&] { return writeCheckStop_; }))
            break;
    }
    log_->Send(LOG_INFO, "TH_NoneBlockWriteCheck End");
    std::lock_guard<std::mutex> hold(writeCheckLock_);
    writeCheckRunning_ = false;
}

void CZKNet4::askWriteCheckToStop()
{
    {
        std::lock_guard<std::mutex> hold(writeCheckLock_);
        writeCheckStop_ = true;
    }
    writeCheckWake_.notify_all();
}

void CZKNet4::stopWriteCheck()
{
    askWriteCheckToStop();
    void* handle;
    {
        std::lock_guard<std::mutex> hold(writeCheckLock_);
        handle = writeCheckHandle_;
        writeCheckHandle_ = nullptr;
    }
    if (handle) {
        WaitForSingleObject(handle, PD45_INFINITE_WAIT);
        CloseHandle(handle);
    }
}

// ------------------------------------------------------------ read

int CZKNet4::deliverPlain(char* buffer, int length)
{
    const int n = length < plainCount_ ? length : plainCount_;
    std::memcpy(buffer, plain_ + plainOffset_, static_cast<size_t>(n));
    plainOffset_ += n;
    plainCount_ -= n;
    return n;
}

int CZKNet4::Read(char* buffer, int length)
{
    if (length <= 0 || !buffer)
        return 0;
    if (HostCallback::active())
        return refusedInCallback("Read");
    if (encryption_.load())
        return readEncrypted(buffer, length);
    if (stagedCount_ > 0) {
        const int n = length < stagedCount_ ? length : stagedCount_;
        std::memcpy(buffer, staging_ + stagedOffset_, static_cast<size_t>(n));
        stagedOffset_ += n;
        stagedCount_ -= n;
        return n;
    }
    const int rc = ioRead_.load()(ioContext_.load(), staging_, StagingSize);
    if (rc < 1) {
        setStepError(13);
        log_->Send(LOG_ERROR, "Result : Read Fail. %d [%s]", rc, TalmErrorNo::GetReadError(rc));
        return rc;
    }
    const int got = rc < StagingSize ? rc : StagingSize;
    const int n = length < got ? length : got;
    std::memcpy(buffer, staging_, static_cast<size_t>(n));
    stagedOffset_ = n;
    stagedCount_ = got - n;
    return n;
}

int CZKNet4::readEncrypted(char* buffer, int length)
{
    if (plainCount_ > 0 && readState_ == 0)
        return deliverPlain(buffer, length);

    void* context = ioContext_.load();
    PD_IO_READ read = ioRead_.load();
    PD_IO_READABLE readable = ioReadable_.load();
    const bool nonBlock = nonBlockOn(option_);
    const bool tunnel = (login_.commMode & PD45_COMM_RECONNECT) != 0;
    const std::shared_ptr<Ciphers> pair = ciphers();

    char cipher[BlockMax];
    int32_t blockLength = 0;
    int have = 0;
    if (readState_ == 2) {
        // Resume inside the ciphertext of a block whose length was read.
        blockLength = savedBlockLength_;
        have = savedCount_;
        std::memcpy(cipher, saveBuffer_.get(), static_cast<size_t>(have));
    } else {
        unsigned char field[4];
        int got = 0;
        if (nonBlock && readState_ == 1) {
            got = savedCount_;
            std::memcpy(field, saveBuffer_.get(), static_cast<size_t>(got));
        }
        readState_ = 0;
        savedCount_ = 0;
        while (got < 4) {
            const int rc = read(context, reinterpret_cast<char*>(field) + got, 4 - got);
            if (rc < 1) {
                if (got > 0 && nonBlock && saveBuffer_) {
                    std::memcpy(saveBuffer_.get(), field, static_cast<size_t>(got));
                    savedCount_ = got;
                    readState_ = 1;
                    log_->Send(LOG_ERROR, "None Block Read Return #1 : ret=[%d], len=[%d], offset=[%d]", rc, 4, got);
                }
                setStepError(13);
                return -6;
            }
            got += rc;
        }
        std::memcpy(&blockLength, field, 4);
        if (blockLength < 1 || blockLength > BlockMax) {
            setStepError(14);
            log_->Send(LOG_ERROR, "Recv Error : Buffer Size Error. [%d / %d]", blockLength, BlockMax);
            return -7;
        }
    }
    readState_ = 0;
    savedCount_ = 0;
    const int size = paddedLength(blockLength);

    // The block's length and what came of its ciphertext stay for the next
    // read: dropped, the next read took the rest of the ciphertext for the
    // next block's length and handed out bytes from inside this block.
    auto saveCipher = [&](int rc, const char* line) {
        if (!saveBuffer_)
            saveBuffer_.reset(new char[BlockMax]());
        std::memcpy(saveBuffer_.get(), cipher, static_cast<size_t>(have));
        savedCount_ = have;
        savedBlockLength_ = blockLength;
        readState_ = 2;
        log_->Send(LOG_ERROR, line, rc, size, have);
    };
    // Each wait for ciphertext has 4 s and a block may miss 61 of them; the
    // block's ciphertext as a whole comes within the ceiling (the time those
    // misses take), so a peer that sends a byte just inside each wait does
    // not hold the read for as many waits as the block has bytes.
    const Pd45Deadline whole(pd45Ceilings().blockMs);
    int misses = 0;
    while (have < size) {
        const int waitMs = whole.within(4000);
        const int ready = waitMs > 0 ? readable(context, waitMs / 1000, waitMs % 1000 * 1000) : 0;
        if (ready < 1 || whole.passed()) {
            if (++misses >= 62 || whole.passed()) {
                if (whole.passed())
                    log_->Send(LOG_ERROR, "Read : the block did not come whole within %d ms", pd45Ceilings().blockMs);
                // In every mode: the line may still bring the rest.
                saveCipher(ready, "None Block Read Return #2 : ret=[%d], len=[%d], offset=[%d]");
                setStepError(12);
                return BlockKept;
            }
            continue;
        }
        const int rc = read(context, cipher + have, size - have);
        if (rc < 1) {
            // A failed read ends a blocking session's line; in non-block
            // mode over the tunnel the line comes back.
            if (nonBlock && tunnel)
                saveCipher(rc, "None Block Read Return #3 : ret=[%d], len=[%d], offset=[%d]");
            setStepError(13);
            return -10;
        }
        have += rc;
    }
    if (!pair) {
        // Encryption on without a cipher: the block cannot be opened.
        setStepError(13);
        log_->Send(LOG_ERROR, "Read : encryption on, no cipher made");
        return -10;
    }
    pair->decryptor.Decrypt_AES(cipher, plain_, static_cast<size_t>(size), Talmoro::CRijndael::ECB);
    plainOffset_ = 0;
    plainCount_ = blockLength;
    return deliverPlain(buffer, length);
}

void CZKNet4::ResetReadState()
{
    plainCount_ = 0;
    plainOffset_ = 0;
    stagedCount_ = 0;
    stagedOffset_ = 0;
    readState_ = 0;
    savedCount_ = 0;
    savedBlockLength_ = 0;
    exactSaved_ = 0;
    exactCount_ = 0;
}

int CZKNet4::ReadExact(char* buffer, int length, int, int)
{
    if (length <= 0)
        return 0;
    // Nowhere to put the bytes: the request fails before any is read.
    if (!buffer)
        return -3;
    if (HostCallback::active())
        return refusedInCallback("ReadExact");
    const bool nonBlock = nonBlockOn(option_);
    int got = 0;
    if (exactSaved_ && exactCount_ > 0) {
        // A shorter request takes what it asks for; the rest stays saved.
        got = exactCount_ < length ? exactCount_ : length;
        std::memcpy(buffer, exactBuffer_.get(), static_cast<size_t>(got));
        std::memmove(exactBuffer_.get(), exactBuffer_.get() + got, static_cast<size_t>(exactCount_ - got));
        exactCount_ -= got;
        exactSaved_ = exactCount_ > 0;
    }
    while (got < length) {
        const int rc = Read(buffer + got, length - got);
        if (rc < 1) {
            // What was read stays for the next call where the stream goes
            // on: in non-block mode over the tunnel, and after a block that
            // did not come whole in time (kept for the next read).
            if (got > 0 && ((nonBlock && (login_.commMode & PD45_COMM_RECONNECT)) || rc == BlockKept)) {
                const int keep = got + exactCount_;
                if (!exactBuffer_ || exactCapacity_ < keep) {
                    std::unique_ptr<char[]> grown(new char[static_cast<size_t>(keep) + 1]);
                    if (exactCount_ > 0)
                        std::memcpy(grown.get() + got, exactBuffer_.get(), static_cast<size_t>(exactCount_));
                    exactBuffer_ = std::move(grown);
                    exactCapacity_ = keep + 1;
                } else if (exactCount_ > 0) {
                    std::memmove(exactBuffer_.get() + got, exactBuffer_.get(), static_cast<size_t>(exactCount_));
                }
                std::memcpy(exactBuffer_.get(), buffer, static_cast<size_t>(got));
                exactCount_ = keep;
                exactSaved_ = 1;
                log_->Send(LOG_ERROR, "None Block ReadExact Return : ret=[%d], len=[%d], offset=[%d]", rc, length, got);
            }
            return -3;
        }
        got += rc;
    }
    return 0;
}

int CZKNet4::IsReadable(int seconds, int microseconds)
{
    if (HostCallback::active())
        return refusedInCallback("IsReadable");
    if (plainCount_ > 0)
        return plainCount_;
    if (stagedCount_ > 0)
        return stagedCount_;
    // The wait as the path takes it: no part below 0, whole seconds of
    // microseconds carried into the seconds (the longest wait stays
    // INT_MAX seconds), so no transport meets a sum past an int.
    if (seconds < 0)
        seconds = 0;
    if (microseconds < 0)
        microseconds = 0;
    const int64_t whole = static_cast<int64_t>(seconds) + microseconds / 1000000;
    seconds = whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
    microseconds %= 1000000;
    return ioReadable_.load()(ioContext_.load(), seconds, microseconds);
}
