#include "platform/NonDumpable.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace qv {

bool makeProcessNonDumpable(std::string* error) {
    // Both: the limit shows in /proc/<pid>/limits, and non-dumpable also covers a core
    // handler (systemd-coredump) that ignores the limit.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        *error = std::string("setrlimit RLIMIT_CORE: ") + std::strerror(errno);
        return false;
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        *error = std::string("prctl PR_SET_DUMPABLE: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qv
