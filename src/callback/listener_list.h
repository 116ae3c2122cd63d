// The ordered list operations over a signal's listener entries (insert_sorted and friends).
#pragma once

#include "support/small_vector.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace tallowmere {

// A signal's listeners, highest priority first, equal priorities in insertion order; the
// first four live inside the signal record.
template <class Entry, class Alloc = MallocAllocator>
using BasicListenerList = SmallVector<Entry, 4, Alloc>;

// Number of entries whose priority is >= `priority`: where a new entry of that priority goes.
template <class List> std::size_t insertion_position(const List& list, std::int32_t priority) {
    std::size_t lo = 0;
    std::size_t hi = list.size();
    const auto* d = list.data();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (d[mid].priority >= priority) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// True when priorities never increase from the front (checked in debug builds).
template <class List> bool is_ordered(const List& list) {
    return std::is_sorted(list.begin(), list.end(),
                          [](const auto& a, const auto& b) { return a.priority > b.priority; });
}

// Places `entry` behind every entry of higher or equal priority. Throws (capacity overflow,
// out of memory) before anything changed, leaving `entry` with the caller.
template <class List, class Entry> void insert_sorted(List& list, Entry&& entry) {
    list.insert(insertion_position(list, entry.priority), static_cast<Entry&&>(entry));
    assert(is_ordered(list));
}

// Takes out every entry whose id `selected` accepts, keeping the order of the others; the
// removed entries go to `out`, which the caller drops once the signal's lock is released.
template <class List, class Selected, class Out>
std::size_t remove_entries(List& list, Selected&& selected, Out& out) {
    std::size_t removed =
        list.remove_if([&](const auto& entry) { return selected(entry.id); }, out);
    assert(is_ordered(list));
    return removed;
}

} // namespace tallowmere
