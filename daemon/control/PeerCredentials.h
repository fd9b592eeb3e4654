#pragma once
// Who is at the other end of a local stream socket, and whether that peer may use the control
// socket. Stands in for checking the client's code signature: the socket's peer credentials
// are set by the kernel at connect time and cannot be forged by the client.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // The peer process's supplementary groups, when the platform tells them.
    std::optional<std::vector<gid_t>> groups;
};

// The credentials of the connected peer of `fd`; nullopt with `error` set when they cannot be
// read.
std::optional<PeerCredentials> peerCredentials(int fd, std::string* error);

// Serves user 0, the daemon's own user, and members of one optional group.
class PeerPolicy {
  public:
    PeerPolicy(uid_t ownUid, std::optional<gid_t> controlGroup)
        : ownUid_(ownUid), controlGroup_(controlGroup) {}

    // The daemon's effective user and the group QV_CONTROL_GROUP names (a group name or a
    // numeric id). A name that matches no group admits nobody extra; `warning` says so.
    static PeerPolicy fromEnvironment(std::string* warning);

    bool allows(const PeerCredentials& peer) const;
    std::optional<gid_t> controlGroup() const { return controlGroup_; }

  private:
    uid_t ownUid_;
    std::optional<gid_t> controlGroup_;
};

// Resolves a group name or a numeric group id.
std::optional<gid_t> resolveGroup(const std::string& nameOrId);

}  // namespace qv
