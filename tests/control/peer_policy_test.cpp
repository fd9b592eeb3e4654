/*
 * Checks who may use the control socket, by user id, primary group and supplementary groups, and
 * how a configured group text becomes a group id.
 */
#include "daemon/control/PeerCredentials.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PeerPolicy, ServesRootItsOwnUserAndMembersOfTheGroup) {
    const uid_t own = 998;
    const gid_t group = 4242;
    struct Case {
        const char* who;
        PeerCredentials peer;
        std::optional<gid_t> group;
        bool allowed;
    };
    // Each peer lists its user id second, then its primary group and its supplementary groups.
    // "stranger, no group" is in 4242 and still refused, because that policy was given no group to
    // compare with.
    const Case cases[] = {
        {"root", {1, 0, 0, std::vector<gid_t>{}}, std::nullopt, true},
        {"daemon's user", {1, own, 50, std::vector<gid_t>{}}, std::nullopt, true},
        {"stranger, no group", {1, 1000, 1000, std::vector<gid_t>{group}}, std::nullopt, false},
        {"stranger", {1, 1000, 1000, std::vector<gid_t>{27, 100}}, group, false},
        {"primary group", {1, 1000, group, std::vector<gid_t>{}}, group, true},
        {"supplementary group", {1, 1000, 1000, std::vector<gid_t>{27, group}}, group, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PeerPolicy(own, c.group).allows(c.peer), c.allowed) << c.who;
    }
}

TEST(PeerPolicy, GroupsAreNamedOrNumbered) {
    EXPECT_EQ(resolveGroup("root"), gid_t{0});
    EXPECT_EQ(resolveGroup("4242"), gid_t{4242});
    EXPECT_EQ(resolveGroup("no-such-group-here"), std::nullopt);
    // An empty text gives no group, just like an unknown name.
    EXPECT_EQ(resolveGroup(""), std::nullopt);
}

}  // namespace
}  // namespace qv
