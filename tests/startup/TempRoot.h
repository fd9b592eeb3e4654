#pragma once
// A temporary root folder for the well-known paths, made before the first test of a test
// program runs and removed after the last: the settings domain, the snapshot and the support
// folder of the program's singletons all lie under it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/Paths.h"

namespace qvtest {

class TempRootEnvironment : public ::testing::Environment {
  public:
    // Made when the tests start (not when they are only listed), before any test reads a path.
    void SetUp() override {
        char tmpl[] = "/tmp/qv-root-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        qv::Paths::setRoot(root_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

  private:
    std::string root_;
};

// The environment of this test program, registered on first use (call it from static
// initialisation so that it is registered before the tests run).
inline TempRootEnvironment& tempRoot() {
    static TempRootEnvironment* env = [] {
        auto* e = new TempRootEnvironment();
        ::testing::AddGlobalTestEnvironment(e);  // gtest owns it from here
        return e;
    }();
    return *env;
}

}  // namespace qvtest
