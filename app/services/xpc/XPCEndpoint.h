// A listener endpoint as it travels between processes: a descriptor that
// ipcConnectEndpoint connects through. Shared, since several holders may
// pass one endpoint on.
#pragma once

#include <memory>

#include "platform/LocalIpc.h"

using XPCListenerEndpoint = std::shared_ptr<const curalis::platform::UniqueFd>;

inline XPCListenerEndpoint makeXPCEndpoint(curalis::platform::UniqueFd fd)
{
    if (!fd.valid()) {
        return nullptr;
    }
    return std::make_shared<const curalis::platform::UniqueFd>(std::move(fd));
}
