#pragma once
// One temporary root folder per test process: the well-known paths (settings domain,
// snapshot, item database) are fixed once they are first read, so every test of a process
// shares the root and resets what it uses.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Paths.h"

namespace qvtest {

class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix = "qv-test-") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// Sets the process's root on first call and answers it.
inline const TempFolder& testRoot() {
    static TempFolder root("qv-root-");
    static bool set = [] {
        qv::Paths::setRoot(root.str());
        // Relative paths (a missing volume setting gives "(null)/CacheItems") land here too.
        return ::chdir(root.str().c_str()) == 0;
    }();
    (void)set;
    return root;
}

}  // namespace qvtest
