// Freed column mappings kept for the next columns.
//
// A large column is a private anonymous mapping; a fresh one costs a page
// fault and the kernel's zeroing of every page the column fills, which for a
// large answer is a tenth of the plugin's CPU time. The cache keeps freed
// mappings (whole, as they were mapped) up to a bound, so that the columns of
// the next call reuse pages that are already resident, and gives all of them
// back to the system once nothing has been taken or put for an idle period,
// so the resident size still returns to its idle level after a burst of
// calls. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace data::internal {

class MappingCache {
 public:
  using Clock = std::chrono::steady_clock;

  // A mapping: its start and length (a multiple of the page size).
  struct Block {
    void* data = nullptr;
    size_t bytes = 0;
  };

  // Holds at most `limit_bytes`; Check releases everything after `idle`
  // without use.
  MappingCache(size_t limit_bytes, Clock::duration idle) : limit_(limit_bytes), idle_(idle) {}
  ~MappingCache() { ReleaseAll(); }
  MappingCache(const MappingCache&) = delete;
  MappingCache& operator=(const MappingCache&) = delete;

  // The largest cached block when it has at least `bytes`, removed from the
  // cache; else an empty Block. The largest is taken so that a column that
  // starts small gets the room it grew to last time and need not grow again.
  Block Take(size_t bytes, Clock::time_point now);
  // Keeps the block, or returns false when it would take the cache past its
  // limit (the caller then unmaps it). Sets `*check_at` to when Check should
  // run when no check is pending yet.
  bool Put(Block b, Clock::time_point now, std::optional<Clock::time_point>* check_at);
  // Unmaps every block when nothing was taken or put during the idle period
  // before `now` and returns nullopt (no check pending any more); else returns
  // when to check again.
  std::optional<Clock::time_point> Check(Clock::time_point now);
  // Unmaps every block.
  void ReleaseAll();

  size_t bytes() const;
  size_t blocks() const;

 private:
  static void Unmap(const std::vector<Block>& blocks);

  const size_t limit_;
  const Clock::duration idle_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::vector<Block> blocks_;
  size_t bytes_ = 0;
  Clock::time_point last_use_{};
  bool check_pending_ = false;
};

}  // namespace data::internal
