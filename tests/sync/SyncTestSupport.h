#pragma once
// Small fixtures shared by the synchronisation tests: a temporary folder, captured log
// lines, a fixed local time zone.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace qvtest {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-sync-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Collects the log lines written while it lives.
class LogCapture {
  public:
    LogCapture() {
        qv::Log::setCaptureSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { qv::Log::setCaptureSink(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const {
        auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    int countStartingWith(const std::string& prefix) const {
        auto l = lines();
        return static_cast<int>(std::count_if(
            l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A zone two hours east of UTC without daylight saving, so local readings are fixed.
inline void useFixedTimeZone() {
    ::setenv("TZ", "QVT-2", 1);
    ::tzset();
}

}  // namespace qvtest
