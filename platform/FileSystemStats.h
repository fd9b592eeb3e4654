#pragma once
// Size figures of the file system that holds a path.

#include <string>

namespace qv {

struct FileSystemStats {
    double freeBytes =
        0;  // what an ordinary user may still write (blocks reserved for root excluded)
    double totalBytes = 0;  // the file system's whole size
};

// Answers false and fills `error` with the reason when the file system cannot be queried.
bool fileSystemStats(const std::string& path, FileSystemStats& stats, std::string& error);

}  // namespace qv
