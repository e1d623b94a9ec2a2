// zknet-codec-probe: loads the voice codec plug-in that the library search
// path finds, twice, and switches the codec on for a path that is not
// started. Prints "load <first> <second>" and
// "switch <result> clearing <0|1> codec <0|1>".
#include <cstdio>
#include <memory>

#include "client_link.h"
#include "connection.h"
#include "event_handler.h"
#include "relay_network.h"
#include "zk_voice_net.h"

int main()
{
    {
        ZKVoiceNet codec;
        int first = codec.LoadLibrary();
        int second = codec.LoadLibrary();
        std::printf("load %d %d\n", first, second);
    }
    auto config = std::make_shared<ConnectionConfig>();
    config->enable_audio_codec = true;
    auto link = std::make_shared<ClientLink>(nullptr);
    auto path = std::make_shared<Connection>(config, std::make_shared<EventHandler>(0),
                                             std::make_shared<RelayNetwork>(0), 0, link);
    int result = path->SetEnableAudioCodec(true, 0, 0);
    std::printf("switch %d clearing %d codec %d\n", result, path->RingClearing() ? 1 : 0,
                link->VoiceCodec() ? 1 : 0);
    link->SetVoiceCodec(nullptr);
    return 0;
}
