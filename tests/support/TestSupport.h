#pragma once
// Fixtures shared by the C++ tests: a temporary folder, the root folder of the well-known
// paths, the log lines written meanwhile, a process that has run out of file descriptors, and
// readable names for the cases of a parameterised test.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace qvtest {

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "qv-test-") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken the folder's own permissions away.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::filesystem::path dir() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // Writes a file inside the folder and answers its path.
    std::string writeFile(const std::string& name, const std::string& content) const {
        qvtest::writeFile(*this / name, content);
        return *this / name;
    }

  private:
    std::string path_;
};

// One root folder for the well-known paths (settings domain, snapshot, item database) per test
// program: they are fixed once first read, so every test of a program shares the root and
// resets what it uses. Set on first call; relative paths (a missing volume setting gives
// "(null)/CacheItems") land inside it too.
inline const TempDir& testRoot() {
    static TempDir root("qv-root-");
    static bool set = [] {
        qv::Paths::setRoot(root.path());
        return ::chdir(root.path().c_str()) == 0;
    }();
    (void)set;
    return root;
}

// The same root made when the tests start rather than on first use, for programs whose
// singletons read a path before any test runs: call it during static initialisation.
class TempRootEnvironment : public ::testing::Environment {
  public:
    // Made when the tests start (not when they are only listed).
    void SetUp() override { qv::Paths::setRoot(testRoot().path()); }
    const std::string& root() const { return testRoot().path(); }
};

inline TempRootEnvironment& tempRoot() {
    static TempRootEnvironment* env = [] {
        auto* e = new TempRootEnvironment();
        ::testing::AddGlobalTestEnvironment(e);  // gtest owns it from here
        return e;
    }();
    return *env;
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
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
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

// Uses up this process's file descriptors but `spare` while it lives, as a busy daemon runs out
// of them: the next opens fail with EMFILE.
class DescriptorsUsedUp {
  public:
    explicit DescriptorsUsedUp(int spare = 0) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // A low limit is used up in a moment; descriptors already above it stay usable.
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

// A test-name-safe spelling of a case's text, for a parameterised test's name generator:
// letters and digits stay, every other character becomes the word `words` gives it (or its
// hexadecimal code), words joined by "_". Stable from build to build, so a failing case can be
// rerun by name; cases whose names collide make the program fail at start.
inline std::string caseName(std::string_view text,
                            std::initializer_list<std::pair<char, std::string_view>> words) {
    std::vector<std::string> tokens;
    bool inWord = false;  // the last token is a run of letters and digits still growing
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            if (!inWord) tokens.emplace_back();
            tokens.back() += static_cast<char>(c);
            inWord = true;
            continue;
        }
        inWord = false;
        auto known = std::find_if(words.begin(), words.end(),
                                  [c](const auto& w) { return w.first == static_cast<char>(c); });
        if (known == words.end()) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "x%02X", c);
            tokens.emplace_back(hex);
        } else if (!known->second.empty()) {
            tokens.emplace_back(known->second);
        }
    }
    std::string name;
    for (const auto& t : tokens) name += (name.empty() ? "" : "_") + t;
    return name.empty() ? "empty" : name;
}

}  // namespace qvtest
