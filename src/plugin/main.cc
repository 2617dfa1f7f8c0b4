// The process entry of the data source plugin.

#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "observability/registry.h"
#include "plugin/entry/entry.h"
#include "plugin/handshake/handshake.h"
#include "proxy/proxy.h"
#include "sqlengine/metrics.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket (standard error after the host closed
  // it, a peer gone) fails with EPIPE where it happens instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Blocks of 128 KiB and more get mappings of their own, which go back to
  // the system when freed. The C library would otherwise raise that limit to
  // the largest such block freed so far (up to 32 MiB): after one large
  // answer, the buffers of later calls would come from the gRPC threads'
  // heaps instead and stay resident after their calls. A threshold the
  // operator sets in the environment wins.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The RPC library's mutexes come with lock-order cycle detection in this
  // build of their library: a graph update on every lock and unlock of a
  // call's path (about 2% of a small query's CPU), and a detected cycle ends
  // the process. Neither belongs in a serving process.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Before anything can replace descriptor 2.
  logging::CaptureOriginalStderr();
  sqlengine::RegisterMetrics(observability::DefaultRegistry());
  proxy::RegisterMetrics(observability::DefaultRegistry());
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::Error err = plugin::datasource::Manage(plugin::kPluginID, plugin::datasourceFactory,
                                                   plugin::datasource::ManageOpts{}, args, argc > 0 ? argv[0] : "")) {
    // The handshake has reported its own start-up failure already.
    if (base::Is(err, plugin::handshake::ErrStartupFailed())) return 1;
    logging::DefaultLogger()->Error(err.Message());
    return 1;
  }
  return 0;
}
