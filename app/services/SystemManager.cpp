/*
 * Finds the running bundle's folder and launches a detached copy of a bundle's program.
 */
#include "SystemManager.h"

#include "platform/Bundle.h"
#include "platform/ProcessRunner.h"

std::string SystemManager::getStartupPathUTF8Format()
{
    std::string path = curalis::platform::Bundle::locateMainBundle().string();
    if (path.size() > 1024) {
        path.resize(1024);
    }
    return path;
}

void SystemManager::runAppOnPath(const std::string& path)
{
    const curalis::platform::Bundle bundle(path);
    const std::string executable = bundle.executableName();
    // Only a bare, non-empty file name is accepted; a name containing '/' could point to a file in
    // another folder.
    if (executable.empty() || executable.find('/') != std::string::npos) {
        return;
    }
    curalis::platform::ProcessRunner::spawnDetached({bundle.executablePath().string()});
}
