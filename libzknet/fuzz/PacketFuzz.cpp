// libFuzzer target: every packet class's Unpack on arbitrary bytes. The first
// byte picks the class and the reading version, the rest is the message as it
// would come from the relay or a peer. Refusals are false or Error; anything
// else (a crash, an over-read, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "PacketSamples.h"
#include "data_header_packer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const auto& samples = AllPacketSamples();
    const PacketSample& sample = samples[data[0] % samples.size()];
    uint8_t version = (data[0] / samples.size()) % 2 + 1;
    std::unique_ptr<char[]> message(new char[size]);
    std::copy(data + 1, data + size, message.get());
    ByteBuf buf(message.get(), static_cast<int>(size - 1), 1 << 20, true);
    try {
        auto packer = sample.make(version, false);
        packer->Unpack(buf);
        // The receiver's route for data messages: header first, then the factory.
        buf.ReaderIndex(0);
        FixedPacker header;
        if (header.Unpack(buf)) {
            buf.ReaderIndex(0);
            ZKPSnet::DataHeaderPacker* data_packer = ZKPSnet::CreateDataHeaderPackerFromType(version, header.message_type());
            if (data_packer != nullptr)
                data_packer->Unpack(buf);
            ZKPSnet::DestroyDataHeaderPacker(data_packer);
        }
    } catch (const Error&) {
    }
    return 0;
}
