/*
 * Renders errors as text; the failure dictionary embeds its error's description, with doubled
 * braces producing literal ones in fmt.
 */
#include "daemon/api/QVError.h"

#include <fmt/format.h>

namespace qv {

std::string QVError::description() const {
    return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, localizedDescription);
}

std::string QVFailureDictionary::description() const {
    return fmt::format("{{\n    error = {};\n}}", error.description());
}

}  // namespace qv
