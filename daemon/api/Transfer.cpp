#include "daemon/api/Transfer.h"

#include <cstdlib>

namespace qv::api {

std::size_t countFromEnvironment(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1) return fallback;
    return static_cast<std::size_t>(value);
}

}  // namespace qv::api
