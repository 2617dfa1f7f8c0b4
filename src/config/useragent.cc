#include "config/useragent.h"

#include <re2/re2.h>

namespace config {

base::Result<UserAgent> UserAgent::Parse(std::string_view s) {
  // Matched byte by byte: the header may carry any bytes, and a suffix byte
  // that is not valid UTF-8 is still a non-space character of the version
  // (every other part of the pattern is ASCII, so valid UTF-8 matches alike).
  static const re2::RE2 kPattern(R"(^Korvane/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)",
                                 [] {
                                   re2::RE2::Options o;
                                   o.set_encoding(re2::RE2::Options::EncodingLatin1);
                                   return o;
                                 }());
  std::string version, os, arch;
  if (!re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kPattern, &version, &os, &arch)) {
    return base::New("invalid user agent format");
  }
  return UserAgent(std::move(version), std::move(arch), std::move(os));
}

std::string UserAgent::String() const { return "Korvane/" + korvaneVersion_ + " (" + os_ + "; " + arch_ + ")"; }

namespace {
const base::ContextKey<std::shared_ptr<const UserAgent>> kUserAgentKey;
}  // namespace

base::Context WithUserAgent(const base::Context& ctx, std::shared_ptr<const UserAgent> ua) {
  return ctx.WithValue(kUserAgentKey, std::move(ua));
}

std::shared_ptr<const UserAgent> UserAgentFromContext(const base::Context& ctx) {
  const auto* ua = ctx.Value(kUserAgentKey);
  return ua ? *ua : nullptr;
}

}  // namespace config
