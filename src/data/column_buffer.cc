#include "data/column_buffer.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/timer.h"
#include "data/mapping_cache.h"

namespace data::internal {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

constexpr size_t kHugePage = size_t{1} << 21;
constexpr size_t kMapThreshold = size_t{1} << 20;
// A mapped buffer below one huge page is not advised to use them: it would
// be backed by a whole 2 MiB page however little of it it fills (a 1 MB
// validity buffer would occupy 2 MiB).
constexpr size_t kHugePageAdviceThreshold = kHugePage;

// `bytes` is what the buffer asked for, `len` its mapping.
void AdviseHugePages(void* p, size_t len, size_t bytes) {
  // Advice only: without huge pages the column still works.
  if (bytes >= kHugePageAdviceThreshold) (void)madvise(p, len, MADV_HUGEPAGE);
}

bool Mapped(size_t bytes) { return kMapLargeBlocks && bytes >= kMapThreshold; }
size_t MappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Never destroyed: columns may be freed during the process's exit.
MappingCache& Cache() {
  static MappingCache* cache = new MappingCache(kColumnCacheBytes, kColumnCacheIdle);
  return *cache;
}

void ScheduleCheck(MappingCache::Clock::time_point at) {
  base::TimerQueue::Default().At(at, [] {
    if (auto next = Cache().Check(MappingCache::Clock::now())) ScheduleCheck(*next);
  });
}

ColumnBlock Map(size_t bytes) {
  size_t len = MappedSize(bytes);
  MappingCache::Block reused = Cache().Take(len, MappingCache::Clock::now());
  if (reused.data != nullptr) {
    // Its pages are resident already; huge-page advice, where the block
    // had it, carries over.
    AdviseHugePages(reused.data, reused.bytes, bytes);
    return {reused.data, reused.bytes};
  }
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  AdviseHugePages(p, len, bytes);
  return {p, len};
}

}  // namespace

ColumnBlock AllocateColumn(size_t bytes) {
  if (Mapped(bytes)) return Map(bytes);
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {p, bytes};
}

ColumnBlock ReallocateColumn(void* p, size_t old_bytes, size_t new_bytes) {
  bool was_mapped = Mapped(old_bytes);
  bool will_map = Mapped(new_bytes);
  if (!was_mapped && !will_map) {
    void* q = std::realloc(p, new_bytes == 0 ? 1 : new_bytes);
    if (q == nullptr) throw std::bad_alloc();
    return {q, new_bytes};
  }
  if (was_mapped && will_map) {
    size_t old_len = MappedSize(old_bytes);
    size_t new_len = MappedSize(new_bytes);
    if (new_len <= old_len) return {p, old_len};
    // Moves the pages instead of copying them.
    void* q = mremap(p, old_len, new_len, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    AdviseHugePages(q, new_len, new_bytes);
    return {q, new_len};
  }
  ColumnBlock q = AllocateColumn(new_bytes);
  std::memcpy(q.data, p, old_bytes < new_bytes ? old_bytes : new_bytes);
  FreeColumn(p, old_bytes);
  return q;
}

void FreeColumn(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (!Mapped(bytes)) {
    std::free(p);
    return;
  }
  const size_t len = MappedSize(bytes);
  // Its pages stay where they are, but the kernel may take them back under
  // memory pressure (a later write to a page it took faults in a zero page),
  // so a process near its memory limit loses nothing to the cache. Before
  // Put: once cached, the block may be another column's.
  (void)madvise(p, len, MADV_FREE);
  std::optional<MappingCache::Clock::time_point> check_at;
  if (!Cache().Put({p, len}, MappingCache::Clock::now(), &check_at)) {
    munmap(p, len);
    return;
  }
  if (check_at) ScheduleCheck(*check_at);
}

size_t CachedColumnBytes() { return Cache().bytes(); }
void ReleaseCachedColumns() { Cache().ReleaseAll(); }

void FaultTextBytes(size_t have, size_t add) {
  throw base::Fault(
      fmt::format("text column full: {} bytes held, {} more would pass the {} bytes its 32-bit offsets address", have,
                  add, TextBuffer::kMaxBytes));
}

void TextBuffer::Splice(size_t i, size_t from, size_t to, std::string_view s) {
  const size_t old_size = bytes_.size();
  if (s.size() > to - from && s.size() - (to - from) > kMaxBytes - old_size) {
    FaultTextBytes(old_size, s.size() - (to - from));
  }
  std::string own;
  if (!s.empty() && s.data() >= bytes_.data() && s.data() < bytes_.data() + old_size) {
    // A view of these bytes, which the move below may overwrite.
    own.assign(s);
    s = own;
  }
  const size_t new_size = old_size - (to - from) + s.size();
  if (new_size > old_size) bytes_.resize(new_size);
  char* d = bytes_.data();
  if (old_size > to) std::memmove(d + from + s.size(), d + to, old_size - to);
  if (!s.empty()) std::memcpy(d + from, s.data(), s.size());
  if (new_size < old_size) bytes_.resize(new_size);
  const int32_t delta = static_cast<int32_t>(static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
  if (delta != 0) {
    for (size_t j = i + 1; j < offsets_.size(); ++j) offsets_[j] += delta;
  }
}

void TextBuffer::set(size_t i, std::string_view s) {
  const size_t from = static_cast<size_t>(offsets_[i]);
  const size_t to = static_cast<size_t>(offsets_[i + 1]);
  if (s.size() == to - from) {
    // memmove: s may overlap its own slot.
    if (!s.empty()) std::memmove(bytes_.data() + from, s.data(), s.size());
    return;
  }
  Splice(i, from, to, s);
}

void TextBuffer::insert(size_t i, std::string_view s) {
  if (i == size()) {
    push_back(s);
    return;
  }
  const size_t at = static_cast<size_t>(offsets_[i]);
  // A new offset entry for text i (its start); Splice then moves the starts
  // of the texts after it by the inserted bytes.
  offsets_.insert(offsets_.begin() + static_cast<ptrdiff_t>(i), static_cast<int32_t>(at));
  try {
    Splice(i, at, at, s);
  } catch (...) {
    offsets_.erase(offsets_.begin() + static_cast<ptrdiff_t>(i));
    throw;
  }
}

void TextBuffer::erase(size_t i) {
  const size_t from = static_cast<size_t>(offsets_[i]);
  const size_t to = static_cast<size_t>(offsets_[i + 1]);
  Splice(i, from, to, {});
  // Texts i and i + 1 now start at the same place: drop one of the entries.
  offsets_.erase(offsets_.begin() + static_cast<ptrdiff_t>(i + 1));
}

void TimeBuffer::Widen() {
  PodBuffer<base::Time> times;
  times.reserve(nanos_.capacity());
  for (int64_t ns : nanos_) times.push_back(FromNanos(ns));
  times_ = std::move(times);
  nanos_ = PodBuffer<int64_t>();
  wide_ = true;
}

}  // namespace data::internal
