// The unit-test module beside the console test client: its entry returns at
// once and its helpers do nothing; its two callback sets print like the
// console's, with the prefixes "[test1] " and "[test2] ". Nothing registers them.
#include <cstdio>

#include "custom_test.h"
#include "zknet_cl.h"

namespace unit_test {

int main(int, char**) { return 0; }

void test_join(ZKNetCL*) {}
void test_write(ZKNetCL*) {}
void test_disjoin(ZKNetCL*) {}

namespace test1 {

void read_cb(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned tag, char, int, char*, int read_size, void*)
{
    std::printf("[test1] readcallback : %u %d\n", tag, read_size);
}

void OnSpaceSync(const _Member* list, int count, void*)
{
    std::printf("[test1] Event PhaseSpaceSync\n");
    for (int i = 0; i < count; ++i)
        std::printf("[test1] Member : %s [%u]\n", list[i].identifier_id, list[i].instant_tag);
}

void OnPhaseSpaceIn(const _Member& member, void*)
{
    std::printf("[test1] Event InMember : %s : %s [%u]\n", member.phase_space_id, member.identifier_id,
                member.instant_tag);
}

void OnPhaseSpaceOut(unsigned tag, const char* identifier_id, ZKNet::DISCONNECT::TYPE type, void*)
{
    const char* reason = type == ZKNet::DISCONNECT::REQUEST_USER   ? "request user"
                         : type == ZKNet::DISCONNECT::FORCE_SERVER ? "force server"
                         : type == ZKNet::DISCONNECT::UNKNOWN      ? "Unknown"
                                                                   : "";
    std::printf("[test1] Event OutMember : %s/%s [%u]\n", identifier_id != nullptr ? identifier_id : "", reason, tag);
}

// Applies the level a member reported (the user value is the client).
void OnQOS(unsigned, ZKNet::QOS::LEVEL level, void* user)
{
    if (user != nullptr)
        static_cast<ZKNetCL*>(user)->SetQosLevel(level);
}

void OnDisconnect(void*) { std::printf("[test1] Event Disconnect\n "); }

void OnException(ZKNet::COMMAND::TYPE, ZKNet::STEP::TYPE, int error, void*, int, void* user)
{
    char text[256] = {0};
    if (user != nullptr)
        static_cast<ZKNetCL*>(user)->StrError(error, text, sizeof(text));
    std::printf("[test1] Exception : %d [%s]\n", error, text);
    if (user != nullptr)
        static_cast<ZKNetCL*>(user)->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
}

}  // namespace test1

namespace test2 {

void read_cb(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int, void*) {}

void OnPhaseSpaceIn(const _Member& member, void*)
{
    std::printf("[test2] Event InMember : %s [%u]\n", member.identifier_id, member.instant_tag);
}

void OnException(ZKNet::COMMAND::TYPE, ZKNet::STEP::TYPE, int, void*, int, void* user)
{
    if (user != nullptr)
        static_cast<ZKNetCL*>(user)->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
}

}  // namespace test2
}  // namespace unit_test
