// One filled packet of every class, for the round-trip and mutation tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixed_packer.h"

struct PacketSample {
    std::string name;
    // A packer of that class with the given version; filled: every field set
    // to a value other than its default.
    std::function<std::unique_ptr<FixedPacker>(uint8_t version, bool filled)> make;
    // Payload bytes a data message carries after its fields.
    int payload = 0;
    // Classes that exist only from version 2 on.
    bool version2_only = false;
};

const std::vector<PacketSample>& AllPacketSamples();
