/*
 * Routes instance-bound calls in three steps: ask the instance manager for the instance of the
 * request's plugin context, probe it with dynamic_cast for the operation's handler interface, and
 * forward the call with the same context. The lookup is repeated on each call, and no instance is
 * remembered here between calls. The local result holds the instance pointer until the handler
 * returns; the cast yields only a borrowed raw pointer. Operations differ mainly in how they
 * report a failed lookup.
 */
#include "backend/instancemgmt/manager.h"

#include "base/errors_typed.h"
#include "status/status.h"

namespace backend::instancemgmt {

namespace {
constexpr int kGRPCUnimplemented = 12;
}  // namespace

base::Error ErrUnimplemented() { return base::NewRPCStatusError(kGRPCUnimplemented, "unimplemented"); }

std::shared_ptr<Manager> NewInstanceManagingHandler(InstanceFactoryFunc factory) {
  auto provider = NewInstanceProvider(std::move(factory));
  // The provider is passed twice, so neither use may move it: the order of argument evaluation is
  // unspecified, and the other call could receive a moved-from object.
  return std::make_shared<Manager>(NewInstanceManagerWrapper(provider, NewInstanceManager(provider)));
}

Manager::Manager(std::shared_ptr<InstanceManager> instance_manager) : instance_manager_(std::move(instance_manager)) {
  // Tests the member because the parameter was already moved from. The routing methods rely on
  // this check and dereference the manager without one of their own.
  if (!instance_manager_) throw base::Fault("instance manager cannot be nil");
}

base::Result<std::unique_ptr<QueryDataResponse>> Manager::QueryData(const base::Context& ctx,
                                                                    const QueryDataRequest& req) {
  auto inst = instance_manager_->Get(ctx, req.PluginContext);
  if (!inst.ok()) {
    const base::Error err = inst.error();
    const auto* sourced = base::As<status::ErrorWithSource>(err);
    // Both conditions are needed to answer per query: a RefID to file the error under and a source
    // to report with it.
    if (req.Queries.empty() || sourced == nullptr) return err;
    auto resp = std::make_unique<QueryDataResponse>();
    // Only the first query gets an entry: with queries A and B the response holds the error under
    // A and nothing under B. The status is not set here; ErrorSourceMiddleware derives one if it
    // finds it invalid.
    DataResponse& dr = resp->Responses[req.Queries.front().RefID];
    dr.Error = err;
    dr.ErrorSource = sourced->Source();
    return resp;
  }
  // A null instance pointer also ends in Unimplemented, since dynamic_cast turns null into null.
  if (auto* h = dynamic_cast<QueryDataHandler*>(inst->get())) return h->QueryData(ctx, req);
  return ErrUnimplemented();
}

base::Error Manager::QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                      ChunkedDataWriter& writer) {
  auto inst = instance_manager_->Get(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  if (auto* h = dynamic_cast<QueryChunkedDataHandler*>(inst->get())) return h->QueryChunkedData(ctx, req, writer);
  return ErrUnimplemented();
}

base::Result<CheckHealthResult> Manager::CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) {
  auto inst = instance_manager_->Get(ctx, req.PluginContext);
  // The call itself succeeds, so layers above that test for an error see none; only the message
  // text is carried over. A missing handler interface, in contrast, is still returned as an error.
  if (!inst.ok()) return CheckHealthResult{HealthStatus::Error, inst.error().Message(), {}};
  if (auto* h = dynamic_cast<CheckHealthHandler*>(inst->get())) return h->CheckHealth(ctx, req);
  return ErrUnimplemented();
}

base::Error Manager::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                  CallResourceResponseSender& sender) {
  auto inst = instance_manager_->Get(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  if (auto* h = dynamic_cast<CallResourceHandler*>(inst->get())) return h->CallResource(ctx, req, sender);
  return ErrUnimplemented();
}

base::Result<SubscribeStreamResponse> Manager::SubscribeStream(const base::Context& ctx,
                                                               const SubscribeStreamRequest& req) {
  auto inst = instance_manager_->Get(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  // The three stream operations probe for the same interface, so an instance is routed either all
  // of them or none.
  if (auto* h = dynamic_cast<StreamHandler*>(inst->get())) return h->SubscribeStream(ctx, req);
  return ErrUnimplemented();
}

base::Result<PublishStreamResponse> Manager::PublishStream(const base::Context& ctx, const PublishStreamRequest& req) {
  auto inst = instance_manager_->Get(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  if (auto* h = dynamic_cast<StreamHandler*>(inst->get())) return h->PublishStream(ctx, req);
  return ErrUnimplemented();
}

base::Error Manager::RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  auto inst = instance_manager_->Get(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  if (auto* h = dynamic_cast<StreamHandler*>(inst->get())) return h->RunStream(ctx, req, sender);
  return ErrUnimplemented();
}

base::Result<CollectMetricsResult> Manager::CollectMetrics(const base::Context&, const CollectMetricsRequest&) {
  return ErrUnimplemented();
}
base::Result<MutationResponse> Manager::MutateAdmission(const base::Context&, const AdmissionRequest&) {
  return ErrUnimplemented();
}
base::Result<ValidationResponse> Manager::ValidateAdmission(const base::Context&, const AdmissionRequest&) {
  return ErrUnimplemented();
}
base::Result<ConversionResponse> Manager::ConvertObjects(const base::Context&, const ConversionRequest&) {
  return ErrUnimplemented();
}

}  // namespace backend::instancemgmt
