#pragma once
// The process's limit on open descriptors.

#include <cstddef>

namespace qv {

// Raises the soft limit to the hard one (the service unit sets it high); answers the soft
// limit in force afterwards. A limit that cannot be raised is left as it is.
std::size_t raiseDescriptorLimit();
// The soft limit in force now.
std::size_t descriptorLimit();

}  // namespace qv
