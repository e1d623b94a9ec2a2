// Receiver of a module manager's requests to the window. The main window is
// the delegate of the Proxy sector's manager; the call arrives on the
// diagnosis worker thread and must not wait for the user.
#pragma once

#include <cstdint>
#include <string>

class ModuleManagerDelegate {
public:
    virtual ~ModuleManagerDelegate() = default;
    // Asks for the error popup with `message` laid out for `line` lines.
    virtual void showErrorPopupModal(const std::string& message, std::int64_t line) = 0;
};
