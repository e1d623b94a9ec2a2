// ZKVoiceNet: the wrapper around the outside voice codec plug-in
// "ZKVoiceNet.so", opened at run time through the library search path when a
// host switches audio coding on. It keeps one encoder, and per sending member
// a decoder, an echo canceller and a small store of that member's decoded
// (far-end) frames, and codes 20 ms frames of 8 kHz 16-bit mono sound
// (320 bytes). Results are int codes; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

// The record every coding entry point of the plug-in fills (344 bytes;
// callers zero it before each call).
struct CODEC_RESULT_DATA_ {
    uint32_t reserved;     // not read
    uint32_t record_size;  // after Encode: bytes of the coded record (12 + coded length)
    uint32_t data_length;  // bytes of data
    char data[324];        // coded bytes after Encode; PCM after Decode and EchoCancel
    uint64_t carried;      // copied unchanged into the first 8 bytes of a coded record
};
static_assert(sizeof(CODEC_RESULT_DATA_) == 344, "the plug-in's result record is 344 bytes");
static_assert(offsetof(CODEC_RESULT_DATA_, carried) == 336, "the carried value sits at offset 336");

// Opaque handles of the plug-in.
struct SpeexDecoder;
struct SpeexEchoCanceller;

class ZKVoiceNet {
public:
    static constexpr const char* kLibraryName = "ZKVoiceNet.so";
    static constexpr int kFrameBytes = 320;    // one 20 ms frame of 8 kHz 16-bit mono
    static constexpr int kFrameSamples = 160;  // the echo canceller's frame size
    // Far-end frames kept per member for echo cancellation (one second); a
    // member whose frames are not used up loses its oldest ones.
    static constexpr size_t kMaxStoredFrames = 50;
    // Members with a decoder, or with a canceller and its frames, at once; a
    // new one beyond it takes the place of the member heard from longest ago.
    static constexpr size_t kMaxMembers = 256;

    // Received frames of one member waiting to serve as echo reference: the
    // stored frames (oldest first) and the free buffers, 320 bytes each.
    class EchoData {
    public:
        EchoData();
        ~EchoData();
        EchoData(const EchoData&) = delete;
        EchoData& operator=(const EchoData&) = delete;
        // Copies 320 bytes into the oldest free buffer (a new one when none is
        // free) and appends it to the stored frames. A full store gives its
        // oldest frame up for the new one.
        void SetData(const char* pcm);
        // Removes and returns the oldest stored frame; null when none.
        char* GetData();
        // Gives a buffer from GetData back to the free buffers.
        void EndData(char* buffer);
        size_t StoredCount() const { return data_.size(); }
        size_t FreeCount() const { return free_.size(); }
        size_t AllocatedCount() const { return allocated_; }

    private:
        static void ClearQueue(std::deque<char*>& queue);
        std::deque<char*> data_;
        std::deque<char*> free_;
        size_t allocated_ = 0;
    };

    ZKVoiceNet();
    virtual ~ZKVoiceNet();
    ZKVoiceNet(const ZKVoiceNet&) = delete;
    ZKVoiceNet& operator=(const ZKVoiceNet&) = delete;

    // 0 loaded with all nine entry points; -1 the plug-in cannot be opened;
    // -2 an entry point is missing (the plug-in stays open until
    // FreeLibrary); -3 a plug-in is open already (nothing changes).
    int LoadLibrary();
    // Makes the encoder; keeps both values (callers pass 8000 and 16).
    void InitLibrary(int sample_rate, int bits_per_sample);
    // 0; -4 without the entry point; -11 when the plug-in fails.
    int Encode(char* pcm, int length, CODEC_RESULT_DATA_* result);
    // 0; -4 without the entry point; -12 when the plug-in fails (or is not
    // called: no data, a negative length). The member's decoder is made on
    // first use. At most 320 bytes of PCM are reported.
    int Decode(char* coded, int length, CODEC_RESULT_DATA_* result, unsigned tag);
    // Runs the 320-byte near-end frame through the canceller of every member
    // with a stored frame, in ascending tag order: 0; -4 without the entry
    // point; -13 when a canceller fails (the frames go back all the same).
    int EchoCancel(char* pcm, CODEC_RESULT_DATA_* result);
    // Keeps a copy of 320 bytes of a member's decoded PCM as far-end signal
    // (the length is not used); makes the member's canceller on first use.
    void StoreEchoCancelData(char* pcm, unsigned length, unsigned tag);
    // A member left: its decoder, canceller and stored frames go.
    void ForgetMember(unsigned tag);
    // Members with a decoder / with a canceller.
    size_t DecoderCount();
    size_t EchoCancelerCount();
    void FreeLibrary();

    bool IsLoaded() const { return library_ != nullptr; }

private:
    // A member's decoder or canceller, and when it was used last (a count).
    template <typename T> struct Used {
        T handle;
        uint64_t used;  // when last used (a count)
    };
    using Decoders = std::map<uint32_t, Used<SpeexDecoder*>>;
    using EchoCancellers = std::map<uint32_t, Used<SpeexEchoCanceller*>>;
    using NewEncoderFn = void* (*)();
    using DeleteEncoderFn = void (*)(void*);
    using NewDecoderFn = SpeexDecoder* (*)();
    using DeleteDecoderFn = void (*)(SpeexDecoder*);
    using NewEchoCancelerFn = SpeexEchoCanceller* (*)(int, int);
    using DeleteEchoCancelerFn = void (*)(SpeexEchoCanceller*);
    using EncodeFn = int (*)(void*, char*, int, CODEC_RESULT_DATA_*);
    using DecodeFn = int (*)(SpeexDecoder*, char*, int, CODEC_RESULT_DATA_*);
    using EchoCancelFn = int (*)(SpeexEchoCanceller*, char*, char*, CODEC_RESULT_DATA_*);

    // Makes room for one more member in a table (under its lock): the member
    // used longest ago goes.
    void EvictDecoder();
    void EvictEchoMember();
    // Deletes one member's decoder / canceller and frames (under its lock).
    void DropDecoder(Decoders::iterator it);
    void DropEchoMember(EchoCancellers::iterator it);
    void DestroyEncoder();
    void DestroyDecoder();
    void DestroyEchoCanceler();
    void init();
    void uninit();
    static void ClampResult(CODEC_RESULT_DATA_* result, uint32_t limit);

    void* library_ = nullptr;
    NewEncoderFn new_encoder_ = nullptr;
    DeleteEncoderFn delete_encoder_ = nullptr;
    NewDecoderFn new_decoder_ = nullptr;
    DeleteDecoderFn delete_decoder_ = nullptr;
    NewEchoCancelerFn new_echo_canceler_ = nullptr;
    DeleteEchoCancelerFn delete_echo_canceler_ = nullptr;
    EncodeFn encode_ = nullptr;
    DecodeFn decode_ = nullptr;
    EchoCancelFn echo_cancel_ = nullptr;
    void* encoder_ = nullptr;
    Decoders decoders_;
    EchoCancellers echo_cancelers_;
    std::map<uint32_t, EchoData> echo_data_;
    uint64_t decoder_uses_ = 0;  // under decode_lock_
    uint64_t echo_uses_ = 0;     // under echo_lock_
    std::mutex echo_lock_;
    // One client's paths share the codec, so two threads may encode (writers)
    // or decode (the read threads of two paths) at once.
    std::mutex encode_lock_;
    std::mutex decode_lock_;
    int sample_rate_ = 0;
    int bits_per_sample_ = 0;
};
