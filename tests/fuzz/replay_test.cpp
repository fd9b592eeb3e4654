// Replays the inputs kept for one fuzz target (its seeds and the findings fixed so far)
// through the target's own checks, in the normal test run: a finding that comes back aborts
// the program and fails the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> keptInputs() {
    std::vector<std::filesystem::path> files;
    for (const char* folder : {QV_FUZZ_REGRESSIONS, QV_FUZZ_CORPUS}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    return files;
}

// One test per target, named after it (QV_FUZZ_CASE), so that CTest tells them apart.
#define QV_REPLAY_TEST(target) TEST(FuzzReplay, target)
QV_REPLAY_TEST(QV_FUZZ_CASE) {
    const auto files = keptInputs();
    ASSERT_FALSE(files.empty()) << "no inputs in " << QV_FUZZ_REGRESSIONS << " or "
                                << QV_FUZZ_CORPUS;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()),
                  0);
    }
}

}  // namespace
