// The logger reference of the window code: bound to the logger singleton on
// first use, once and safely across threads.
#pragma once

#include "IntegrationLogger.h"

IntegrationLogger& windowLogger();
