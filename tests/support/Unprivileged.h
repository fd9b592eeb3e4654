#pragma once
// Cases that need an unprivileged user (root reads any file) still run when the suite runs
// as root: the case runs again in a child process of the same test program that becomes
// "nobody" before anything else happens, and its outcome is the case's outcome.
//
//     TEST(Suite, Case) {
//         if (qvtest::ranAsUnprivilegedChild()) return;
//         ...the case, as an unprivileged user...
//     }

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

inline constexpr const char* kUnprivilegedVariable = "QV_TEST_UNPRIVILEGED";
// The child's exit status when its case ran and passed: a filter that selected nothing
// must not pass.
inline constexpr int kPassedAsNobody = 42;

// In the child, before main: the fixture's folders are then made by the unprivileged user.
inline const bool droppedPrivileges = [] {
    if (!std::getenv(kUnprivilegedVariable) || ::geteuid() != 0) return false;
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
        std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
        std::_Exit(2);
    }
    return true;
}();

// Answers false when this process is unprivileged: the caller runs the case itself. As root,
// runs the current case in a child as nobody, fails the case if it failed there, and answers
// true: the caller returns at once.
inline bool ranAsUnprivilegedChild() {
    if (droppedPrivileges) {
        std::atexit(
            [] { std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? kPassedAsNobody : 1); });
        return false;
    }
    if (::geteuid() != 0) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};

    // The child writes no report of its own and runs its one case whatever the sharding.
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("GTEST_", 0) == 0) continue;
        variables.push_back(entry);
    }
    variables.push_back(std::string(kUnprivilegedVariable) + "=1");
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::fflush(stdout);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data());
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0) return true;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassedAsNobody)
        << "the case did not pass as nobody (its output is above)";
    return true;
}

}  // namespace qvtest
