#pragma once
// Whether a date lies in the stretch of time between two dates.

#include "platform/Value.h"

namespace qv {

class QVDateTimeHelper {
  public:
    // Both bounds lie inside; the dates are compared whole (day and time of day).
    bool dateIsInbetween(Date date, Date start, Date end) const;
};

}  // namespace qv
