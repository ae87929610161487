// The due heap against a plain ordered reference: pushes, removals from
// anywhere, due times moved either way, and the places it writes into its
// elements, over long random runs.
#include "platform/due_heap.h"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Item {
  long due = 0;
  size_t slot = static_cast<size_t>(-1);
  int id = 0;
};
using Heap = DueHeap<Item, &Item::due, &Item::slot>;

TEST(DueHeap, SmallCases) {
  Heap h;
  EXPECT_TRUE(h.empty());
  Item a{5}, b{3}, c{9}, d{3};
  for (Item* e : {&a, &b, &c, &d}) h.push(e);
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.top()->due, 3);
  h.remove(&b);
  EXPECT_EQ(b.slot, Heap::kNoSlot);
  EXPECT_EQ(h.top(), &d);
  h.remove(&b);  // no longer in: nothing
  EXPECT_EQ(h.size(), 3u);
  d.due = 10;
  h.update(&d);
  EXPECT_EQ(h.top(), &a);
  c.due = 1;
  h.update(&c);
  EXPECT_EQ(h.top(), &c);
  h.remove(&c);
  h.remove(&a);
  EXPECT_EQ(h.top(), &d);
  h.remove(&d);
  EXPECT_TRUE(h.empty());
}

TEST(DueHeap, RandomRunsAgreeWithAnOrderedSet) {
  std::mt19937 rng(20270102);
  for (int run = 0; run < 40; ++run) {
    std::vector<Item> items(1 + rng() % 300);
    for (size_t i = 0; i < items.size(); ++i) items[i].id = static_cast<int>(i);
    Heap h;
    std::set<std::pair<long, int>> ref;  // (due, id) of the items in the heap
    for (int step = 0; step < 5000; ++step) {
      Item& e = items[rng() % items.size()];
      const bool in = e.slot != Heap::kNoSlot;
      switch (rng() % 4) {
        case 0:  // push (or move, when in)
        case 1:
          if (in) {
            ref.erase({e.due, e.id});
            e.due = static_cast<long>(rng() % 1000);
            h.update(&e);
          } else {
            e.due = static_cast<long>(rng() % 1000);
            h.push(&e);
          }
          ref.insert({e.due, e.id});
          break;
        case 2:
          if (in) ref.erase({e.due, e.id});
          h.remove(&e);
          break;
        case 3:  // the earliest moves on, as a tick does
          if (!h.empty()) {
            Item* t = h.top();
            ref.erase({t->due, t->id});
            t->due += 1 + static_cast<long>(rng() % 500);
            h.update(t);
            ref.insert({t->due, t->id});
          }
          break;
      }
      ASSERT_EQ(h.size(), ref.size()) << "run " << run << " step " << step;
      if (!ref.empty()) {
        ASSERT_EQ(h.top()->due, ref.begin()->first) << "run " << run << " step " << step;
      }
    }
    // Draining gives every element once, in due order, each left with no place.
    std::vector<long> drained;
    while (!h.empty()) {
      Item* t = h.top();
      drained.push_back(t->due);
      h.remove(t);
      ASSERT_EQ(t->slot, Heap::kNoSlot);
    }
    EXPECT_TRUE(std::is_sorted(drained.begin(), drained.end()));
    EXPECT_EQ(drained.size(), ref.size());
  }
}

}  // namespace
}  // namespace platform
