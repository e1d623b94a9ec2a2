/*
 * Loads a voice codec plug-in at run time with dlopen and wraps its nine entry points behind
 * int-returning calls. It keeps one encoder under encode_lock_, a decoder per member tag under
 * decode_lock_, and under echo_lock_ an echo canceller plus an EchoData store of decoded frames
 * per tag. StoreEchoCancelData fills a member's store, and EchoCancel takes one frame from every
 * non-empty store as far-end reference, then returns it to that store's free list. Each member
 * table holds at most kMaxMembers, and a newcomer evicts the member with the smallest use count.
 * LoadLibrary comes first, InitLibrary makes the encoder, and FreeLibrary (also run by the
 * destructor) deletes every handle before dlclose.
 */
#include "zk_voice_net.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "log.h"

namespace {

constexpr int kEncodeFailed = -11;
constexpr int kDecodeFailed = -12;
constexpr int kEchoCancelFailed = -13;
constexpr int kNoEntry = -4;

// dlsym yields null for an absent symbol; LoadLibrary checks all nine results together after
// resolving them.
template <typename F> F Resolve(void* library, const char* name) { return reinterpret_cast<F>(dlsym(library, name)); }

// The member of a table used longest ago (end() when it is empty).
template <typename Table> typename Table::iterator Oldest(Table& table)
{
    // std::map iterates by ascending tag, so on equal counts the lowest tag wins; with tag 3 used
    // at 7 and tag 9 used at 2, tag 9 is returned.
    return std::min_element(table.begin(), table.end(),
                            [](const auto& x, const auto& y) { return x.second.used < y.second.used; });
}

}  // namespace

// ---- EchoData ------------------------------------------------------------------------------

ZKVoiceNet::EchoData::EchoData()
{
    // Five buffers are ready before the first frame; allocated_ counts every buffer made for this
    // member, these included.
    for (int i = 0; i < 5; ++i) {
        free_.push_back(new char[kFrameBytes]);
        ++allocated_;
    }
}

ZKVoiceNet::EchoData::~EchoData()
{
    // Only buffers sitting in either queue are freed here; one taken by GetData belongs to its
    // caller until EndData.
    ClearQueue(data_);
    ClearQueue(free_);
}

void ZKVoiceNet::EchoData::ClearQueue(std::deque<char*>& queue)
{
    for (char* buffer : queue)
        delete[] buffer;
    queue.clear();
}

void ZKVoiceNet::EchoData::SetData(const char* pcm)
{
    char* buffer = nullptr;
    // A full store reuses its oldest buffer, so the 51st frame overwrites the first and no more
    // than 50 frames are ever held.
    if (data_.size() >= kMaxStoredFrames) {
        buffer = data_.front();
        data_.pop_front();
    } else if (!free_.empty()) {
        buffer = free_.front();
        free_.pop_front();
    } else {
        buffer = new char[kFrameBytes];
        ++allocated_;
    }
    // Exactly kFrameBytes are read, so pcm must point at 320 bytes.
    std::memcpy(buffer, pcm, kFrameBytes);
    data_.push_back(buffer);
}

char* ZKVoiceNet::EchoData::GetData()
{
    if (data_.empty())
        return nullptr;
    char* buffer = data_.front();
    data_.pop_front();
    return buffer;
}

void ZKVoiceNet::EchoData::EndData(char* buffer)
{
    if (buffer != nullptr)
        free_.push_back(buffer);
}

// ---- ZKVoiceNet ----------------------------------------------------------------------------

ZKVoiceNet::ZKVoiceNet() = default;

ZKVoiceNet::~ZKVoiceNet()
{
    FreeLibrary();
}

int ZKVoiceNet::LoadLibrary()
{
    // Nothing is opened or changed when a plug-in is already loaded.
    if (library_ != nullptr)
        return -3;
    library_ = dlopen(kLibraryName, RTLD_LAZY);
    if (library_ == nullptr) {
        const char* why = dlerror();
        ZKLOG_W(0, "Cannot open %s: %s", kLibraryName, why != nullptr ? why : "unknown");
        return -1;
    }
    new_encoder_ = Resolve<NewEncoderFn>(library_, "NewEncoder");
    delete_encoder_ = Resolve<DeleteEncoderFn>(library_, "DeleteEncoder");
    new_decoder_ = Resolve<NewDecoderFn>(library_, "NewDecoder");
    delete_decoder_ = Resolve<DeleteDecoderFn>(library_, "DeleteDecoder");
    new_echo_canceler_ = Resolve<NewEchoCancelerFn>(library_, "NewEchoCanceler");
    delete_echo_canceler_ = Resolve<DeleteEchoCancelerFn>(library_, "DeleteEchoCanceler");
    encode_ = Resolve<EncodeFn>(library_, "Encode");
    decode_ = Resolve<DecodeFn>(library_, "Decode");
    echo_cancel_ = Resolve<EchoCancelFn>(library_, "EchoCancel");
    // On -2 library_ stays set, so a further LoadLibrary answers -3 until FreeLibrary runs.
    if (new_encoder_ == nullptr || delete_encoder_ == nullptr || new_decoder_ == nullptr ||
        delete_decoder_ == nullptr || new_echo_canceler_ == nullptr || delete_echo_canceler_ == nullptr ||
        encode_ == nullptr || decode_ == nullptr || echo_cancel_ == nullptr)
        return -2;
    return 0;
}

void ZKVoiceNet::InitLibrary(int sample_rate, int bits_per_sample)
{
    std::lock_guard<std::mutex> lock(encode_lock_);
    // A second call keeps the existing encoder but still replaces the rate, which later canceller
    // creation reads.
    if (new_encoder_ != nullptr && encoder_ == nullptr)
        encoder_ = new_encoder_();
    sample_rate_ = sample_rate;
    bits_per_sample_ = bits_per_sample;
}

// The plug-in's lengths are never trusted beyond the record (or the caller's
// 320 bytes of PCM).
void ZKVoiceNet::ClampResult(CODEC_RESULT_DATA_* result, uint32_t limit)
{
    if (result->data_length > limit)
        result->data_length = limit;
}

int ZKVoiceNet::Encode(char* pcm, int length, CODEC_RESULT_DATA_* result)
{
    if (encode_ == nullptr)
        return kNoEntry;
    std::lock_guard<std::mutex> lock(encode_lock_);
    if (encoder_ == nullptr || result == nullptr)
        return kEncodeFailed;
    // The plug-in reports failure with 0; any other value counts as success.
    if (encode_(encoder_, pcm, length, result) == 0)
        return kEncodeFailed;
    // The reported length never exceeds the 324-byte data array.
    ClampResult(result, sizeof(result->data));
    return 0;
}

int ZKVoiceNet::Decode(char* coded, int length, CODEC_RESULT_DATA_* result, unsigned tag)
{
    if (decode_ == nullptr)
        return kNoEntry;
    std::lock_guard<std::mutex> lock(decode_lock_);
    // The host's data and length go to the plug-in: no data or a negative
    // length is refused here.
    if (result == nullptr || coded == nullptr || length < 0)
        return kDecodeFailed;
    // A tag gets its decoder on its first packet; if creation fails, nothing is stored and the
    // call fails.
    auto it = decoders_.find(tag);
    if (it == decoders_.end()) {
        SpeexDecoder* decoder = new_decoder_ != nullptr ? new_decoder_() : nullptr;
        if (decoder == nullptr)
            return kDecodeFailed;
        // Eviction runs after the new decoder exists and before it is inserted, so at 256 members
        // one is dropped and the table is back at 256.
        if (decoders_.size() >= kMaxMembers)
            EvictDecoder();
        it = decoders_.emplace(tag, Used<SpeexDecoder*>{decoder, 0}).first;
    }
    // Pre-increment gives every use a distinct, rising count, so the smallest count marks the
    // member decoded least recently.
    it->second.used = ++decoder_uses_;
    if (decode_(it->second.handle, coded, length, result) == 0)
        return kDecodeFailed;
    // Decoded output is capped at one 320-byte frame.
    ClampResult(result, kFrameBytes);
    return 0;
}

void ZKVoiceNet::EvictDecoder()
{
    auto oldest = Oldest(decoders_);
    if (oldest == decoders_.end())
        return;
    ZKLOG_W(0, "%zu members with a voice decoder: the one of %u, heard from longest ago, is dropped",
            decoders_.size(), oldest->first);
    DropDecoder(oldest);
}

void ZKVoiceNet::DropDecoder(Decoders::iterator it)
{
    if (delete_decoder_ != nullptr)
        delete_decoder_(it->second.handle);
    decoders_.erase(it);
}

int ZKVoiceNet::EchoCancel(char* pcm, CODEC_RESULT_DATA_* result)
{
    if (echo_cancel_ == nullptr)
        return kNoEntry;
    std::lock_guard<std::mutex> lock(echo_lock_);
    // With no far-end frames, the near-end frame is copied through unchanged and the call returns
    // 0.
    auto copy_input = [&] {
        std::memcpy(result->data, pcm, kFrameBytes);
        result->data_length = kFrameBytes;
        result->carried = 0;
        return 0;
    };
    struct Far {
        uint32_t tag;
        SpeexEchoCanceller* canceller;
        char* frame;
    };
    std::vector<Far> used;
    // Only members whose store holds a frame take part, each giving its oldest frame.
    for (auto& [tag, canceller] : echo_cancelers_) {  // ascending tags
        auto data = echo_data_.find(tag);
        if (data == echo_data_.end())
            continue;
        char* frame = data->second.GetData();
        if (frame != nullptr)
            used.push_back({tag, canceller.handle, frame});
    }
    if (used.empty())
        return copy_input();
    char work[kFrameBytes];
    std::memcpy(work, pcm, kFrameBytes);
    int rc = 0;
    for (const Far& far : used) {
        // A failure stops the chain; frames of later members are not used but are still returned
        // below.
        if (echo_cancel_(far.canceller, work, far.frame, result) == 0) {
            rc = kEchoCancelFailed;
            break;
        }
        // One member's output is the next member's near-end frame.
        std::memcpy(work, result->data, kFrameBytes);
    }
    // Every frame taken by GetData goes back to its own member's free list, whether or not
    // cancellation failed.
    for (const Far& far : used)
        echo_data_[far.tag].EndData(far.frame);
    ClampResult(result, sizeof(result->data));
    return rc;
}

void ZKVoiceNet::StoreEchoCancelData(char* pcm, unsigned, unsigned tag)
{
    std::lock_guard<std::mutex> lock(echo_lock_);
    if (new_echo_canceler_ == nullptr || pcm == nullptr)
        return;
    auto it = echo_cancelers_.find(tag);
    if (it == echo_cancelers_.end()) {
        // The canceller uses the rate last passed to InitLibrary and works in 160-sample frames.
        SpeexEchoCanceller* canceller = new_echo_canceler_(sample_rate_, kFrameSamples);
        if (canceller == nullptr)
            return;
        if (echo_cancelers_.size() >= kMaxMembers)
            EvictEchoMember();
        it = echo_cancelers_.emplace(tag, Used<SpeexEchoCanceller*>{canceller, 0}).first;
    }
    // The count is refreshed on each stored frame, so eviction picks the member whose frames
    // stopped coming longest ago.
    it->second.used = ++echo_uses_;
    echo_data_[tag].SetData(pcm);
}

void ZKVoiceNet::EvictEchoMember()
{
    auto oldest = Oldest(echo_cancelers_);
    if (oldest == echo_cancelers_.end())
        return;
    ZKLOG_W(0, "%zu members with an echo canceller: the one of %u, heard from longest ago, is dropped",
            echo_cancelers_.size(), oldest->first);
    DropEchoMember(oldest);
}

void ZKVoiceNet::DropEchoMember(EchoCancellers::iterator it)
{
    if (delete_echo_canceler_ != nullptr)
        delete_echo_canceler_(it->second.handle);
    // The frame store goes with the canceller, so a member that returns starts with an empty
    // store.
    echo_data_.erase(it->first);
    echo_cancelers_.erase(it);
}

void ZKVoiceNet::ForgetMember(unsigned tag)
{
    {
        // The two locks are taken one after the other, never held together.
        std::lock_guard<std::mutex> lock(decode_lock_);
        auto it = decoders_.find(tag);
        if (it != decoders_.end())
            DropDecoder(it);
    }
    std::lock_guard<std::mutex> lock(echo_lock_);
    auto it = echo_cancelers_.find(tag);
    if (it != echo_cancelers_.end())
        DropEchoMember(it);
}

size_t ZKVoiceNet::DecoderCount()
{
    std::lock_guard<std::mutex> lock(decode_lock_);
    return decoders_.size();
}

size_t ZKVoiceNet::EchoCancelerCount()
{
    std::lock_guard<std::mutex> lock(echo_lock_);
    return echo_cancelers_.size();
}

void ZKVoiceNet::FreeLibrary()
{
    if (library_ == nullptr)
        return;
    // Handles are deleted through plug-in code, so this must run before dlclose unmaps it.
    uninit();
    dlclose(library_);
    library_ = nullptr;
}

void ZKVoiceNet::uninit()
{
    DestroyEncoder();
    DestroyDecoder();
    DestroyEchoCanceler();
    // Together with DestroyEchoCanceler this leaves all nine entry points null, so later coding
    // calls return -4.
    init();
}

void ZKVoiceNet::DestroyEncoder()
{
    std::lock_guard<std::mutex> lock(encode_lock_);
    if (encoder_ != nullptr && delete_encoder_ != nullptr)
        delete_encoder_(encoder_);
    encoder_ = nullptr;
}

void ZKVoiceNet::DestroyDecoder()
{
    std::lock_guard<std::mutex> lock(decode_lock_);
    if (delete_decoder_ != nullptr)
        for (auto& [tag, decoder] : decoders_)
            delete_decoder_(decoder.handle);
    decoders_.clear();
}

void ZKVoiceNet::DestroyEchoCanceler()
{
    std::lock_guard<std::mutex> lock(echo_lock_);
    if (delete_echo_canceler_ != nullptr)
        for (auto& [tag, canceller] : echo_cancelers_)
            delete_echo_canceler_(canceller.handle);
    echo_cancelers_.clear();
    echo_data_.clear();
    new_echo_canceler_ = nullptr;
    delete_echo_canceler_ = nullptr;
    echo_cancel_ = nullptr;
}

void ZKVoiceNet::init()
{
    new_encoder_ = nullptr;
    delete_encoder_ = nullptr;
    new_decoder_ = nullptr;
    delete_decoder_ = nullptr;
    encode_ = nullptr;
    decode_ = nullptr;
    encoder_ = nullptr;
}
