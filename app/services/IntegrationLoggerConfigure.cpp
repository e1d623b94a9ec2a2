/*
 * Builds the two preset logger configurations, which differ only in productCode; every other field
 * keeps the record's defaults apart from version, thirty-day retention and console echo.
 */
#include "IntegrationLoggerConfigure.h"

namespace {

IntegrationLoggerConfigure preset(const char* productCode)
{
    IntegrationLoggerConfigure configure;
    configure.logVersion = "v3";
    configure.productCode = productCode;
    configure.storeDay = 30;
    configure.isShowNSLog = true;
    return configure;
}

}  // namespace

IntegrationLoggerConfigure IntegrationLoggerConfigure::defaultLoggerConfigureFV()
{
    return preset("FV");
}

IntegrationLoggerConfigure IntegrationLoggerConfigure::defaultLoggerConfigurePD()
{
    return preset("PD");
}
