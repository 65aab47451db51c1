/*
 * Decides where service sockets live and whether a peer may count as privileged. resolve() or at()
 * picks the directory and with it the trust rule, and socketPath() turns a service name into a
 * checked path there. isRootOrMemberOfGroup() stands apart: it judges a connected peer by its uid
 * and the system's user and group databases.
 */
#include <cstdlib>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/xpc/Connection.hpp"

namespace ordax::platform::xpc {

namespace {

constexpr const char* kSystemServiceDirectory = "/run/ordax";

// Plain ASCII ranges, so the locale cannot widen the set. The slash is not in it, so a name is
// always a single path component.
bool isServiceNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

}  // namespace

ServiceDirectory ServiceDirectory::resolve() {
    const char* chosen = std::getenv("ORDAX_XPC_DIR");
    // A variable that is set but empty counts as unset.
    if (chosen != nullptr && *chosen != '\0') {
        return at(chosen);
    }
    return ServiceDirectory{kSystemServiceDirectory, false};
}

ServiceDirectory ServiceDirectory::at(std::filesystem::path path) {
    return ServiceDirectory{std::move(path), true};
}

std::filesystem::path ServiceDirectory::socketPath(std::string_view serviceName) const {
    // The name becomes a file name: nothing in it may climb out of the directory.
    bool valid = !serviceName.empty() && serviceName.front() != '.';
    for (char c : serviceName) {
        valid = valid && isServiceNameCharacter(c);
    }
    if (!valid) {
        throw XPCError("invalid service name");
    }
    std::filesystem::path socket = path / (std::string(serviceName) + ".sock");
    // The path needs room for its terminating zero, so a length equal to the array is already too
    // long. In "/run/ordax" the name "a.b.c" gives "/run/ordax/a.b.c.sock", 21 bytes.
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
        throw XPCError("service socket path too long: " + socket.native());
    }
    return socket;
}

bool isRootOrMemberOfGroup(const PeerCredentials& peer, gid_t group) {
    if (peer.uid == 0) {
        return true;
    }
    // The user database answers for the uid, not for whatever group the peer process happens to
    // run with: a process cannot claim a group its user does not hold.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without a user entry returns 0 with a null result; such a peer belongs to no group
    // here.
    if (getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    if (entry.pw_gid == group) {
        return true;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist returns -1 and puts the needed number in count. A
    // user in 100 groups fails with 64 entries, and the second call gets 100.
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        if (count <= 0 || count > 65536) {
            return false;
        }
        groups.resize(static_cast<std::size_t>(count));
        // Tried only once more: if the list has grown again in the meantime, the answer is no.
        if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    // Cuts the list to the entries filled in. The rest are zeros and would otherwise match group
    // 0.
    groups.resize(static_cast<std::size_t>(count));
    for (gid_t member : groups) {
        if (member == group) {
            return true;
        }
    }
    return false;
}

}  // namespace ordax::platform::xpc
