#pragma once
// Reports a global status code to the management API.

#include <cstdint>
#include <functional>

#include "daemon/api/QVApiExecutor.h"

namespace qv {

class QVStatusModel {
  public:
    using Block = std::function<void(bool ok)>;
    explicit QVStatusModel(QVApiExecutor& api = QVApiExecutor::transport()) : api_(&api) {}
    // POST "caching/error/<code>", version 3, with the response cache on.
    void updateGlobalStatus(std::int64_t code, Block block);

  private:
    QVApiExecutor* api_;
};

}  // namespace qv
