// The SOCKS5 client: method negotiation, user name/password
// authentication, CONNECT by domain name (or by address for a literal),
// each reply read exactly and checked field by field.
#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <regex>

#include "base/errors_typed.h"
#include "proxy/proxy_internal.h"

namespace proxy::internal {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kNoAcceptableMethods = 0xff;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAddrIPv4 = 1, kAddrDomain = 3, kAddrIPv6 = 4;

// The standard names of the SOCKS5 reply codes.
std::string ReplyText(uint8_t code) {
  // The array index is the reply code, so the order must not change. SocksCodeLabel searches
  // messages for these same texts, so a reworded entry has to change there as well.
  static constexpr std::array<std::string_view, 9> kNames = {"succeeded",
                                                             "general SOCKS server failure",
                                                             "connection not allowed by ruleset",
                                                             "network unreachable",
                                                             "host unreachable",
                                                             "connection refused",
                                                             "TTL expired",
                                                             "command not supported",
                                                             "address type not supported"};
  if (code < kNames.size()) return std::string(kNames[code]);
  // Codes from 9 up land here. SocksCodeLabel takes the digits back out of this exact wording with
  // a regular expression.
  return "unknown code: " + std::to_string(code);
}

// Reads exactly buf.size() bytes: EOF when the stream ends before the first
// byte, unexpected EOF when it ends within.
base::Error ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  // A stream may return fewer bytes than asked for, so each pass reads into the part still
  // unfilled. The loop relies on a successful Read delivering at least one byte.
  while (got < buf.size()) {
    auto bytes = std::as_writable_bytes(buf.subspan(got));
    base::Result<size_t> n = conn.Read(bytes);
    if (!n.ok()) {
      // An end of stream counts as unexpected only after part of the reply has arrived. Other
      // errors pass through unchanged.
      if (got > 0 && base::Is(n.error(), base::ErrEOF())) return base::ErrUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return {};
}

base::Error WriteAll(Conn& conn, std::span<const uint8_t> buf) {
  base::Result<size_t> n = conn.Write(std::as_bytes(buf));
  return n.ok() ? base::Error() : n.error();
}

// Splits "host:port" and writes the outputs only on success. Port 0 is accepted, and so is an
// empty host.
bool SplitTarget(std::string_view address, std::string* host, uint16_t* port) {
  // The last colon separates the port, because an IPv6 literal has colons of its own: "[::1]:1080"
  // gives "[::1]" and "1080", and the next step strips the brackets so that inet_pton can parse
  // "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon), p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The number must use up the whole port text, so "80x" fails as well as "65536". The value is
  // parsed as unsigned so that the range check comes before the narrowing to 16 bits.
  if (ec != std::errc() || end != p.data() + p.size() || p.empty() || value > 65535) return false;
  *host = std::string(h);
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

SocksDialer::SocksDialer(std::string proxy_address, std::shared_ptr<ForwardDialer> forward,
                         std::optional<AuthOptions> auth, std::chrono::nanoseconds timeout)
    : proxy_address_(std::move(proxy_address)),
      forward_(std::move(forward)),
      auth_(std::move(auth)),
      timeout_(timeout) {}

// Runs the exchange in strict order: greeting, optional login, CONNECT, reply. Each reply is read
// to its exact length, so on success the next byte read from the connection belongs to the target.
base::Error SocksDialer::Handshake(Conn& conn, const std::string& host, uint16_t port) const {
  std::vector<uint8_t> greeting = {kVersion, 1, kMethodNone};
  // The second byte is the number of methods that follow. With credentials set, the proxy may
  // still choose to go without authentication, and the login step is then skipped.
  if (auth_) greeting = {kVersion, 2, kMethodNone, kMethodUserPass};
  if (base::Error err = WriteAll(conn, greeting)) return err;
  uint8_t choice[2];
  if (base::Error err = ReadFull(conn, choice)) return err;
  if (choice[0] != kVersion) return base::New("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == kNoAcceptableMethods) return base::New("no acceptable authentication methods");
  // Choosing user name/password when none was offered fails this test and ends in the unsupported
  // method error below.
  if (choice[1] == kMethodUserPass && auth_) {
    const std::string& user = auth_->Username;
    const std::string& pass = auth_->Password;
    // Each length travels in a single byte, so 255 is the limit. An empty password is allowed, an
    // empty user name is not.
    if (user.empty() || user.size() > 255 || pass.size() > 255) return base::New("invalid username/password");
    std::vector<uint8_t> req;
    // The 3 covers the version byte and the two length bytes: "user" with "password" makes 3 + 4 +
    // 8 = 15 bytes. Reserving them up front keeps the vector from reallocating while the password
    // is copied in.
    req.reserve(3 + user.size() + pass.size());
    req.push_back(kUserPassVersion);
    req.push_back(static_cast<uint8_t>(user.size()));
    req.insert(req.end(), user.begin(), user.end());
    req.push_back(static_cast<uint8_t>(pass.size()));
    req.insert(req.end(), pass.begin(), pass.end());
    base::Error err = WriteAll(conn, req);
    // The fill comes before the error check so that it applies to a failed write too.
    std::fill(req.begin(), req.end(), 0);
    if (err) return err;
    uint8_t status[2];
    if (base::Error e = ReadFull(conn, status)) return e;
    if (status[0] != kUserPassVersion) return base::New("invalid username/password version");
    if (status[1] != 0) return base::New("username/password authentication failed");
  } else if (choice[1] != kMethodNone) {
    return base::New("unsupported authentication method " + std::to_string(choice[1]));
  }

  std::vector<uint8_t> req = {kVersion, kCmdConnect, 0};
  in_addr a4;
  in6_addr a6;
  // A literal address is sent in binary form. inet_pton already stores it in network byte order,
  // so the bytes are copied as they lie in memory.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(kAddrIPv4);
    auto* p = reinterpret_cast<const uint8_t*>(&a4);
    req.insert(req.end(), p, p + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req.push_back(kAddrIPv6);
    auto* p = reinterpret_cast<const uint8_t*>(&a6);
    req.insert(req.end(), p, p + 16);
  } else {
    // By name: the proxy resolves it.
    if (host.size() > 255) return base::New("FQDN too long");
    req.push_back(kAddrDomain);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 5432 is 0x1538 and is sent as 0x15, 0x38.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (base::Error err = WriteAll(conn, req)) return err;

  uint8_t head[4];
  if (base::Error err = ReadFull(conn, head)) return err;
  if (head[0] != kVersion) return base::New("unexpected protocol version " + std::to_string(head[0]));
  // A refusal ends here, before the address part is read. Code 5 gives "unknown error connection
  // refused", which SocksCodeLabel maps to "5".
  if (head[1] != 0) return base::New("unknown error " + ReplyText(head[1]));
  if (head[2] != 0) return base::New("non-zero reserved field");
  size_t len = 0;
  switch (head[3]) {
    case kAddrIPv4:
      len = 4;
      break;
    case kAddrIPv6:
      len = 16;
      break;
    case kAddrDomain: {
      // A domain name carries its own length byte, which has to be read before the size of the
      // rest is known.
      uint8_t n;
      if (base::Error err = ReadFull(conn, std::span<uint8_t>(&n, 1))) return err;
      len = n;
      break;
    }
    default:
      return base::New("unknown address type " + std::to_string(head[3]));
  }
  // These bytes must be consumed although nobody needs them, or they would appear as the first
  // data of the tunnelled stream. An IPv4 reply leaves 4 + 2 = 6 bytes here.
  std::vector<uint8_t> bound(len + 2);  // the bound address and port, unused
  return ReadFull(conn, bound);
}

base::Result<std::unique_ptr<sql::NetConn>> SocksDialer::DialContext(const base::Context& ctx, std::string_view network,
                                                                     std::string_view address) const {
  // Every failure below goes through this wrapper, so callers get one error kind that names both
  // the proxy and the target.
  auto fail = [&](base::Error err) {
    return base::NewOpError("socks connect", std::string(network), proxy_address_, std::string(address),
                            std::move(err));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return fail(base::New("network not implemented"));
  std::string host;
  uint16_t port = 0;
  // The target is parsed before dialing, so a malformed address never opens a connection.
  if (!SplitTarget(address, &host, &port)) return fail(base::New("missing or invalid port in address"));
  std::optional<base::SteadyTime> deadline;
  // One deadline covers both the dial and the handshake. A zero or negative timeout sets none,
  // which leaves only the context to end the wait.
  if (timeout_.count() > 0) deadline = std::chrono::steady_clock::now() + timeout_;
  // Declared before the connection, which points to it during the handshake: on an early return
  // the connection is destroyed first.
  DialWait wait(ctx, deadline);
  base::Result<std::unique_ptr<Conn>> conn = forward_->Dial(wait, proxy_address_);
  if (!conn.ok()) return fail(conn.error());
  (*conn)->SetWait(&wait);
  if (base::Error err = Handshake(**conn, host, port)) return fail(err);
  (*conn)->SetWait(nullptr);
  // The wait object dies with this call, so it had to be detached from the connection before
  // ownership passes to the caller.
  return std::unique_ptr<sql::NetConn>(std::move(*conn));
}

std::string SocksCodeLabel(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kContains[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"},
  };
  // The text may stand anywhere in the message, since the dialer wraps the reply error. Reply
  // names are tried before the endings below, and the first match wins.
  for (const auto& [text, code] : kContains) {
    if (message.find(text) != std::string_view::npos) return std::string(code);
  }
  auto ends = [&](std::string_view s) { return message.ends_with(s); };
  // This ending also covers an unexpected end of stream if its text ends in "EOF".
  if (ends("EOF")) return "eof_error";
  if (ends("i/o timeout")) return "io_timeout_error";
  if (ends("context canceled") || ends("operation was canceled")) return "context_canceled_error";
  static const std::regex kUnknown("unknown code: (\\d+)");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(message.begin(), message.end(), m, kUnknown)) return m[1].str();
  return "socks_unknown_error";
}

}  // namespace proxy::internal
