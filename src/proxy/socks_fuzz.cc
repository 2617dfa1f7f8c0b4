// Fuzz target of the SOCKS5 client's reply reading: the input is what the
// proxy answers (the first byte chooses whether the client offers user
// name/password authentication). The exchange must end, with a stream or
// with a network operation error, and never read past what was sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/errors_typed.h"
#include "proxy/proxy_internal.h"

namespace {

// Hands out one end of a socket pair whose other end holds the input and
// is shut for writing, so that every read ends.
class ScriptedForward final : public proxy::internal::ForwardDialer {
 public:
  explicit ScriptedForward(int fd) : fd_(fd) {}
  base::Result<std::unique_ptr<proxy::internal::Conn>> Dial(const proxy::internal::DialWait&,
                                                            const std::string&) const override {
    return std::make_unique<proxy::internal::Conn>(fd_, "client", "proxy");
  }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  // The reply fits in the socket buffer; the client's own requests are
  // small and land in the other direction's buffer.
  size_t off = 1;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  std::optional<proxy::AuthOptions> auth;
  if ((data[0] & 1) != 0) auth = proxy::AuthOptions{"user", "password"};
  proxy::internal::SocksDialer dialer("proxy:1080", std::make_shared<ScriptedForward>(fds[0]), auth,
                                      std::chrono::seconds(5));
  auto conn = dialer.DialContext(base::Context::Background(), "tcp", "db.example:5432");
  if (!conn.ok() && base::As<base::OpError>(conn.error()) == nullptr) std::abort();
  // The Conn owns fds[0] now and closes it.
  close(fds[1]);
  return 0;
}
