/*
 * Keeps freed mappings in an unordered list under one mutex. Put and Take stamp last_use_, and
 * Check either names the next time to look or empties the cache. The caller runs the checks: Put
 * hands out a time only when none is pending.
 */
#include "data/mapping_cache.h"

#include <sys/mman.h>

#include <utility>

namespace data::internal {

MappingCache::Block MappingCache::Take(size_t bytes, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t best = blocks_.size();
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].bytes >= bytes && (best == blocks_.size() || blocks_[i].bytes > blocks_[best].bytes)) best = i;
  }
  if (best == blocks_.size()) return {};
  Block b = blocks_[best];
  // Order does not matter, so the last block fills the gap.
  blocks_[best] = blocks_.back();
  blocks_.pop_back();
  bytes_ -= b.bytes;
  last_use_ = now;
  return b;
}

bool MappingCache::Put(Block b, Clock::time_point now, std::optional<Clock::time_point>* check_at) {
  std::lock_guard<std::mutex> lock(mu_);
  // bytes_ never exceeds limit_, so this subtraction cannot wrap, whereas adding b.bytes to bytes_
  // could.
  if (b.bytes > limit_ - bytes_) return false;
  blocks_.push_back(b);
  bytes_ += b.bytes;
  last_use_ = now;
  if (!check_pending_) {
    check_pending_ = true;
    *check_at = now + idle_;
  }
  return true;
}

std::optional<MappingCache::Clock::time_point> MappingCache::Check(Clock::time_point now) {
  std::vector<Block> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!blocks_.empty() && now - last_use_ < idle_) return last_use_ + idle_;
    check_pending_ = false;
    out.swap(blocks_);
    bytes_ = 0;
  }
  // The blocks were swapped out under the lock, so the slow unmapping does not hold up Take and
  // Put.
  Unmap(out);
  return std::nullopt;
}

void MappingCache::ReleaseAll() {
  std::vector<Block> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.swap(blocks_);
    bytes_ = 0;
  }
  Unmap(out);
}

size_t MappingCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

size_t MappingCache::blocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.size();
}

void MappingCache::Unmap(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) munmap(b.data, b.bytes);
}

}  // namespace data::internal
