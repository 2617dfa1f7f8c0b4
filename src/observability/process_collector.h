// The standard process collector and this program's run-time collector.
//
// Process collector (Linux, /proc/self; names and help texts as the usual
// Prometheus client libraries write them): process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes,
// process_start_time_seconds, process_network_receive_bytes_total and
// process_network_transmit_bytes_total. Clock ticks are counted at 100 per
// second, as /proc reports them to user space. A family whose source cannot
// be read is left out of that gathering.
//
// Run-time collector: what a C++ process can report truthfully about its
// run time. There are no goroutines or garbage collector, so none of the Go
// run-time families are imitated; instead:
//   process_threads           gauge  live OS threads ("Threads:" of /proc/self/status)
//   process_heap_bytes        gauge  bytes the allocator obtained from the system
//                                    (glibc mallinfo2: arena + mmapped blocks)
//   process_heap_inuse_bytes  gauge  bytes in allocated blocks
//                                    (mallinfo2: uordblks + mmapped blocks)
// The heap families are left out when the allocator in use is not glibc's
// (mallinfo2 then reports nothing). Both collectors compute their values when gathered and are safe to gather
// from several threads.
#pragma once

#include <prometheus/collectable.h>

#include <memory>
#include <string>

namespace observability {

// `proc_dir` is the /proc/<pid> directory to read, `stat_file` the system's
// /proc/stat (for the boot time); the defaults describe this process.
std::shared_ptr<prometheus::Collectable> NewProcessCollector(std::string proc_dir = "/proc/self",
                                                             std::string stat_file = "/proc/stat");
std::shared_ptr<prometheus::Collectable> NewRuntimeCollector();

}  // namespace observability
