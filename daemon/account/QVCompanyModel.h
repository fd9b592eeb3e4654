#pragma once
// The search for an organisation by name.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/account/QVCompany.h"
#include "daemon/api/QVApiExecutor.h"

namespace qv::account {

class QVCompanyModel {
  public:
    // Receives whether the search succeeded and, then, the organisations found.
    using Block =
        std::function<void(bool success, const std::optional<std::vector<QVCompany>>& companies)>;

    static QVCompanyModel& getInstance();
    explicit QVCompanyModel(QVApiExecutor& api = QVApiExecutor::transport()) : api_(&api) {}

    // POST "login/companies" with the filter; entries without "id" are left out.
    void getCompaniesWithFilter(const std::string& filter, Block block);

  private:
    QVApiExecutor* api_;
};

}  // namespace qv::account
