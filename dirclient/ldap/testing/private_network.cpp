#include "dirclient/ldap/testing/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What `ip link set lo up` does: a new namespace's loopback starts down.
bool BringLoopbackUp(std::string* why) {
  // Carries no traffic; the interface ioctls just need a socket.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "no socket in the new network namespace: " + std::string(strerror(errno));
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the flags first, so that adding IFF_UP keeps the others.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // errno is read before close(), which may change it.
  if (!up) *why = "cannot bring up the loopback interface: " + std::string(strerror(errno));
  close(fd);
  return up;
}

}  // namespace

bool EnterPrivateNetwork(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root, to start the server in a network namespace of its own";
    return false;
  }
  // unshare moves only the calling thread, so call this before starting others.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = "cannot make a network namespace (unshare: " + std::string(strerror(errno)) + ")";
    return false;
  }
  return BringLoopbackUp(why);
}
