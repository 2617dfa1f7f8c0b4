// The name of the operation a call belongs to.
#pragma once

#include <string>
#include <string_view>

namespace backend {

// Wraps an operation name in a small value type that is compared by its exact, case-sensitive
// text. A default-constructed Endpoint holds no name, and IsEmpty is how callers tell that state
// apart. The constructor is explicit, so a plain string never turns into an Endpoint unnoticed.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::string name) : name_(std::move(name)) {}

  bool IsEmpty() const { return name_.empty(); }
  const std::string& String() const { return name_; }

  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.name_ == b.name_; }

 private:
  std::string name_;
};

// Being inline, each constant is one object shared by every source file that includes this header.
inline const Endpoint kEndpointQueryData{"queryData"};
inline const Endpoint kEndpointQueryChunkedData{"queryChunkedData"};
inline const Endpoint kEndpointCallResource{"callResource"};
inline const Endpoint kEndpointCheckHealth{"checkHealth"};
inline const Endpoint kEndpointCollectMetrics{"collectMetrics"};
inline const Endpoint kEndpointSubscribeStream{"subscribeStream"};
inline const Endpoint kEndpointPublishStream{"publishStream"};
inline const Endpoint kEndpointRunStream{"runStream"};
inline const Endpoint kEndpointValidateAdmission{"validateAdmission"};
inline const Endpoint kEndpointMutateAdmission{"mutateAdmission"};
inline const Endpoint kEndpointConvertObjects{"convertObjects"};

}  // namespace backend
