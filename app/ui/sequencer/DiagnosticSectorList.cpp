/*
 * Maps each sector to its localisation key and server-list key through one table indexed by the
 * enum value. fromRawValue goes back from a key by a linear search over allCases.
 */
#include "DiagnosticSectorList.h"

namespace DiagnosticSectors {
namespace {

struct SectorNames {
    std::string raw;
    std::string listKey;
};

const std::array<SectorNames, count>& names()
{
    // Rows must stay in enum order, because row i is read for the sector whose value is i; for
    // example, Auth (3) gives LOG_CATEGORY_LOGIN and Gateway.
    static const std::array<SectorNames, count> table = {{
        {"LOG_CATEGORY_USER", "Admin"},
        {"LOG_CATEGORY_NETWORK", "Proxy"},
        {"LOG_CATEGORY_INSTALL", "Agent"},
        {"LOG_CATEGORY_LOGIN", "Auth"},
        {"LOG_CATEGORY_SESSION", "Session"},
        {"LOG_CATEGORY_RELAY", "Gateway"},
        {"LOG_CATEGORY_UPDATE", "Update"},
        {"LOG_CATEGORY_UPLOAD", "Upload"},
        {"LOG_CATEGORY_SYSTEM", "System"},
    }};
    return table;
}

}  // namespace

const std::string& rawValue(DiagnosticSectorList sector)
{
    return names()[static_cast<std::size_t>(sector)].raw;
}

const std::string& serverListKey(DiagnosticSectorList sector)
{
    return names()[static_cast<std::size_t>(sector)].listKey;
}

std::optional<DiagnosticSectorList> fromRawValue(const std::string& raw)
{
    for (auto sector : allCases)
        if (rawValue(sector) == raw)
            return sector;
    return std::nullopt;
}

}  // namespace DiagnosticSectors
