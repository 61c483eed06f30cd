// Containers for the firmware models' records, sized for a boot: the few records a boot makes
// live inside the model, so building and ending a machine allocates for them only past that.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace sim {

// Records in creation order at addresses that never move (handles, events and registrations are
// handed out as pointers). The first N live in the store itself, later ones in chunks of N; an
// empty std::deque, by contrast, allocates twice.
template <class T, size_t N>
class RecordStore {
  struct Chunk {
    alignas(T) std::byte bytes[N * sizeof(T)];
    Chunk *next = nullptr;
    T *At(size_t i) { return std::launder(reinterpret_cast<T *>(bytes) + i); }
    const T *At(size_t i) const { return std::launder(reinterpret_cast<const T *>(bytes) + i); }
  };

  template <bool Const>
  class Iter {
    using ChunkPtr = std::conditional_t<Const, const Chunk *, Chunk *>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T *, T *>;
    using reference = std::conditional_t<Const, const T &, T &>;
    Iter() = default;
    Iter(ChunkPtr c, size_t index) : c_(c), index_(index) {}
    reference operator*() const { return *c_->At(index_ % N); }
    pointer operator->() const { return c_->At(index_ % N); }
    Iter &operator++() {
      if (++index_ % N == 0) c_ = c_->next;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter &o) const { return index_ == o.index_; }

   private:
    ChunkPtr c_ = nullptr;
    size_t index_ = 0;  // position in the store: equal positions are equal iterators
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  RecordStore() = default;
  RecordStore(const RecordStore &) = delete;
  RecordStore &operator=(const RecordStore &) = delete;
  ~RecordStore() {
    size_t left = size_;
    Chunk *c = &first_;
    while (c != nullptr) {
      for (size_t i = 0, n = std::min(left, N); i < n; ++i) std::destroy_at(c->At(i));
      left -= std::min(left, N);
      Chunk *next = c->next;
      if (c != &first_) delete c;
      c = next;
    }
  }

  template <class... Args>
  T &emplace_back(Args &&...args) {
    // The store moves on to the next chunk only once the record is built: a constructor that
    // throws leaves it as it was.
    Chunk *at = last_;
    if (size_ != 0 && size_ % N == 0) {
      if (at->next == nullptr) at->next = new Chunk;
      at = at->next;
    }
    T *p = ::new (static_cast<void *>(at->bytes + size_ % N * sizeof(T))) T(std::forward<Args>(args)...);
    last_ = at;
    ++size_;
    return *p;
  }

  // The record at that address, or nullptr when the address is not one of this store's records.
  T *Find(const void *p) const {
    const auto a = reinterpret_cast<uintptr_t>(p);
    size_t left = size_;
    for (const Chunk *c = &first_; c != nullptr && left != 0; c = c->next) {
      const size_t n = std::min(left, N);
      const auto base = reinterpret_cast<uintptr_t>(c->bytes);
      if (a >= base && a < base + n * sizeof(T) && (a - base) % sizeof(T) == 0)
        return const_cast<T *>(c->At((a - base) / sizeof(T)));
      left -= n;
    }
    return nullptr;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return {&first_, 0}; }
  iterator end() { return {nullptr, size_}; }
  const_iterator begin() const { return {&first_, 0}; }
  const_iterator end() const { return {nullptr, size_}; }

 private:
  Chunk first_;
  Chunk *last_ = &first_;
  size_t size_ = 0;
};

// A short list of pointers held in its record; it moves to the heap only past N entries. Most
// handles carry one to three interfaces and most protocols sit on one handle.
template <class T, size_t N>
class InlineList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  InlineList() = default;
  InlineList(const InlineList &) = delete;
  InlineList &operator=(const InlineList &) = delete;
  ~InlineList() {
    if (data_ != inline_) delete[] data_;
  }

  T *begin() { return data_; }
  T *end() { return data_ + size_; }
  const T *begin() const { return data_; }
  const T *end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T &front() { return data_[0]; }
  const T &front() const { return data_[0]; }
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }

  void push_back(T v) {
    if (size_ == capacity_) Grow();
    data_[size_++] = v;
  }
  // Keeps the order of the rest.
  T *erase(T *at) {
    std::copy(at + 1, end(), at);
    --size_;
    return at;
  }
  void pop_front() { erase(begin()); }

 private:
  void Grow() {
    const size_t capacity = std::max(capacity_, N) * 2;
    T *bigger = new T[capacity];
    std::copy(begin(), end(), bigger);
    if (data_ != inline_) delete[] data_;
    data_ = bigger;
    capacity_ = capacity;
  }

  T inline_[N]{};
  T *data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace sim
