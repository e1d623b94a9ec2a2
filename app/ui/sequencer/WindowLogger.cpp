/*
 * Returns the logger singleton, fetched once through a function-local static.
 */
#include "WindowLogger.h"

IntegrationLogger& windowLogger()
{
    static IntegrationLogger* const logger = IntegrationLogger::sharedInstance();
    return *logger;
}
