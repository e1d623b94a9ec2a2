// What a relay that keeps announcing new members costs a path's read thread
// and memory: In events and member-list responses handed to the event
// handler as the read thread hands them on, into one path's member table.
// Counters: held_bytes (heap the table keeps after the flood), members (what
// the table holds), per_message_us (mean time per event or response). Each
// runs once: a flood is one measurement.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include "event_handler.h"
#include "event_message_handler.h"
#include "phase_space_in_event_packer.h"
#include "phase_space_manager.h"
#include "phase_space_sync_resp_packer.h"

namespace {

size_t HeapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Table {
    PhaseSpaceManager members{1};
    EventHandler events{1};
    EventMessageHandler handler{members, events, 1};
    ByteBuf buf{64, 1 << 20};
    FixedPacker header;

    void Take(const std::string& raw)
    {
        buf.Clear();
        buf.WriteBytes(const_cast<char*>(raw.data()), static_cast<int>(raw.size()));
        header.Unpack(buf);
        handler.Handler(header, buf);
    }
};

std::string Packed(FixedPacker& packet)
{
    ByteBuf buf(64, 1 << 20);
    packet.Packing(buf);
    return std::string(buf.Array(), static_cast<size_t>(buf.Length()));
}

std::string Id(uint32_t tag, size_t length)
{
    std::string s = "member-" + std::to_string(tag);
    s.resize(std::max(length, s.size()), 'x');
    return s;
}

// Hands every message to a fresh table: the time per message, the members
// held and the heap the table keeps afterwards.
void Flood(benchmark::State& state, const std::vector<std::string>& messages)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<Table>();
        const size_t before = HeapInUse();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& m : messages)
            table->Take(m);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        const size_t after = HeapInUse();
        state.counters["held_bytes"] = static_cast<double>(after > before ? after - before : 0);
        state.counters["members"] = table->members.Count();
        state.counters["per_message_us"] = took.count() * 1e6 / static_cast<double>(messages.size());
        table.reset();
        state.ResumeTiming();
    }
}

// range(0) In events for new tags, each identifier range(1) bytes long.
void BM_InEventsForNewMembers(benchmark::State& state)
{
    std::vector<std::string> events;
    for (uint32_t tag = 1; tag <= static_cast<uint32_t>(state.range(0)); ++tag) {
        ZKPSnet::PhaseSpaceInEventPacker in(2);
        in.set_identifier_id(Id(tag, static_cast<size_t>(state.range(1))));
        in.set_tag_number(tag);
        events.push_back(Packed(in));
    }
    Flood(state, events);
}
BENCHMARK(BM_InEventsForNewMembers)->Args({100000, 16})->Args({4000, 60000})->Unit(benchmark::kMillisecond)->Iterations(1);

// Member-list responses of 300 new members each until range(0) members were named.
void BM_SyncResponsesOf300NewMembers(benchmark::State& state)
{
    const auto named = static_cast<uint32_t>(state.range(0));
    std::vector<std::string> responses;
    for (uint32_t first = 1; first <= named; first += 300) {
        std::string list = "[";
        for (uint32_t tag = first; tag < first + 300 && tag <= named; ++tag) {
            if (tag != first)
                list += ",";
            list += R"({"protocol_version":2,"protocol_name":"zknet","identifier_id":")" + Id(tag, 16) +
                    R"(","instant_tag":)" + std::to_string(tag) + R"(,"phase_space_id":"room","behavior_type":"viewer"})";
        }
        list += "]";
        ZKPSnet::PhaseSpaceSyncRespPacker sync(2);
        sync.set_member_list(list);
        responses.push_back(Packed(sync));
    }
    Flood(state, responses);
}
BENCHMARK(BM_SyncResponsesOf300NewMembers)->Arg(1200)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
