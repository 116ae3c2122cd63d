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
//
// Ids are drawn before the write lock is taken, so equal priorities stand in id order only as
// long as no two connects reached the lock in the other order than they drew (which needs
// threads running at once). The list counts the places where they did, so that a search by
// id knows when a run of equal priority can be bisected.
template <class Entry, class Alloc = MallocAllocator> class BasicListenerList {
public:
    static constexpr std::size_t inline_capacity = 4;

    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t capacity() const noexcept { return entries_.capacity(); }
    bool empty() const noexcept { return entries_.empty(); }
    bool on_heap() const noexcept { return entries_.on_heap(); }
    Entry* data() noexcept { return entries_.data(); }
    const Entry* data() const noexcept { return entries_.data(); }
    Entry* begin() noexcept { return entries_.begin(); }
    Entry* end() noexcept { return entries_.end(); }
    const Entry* begin() const noexcept { return entries_.begin(); }
    const Entry* end() const noexcept { return entries_.end(); }
    Entry& operator[](std::size_t i) noexcept { return entries_[i]; }
    const Entry& operator[](std::size_t i) const noexcept { return entries_[i]; }

    // Neighbours of equal priority whose ids descend (0: every such run is in id order).
    std::size_t descents() const noexcept { return descents_; }

    // Moves every entry to the back of `out` (which must have room), leaving the list empty.
    template <class Out> void take_all(Out& out) {
        entries_.take_all(out);
        descents_ = 0;
    }

    // Drops the entries front to back; the capacity is kept.
    void clear() noexcept {
        entries_.clear();
        descents_ = 0;
    }

private:
    template <class L, class E> friend inline void insert_sorted(L& list, E&& entry);
    template <class L, class Out> friend inline bool remove_id(L& list, std::uint64_t id, Out& out);
    template <class L, class Selected, class Out>
    friend std::size_t remove_entries(L& list, Selected&& selected, Out& out);

    SmallVector<Entry, inline_capacity, Alloc> entries_;
    std::size_t descents_ = 0;
};

// Whether `b`, standing right behind `a`, breaks the id order of a run of equal priority.
template <class Entry> bool descends(const Entry& a, const Entry& b) noexcept {
    return a.priority == b.priority && a.id > b.id;
}

template <class List> std::size_t count_descents(const List& list) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
        n += descends(list[i - 1], list[i]);
    }
    return n;
}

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

// True when priorities never increase from the front and the descents are counted right
// (checked in debug builds).
template <class List> bool is_ordered(const List& list) {
    return std::is_sorted(list.begin(), list.end(),
                          [](const auto& a, const auto& b) { return a.priority > b.priority; }) &&
           count_descents(list) == list.descents();
}

// Places `entry` behind every entry of higher or equal priority. Throws (capacity overflow,
// out of memory) before anything changed, leaving `entry` with the caller.
template <class List, class Entry>
[[gnu::always_inline]] inline void insert_sorted(List& list, Entry&& entry) {
    std::size_t pos = insertion_position(list, entry.priority);
    bool descent = pos > 0 && descends(list[pos - 1], entry);
    list.entries_.insert(pos, static_cast<Entry&&>(entry));
    // The entry behind the new one has a lower priority, so no other neighbourhood changed.
    list.descents_ += descent;
    assert(is_ordered(list));
}

namespace detail {

// A run of equal priority shorter than this is walked rather than bisected.
inline constexpr std::size_t kWalkedRun = 8;

// The end of the run of priority `p` that contains index `from` (d[from].priority == p):
// galloping, then bisection, so a run of length L costs about 2 log2 L comparisons.
template <class Entry>
std::size_t run_end(const Entry* d, std::size_t from, std::size_t n, std::int32_t p) noexcept {
    if (d[n - 1].priority == p) {
        return n; // the last run
    }
    std::size_t lo = from;
    std::size_t hi = n - 1;
    for (std::size_t step = 1; step < hi - lo; step *= 2) {
        if (d[lo + step].priority != p) {
            hi = lo + step;
            break;
        }
        lo += step;
    }
    // d[lo] is in the run, d[hi] is not.
    while (hi - lo > 1) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (d[mid].priority == p) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

// First index in [lo, hi) whose id is not below `id`, for ids ascending there.
template <class Entry>
std::size_t id_lower_bound(const Entry* d, std::size_t lo, std::size_t hi,
                           std::uint64_t id) noexcept {
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (d[mid].id < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Looks for `id` by bisection in the run of priority `p` that goes on from index `from`, as if
// the run were in id order: the entry's index, or `n` when not found. The run's end goes to
// `end`.
template <class Entry>
[[gnu::noinline]] std::size_t bisect_run(const Entry* d, std::size_t from, std::size_t n,
                                         std::int32_t p, std::uint64_t id,
                                         std::size_t* end) noexcept {
    *end = run_end(d, from, n, p);
    if (d[from].id <= id && id <= d[*end - 1].id) {
        std::size_t at = id_lower_bound(d, from, *end, id);
        if (at < *end && d[at].id == id) {
            return at;
        }
    }
    return n;
}

// Index of the entry with `id` by looking at every entry, or `n`.
template <class Entry>
[[gnu::noinline]] std::size_t scan(const Entry* d, std::size_t n, std::uint64_t id) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (d[i].id == id) {
            return i;
        }
    }
    return n;
}

} // namespace detail

// Index of the entry with `id`, or the size when there is none. Ids are distinct, so this is
// the one entry that a pass selecting `id` would take out. Runs of equal priority are taken
// in turn: a short one is walked, a long one bisected by id, which finds the entry whenever
// the run is in id order; so a miss is final only when every run is in id order, and
// otherwise the list is scanned entry by entry.
template <class List>
[[gnu::always_inline]] inline std::size_t find_id(const List& list, std::uint64_t id) noexcept {
    const auto* d = list.data();
    const std::size_t n = list.size();
    std::size_t i = 0;
    while (i < n) {
        const std::int32_t p = d[i].priority;
        const std::size_t walked = std::min(n, i + detail::kWalkedRun);
        for (; i < walked && d[i].priority == p; ++i) {
            if (d[i].id == id) {
                return i;
            }
        }
        if (i == n || d[i].priority != p) {
            continue; // the run ended within the walk
        }
        std::size_t end = 0;
        std::size_t at = detail::bisect_run(d, i, n, p, id, &end);
        if (at != n) {
            return at;
        }
        i = end;
    }
    return list.descents() == 0 ? n : detail::scan(d, n, id);
}

// The descents once entry `i` is gone: the pairs around it give way to the pair of its
// neighbours.
template <class List>
[[gnu::noinline]] std::size_t descents_without(const List& list, std::size_t i) noexcept {
    const auto* d = list.data();
    const std::size_t n = list.size();
    std::size_t count = list.descents();
    if (i > 0) {
        count -= descends(d[i - 1], d[i]);
    }
    if (i + 1 < n) {
        count -= descends(d[i], d[i + 1]);
    }
    if (i > 0 && i + 1 < n) {
        count += descends(d[i - 1], d[i + 1]);
    }
    return count;
}

// Takes out the entry with `id`, if there is one, into `out` (which must have room), keeping
// the order of the others: the same as remove_entries selecting that id. The caller drops it
// once the signal's lock is released.
template <class List, class Out>
[[gnu::always_inline]] inline bool remove_id(List& list, std::uint64_t id, Out& out) {
    std::size_t i = find_id(list, id);
    const std::size_t n = list.size();
    if (i == n) {
        return false;
    }
    // Taking an entry out of a run in id order leaves it in order.
    if (list.descents_ != 0) [[unlikely]] {
        list.descents_ = descents_without(list, i);
    }
    list.entries_.remove_at(i, out);
    assert(is_ordered(list));
    return true;
}

// Takes out every entry whose id `selected` accepts, keeping the order of the others, in one
// pass; the removed entries go to `out` (which must have room), which the caller drops once
// the signal's lock is released.
template <class List, class Selected, class Out>
std::size_t remove_entries(List& list, Selected&& selected, Out& out) {
    std::size_t removed = 0;
    if (list.descents_ == 0) {
        // What is left of a run in id order stays in order.
        removed =
            list.entries_.remove_if([&](const auto& entry) { return selected(entry.id); }, out);
    } else {
        // Each pair of neighbours that loses an entry gives way to the pair of the entries
        // kept on either side; the pass sees every entry once, front to back, before it moves.
        struct Key {
            std::int32_t priority;
            std::uint64_t id;
        };
        Key previous{};   // the entry just seen, kept or not
        Key last_kept{};  // the last entry kept so far
        bool any = false; // an entry was seen
        bool any_kept = false;
        bool previous_removed = false;
        std::size_t lost = 0;
        std::size_t gained = 0;
        removed = list.entries_.remove_if(
            [&](const auto& entry) {
                Key key{entry.priority, entry.id};
                bool take = selected(entry.id);
                if (any && (take || previous_removed)) {
                    lost += descends(previous, key);
                }
                if (!take) {
                    if (previous_removed && any_kept) {
                        gained += descends(last_kept, key);
                    }
                    last_kept = key;
                    any_kept = true;
                }
                previous = key;
                previous_removed = take;
                any = true;
                return take;
            },
            out);
        list.descents_ = list.descents_ - lost + gained;
    }
    assert(is_ordered(list));
    return removed;
}

} // namespace tallowmere
