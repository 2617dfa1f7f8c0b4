// Column storage: a growable contiguous buffer for trivially copyable
// elements, and one for elements with a move constructor (texts, JSON).
//
// Large columns (from 1 MiB) are mapped directly and advised to use huge
// pages, and they grow without copying: a buffer of trivially copyable
// elements is remapped, a buffer of other elements grows inside address space
// reserved behind it. A 10-million-row column then costs a few dozen page
// faults instead of tens of thousands, and touches no more fresh memory than
// it fills, which dominates the cost of filling it. Small columns use
// malloc/realloc. Under sanitizers everything goes through malloc so that the
// checkers see every access. Not locked: owned by one vector.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace data::internal {

// Raw column memory. Sizes are the requested byte counts (the allocator
// rounds internally); Reallocate keeps the first min(old, new) bytes.
void* AllocateColumn(size_t bytes);
void* ReallocateColumn(void* p, size_t old_bytes, size_t new_bytes);
void FreeColumn(void* p, size_t bytes);

// A std::vector-like buffer for trivially copyable T with an exact reserve():
// capacity() is always the room asked for (reserve) or the doubled room of
// push_back growth, never rounded.
template <typename T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  PodBuffer() = default;
  PodBuffer(const PodBuffer& o) { CopyFrom(o); }
  PodBuffer& operator=(const PodBuffer& o) {
    if (this != &o) {
      Release();
      CopyFrom(o);
    }
    return *this;
  }
  PodBuffer(PodBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  PodBuffer& operator=(PodBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~PodBuffer() { Release(); }

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Makes the capacity exactly n when it is below n.
  void reserve(size_t n) {
    if (n > cap_) SetCapacity(n);
  }
  void push_back(const T& v) {
    if (size_ == cap_) [[unlikely]]
      GrowForOne();
    data_[size_++] = v;
  }
  void emplace_back() { push_back(T{}); }
  void resize(size_t n) { resize(n, T{}); }
  void resize(size_t n, const T& v) {
    if (n > cap_) SetCapacity(n > 2 * cap_ ? n : 2 * cap_);
    for (size_t i = size_; i < n; ++i) data_[i] = v;
    size_ = n;
  }
  void clear() { size_ = 0; }
  iterator insert(iterator pos, const T& v) {
    size_t i = static_cast<size_t>(pos - data_);
    T copy = v;  // v may live in this buffer
    if (size_ == cap_) GrowForOne();
    std::memmove(data_ + i + 1, data_ + i, (size_ - i) * sizeof(T));
    data_[i] = copy;
    ++size_;
    return data_ + i;
  }
  iterator erase(iterator pos) {
    size_t i = static_cast<size_t>(pos - data_);
    std::memmove(data_ + i, data_ + i + 1, (size_ - i - 1) * sizeof(T));
    --size_;
    return data_ + i;
  }

 private:
  void GrowForOne() { SetCapacity(cap_ == 0 ? 8 : 2 * cap_); }
  void SetCapacity(size_t n) {
    void* p =
        data_ == nullptr ? AllocateColumn(n * sizeof(T)) : ReallocateColumn(data_, cap_ * sizeof(T), n * sizeof(T));
    data_ = static_cast<T*>(p);
    cap_ = n;
  }
  void CopyFrom(const PodBuffer& o) {
    if (o.size_ > 0) {
      data_ = static_cast<T*>(AllocateColumn(o.size_ * sizeof(T)));
      std::memcpy(data_, o.data_, o.size_ * sizeof(T));
      size_ = cap_ = o.size_;
    }
  }
  void Release() {
    if (data_ != nullptr) FreeColumn(data_, cap_ * sizeof(T));
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Column memory whose bytes never move, for elements that may only be
// relocated by their move constructor (texts, JSON). A large block (from
// 1 MiB) is the start of an address-space reservation several times its
// size: growing it inside that room makes more of the reservation usable in
// place, so the elements stay where they are and no memory is touched beyond
// what they fill. Only a block that outgrows its room is replaced (and its
// elements moved) by its owner. Small blocks, and every block under
// sanitizers, are plain malloc blocks with no room beyond their size.
struct PinnedBlock {
  void* data = nullptr;
  size_t usable = 0;  // bytes from data that may be read and written
  size_t room = 0;    // bytes from data that ExtendPinnedColumn may make usable
};

// A block with at least `bytes` usable; throws std::bad_alloc.
PinnedBlock AllocatePinnedColumn(size_t bytes);
// Makes at least the first `bytes` of b usable without moving it. Returns
// false (b unchanged) when they exceed its room; throws std::bad_alloc when
// the system refuses the memory.
bool ExtendPinnedColumn(PinnedBlock& b, size_t bytes);
// Releases b (which holds no live elements any more) and empties it.
void FreePinnedColumn(PinnedBlock& b);

// A std::vector-like buffer for elements with a non-throwing move (texts,
// JSON) with the capacity rules of PodBuffer: capacity() is exactly the room
// asked for by reserve, or the doubled room of push_back growth. Elements are
// constructed in place in pinned column memory and only ever relocated by
// their move constructor, when the block is replaced. Not locked: owned by
// one vector.
template <typename T>
class ObjectBuffer {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  ObjectBuffer() = default;
  ObjectBuffer(const ObjectBuffer& o) { CopyFrom(o); }
  ObjectBuffer& operator=(const ObjectBuffer& o) {
    if (this != &o) {
      ObjectBuffer copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  ObjectBuffer(ObjectBuffer&& o) noexcept
      : block_(std::exchange(o.block_, PinnedBlock{})),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  ObjectBuffer& operator=(ObjectBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      block_ = std::exchange(o.block_, PinnedBlock{});
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~ObjectBuffer() { Release(); }

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T* data() { return static_cast<T*>(block_.data); }
  const T* data() const { return static_cast<const T*>(block_.data); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }

  // Makes the capacity exactly n when it is below n.
  void reserve(size_t n) {
    if (n > cap_) SetCapacity(n);
  }
  template <typename... A>
  T& emplace_back(A&&... args) {
    if (size_ == cap_) [[unlikely]]
      return EmplaceGrowing(std::forward<A>(args)...);
    T* slot = ::new (static_cast<void*>(data() + size_)) T(std::forward<A>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void resize(size_t n) {
    ResizeWith(n, [](void* slot) { ::new (slot) T(); });
  }
  void resize(size_t n, const T& v) {
    // v may live in this buffer, which growth may replace.
    T fill(v);
    ResizeWith(n, [&fill](void* slot) { ::new (slot) T(fill); });
  }
  void clear() {
    std::destroy(begin(), end());
    size_ = 0;
  }
  template <typename U>
  requires std::constructible_from<T, U&&> iterator insert(iterator pos, U&& v) {
    size_t i = static_cast<size_t>(pos - data());
    T value(std::forward<U>(v));  // v may live in this buffer
    if (size_ == cap_) GrowForOne();
    T* d = data();
    if (i == size_) {
      ::new (static_cast<void*>(d + size_)) T(std::move(value));
    } else {
      ::new (static_cast<void*>(d + size_)) T(std::move(d[size_ - 1]));
      std::move_backward(d + i, d + size_ - 1, d + size_);
      d[i] = std::move(value);
    }
    ++size_;
    return d + i;
  }
  iterator erase(iterator pos) {
    size_t i = static_cast<size_t>(pos - data());
    T* d = data();
    std::move(d + i + 1, d + size_, d + i);
    std::destroy_at(d + size_ - 1);
    --size_;
    return d + i;
  }

 private:
  template <typename... A>
  [[gnu::noinline]] T& EmplaceGrowing(A&&... args) {
    T value(std::forward<A>(args)...);  // the arguments may live in this buffer
    GrowForOne();
    T* slot = ::new (static_cast<void*>(data() + size_)) T(std::move(value));
    ++size_;
    return *slot;
  }
  template <typename Construct>
  void ResizeWith(size_t n, Construct construct) {
    if (n < size_) {
      std::destroy(begin() + n, end());
      size_ = n;
      return;
    }
    if (n > cap_) SetCapacity(n > 2 * cap_ ? n : 2 * cap_);
    // One element at a time, so that a throwing copy leaves a valid buffer.
    for (T* d = data(); size_ < n; ++size_) construct(static_cast<void*>(d + size_));
  }
  void GrowForOne() { SetCapacity(cap_ == 0 ? 8 : 2 * cap_); }
  void SetCapacity(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    size_t bytes = n * sizeof(T);
    if (block_.data != nullptr && ExtendPinnedColumn(block_, bytes)) {
      cap_ = n;
      return;
    }
    PinnedBlock next = AllocatePinnedColumn(bytes);
    // One pass over the elements: each is read once while it is in cache.
    T* from = data();
    T* to = static_cast<T*>(next.data);
    for (size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
      std::destroy_at(from + i);
    }
    FreePinnedColumn(block_);
    block_ = next;
    cap_ = n;
  }
  void CopyFrom(const ObjectBuffer& o) {
    if (o.size_ == 0) return;
    PinnedBlock next = AllocatePinnedColumn(o.size_ * sizeof(T));
    try {
      std::uninitialized_copy(o.begin(), o.end(), static_cast<T*>(next.data));
    } catch (...) {
      FreePinnedColumn(next);
      throw;
    }
    block_ = next;
    size_ = cap_ = o.size_;
  }
  void Release() {
    std::destroy(begin(), end());
    FreePinnedColumn(block_);
    size_ = cap_ = 0;
  }

  PinnedBlock block_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace data::internal
