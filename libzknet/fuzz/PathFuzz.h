// What the path fuzz targets share: the far side of a path, and host
// callbacks that read everything they are handed (so a delivery past its
// bytes or a member text without its end is found).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "network.h"
#include "zknet_types.h"

namespace path_fuzz {

// The far side of a path: reads come from the bytes fed for the current
// input, at most `piece` at a time, then the stream ends; everything written
// is taken whole. Made once per process and fed anew for every input: a
// transport's TLS context is costly to make (its entropy source gathers on
// creation), far more than a whole input's handling.
class FedNetwork : public Network {
public:
    explicit FedNetwork(NETWORK_TYPE type) : Network(type, 1) {}
    void Feed(const uint8_t* data, size_t size, size_t piece)
    {
        data_ = data;
        size_ = size;
        piece_ = piece;
        at_ = 0;
    }
    void SetSocket(int) override {}
    int Connect(const char*, const char*, int) override { return 0; }
    int Write(const unsigned char*, unsigned len, int) override { return static_cast<int>(len); }

protected:
    int ReadSome(unsigned char* buf, unsigned len, int) override
    {
        if (at_ == size_)
            return 0;
        size_t n = std::min({static_cast<size_t>(len), piece_, size_ - at_});
        std::memcpy(buf, data_ + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t piece_ = 1;
    size_t at_ = 0;
};

inline volatile unsigned g_sink;

inline void Touch(const char* data, int size)
{
    if (size < 0 || (size > 0 && data == nullptr))
        std::abort();
    unsigned sum = 0;
    for (int i = 0; i < size; ++i)
        sum += static_cast<unsigned char>(data[i]);
    g_sink = g_sink + sum;
}

inline void TouchText(const char* text, size_t capacity)
{
    size_t n = strnlen(text, capacity);
    if (n == capacity)
        std::abort();  // a member text the host would read past its end
    Touch(text, static_cast<int>(n));
}

inline void TouchMember(const _Member& m)
{
    TouchText(m.protocol_name, sizeof m.protocol_name);
    TouchText(m.phase_space_id, sizeof m.phase_space_id);
    TouchText(m.identifier_id, sizeof m.identifier_id);
    TouchText(m.behavior_type, sizeof m.behavior_type);
}

// A delivery is never empty and never larger than the message it is part of.
inline void OnRead(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int total_size, char* data,
                   int read_size, void*)
{
    if (read_size <= 0 || read_size > total_size)
        std::abort();
    Touch(data, read_size);
}

inline void OnSync(const _Member* list, int count, void*)
{
    if (count < 0 || (count > 0 && list == nullptr))
        std::abort();
    for (int i = 0; i < count; ++i)
        TouchMember(list[i]);
}

inline void OnIn(const _Member& member, void*) { TouchMember(member); }

inline void OnOut(unsigned, const char* identifier_id, ZKNet::DISCONNECT::TYPE, void*)
{
    if (identifier_id != nullptr)
        Touch(identifier_id, static_cast<int>(std::strlen(identifier_id)));
}

}  // namespace path_fuzz
