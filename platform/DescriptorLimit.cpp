/*
 * Reads and raises the process's soft descriptor limit, answering 0 when it cannot be read.
 */
#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

#include <limits>

namespace qv {

namespace {

std::size_t asSize(rlim_t value) {
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t raiseDescriptorLimit() {
    struct rlimit l {};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
    // With soft 1024 and hard 4096 this asks for 4096; if that is refused, l is unchanged and the
    // answer stays 1024.
    if (l.rlim_cur != l.rlim_max) {
        struct rlimit raised = l;
        raised.rlim_cur = l.rlim_max;
        // An unlimited hard limit may still be refused (it is capped by fs.nr_open).
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
    }
    return asSize(l.rlim_cur);
}

std::size_t descriptorLimit() {
    struct rlimit l {};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
    return asSize(l.rlim_cur);
}

}  // namespace qv
