#include "data/column_buffer.h"

#include <sys/mman.h>

#include <cstdint>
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

// Address space reserved behind a mapped pinned block: 16 times its size,
// so that four doublings of push_back growth fit before the elements have to
// move (a final size just past a reservation costs one move of what is there,
// not the series of copies of a doubling), and at least 64 MiB, so that a text
// column of up to two million rows, the common size of a result under a row
// limit, never moves once mapped. Only address space: reserved pages are
// inaccessible and not committed until they become usable.
constexpr size_t kPinnedRoomFactor = 16;
constexpr size_t kMinPinnedRoom = size_t{64} << 20;

// `room` bytes (a multiple of the huge page) of inaccessible address space
// starting on a huge-page boundary, so that its usable prefix can be backed
// by huge pages from the first fault. nullptr when the system refuses.
void* ReserveRoom(size_t room) {
  size_t len = room + kHugePage;
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  uintptr_t end = aligned + room;
  if (start + len > end) munmap(reinterpret_cast<void*>(end), start + len - end);
  void* q = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the column still works.
  (void)madvise(q, room, MADV_HUGEPAGE);
  return q;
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

PinnedBlock AllocatePinnedColumn(size_t bytes) {
  if (!Mapped(bytes)) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return {p, bytes, bytes};
  }
  size_t usable = MappedSize(bytes);
  size_t room = bytes <= SIZE_MAX / (2 * kPinnedRoomFactor) ? MappedSize(bytes * kPinnedRoomFactor) : usable;
  if (room < kMinPinnedRoom) room = kMinPinnedRoom;
  void* p = ReserveRoom(room);
  if (p == nullptr && room > usable) {
    // A limit on address space: without room the block still works, it is
    // replaced on growth.
    room = usable;
    p = ReserveRoom(room);
  }
  if (p == nullptr) throw std::bad_alloc();
  if (mprotect(p, usable, PROT_READ | PROT_WRITE) != 0) {
    munmap(p, room);
    throw std::bad_alloc();
  }
  return {p, usable, room};
}

bool ExtendPinnedColumn(PinnedBlock& b, size_t bytes) {
  if (bytes <= b.usable) return true;
  // A malloc block has no room beyond its size.
  if (bytes > b.room) return false;
  size_t usable = MappedSize(bytes);  // <= room, which is a multiple of the huge page
  if (mprotect(static_cast<char*>(b.data) + b.usable, usable - b.usable, PROT_READ | PROT_WRITE) != 0) {
    throw std::bad_alloc();
  }
  b.usable = usable;
  return true;
}

void FreePinnedColumn(PinnedBlock& b) {
  if (b.data != nullptr) {
    if (Mapped(b.room)) {
      munmap(b.data, b.room);
    } else {
      std::free(b.data);
    }
  }
  b = PinnedBlock{};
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
