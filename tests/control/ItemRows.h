#pragma once
// Rows of the item listing for the control tests.

#include <cstdint>
#include <optional>
#include <string>

#include "shared/QVCacheDaemonProtocol.h"

namespace qvtest {

// A row without a download or serving counts.
inline qv::CachedItemRow itemRow(std::string id, std::string name, std::int64_t status,
                                 std::string text, std::optional<std::int64_t> size,
                                 std::int64_t onDisk, std::string path) {
    qv::CachedItemRow r;
    r.identifier = std::move(id);
    r.fileName = std::move(name);
    r.status = status;
    r.statusText = std::move(text);
    r.listedSize = size;
    r.bytesOnDisk = onDisk;
    r.path = std::move(path);
    return r;
}

}  // namespace qvtest
