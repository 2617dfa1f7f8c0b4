// Column storage: a growable contiguous buffer for trivially copyable
// elements, and an allocator for the others.
//
// Large columns (from 1 MiB) are mapped directly and advised to use huge
// pages, and they grow by remapping instead of copying: a 10-million-row
// column then costs a few dozen page faults instead of tens of thousands,
// which dominates the cost of filling it. Small columns use malloc/realloc.
// Under sanitizers everything goes through malloc so that the checkers see
// every access. Not locked: owned by one vector.
#pragma once

#include <cstddef>
#include <cstring>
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

// A std::allocator replacement that takes large blocks from the column
// memory (for columns of non-trivial elements such as texts).
template <typename T>
struct ColumnAllocator {
  using value_type = T;
  ColumnAllocator() = default;
  template <typename U>
  ColumnAllocator(const ColumnAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateColumn(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeColumn(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ColumnAllocator<U>&) const {
    return true;
  }
};

}  // namespace data::internal
