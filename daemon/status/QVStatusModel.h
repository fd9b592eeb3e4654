#pragma once
// Reports a global status code to the management API.

#include <cstdint>
#include <functional>

namespace qv {

class QVStatusModel {
  public:
    using Block = std::function<void(bool ok)>;
    // POST "caching/error/<code>", version 3, with the response cache on.
    void updateGlobalStatus(std::int64_t code, Block block);
};

}  // namespace qv
