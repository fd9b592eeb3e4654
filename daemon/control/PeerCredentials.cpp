/*
 * Reads the identity of a connected socket's peer from the kernel and decides from it whether the
 * peer is admitted. peerCredentials() fills in the ids and, on Linux with SO_PEERGROUPS, the
 * supplementary groups; PeerPolicy::allows() compares them with the daemon's user and the optional
 * control group that fromEnvironment() resolved. An absent group list sends allows() to the user
 * database, while a present but empty one counts as the full answer.
 */
#include "daemon/control/PeerCredentials.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qv {

namespace {

bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Group membership from the user database, for platforms that do not tell a peer's groups.
bool databaseMembership(uid_t uid, gid_t primary, gid_t group) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(pw.pw_name, primary, groups.data(), &count) < 0) {
        // With more than 64 groups the first call fails and, with glibc, leaves the needed number
        // in count, so the second call gets a list of that size.
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(pw.pw_name, primary, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

std::optional<PeerCredentials> peerCredentials(int fd, std::string* error) {
#ifdef __linux__
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        *error = fmt::format("getsockopt SO_PEERCRED: {}", std::strerror(errno));
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
#ifdef SO_PEERGROUPS
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
            groups.resize(glen / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        // ERANGE means the list was too small and glen now holds the bytes needed: 100 groups
        // report 400, so the second attempt offers 101 entries. After another error, or a second
        // failure, groups stays unset and the ids are still returned.
        if (errno != ERANGE) break;
        groups.resize(glen / sizeof(gid_t) + 1);
    }
#endif
    return peer;
#else
    uid_t uid;
    gid_t gid;
    if (getpeereid(fd, &uid, &gid) != 0) {
        *error = fmt::format("getpeereid: {}", std::strerror(errno));
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.uid = uid;
    peer.gid = gid;
    return peer;
#endif
}

std::optional<gid_t> resolveGroup(const std::string& nameOrId) {
    if (nameOrId.empty()) return std::nullopt;
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (getgrnam_r(nameOrId.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found) {
        return found->gr_gid;
    }
    // Digits are read as an id only after the name look-up found nothing, so a group actually
    // named 1000 wins over id 1000.
    if (allDigits(nameOrId)) {
        errno = 0;
        unsigned long id = std::strtoul(nameOrId.c_str(), nullptr, 10);
        // The largest gid_t value is excluded because system calls such as chown read it as "no
        // group": with 32 bits, 4294967294 passes and 4294967295 does not.
        if (errno == 0 && id < static_cast<unsigned long>(static_cast<gid_t>(-1))) {
            return static_cast<gid_t>(id);
        }
    }
    return std::nullopt;
}

PeerPolicy PeerPolicy::fromEnvironment(std::string* warning) {
    std::optional<gid_t> group;
    if (const char* env = std::getenv("QV_CONTROL_GROUP"); env && *env) {
        group = resolveGroup(env);
        if (!group) *warning = fmt::format("QV_CONTROL_GROUP names no group: {}", env);
    }
    return PeerPolicy(geteuid(), group);
}

bool PeerPolicy::allows(const PeerCredentials& peer) const {
    if (peer.uid == 0 || peer.uid == ownUid_) return true;
    if (!controlGroup_) return false;
    if (peer.gid == *controlGroup_) return true;
    if (peer.groups) {
        return std::find(peer.groups->begin(), peer.groups->end(), *controlGroup_) !=
               peer.groups->end();
    }
    return databaseMembership(peer.uid, peer.gid, *controlGroup_);
}

}  // namespace qv
