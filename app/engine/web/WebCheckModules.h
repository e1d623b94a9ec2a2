// The Auth and Upload sectors' checks. Both go through the module manager's
// one WebQueryManager, shared by the two modules its factories make.
#pragma once

#include <memory>

#include "manager/ServerCheckModule.h"
#include "web/WebQueryManager.h"

class AuthCheckModule : public ServerCheckModule {
public:
    explicit AuthCheckModule(std::shared_ptr<WebQueryManager> queries) : queries_(std::move(queries)) {}
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

private:
    std::shared_ptr<WebQueryManager> queries_;
};

class UploadCheckModule : public ServerCheckModule {
public:
    explicit UploadCheckModule(std::shared_ptr<WebQueryManager> queries) : queries_(std::move(queries)) {}
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

private:
    std::shared_ptr<WebQueryManager> queries_;
};
