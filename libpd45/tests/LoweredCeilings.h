// Lowers the process's ceilings for one test, so that it need not wait
// minutes; the constants come back when it goes. Fields left out keep
// their constants.
#pragma once

#include "Ceilings.h"

namespace pd45test {

struct LoweredCeilings {
    explicit LoweredCeilings(const Pd45Ceilings& lowered) { pd45SetCeilingsForTests(lowered); }
    ~LoweredCeilings() { pd45SetCeilingsForTests(Pd45Ceilings{}); }
    LoweredCeilings(const LoweredCeilings&) = delete;
    LoweredCeilings& operator=(const LoweredCeilings&) = delete;
};

} // namespace pd45test
