// Column storage: a growable contiguous buffer for trivially copyable
// elements, one for texts and raw JSON in Arrow's variable-width layout
// (offsets plus bytes), and one for times in Arrow's nanosecond timestamp
// layout while the times allow it; the latter two are built of the first.
//
// Large buffers (from 1 MiB) are mapped directly, those from 2 MiB advised
// to use huge pages (a smaller one would be backed by a whole 2 MiB page
// however little of it it fills), and they grow without copying, by
// remapping. A 10-million-row column
// then costs a few dozen page faults instead of tens of thousands, and
// touches no more fresh memory than it fills, which dominates the cost of
// filling it. Freed mappings are kept for a while (MappingCache, at most
// kColumnCacheBytes, all given back after kColumnCacheIdle without use), so
// the columns of the next answer reuse resident pages instead of faulting
// and zeroing fresh ones. Small columns use
// malloc/realloc. Under sanitizers everything goes through malloc so that the
// checkers see every access. Not locked: owned by one vector.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/time.h"

namespace data::internal {

// Raw column memory: a block of at least the bytes asked for. A mapped
// block may offer more (a reused mapping is as large as it was mapped), and
// the caller may fill all of `bytes`; that is the size it gives back to
// Reallocate and Free. Reallocate keeps the first min(old, new) bytes.
struct ColumnBlock {
  void* data;
  size_t bytes;
};
ColumnBlock AllocateColumn(size_t bytes);
ColumnBlock ReallocateColumn(void* p, size_t old_bytes, size_t new_bytes);
void FreeColumn(void* p, size_t bytes);

// The bytes of freed column mappings kept for reuse, and when they are given
// back: after this long without a column mapping taken or freed.
inline constexpr size_t kColumnCacheBytes = size_t{64} << 20;
inline constexpr std::chrono::milliseconds kColumnCacheIdle{1000};
// What the process-wide cache holds now; and giving it all back at once
// (for tests and diagnostics: the idle release does it by itself).
size_t CachedColumnBytes();
void ReleaseCachedColumns();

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
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        room_(std::exchange(o.room_, 0)) {}
  PodBuffer& operator=(PodBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      room_ = std::exchange(o.room_, 0);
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
  // Appends n elements copied from p, which may point into this buffer.
  void append(const T* p, size_t n) {
    if (n == 0) return;  // p may be null
    if (n > cap_ - size_) [[unlikely]]
      GrowFor(p, n);
    std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }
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
  // Room for n more elements, doubling; `p` (the source of an append) is
  // followed when it points into this buffer, which growth may move.
  [[gnu::noinline]] void GrowFor(const T*& p, size_t n) {
    const bool inside = data_ != nullptr && p >= data_ && p < data_ + size_;
    const size_t at = inside ? static_cast<size_t>(p - data_) : 0;
    size_t want = cap_ == 0 ? 8 : 2 * cap_;
    if (want - size_ < n) want = size_ + n;
    SetCapacity(want);
    if (inside) p = data_ + at;
  }
  // The capacity is what was asked for; the block under it may hold more
  // (room_), which later growth uses without asking the allocator.
  void SetCapacity(size_t n) {
    const size_t want = n * sizeof(T);
    if (data_ == nullptr || want > room_) {
      ColumnBlock b = data_ == nullptr ? AllocateColumn(want) : ReallocateColumn(data_, room_, want);
      data_ = static_cast<T*>(b.data);
      room_ = b.bytes;
    }
    cap_ = n;
  }
  void CopyFrom(const PodBuffer& o) {
    if (o.size_ > 0) {
      ColumnBlock b = AllocateColumn(o.size_ * sizeof(T));
      data_ = static_cast<T*>(b.data);
      room_ = b.bytes;
      std::memcpy(data_, o.data_, o.size_ * sizeof(T));
      size_ = cap_ = o.size_;
    }
  }
  void Release() {
    if (data_ != nullptr) FreeColumn(data_, room_);
    data_ = nullptr;
    size_ = cap_ = room_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t room_ = 0;  // bytes of the block at data_
};

[[noreturn]] void FaultTextBytes(size_t have, size_t add);

// The offsets of a TextBuffer that holds no texts yet.
inline constexpr int32_t kNoTextOffsets[1] = {0};

// Texts (or raw JSON) in the variable-width layout of Arrow's Utf8 and Binary
// columns: one byte buffer holding every text back to back, and size() + 1
// ascending 32-bit offsets into it, text i being the bytes [offsets[i],
// offsets[i + 1]) and offsets[0] being 0. An encoder can therefore send both
// buffers as they are. Both are PodBuffers: large ones are mapped and grow by
// remapping, without copying.
//
// Appending costs the text's bytes (amortised). Replacing the last text is as
// cheap; replacing, inserting or removing one before it moves every byte and
// offset behind it (O(size)), so column builders append. The bytes of one
// buffer are limited to kMaxBytes, what 32-bit offsets address: adding a
// text past it faults and leaves the buffer as it was. A text given to any
// operation may be a view of this buffer's own bytes.
//
// capacity() is the room for texts (the offsets' room less one); reserve(n)
// makes it exactly n when it is below n. Not locked: owned by one vector.
class TextBuffer {
 public:
  static constexpr size_t kMaxBytes = INT32_MAX;

  size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  size_t capacity() const { return offsets_.capacity() == 0 ? 0 : offsets_.capacity() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const {
    const int32_t from = offsets_[i];
    return {bytes_.data() + from, static_cast<size_t>(offsets_[i + 1] - from)};
  }
  // size() + 1 entries, offsets[0] == 0 (one 0 when empty); valid until the
  // next change of the buffer.
  std::span<const int32_t> offsets() const {
    if (offsets_.empty()) return kNoTextOffsets;
    return {offsets_.data(), offsets_.size()};
  }
  // offsets().back() bytes; valid until the next change of the buffer.
  std::span<const char> bytes() const { return {bytes_.data(), bytes_.size()}; }

  void reserve(size_t n) {
    if (n >= SIZE_MAX / sizeof(int32_t)) throw std::bad_alloc();
    offsets_.reserve(n + 1);
  }
  void push_back(std::string_view s) {
    if (offsets_.empty()) [[unlikely]]
      offsets_.push_back(0);
    if (s.size() > kMaxBytes - bytes_.size()) [[unlikely]]
      FaultTextBytes(bytes_.size(), s.size());
    bytes_.append(s.data(), s.size());
    try {
      offsets_.push_back(static_cast<int32_t>(bytes_.size()));
    } catch (...) {
      bytes_.resize(bytes_.size() - s.size());
      throw;
    }
  }
  void emplace_back() { resize(size() + 1); }
  // Appends empty texts up to n (n >= size()).
  void resize(size_t n) {
    if (offsets_.empty()) offsets_.push_back(0);
    offsets_.resize(n + 1, static_cast<int32_t>(bytes_.size()));
  }
  void clear() {
    offsets_.clear();
    bytes_.clear();
  }
  // Replaces text i (i < size()).
  void set(size_t i, std::string_view s);
  // Inserts s before text i (i <= size()).
  void insert(size_t i, std::string_view s);
  // Removes text i (i < size()).
  void erase(size_t i);

 private:
  // Makes the bytes [from, to) of the buffer room for s (to - from bytes
  // become s.size()) and moves the offsets after text i by the difference.
  void Splice(size_t i, size_t from, size_t to, std::string_view s);

  PodBuffer<int32_t> offsets_;  // empty, or size() + 1 entries
  PodBuffer<char> bytes_;
};

// Times, kept in one of two forms.
//
// Compact: int64 nanoseconds since the epoch (8 bytes per time, what Arrow's
// nanosecond Timestamp column holds, so an encoder can send nanos() as it
// is) and one display offset shared by every time of the buffer, the offset
// of the first time stored (blanks do not count).
//
// Wide: base::Time per element (16 bytes), for what the compact form cannot
// hold: an instant outside the int64 nanosecond range (before 1677-09-21 or
// after 2262-04-11; databases return 0001-01-01 and 9999-12-31), or a
// display offset other than the shared one. The buffer switches to it when
// such a time is stored, once and for good (Clear keeps it), converting
// what it holds; the capacity carries over.
//
// A blank (push_blank, set_blank, insert_blank, resize) is the slot of a
// null: the epoch, at the shared offset in the compact form (nanosecond 0)
// and at offset 0 in the wide one. Element access returns base::Time by
// value. capacity() and reserve(n) follow PodBuffer's rules. Not locked:
// owned by one vector.
class TimeBuffer {
 public:
  static constexpr int64_t kNanosPerSecond = 1000000000;

  bool wide() const { return wide_; }
  size_t size() const { return wide_ ? times_.size() : nanos_.size(); }
  size_t capacity() const { return wide_ ? times_.capacity() : nanos_.capacity(); }
  bool empty() const { return size() == 0; }
  base::Time operator[](size_t i) const { return wide_ ? times_[i] : FromNanos(nanos_[i]); }
  // The compact form's nanoseconds (size() entries; a blank is 0); empty in
  // the wide form. Valid until the next change of the buffer.
  std::span<const int64_t> nanos() const {
    if (wide_) return {};
    return {nanos_.data(), nanos_.size()};
  }
  // The wide form's times; empty in the compact form.
  std::span<const base::Time> times() const {
    if (!wide_) return {};
    return {times_.data(), times_.size()};
  }
  // The display offset of the compact form's times.
  int32_t offset() const { return offset_; }

  void reserve(size_t n) {
    if (wide_) {
      times_.reserve(n);
    } else {
      nanos_.reserve(n);
    }
  }
  void push_back(const base::Time& t) {
    int64_t ns;
    if (!wide_ && Compact(t, ns)) [[likely]] {
      nanos_.push_back(ns);
      return;
    }
    if (!wide_) Widen();
    times_.push_back(t);
  }
  void emplace_back() { push_blank(); }
  void push_blank() {
    if (wide_) {
      times_.push_back(base::Time{});
    } else {
      nanos_.push_back(0);
    }
  }
  // Appends blanks up to n (n >= size()).
  void resize(size_t n) {
    if (wide_) {
      times_.resize(n, base::Time{});
    } else {
      nanos_.resize(n, 0);
    }
  }
  // Appends copies of t up to n (n >= size()).
  void resize(size_t n, const base::Time& t) {
    if (n == size()) return;
    int64_t ns;
    if (!wide_ && Compact(t, ns)) {
      nanos_.resize(n, ns);
      return;
    }
    if (!wide_) Widen();
    times_.resize(n, t);
  }
  // Length 0, room and form kept.
  void clear() {
    nanos_.clear();
    times_.clear();
    if (!wide_) offset_set_ = false;
  }
  // Replaces time i (i < size()).
  void set(size_t i, const base::Time& t) {
    int64_t ns;
    if (!wide_ && Compact(t, ns)) {
      nanos_[i] = ns;
      return;
    }
    if (!wide_) Widen();
    times_[i] = t;
  }
  void set_blank(size_t i) {
    if (wide_) {
      times_[i] = base::Time{};
    } else {
      nanos_[i] = 0;
    }
  }
  // Inserts t before time i (i <= size()).
  void insert(size_t i, const base::Time& t) {
    int64_t ns;
    if (!wide_ && Compact(t, ns)) {
      nanos_.insert(nanos_.begin() + static_cast<ptrdiff_t>(i), ns);
      return;
    }
    if (!wide_) Widen();
    times_.insert(times_.begin() + static_cast<ptrdiff_t>(i), t);
  }
  void insert_blank(size_t i) {
    if (wide_) {
      times_.insert(times_.begin() + static_cast<ptrdiff_t>(i), base::Time{});
    } else {
      nanos_.insert(nanos_.begin() + static_cast<ptrdiff_t>(i), 0);
    }
  }
  // Removes time i (i < size()).
  void erase(size_t i) {
    if (wide_) {
      times_.erase(times_.begin() + static_cast<ptrdiff_t>(i));
    } else {
      nanos_.erase(nanos_.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  // Nanoseconds since the epoch of t (nsec in 0..999999999), or false when
  // they pass int64. Before the epoch the seconds are taken one closer to 0
  // and the nanoseconds below 0, so the earliest second of the range, whose
  // whole seconds alone pass int64, still counts.
  static bool UnixNanos(const base::Time& t, int64_t& out) {
    int64_t sec = t.sec;
    int64_t nsec = t.nsec;
    if (sec < 0 && nsec > 0) {
      sec += 1;
      nsec -= kNanosPerSecond;
    }
    int64_t ns;
    if (__builtin_mul_overflow(sec, kNanosPerSecond, &ns)) return false;
    return !__builtin_add_overflow(ns, nsec, &out);
  }

 private:
  base::Time FromNanos(int64_t ns) const {
    int64_t sec = ns / kNanosPerSecond;
    int64_t rem = ns % kNanosPerSecond;
    if (rem < 0) {
      rem += kNanosPerSecond;
      --sec;
    }
    return base::Time{sec, static_cast<int32_t>(rem), offset_};
  }
  // t's nanoseconds when the compact form holds it; the first time stored
  // fixes the shared offset.
  bool Compact(const base::Time& t, int64_t& ns) {
    if (t.nsec < 0 || t.nsec >= kNanosPerSecond || !UnixNanos(t, ns)) return false;
    if (offset_set_) [[likely]]
      return t.offset_sec == offset_;
    offset_ = t.offset_sec;
    offset_set_ = true;
    return true;
  }
  void Widen();

  bool wide_ = false;
  bool offset_set_ = false;  // compact form: offset_ was taken from a stored time
  int32_t offset_ = 0;
  PodBuffer<int64_t> nanos_;     // compact form
  PodBuffer<base::Time> times_;  // wide form
};

}  // namespace data::internal
