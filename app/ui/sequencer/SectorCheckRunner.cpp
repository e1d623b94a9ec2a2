/*
 * Dispatches each sector to its ModuleManager start operation and returns that operation's pass or
 * fail unchanged.
 */
#include "SectorCheckRunner.h"

#include "manager/ModuleManager.h"

bool ModuleManagerCheckRunner::runCheck(DiagnosticSectorList sector, ModuleManager& manager, const ServerInfo& item)
{
    // Admin, Agent and System run without the item; the other six sectors pass its url and port on
    // as they are.
    switch (sector) {
    case DiagnosticSectorList::Admin:
        return manager.startAdminCheckModule();
    case DiagnosticSectorList::Proxy:
        return manager.startProxyCheckModule(item.url, item.port);
    case DiagnosticSectorList::Agent:
        return manager.startAgentCheckModule();
    case DiagnosticSectorList::Auth:
        return manager.startAuthCheckModule(item.url, item.port);
    case DiagnosticSectorList::Session:
        return manager.startSessionCheckModule(item.url, item.port);
    case DiagnosticSectorList::Gateway:
        return manager.startGatewayCheckModule(item.url, item.port);
    case DiagnosticSectorList::Update:
        return manager.startUpdateCheckModule(item.url, item.port);
    case DiagnosticSectorList::Upload:
        return manager.startUploadCheckModule(item.url, item.port);
    case DiagnosticSectorList::System:
        return manager.startSystemCheckModule();
    }
    // Reached only for a value outside the nine enumerators, and such a value then counts as a
    // failed check.
    return false;
}
