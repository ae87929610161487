// A min-heap of the caller's elements by their due time, each element
// knowing its own place in it, so that an element leaves from anywhere in
// logarithmic time and nothing is allocated per element. The HTTP server
// keeps the streams of an I/O thread in one, by their next keepalive, under
// a single timer. Not thread-safe: one thread owns a heap and its elements'
// places.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

// `Due` names the element's due time (any ordered type), `Slot` its place
// (a size_t the heap writes; kNoSlot while outside the heap).
template <class T, auto Due, auto Slot>
class DueHeap {
 public:
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] size_t size() const { return items_.size(); }
  // The element due first; the heap must not be empty.
  [[nodiscard]] T* top() const { return items_.front(); }

  void push(T* e) {
    assert(e->*Slot == kNoSlot);
    items_.push_back(e);
    e->*Slot = items_.size() - 1;
    siftUp(e->*Slot);
  }
  // Takes `e` out; nothing when it is not in.
  void remove(T* e) {
    size_t at = std::exchange(e->*Slot, kNoSlot);
    if (at == kNoSlot) return;
    T* last = items_.back();
    items_.pop_back();
    if (last == e) return;
    place(at, last);
    siftDown(at);
    siftUp(last->*Slot);
  }
  // Puts `e` back in order after its due time changed.
  void update(T* e) {
    siftDown(e->*Slot);
    siftUp(e->*Slot);
  }

 private:
  void place(size_t at, T* e) {
    items_[at] = e;
    e->*Slot = at;
  }
  void siftUp(size_t at) {
    T* e = items_[at];
    while (at > 0) {
      size_t parent = (at - 1) / 2;
      if (!(e->*Due < items_[parent]->*Due)) break;
      place(at, items_[parent]);
      at = parent;
    }
    place(at, e);
  }
  void siftDown(size_t at) {
    T* e = items_[at];
    const size_t n = items_.size();
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && items_[child + 1]->*Due < items_[child]->*Due) ++child;
      if (!(items_[child]->*Due < e->*Due)) break;
      place(at, items_[child]);
      at = child;
    }
    place(at, e);
  }

  std::vector<T*> items_;
};

}  // namespace platform
