#pragma once
// The log-in to the management service.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "daemon/account/QVCompany.h"
#include "daemon/account/QVSession.h"
#include "daemon/api/QVApiExecutor.h"
#include "daemon/api/QVError.h"

namespace qv::account {

class QVUserModel {
  public:
    // The answer of a successful log-in, or the failure of one.
    using Outcome = std::variant<nlohmann::json, QVFailureDictionary>;
    // Receives the outcome and the new session (none on failure). The session is not
    // stored; hand it to QVSessionManager::storeSession to keep it.
    using Block = std::function<void(const Outcome& outcome, std::shared_ptr<QVSession> session)>;

    static QVUserModel& getInstance();
    explicit QVUserModel(QVApiExecutor& api = QVApiExecutor::transport()) : api_(&api) {}

    // POST "login". The password is sent as typed and never written to the log.
    void authenticateWithCompany(const QVCompany& company, const std::string& username,
                                 const std::string& password, Block block);

  private:
    QVApiExecutor* api_;
};

}  // namespace qv::account
