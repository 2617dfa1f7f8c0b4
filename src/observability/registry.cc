#include "observability/registry.h"

namespace observability {

const std::shared_ptr<prometheus::Registry>& DefaultRegistryPtr() {
  // Never destroyed: metrics may still be touched by threads that outlive
  // static destruction at exit.
  static const auto* registry = new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

prometheus::Registry& DefaultRegistry() { return *DefaultRegistryPtr(); }

}  // namespace observability
