// The process entry's wiring: the program's one data source type (the SQL
// engine around the PostgreSQL driver), the start-up sequence that builds the
// instance manager and the handler chain, and the hand-over to serving.
//
// Everything built here happens once at start-up and is read-only
// afterwards. Nothing touches the database: instances are built by the first
// call that names their settings, and their connections open on first use.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/middleware/middleware.h"
#include "backend/model/handler.h"
#include "backend/model/instance.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "plugin/serve.h"

namespace plugin {

inline constexpr std::string_view kPluginID = "korvane-islemark-datasource";

// The instance factory: a new SQL data source around a new PostgreSQL driver, built for
// `settings`; its instance or error unchanged.
base::Result<backend::InstancePtr> datasourceFactory(const base::Context& ctx,
                                                     backend::DataSourceInstanceSettings settings);

// What backend Manage serves, as handlers. Only the handlers this program
// can serve exist: no admission or conversion service is offered, so their
// handler fields are left out.
struct BackendServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  plugin::GRPCSettings GRPCSettings;
  // Added after the standard chain by Manage.
  std::vector<backend::HandlerMiddlewarePtr> HandlerMiddlewares;
  PluginSet ExtraPlugins;
};

// The one handler behind every adapter: the request fields combined into one
// handler (they must all be the same full handler or empty; this program
// sets them all to the instance-routing manager), wrapped in
// `HandlerMiddlewares`. Errors: "finalHandler cannot be nil" when no handler
// is set.
base::Result<std::shared_ptr<backend::MiddlewareHandler>> HandlerWithMiddlewares(const BackendServeOpts& opts);

// The protocol services around that handler: diagnostics always, resource,
// data and stream for the handlers that are set. Errors: "failed to create
// handler with middlewares: %w".
base::Result<ServeOpts> GRPCServeOpts(const BackendServeOpts& opts);

// Backend Manage: the standard middleware chain before the caller's, then
// the standalone server (when the -standalone option was given and the
// plugin directory is found), else the standalone client stub (when a
// standalone server's address file lies beside the executable; never
// returns), else normal serving; then the tracer's shutdown, except after
// handshake::ErrStartupFailed (the process is to end with status 1 and log
// nothing more). Returns the error of the way that ran.
base::Error Manage(std::string_view plugin_id, BackendServeOpts opts);

namespace datasource {

// Management options of the data-source entry; the program passes none.
struct ManageOpts {};

// The start-up sequence: parses `args` (the arguments after the program
// name; "-h" ends the process with 0, a bad option with 2), runs build
// information mode and ends the process when asked to (1 on failure, else
// 0), sets up profiling and tracing ("setup tracer: %w"), builds the
// instance-managing handler around `factory` (a null factory is a Fault:
// "fn cannot be nil") and calls backend Manage.
base::Error Manage(std::string_view plugin_id, backend::InstanceFactoryFunc factory, const ManageOpts& opts,
                   std::span<const std::string_view> args, std::string_view program);

}  // namespace datasource
}  // namespace plugin
