#pragma once
// Which status codes are errors, and the copy of the code in the settings domain.

#include <cstdint>

namespace qv {

class QVGlobalStatusHelper {
  public:
    // Codes above 3 are errors.
    bool isError(std::int64_t code) const { return code > 3; }
    // Writes "status" into the settings domain, which posts the change notification.
    void storeStatus(std::int64_t code) const;
    // The stored code; 0 when absent.
    std::int64_t getPreviousStatus() const;
};

}  // namespace qv
