#include "daemon/account/QVCredentialStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/TestSupport.h"

namespace qv::account {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class CredentialStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A permissive umask must not loosen the modes of what the store creates.
        oldMask_ = ::umask(0);
    }
    void TearDown() override { ::umask(oldMask_); }

    std::string folder() const { return root_ + "/Support/Credentials/"; }

    qvtest::TempDir dir_{"qv-credentials-"};
    std::string root_ = dir_.path();
    mode_t oldMask_ = 0;
};

TEST_F(CredentialStoreTest, StoresWithPrivateModesAndReadsBack) {
    QVCredentialStore store(folder());
    EXPECT_FALSE(store.read("item").has_value());
    ASSERT_TRUE(store.store("item", std::string("s3cr\0et", 7)));
    EXPECT_EQ(modeOf(root_ + "/Support/Credentials"), 0700u);
    EXPECT_EQ(modeOf(root_ + "/Support"), 0700u) << "the support folder above is private too";
    EXPECT_EQ(modeOf(store.pathFor("item")), 0600u);
    EXPECT_EQ(store.read("item"), std::string("s3cr\0et", 7));

    ASSERT_TRUE(store.store("item", "second"));
    EXPECT_EQ(store.read("item"), "second");
    EXPECT_EQ(modeOf(store.pathFor("item")), 0600u);
    // Nothing but the item itself is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

    EXPECT_TRUE(store.remove("item"));
    EXPECT_FALSE(store.read("item").has_value());
    EXPECT_TRUE(store.remove("item"));  // already gone counts as removed
}

TEST_F(CredentialStoreTest, ClosesAFolderThatOthersCouldEnter) {
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0777);
    QVCredentialStore store(folder());
    ASSERT_TRUE(store.store("item", "x"));
    EXPECT_EQ(modeOf(root_ + "/Support/Credentials"), 0700u);
}

TEST_F(CredentialStoreTest, RefusesNamesThatLeaveTheFolder) {
    QVCredentialStore store(folder());
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_FALSE(store.store(name, "x")) << name;
    }
    EXPECT_FALSE(fs::exists(root_ + "/Support/escape"));
}

TEST_F(CredentialStoreTest, DoesNotFollowALinkPlantedAsTheItem) {
    QVCredentialStore store(folder());
    ASSERT_TRUE(store.store("item", "x"));
    std::ofstream(root_ + "/elsewhere") << "not a secret of ours";
    fs::remove(store.pathFor("item"));
    fs::create_symlink(root_ + "/elsewhere", store.pathFor("item"));
    EXPECT_FALSE(store.read("item").has_value());
    // Storing replaces the link itself; the file it pointed to is untouched.
    ASSERT_TRUE(store.store("item", "y"));
    EXPECT_EQ(store.read("item"), "y");
    std::ifstream in(root_ + "/elsewhere");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "not a secret of ours");
}

// A missing item and one that is there but cannot be read just now are told apart: taken for
// absent, the second would be deleted by the next write of the session. A FIFO in the item's
// place is never waited on.
TEST_F(CredentialStoreTest, TellsAMissingItemFromOneThatCannotBeRead) {
    QVCredentialStore store(folder());
    bool failed = true;
    EXPECT_FALSE(store.read("item", &failed).has_value());
    EXPECT_FALSE(failed);
    ASSERT_TRUE(store.store("item", "secret"));
    {
        qvtest::DescriptorsUsedUp used;
        EXPECT_FALSE(store.read("item", &failed).has_value());
        EXPECT_TRUE(failed);
    }
    EXPECT_EQ(store.read("item", &failed), "secret");
    EXPECT_FALSE(failed);

    fs::remove(store.pathFor("item"));
    ASSERT_EQ(::mkfifo(store.pathFor("item").c_str(), 0600), 0);
    EXPECT_FALSE(store.read("item", &failed).has_value());
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace qv::account
