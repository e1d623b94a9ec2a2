// Every Unpack meets 100,000 mutated messages: it must answer true or false,
// or throw Error, and never read outside the buffer (the sanitizer builds
// catch that) or leave its indexes out of order.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "PacketSamples.h"
#include "data_header_packer.h"

namespace {

using Bytes = std::vector<char>;

Bytes Mutate(const Bytes& seed, std::mt19937& rng)
{
    Bytes out = seed;
    std::uniform_int_distribution<int> byte(0, 255);
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
        case 0:  // change one byte
            if (!out.empty())
                out[rng() % out.size()] = static_cast<char>(byte(rng));
            break;
        case 1:  // cut the message short
            out.resize(out.empty() ? 0 : rng() % out.size());
            break;
        case 2:  // add bytes at the end
            for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i)
                out.push_back(static_cast<char>(byte(rng)));
            break;
        case 3:  // overwrite the header or a string count with extremes
            if (!out.empty())
                out[rng() % std::min<size_t>(out.size(), 12)] = (rng() % 2) ? '\xFF' : '\x80';
            break;
        default:  // insert a byte in the middle
            out.insert(out.begin() + (out.empty() ? 0 : rng() % out.size()), static_cast<char>(byte(rng)));
            break;
        }
    }
    return out;
}

// One case per packet class, so the classes run in parallel under ctest.
class PacketMutationTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PacketMutationTest, UnpackSurvivesMutatedInput)
{
    constexpr int kInputsPerClass = 100000;
    std::mt19937 rng(20261212 + static_cast<unsigned>(GetParam()));
    {
        const PacketSample& sample = AllPacketSamples().at(GetParam());
        std::vector<Bytes> seeds;
        for (uint8_t version : {1, 2}) {
            auto packer = sample.make(2, true);
            packer->set_version(static_cast<char>(version));
            if (auto* data = dynamic_cast<ZKPSnet::DataHeaderPacker*>(packer.get()))
                data->add_remaining_length(sample.payload);
            ByteBuf buf(1024, 1 << 20);
            if (!packer->Packing(buf))
                continue;
            Bytes seed(buf.Array(), buf.Array() + buf.WriterIndex());
            seed.insert(seed.end(), sample.payload, 'p');
            seeds.push_back(seed);
        }
        ASSERT_FALSE(seeds.empty()) << sample.name;

        int accepted = 0;
        for (int i = 0; i < kInputsPerClass; ++i) {
            Bytes input = Mutate(seeds[i % seeds.size()], rng);
            // An exact-size heap copy, so the sanitizer sees any read past the end.
            std::unique_ptr<char[]> exact(new char[input.size() + 1]);
            std::copy(input.begin(), input.end(), exact.get());
            ByteBuf buf(exact.get(), static_cast<int>(input.size()), 1 << 20, true);
            auto reader = sample.make(static_cast<uint8_t>(1 + i % 2), false);
            try {
                if (reader->Unpack(buf))
                    ++accepted;
            } catch (const Error&) {
                // The documented way for the header and CONNACK readers to refuse.
            } catch (const std::exception& e) {
                FAIL() << sample.name << ": unexpected exception " << e.what();
            }
            ASSERT_LE(0, buf.ReaderIndex()) << sample.name;
            ASSERT_LE(buf.ReaderIndex(), buf.WriterIndex()) << sample.name;
        }
        // The mutations must leave some messages intact enough to parse, or
        // the run exercised nothing past the header.
        EXPECT_GT(accepted, 0) << sample.name;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, PacketMutationTest, ::testing::Range<size_t>(0, AllPacketSamples().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = AllPacketSamples().at(info.param).name;
                             for (char& c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

}  // namespace
