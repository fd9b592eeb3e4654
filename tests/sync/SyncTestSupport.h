#pragma once
// Fixtures of the synchronisation tests: the shared ones, and a fixed local time zone.

#include <stdlib.h>
#include <time.h>

#include "tests/support/TestSupport.h"

namespace qvtest {

// A zone two hours east of UTC without daylight saving, so local readings are fixed.
inline void useFixedTimeZone() {
    ::setenv("TZ", "QVT-2", 1);
    ::tzset();
}

}  // namespace qvtest
