/*
 * Defines g_logger and the lazily made singleton whose constructor points g_logger at the logger.
 */
#include "model/CuralisShareData.h"

#include "IntegrationLogger.h"

std::atomic<IntegrationLogger*> g_logger{nullptr};

CuralisShareData& CuralisShareData::sharedInstance() {
    static CuralisShareData instance;
    return instance;
}

CuralisShareData::CuralisShareData() {
    g_logger.store(IntegrationLogger::sharedInstance(), std::memory_order_release);
}
