/*
 * Compares a date with both bounds; a start after the end admits none.
 */
#include "daemon/sync/QVDateTimeHelper.h"

namespace qv {

bool QVDateTimeHelper::dateIsInbetween(Date date, Date start, Date end) const {
    return !(date < start) && !(date > end);
}

}  // namespace qv
