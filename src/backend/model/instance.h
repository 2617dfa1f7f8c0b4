// Data source instances as the instance cache holds them.
//
// An instance is any object the factory returns. It may implement any of the
// partial handler interfaces (handler.h) and, optionally, InstanceDisposer.
// Instances are shared between the cache and the calls in flight (shared
// ownership): disposal releases resources, the last owner destroys the
// object. Instances serve concurrent calls.
#pragma once

#include <functional>
#include <memory>

#include "backend/model/plugin_context.h"
#include "base/context.h"
#include "base/result.h"

namespace backend {

// Polymorphic root of every instance, so that the cache can ask which
// handler interfaces an instance implements.
class Instance {
 public:
  virtual ~Instance() = default;
};

// Releases an instance's resources (database handles). Called at most once
// by the cache, possibly while calls still hold the instance: those calls
// keep a valid object and finish with whatever errors the released
// resources give them.
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

using InstancePtr = std::shared_ptr<Instance>;

// Builds the instance of one data source from a copy of its settings.
using InstanceFactoryFunc =
    std::function<base::Result<InstancePtr>(const base::Context& ctx, DataSourceInstanceSettings settings)>;

}  // namespace backend
