#include "data/column_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace data::internal {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

constexpr size_t kHugePage = size_t{1} << 21;
constexpr size_t kMapThreshold = size_t{1} << 20;

bool Mapped(size_t bytes) { return kMapLargeBlocks && bytes >= kMapThreshold; }
size_t MappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

void* Map(size_t bytes) {
  size_t len = MappedSize(bytes);
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without huge pages the column still works.
  (void)madvise(p, len, MADV_HUGEPAGE);
  return p;
}

}  // namespace

void* AllocateColumn(size_t bytes) {
  if (Mapped(bytes)) return Map(bytes);
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* ReallocateColumn(void* p, size_t old_bytes, size_t new_bytes) {
  bool was_mapped = Mapped(old_bytes);
  bool will_map = Mapped(new_bytes);
  if (!was_mapped && !will_map) {
    void* q = std::realloc(p, new_bytes == 0 ? 1 : new_bytes);
    if (q == nullptr) throw std::bad_alloc();
    return q;
  }
  if (was_mapped && will_map) {
    size_t old_len = MappedSize(old_bytes);
    size_t new_len = MappedSize(new_bytes);
    if (old_len == new_len) return p;
    // Moves the pages instead of copying them.
    void* q = mremap(p, old_len, new_len, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    if (new_len > old_len) (void)madvise(q, new_len, MADV_HUGEPAGE);
    return q;
  }
  void* q = AllocateColumn(new_bytes);
  std::memcpy(q, p, old_bytes < new_bytes ? old_bytes : new_bytes);
  FreeColumn(p, old_bytes);
  return q;
}

void FreeColumn(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (Mapped(bytes)) {
    munmap(p, MappedSize(bytes));
  } else {
    std::free(p);
  }
}

}  // namespace data::internal
