/*
 * Gives a test a directory that lives as long as its object, repeatable bytes to fill files with,
 * and a record of the log lines written meanwhile. Destructors remove the directory and detach the
 * log sink, so scope decides when both end.
 */
#pragma once
// Test helpers: a temporary folder, patterned file contents, captured log lines.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace qv {

class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the six X in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvserver-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        // Gives the owner access again in case a test took it away; the error_code overloads keep
        // the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string writeFile(const std::string& name, const std::string& content) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

  private:
    std::string path_;
};

// Bytes that differ by position, so that an offset error changes the content.
inline std::string patterned(std::uint64_t size) {
    std::string s(size, '\0');
    // A fixed non-zero seed repeats the same bytes in each run; from zero, these shifts would
    // yield only zeros.
    std::uint32_t x = 2463534242u;
    for (std::uint64_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

class LogCapture {
  public:
    LogCapture() {
        Log::setCaptureSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // The sink captured `this`, so it must be detached before the members go.
    ~LogCapture() { Log::setCaptureSink(nullptr); }
    bool contains(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qv
