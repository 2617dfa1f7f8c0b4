// The dial seam of the access layer: how a database client opens its
// network connections and resolves host names. A client uses the system's
// own socket connect and resolver unless these are set; the secure proxy
// replaces them to route connections through a tunnel.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace sql {

// A connected byte stream (a TCP socket, or a tunnel through a proxy).
// Read and Write block; Close unblocks them. One reader and one writer may
// use it at the same time.
class NetConn {
 public:
  virtual ~NetConn() = default;
  // Reads at least one byte; base::ErrEOF() at the end of the stream.
  virtual base::Result<size_t> Read(std::span<std::byte> buf) = 0;
  // Writes all of `buf` or fails.
  virtual base::Result<size_t> Write(std::span<const std::byte> buf) = 0;
  // Ends the stream: a Read or Write blocked in another thread returns.
  virtual base::Error Close() = 0;
  // The socket descriptor when the stream is a plain socket the client may
  // poll directly; -1 for a stream that only works through Read/Write.
  virtual int NativeHandle() const { return -1; }
};

// Opens a connection to `address` ("host:port") on `network` ("tcp").
using DialFunc = std::function<base::Result<std::unique_ptr<NetConn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// Resolves a host name to the addresses to dial, in order.
using LookupFunc =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, std::string_view host)>;

// The replaceable network functions of one client configuration; an empty
// function means the system's own.
struct DialConfig {
  DialFunc dial;
  LookupFunc lookup;
};

}  // namespace sql
