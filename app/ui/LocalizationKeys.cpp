/*
 * Builds, once, the full list of strings-table keys: a fixed block of menu, message, header and
 * explanation keys, then each sector's raw value, then three step-title keys per step index, then
 * "ERROR_CODE_" plus each code the error-code table explains. Its parts come from the same
 * functions the window uses, so the list follows the sectors, the steps and the codes without
 * further edits here. For example, step 0 adds StepListModel::titleKey(0, s) for each of Initial,
 * Running and Completed.
 */
#include "LocalizationKeys.h"

#include "DiagnosticSectorList.h"
#include "DiagnosticTableModels.h"

const std::vector<std::string>& localizationKeys()
{
    // A function-local static filled by a lambda is built on the first call only, and the language
    // makes that first build safe if several threads make the call at once; later calls return the
    // same vector.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out = {
            // menus, titles and buttons
            "MMT_TOOLS", "MMT_LOGVIEW", "MMT_PREFERENCES", "DIALOG_TITLE_OPTION", "CMD_BTN_TITLE_LOGTAB",
            "CMD_BTN_TITLE_REPORTTAB", "CMD_BTN_TITLE_HELPTAB", "CMD_BTN_TITLE_START", "CMD_BTN_TITLE_STOP",
            "CMD_BTN_TITLE_REPORT", "CMD_BTN_TITLE_APPLY", "CMD_BTN_TITLE_CLOSE", "OK_BUTTON", "CANCEL_BUTTON",
            // messages
            "COMMON_MSG_STATUS_RUNNING", "COMMON_MSG_PROXY_CHECK_FAIL", "COMMON_SERVER_LIST_EMPTY",
            "REPORT_MSG_SUCCESS", "LOG_RESULT_SOLUTION",
            // messages of the local checks
            "LOG_LOCAL_MSG_ID_USER", "LOG_LOCAL_MSG_ID_ADMIN", "LOG_LOCAL_MSG_PROXY_USE", "LOG_LOCAL_MSG_PROXY_NOTUSE",
            "LOG_LOCAL_MSG_FOUND", "LOG_LOCAL_MSG_NOT_FOUND", "LOG_LOCAL_MSG_SYSINFO_OK",
            "LOG_LOCAL_MSG_SYSINFO_PARTIAL",
            // preferences
            "LANGUAGE_000", "LANGUAGE_001", "LANGUAGE_002", "LANGUAGE_003", "LANGUAGE_TITLE", "LANGUAGE_DESC",
            // column headers
            "LOG_HDR_TITLE_CATEGORY", "LOG_HDR_TITLE_TIME", "LOG_HDR_TITLE_TARGET", "LOG_HDR_TITLE_PORT",
            "LOG_HDR_TITLE_TERM", "LOG_HDR_TITLE_RESULT", "LOG_HDR_TITLE_SPEED", "LOG_HDR_TITLE_CONTENTS",
            "LOG_HDR_TITLE_ERROR_CODE", "LOG_HDR_TITLE_ERROR_CAUSE",
            // explanations outside the error-code table: the log package's
            // failure and an unspecified check failure
            "ERROR_CODE_991", "ERROR_CODE_999",
        };
        for (DiagnosticSectorList sector : DiagnosticSectors::allCases)
            out.push_back(DiagnosticSectors::rawValue(sector));
        // Three keys for every step index from 0 to count - 1, in this order of states.
        for (int i = 0; i < static_cast<int>(DiagnosticSectors::count); ++i)
            for (DiagnosticStatus s : {DiagnosticStatus::Initial, DiagnosticStatus::Running, DiagnosticStatus::Completed})
                out.push_back(StepListModel::titleKey(i, s));
        for (const std::string& code : ErrorCodeModel::codes())
            out.push_back("ERROR_CODE_" + code);
        return out;
    }();
    return keys;
}
