// The nine sectors of a diagnosis, in run order. The raw value of a sector is
// at the same time the localisation key of its category name; its index is
// its position in the run and indexes every per-sector list, count and step.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

enum class DiagnosticSectorList : int {
    Admin = 0,
    Proxy,
    Agent,
    Auth,
    Session,
    Gateway,
    Update,
    Upload,
    System,
};

namespace DiagnosticSectors {

inline constexpr std::size_t count = 9;

// Every sector, in run order.
inline constexpr std::array<DiagnosticSectorList, count> allCases = {
    DiagnosticSectorList::Admin,   DiagnosticSectorList::Proxy,   DiagnosticSectorList::Agent,
    DiagnosticSectorList::Auth,    DiagnosticSectorList::Session, DiagnosticSectorList::Gateway,
    DiagnosticSectorList::Update,  DiagnosticSectorList::Upload,  DiagnosticSectorList::System,
};

// The localisation key of the sector's category name ("LOG_CATEGORY_USER", ...).
const std::string& rawValue(DiagnosticSectorList sector);
// Exact match of one of the nine raw values; anything else gives no sector.
std::optional<DiagnosticSectorList> fromRawValue(const std::string& raw);
// The sector's key in the server list ("Admin", ...).
const std::string& serverListKey(DiagnosticSectorList sector);
inline int index(DiagnosticSectorList sector) { return static_cast<int>(sector); }

}  // namespace DiagnosticSectors

// State of one step of the step list.
enum class DiagnosticStatus : int {
    Running = 0,
    Completed = 1,
    Error = 2,
    Initial = 3,
};
