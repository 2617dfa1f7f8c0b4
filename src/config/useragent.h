// The host's user agent: "Korvane/<version> (<os>; <arch>)".
//
// Immutable value type; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace config {

class UserAgent {
 public:
  UserAgent() = default;
  UserAgent(std::string korvane_version, std::string arch, std::string os)
      : korvaneVersion_(std::move(korvane_version)), arch_(std::move(arch)), os_(std::move(os)) {}

  // Parses the whole string; fails with "invalid user agent format".
  static base::Result<UserAgent> Parse(std::string_view s);

  const std::string& KorvaneVersion() const { return korvaneVersion_; }
  const std::string& Arch() const { return arch_; }
  const std::string& OS() const { return os_; }
  bool IsUnknown() const { return unknown_; }
  // "Korvane/" + version + " (" + os + "; " + arch + ")".
  std::string String() const;

 private:
  std::string korvaneVersion_;
  std::string arch_;
  std::string os_;
  bool unknown_ = false;
};

// The user agent of the call (absent: null).
base::Context WithUserAgent(const base::Context& ctx, std::shared_ptr<const UserAgent> ua);
std::shared_ptr<const UserAgent> UserAgentFromContext(const base::Context& ctx);

}  // namespace config
