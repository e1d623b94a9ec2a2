// Wire layer cost per message: pack into a bucket-sized buffer (fixed header,
// data header, fields, payload copy) and unpack it again.
#include <benchmark/benchmark.h>

#include <string>

#include "binary_packer.h"
#include "text_packer.h"

namespace {

constexpr int kBucketSize = 16384;

void BM_BinaryBucketRoundTrip(benchmark::State& state)
{
    const int payload = static_cast<int>(state.range(0));
    std::string data(payload, 'x');
    for (auto _ : state) {
        ByteBuf buf(kBucketSize, kBucketSize);
        ZKPSnet::BinaryPacker out(2);
        out.set_fragment_type(1);
        out.set_data_size(payload);
        out.add_remaining_length(payload);
        out.Packing(buf);
        buf.WriteBytes(data.data(), payload);
        ZKPSnet::BinaryPacker in(2);
        bool ok = in.Unpack(buf);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buf.ReadableArray());
    }
    state.SetBytesProcessed(state.iterations() * payload);
}
// 16369 bytes: the payload that fills a default bucket with no target list.
BENCHMARK(BM_BinaryBucketRoundTrip)->Arg(64)->Arg(1024)->Arg(16369);

void BM_TextWithTargetsRoundTrip(benchmark::State& state)
{
    const std::string targets = "[\n\t{\n\t\t\"instant_tag\": 5\n\t},\n\t{\n\t\t\"instant_tag\": 7\n\t}\n]\n";
    for (auto _ : state) {
        ByteBuf buf(kBucketSize, kBucketSize);
        ZKPSnet::TextPacker out(2);
        out.set_fragment_type(1);
        out.set_member_list(targets);
        out.set_text_message("a short chat line");
        out.Packing(buf);
        ZKPSnet::TextPacker in(2);
        bool ok = in.Unpack(buf);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextWithTargetsRoundTrip);

}  // namespace

BENCHMARK_MAIN();
