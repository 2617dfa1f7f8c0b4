// The listening Unix-domain socket of the handshake server.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/errors_typed.h"
#include "base/format.h"
#include "plugin/handshake/handshake_internal.h"

namespace plugin::handshake::internal {

// Wakes a thread blocked in accept on Linux but keeps fd_ open, so the descriptor number cannot be
// reused while that thread still works with it; Close releases it.
void UnixListener::Interrupt() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void UnixListener::Close() {
  if (fd_ >= 0) {
    close(fd_);
    // Makes a second Close do nothing, so it cannot close a reused descriptor or unlink the path
    // again.
    fd_ = -1;
    unlink(path_.c_str());
  }
}

base::Result<unsigned> LookupGroup(std::string_view group) {
  unsigned gid = 0;
  auto [p, ec] = std::from_chars(group.data(), group.data() + group.size(), gid);
  // A number counts only if it spans the whole text, and is not checked against the group
  // database: "1000" gives 1000, while "10ab" or a value too big for unsigned is tried as a name.
  if (ec == std::errc() && p == group.data() + group.size()) return gid;

  std::string name(group);
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit. The buffer doubles from 16 KiB to at most 16 MiB; if that
  // is still too small, ERANGE is reported as an error below.
  while ((rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return base::Errorf("failed to find gid from {}: {}", base::Quote(name), base::Errno(rc));
  }
  // getgrnam_r reports a missing group as success with a null result.
  if (found == nullptr) {
    return base::Errorf("failed to find gid from {}: {}", base::Quote(name), base::New("group: unknown group " + name));
  }
  return static_cast<unsigned>(found->gr_gid);
}

namespace {

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

base::Error PathErr(const char* op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, base::Errno(err));
}

// A path "dir/plugin<random digits>" that did not exist a moment ago: the
// file is created exclusively, then removed so the socket can take its name.
base::Result<std::string> ReserveName(const std::string& dir) {
  std::random_device rd;
  std::mt19937 rng(rd());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "plugin" + std::to_string(static_cast<uint32_t>(rng()));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
      return path;
    }
    // Only a taken name is worth another draw; a missing directory, say, would fail each time.
    if (errno != EEXIST) return PathErr("open", path, errno);
  }
  return base::Errorf("open {}/plugin*: {}", dir, base::Errno(EEXIST));
}

}  // namespace

base::Result<std::unique_ptr<UnixListener>> ListenUnix(std::string_view dir_in, std::string_view group) {
  std::string dir = dir_in.empty() ? TempDir() : std::string(dir_in);
  auto path = ReserveName(dir);
  if (!path.ok()) return path.error();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused.
  if (path->size() >= sizeof(addr.sun_path)) {
    return base::NewOpError("listen", "unix", "", *path, base::Errno(EINVAL));
  }
  std::copy(path->begin(), path->end(), addr.sun_path);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::NewOpError("listen", "unix", "", *path, base::NewSyscallError("socket", base::Errno(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return base::NewOpError("listen", "unix", "", *path, base::NewSyscallError("bind", base::Errno(e)));
  }
  auto listener = std::make_unique<UnixListener>(fd, *path);
  // The mode comes before listen(): until then a connect() is refused, so no
  // peer gets in through the mode bind() left (which follows the umask, 0777
  // under umask 000). Only the owner may connect, or also the configured
  // group.
  if (!group.empty()) {
    auto gid = LookupGroup(group);
    if (!gid.ok()) return gid.error();
    // An owner of -1 leaves the owner as it is. The group changes before chmod, so that 0660
    // applies to the configured group rather than the one bind left.
    if (chown(path->c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*gid)) != 0) {
      return PathErr("chown", *path, errno);
    }
  }
  if (chmod(path->c_str(), group.empty() ? 0600 : 0660) != 0) return PathErr("chmod", *path, errno);
  if (listen(fd, SOMAXCONN) != 0) {
    return base::NewOpError("listen", "unix", "", *path, base::NewSyscallError("listen", base::Errno(errno)));
  }
  return listener;
}

}  // namespace plugin::handshake::internal
