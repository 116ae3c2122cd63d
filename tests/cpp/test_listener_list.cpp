// Unit tests for SmallVector and the listener-list operations over it: inline storage,
// growth steps, retained capacity, ordered insertion, stable removal, removal by id, entries
// moved one by one and by their bytes, and the failure paths.
#include "callback/listener_list.h"
#include "support/small_vector.h"

#include "harness.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

using tallowmere::BasicListenerList;
using tallowmere::count_descents;
using tallowmere::find_id;
using tallowmere::insert_sorted;
using tallowmere::insertion_position;
using tallowmere::MallocAllocator;
using tallowmere::relocatable_by_bytes;
using tallowmere::remove_entries;
using tallowmere::remove_id;
using tallowmere::SmallVector;

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// A stand-in for a listener entry. An entry "owns" its resource (like the Python reference of
// a real entry) until it is moved from; destroying an owning entry records its id in
// `dropped`, so every resource can be checked to be released exactly once.
struct Entry {
    std::int32_t priority;
    std::uint64_t id;
    // True from construction until the entry is moved from; only an owning entry reports its id
    // when destroyed.
    bool owns;

    static inline int live = 0;
    // Addresses of the entries that exist now, moved-from ones included. It exposes construction
    // over a living entry and destruction of raw memory.
    static inline std::set<const Entry*> objects;
    static inline std::vector<std::uint64_t> dropped;

    Entry(std::int32_t p, std::uint64_t i) noexcept : priority(p), id(i), owns(true) { born(); }
    // The source stays a living object with its id intact and merely stops owning, so its own
    // destructor must still run and then records nothing.
    Entry(Entry&& other) noexcept
        : priority(other.priority), id(other.id), owns(std::exchange(other.owns, false)) {
        born();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&& other) noexcept {
        // Assignment needs a constructed target; raw memory left behind by a relocation is not in
        // `objects` and fails here.
        CHECK(objects.count(this) == 1);
        CHECK(!owns); // the list only assigns into moved-from slots
        priority = other.priority;
        id = other.id;
        owns = std::exchange(other.owns, false);
        return *this;
    }
    ~Entry() {
        CHECK(objects.erase(this) == 1); // destroyed once, and only after construction
        if (owns) {
            dropped.push_back(id);
        }
        --live;
    }

private:
    void born() noexcept {
        // `second` is false when the address is already listed, which means an entry was built on
        // top of one that was never destroyed.
        CHECK(objects.insert(this).second);
        ++live;
    }
};

// An entry that the list moves by copying its bytes: it owns a heap token that names its id,
// so an entry moved wrongly (a destructor run on the bytes left behind, a slot overwritten)
// shows as a token freed twice or never, or a token of another id.
struct Plain {
    std::int32_t priority;
    std::uint64_t id;
    std::uint64_t* token;

    // Makes SmallVector::relocate take its memmove branch, where neither the move constructor nor
    // the destructor runs.
    static constexpr bool relocatable_by_bytes = true;
    // Counts tokens rather than objects: construction adds one, a move leaves it alone, and
    // destruction subtracts only when the token is still held.
    static inline int live = 0;
    static inline std::vector<std::uint64_t> dropped;

    Plain(std::int32_t p, std::uint64_t i) : priority(p), id(i), token(new std::uint64_t(i)) {
        ++live;
    }
    // The null left in the source keeps its destructor from freeing the token that this object now
    // holds.
    Plain(Plain&& other) noexcept
        : priority(other.priority), id(other.id), token(std::exchange(other.token, nullptr)) {}
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;
    Plain& operator=(Plain&&) = delete;
    ~Plain() {
        if (token != nullptr) {
            // The token was given the id at construction, so bytes mixed from two entries show as
            // a mismatch before the token is freed.
            CHECK_EQ(*token, id);
            dropped.push_back(id);
            delete token;
            --live;
        }
    }
};

// These pin down which branch of relocate each type exercises: Plain goes through memmove, while
// Entry, with its own move constructor and no flag, goes element by element.
static_assert(relocatable_by_bytes<Plain>);
static_assert(!relocatable_by_bytes<Entry>);
static_assert(relocatable_by_bytes<int*>);

bool owning(const Entry& e) {
    return e.owns;
}
bool owning(const Plain& e) {
    // Reads through the token as well, so an entry whose id and token came from different places
    // does not count as owning.
    return e.token != nullptr && *e.token == e.id;
}

// Counts the buffers a list obtains; allocation number `fail_at` (1-based) returns null.
struct CountingAlloc {
    static inline std::size_t allocations = 0;
    static inline std::size_t deallocations = 0;
    static inline std::size_t last_bytes = 0;
    // Zero turns failure off, because `allocations` is raised before the comparison and is then at
    // least 1.
    static inline std::size_t fail_at = 0;
    static inline std::size_t failures = 0;

    static void* allocate(std::size_t bytes) noexcept {
        ++allocations;
        if (allocations == fail_at) {
            ++failures;
            return nullptr;
        }
        // Set only for granted requests, so after a failure it still describes the last buffer
        // obtained.
        last_bytes = bytes;
        return std::malloc(bytes);
    }
    static void deallocate(void* ptr) noexcept {
        ++deallocations;
        std::free(ptr);
    }
    static constexpr std::size_t max_bytes = MallocAllocator::max_bytes;

    // The counters are static and shared by every list using this allocator, so each test has to
    // start them over; LeakCheck does so.
    static void reset() noexcept {
        allocations = deallocations = last_bytes = fail_at = failures = 0;
    }
};

// Never gives memory.
struct NullAlloc {
    static inline std::size_t attempts = 0;
    static void* allocate(std::size_t) noexcept {
        ++attempts;
        return nullptr;
    }
    // No buffer was ever handed out, so any call here means the list tried to free its inline
    // storage or a null buffer.
    static void deallocate(void*) noexcept { CHECK(false); }
    static constexpr std::size_t max_bytes = MallocAllocator::max_bytes;
};

// An address space with room for only `Elements` entries.
template <std::size_t Elements> struct CappedAlloc {
    // Each value of `Elements` has a counter of its own, which LeakCheck does not reset; the tests
    // set it to zero themselves.
    static inline std::size_t allocations = 0;
    static void* allocate(std::size_t bytes) noexcept {
        ++allocations;
        return std::malloc(bytes);
    }
    static void deallocate(void* ptr) noexcept { std::free(ptr); }
    // SmallVector divides this by the element size to get its limit, so exactly `Elements` entries
    // fit and a larger capacity is refused before allocate is called.
    static constexpr std::size_t max_bytes = Elements * sizeof(Entry);
};

using List = BasicListenerList<Entry, CountingAlloc>;
using Contents = std::vector<std::pair<std::int32_t, std::uint64_t>>;

// Declared first in a test, so that it runs last: every entry is gone.
struct LeakCheck {
    LeakCheck() {
        CountingAlloc::reset();
        Entry::dropped.clear();
    }
    LeakCheck(const LeakCheck&) = delete;
    LeakCheck& operator=(const LeakCheck&) = delete;
    ~LeakCheck() {
        // These run after the lists declared later in the scope are destroyed. The second check
        // also catches a wrong address that a balanced count would hide.
        CHECK_EQ(Entry::live, 0);
        CHECK(Entry::objects.empty());
        // Every buffer obtained was given back.
        CHECK_EQ(CountingAlloc::allocations - CountingAlloc::failures,
                 CountingAlloc::deallocations);
    }
};

template <class L> Contents contents(const L& list) {
    Contents out;
    for (const auto& e : list) {
        // Every comparison made through this function therefore also proves that no moved-from
        // entry was left in the list.
        CHECK(owning(e));
        out.emplace_back(e.priority, e.id);
    }
    return out;
}

// The expected order: highest priority first, equal priorities in insertion (id) order.
Contents sorted_by_priority(Contents entries) {
    // The comparison is strict, as std::stable_sort requires, so equal priorities compare as
    // equivalent and keep their relative order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return entries;
}

// Inserts entries with ids 0.. and the given priorities; checks the order after each one.
template <class L> Contents fill(L& list, const std::vector<std::int32_t>& priorities) {
    using E = std::remove_cvref_t<decltype(*list.data())>;
    // The list must be empty on entry: ids start again at 0 and the checks below compare the whole
    // list with what this call inserted.
    Contents inserted;
    for (std::int32_t p : priorities) {
        std::uint64_t id = inserted.size();
        insert_sorted(list, E(p, id));
        inserted.emplace_back(p, id);
        CHECK(contents(list) == sorted_by_priority(inserted));
    }
    return inserted;
}

// Compares addresses with the bytes of the list object itself, which gives an answer that does not
// depend on on_heap().
template <class L> bool stores_inline(const L& list) {
    const auto* begin = reinterpret_cast<const unsigned char*>(&list);
    const auto* data = reinterpret_cast<const unsigned char*>(list.data());
    return data >= begin && data < begin + sizeof(L);
}

std::vector<std::int32_t> mixed_priorities(std::size_t n) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Repeats the cycle -2, 0, 2, -1, 1, so insertions land in the front, middle and back and
        // each priority recurs every five entries.
        out.push_back(static_cast<std::int32_t>((i * 7) % 5) - 2);
    }
    return out;
}

} // namespace

TEST(four_entries_live_inside_the_list) {
    // Sits outside the inner block so that the list is destroyed first and its deallocations can
    // be checked before the final leak checks.
    LeakCheck leaks;
    {
        List list;
        CHECK(list.empty());
        CHECK_EQ(list.capacity(), 4u);
        fill(list, {1, 3, 2, 3});
        CHECK_EQ(list.size(), 4u);
        CHECK_EQ(list.capacity(), 4u);
        CHECK(!list.on_heap());
        CHECK(stores_inline(list));
        CHECK_EQ(CountingAlloc::allocations, 0u);
    }
    CHECK_EQ(CountingAlloc::deallocations, 0u);
}

TEST(growth_doubles_from_four) {
    LeakCheck leaks;
    {
        List list;
        struct Step {
            // What must hold once the list has reached `size`. Both sides of a boundary are
            // listed: 4 entries still fit, the fifth doubles the capacity to 8.
            std::size_t size, capacity, allocations;
        };
        const Step steps[] = {{1, 4, 0},  {4, 4, 0},   {5, 8, 1},   {8, 8, 1},
                              {9, 16, 2}, {16, 16, 2}, {17, 32, 3}, {33, 64, 4}};
        Contents inserted;
        for (const Step& step : steps) {
            while (list.size() < step.size) {
                std::uint64_t id = inserted.size();
                // Cycles through the seven priorities from -3 to 3 out of order, so growth does
                // not always coincide with an append.
                std::int32_t p = static_cast<std::int32_t>((id * 5) % 7) - 3;
                insert_sorted(list, Entry(p, id));
                inserted.emplace_back(p, id);
            }
            CHECK_EQ(list.capacity(), step.capacity);
            CHECK_EQ(CountingAlloc::allocations, step.allocations);
            // The first growth leaves inline storage and has nothing to free; each later one frees
            // the buffer before it, so frees trail allocations by one.
            CHECK_EQ(CountingAlloc::deallocations,
                     step.allocations == 0 ? 0 : step.allocations - 1);
            if (step.allocations > 0) {
                CHECK(list.on_heap());
                CHECK(!stores_inline(list));
                // The request must be for exactly the doubled capacity, for example 8 *
                // sizeof(Entry) when the fifth entry arrives.
                CHECK_EQ(CountingAlloc::last_bytes, step.capacity * sizeof(Entry));
            }
        }
        CHECK(contents(list) == sorted_by_priority(inserted));
    }
    // Three buffers were freed while growing to 64, and the list's destructor freed the last.
    CHECK_EQ(CountingAlloc::deallocations, 4u);
}

TEST(insertion_position_counts_higher_or_equal_priorities) {
    LeakCheck leaks;
    List list;
    // With nothing to compare against, every priority gets position 0, the lowest one included.
    CHECK_EQ(insertion_position(list, 0), 0u);
    CHECK_EQ(insertion_position(list, kMin), 0u);
    fill(list, {10, 5, 5, 0, -1});
    CHECK_EQ(insertion_position(list, kMax), 0u);
    CHECK_EQ(insertion_position(list, 10), 1u);
    // Only the 10 ranks above 6, giving 1. For 5 the result is 3, because a new entry goes behind
    // the two that already have its priority.
    CHECK_EQ(insertion_position(list, 6), 1u);
    CHECK_EQ(insertion_position(list, 5), 3u);
    CHECK_EQ(insertion_position(list, 0), 4u);
    CHECK_EQ(insertion_position(list, -1), 5u);
    CHECK_EQ(insertion_position(list, kMin), 5u);
}

TEST(order_holds_across_moves) {
    // The extreme values would overflow a comparison done by subtraction. The rising sequence puts
    // every entry at the front and the falling one at the back, both across the growth steps at 5,
    // 9 and 17 entries.
    const std::vector<std::vector<std::int32_t>> cases = {
        {0, 10, 5, 5, -1, kMax},
        {kMin, 0, kMax, -1, 1, kMin, kMax, 0, 0},
        {7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
        {17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
        mixed_priorities(40),
    };
    for (const auto& priorities : cases) {
        // Declared inside the loop so that each case starts with fresh counters and is checked for
        // leaks by itself.
        LeakCheck leaks;
        List list;
        fill(list, priorities);
    }
    LeakCheck leaks;
    List list;
    fill(list, {0, 10, 5});
    CHECK(contents(list) == (Contents{{10, 1}, {5, 2}, {0, 0}}));
    // Joins behind the existing entry of priority 5, so id 2 stays ahead of id 3.
    insert_sorted(list, Entry(5, 3));
    insert_sorted(list, Entry(-1, 4));
    insert_sorted(list, Entry(kMax, 5));
    insert_sorted(list, Entry(kMin, 6));
    CHECK(contents(list) ==
          (Contents{{kMax, 5}, {10, 1}, {5, 2}, {5, 3}, {0, 0}, {-1, 4}, {kMin, 6}}));
}

TEST(remove_entries_is_stable_and_hands_entries_out) {
    LeakCheck leaks;
    {
        List list;
        Contents inserted = fill(list, mixed_priorities(9));
        Contents before = contents(list);
        // This vector may reallocate while it receives entries. That moves them, and a moved-from
        // entry records nothing, so `dropped` stays empty.
        std::vector<Entry> out;

        // The ids run from 0 to 8, so this selects nothing, and the pass must leave list, output
        // and drops untouched.
        auto none = [](std::uint64_t id) { return id == 99; };
        CHECK_EQ(remove_entries(list, none, out), 0u);
        CHECK(contents(list) == before);
        CHECK(out.empty());
        CHECK(Entry::dropped.empty());

        auto four = [](std::uint64_t id) { return id == 4; };
        CHECK_EQ(remove_entries(list, four, out), 1u);
        Contents expected = before;
        std::erase_if(expected, [](const auto& e) { return e.second == 4; });
        CHECK(contents(list) == expected);
        CHECK(contents(out) == (Contents{inserted[4]}));
        CHECK(Entry::dropped.empty()); // the caller drops removed entries, later

        // The list now reads 2, 7, 1, 6, 3, 8, 0, 5, so the removed ids come out as 3, 8, 0 and
        // not in numeric order. 99 matches nothing, hence a count of 3.
        const std::set<std::uint64_t> several = {0, 3, 8, 99};
        auto selected = [&](std::uint64_t id) { return several.count(id) == 1; };
        Contents removed;
        // Collected before `expected` is trimmed, since this walk supplies the list order that the
        // output must follow.
        for (const auto& e : expected) {
            if (several.count(e.second)) {
                removed.push_back(e);
            }
        }
        std::erase_if(expected, [&](const auto& e) { return several.count(e.second) == 1; });
        CHECK_EQ(remove_entries(list, selected, out), 3u);
        CHECK(contents(list) == expected);
        removed.insert(removed.begin(), inserted[4]);
        CHECK(contents(out) == removed); // in list order, after the earlier one
        CHECK(Entry::dropped.empty());
        // Nine entries grew the list from 4 through 8 to 16, and removal does not give capacity
        // back.
        CHECK_EQ(list.capacity(), 16u);

        out.clear();
        CHECK_EQ(Entry::dropped.size(), 4u);
    }
    // The four handed-out entries were dropped by out.clear() and the other five by the list's
    // destructor, so each of the nine ids must appear exactly once.
    std::vector<std::uint64_t> ids = Entry::dropped;
    std::sort(ids.begin(), ids.end());
    CHECK(ids == (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(capacity_is_kept_when_emptied) {
    LeakCheck leaks;
    {
        List list;
        fill(list, mixed_priorities(9));
        CHECK_EQ(list.capacity(), 16u);
        std::vector<Entry> out;
        auto every = [](std::uint64_t) { return true; };
        CHECK_EQ(remove_entries(list, every, out), 9u);
        CHECK(list.empty());
        CHECK_EQ(list.capacity(), 16u);
        CHECK(list.on_heap());
        // The two requests were the buffers for 8 and 16 entries; emptying the list made none.
        CHECK_EQ(CountingAlloc::allocations, 2u);

        // The retained buffer takes new entries without allocating.
        fill(list, mixed_priorities(16));
        CHECK_EQ(CountingAlloc::allocations, 2u);

        // The nine removed entries are still held in `out`, so the sixteen drops counted below can
        // only come from list.clear().
        Entry::dropped.clear();
        list.clear();
        CHECK(list.empty());
        CHECK_EQ(list.capacity(), 16u);
        CHECK_EQ(Entry::dropped.size(), 16u);
        fill(list, {3, 1, 2});
        CHECK_EQ(CountingAlloc::allocations, 2u);
        // Only the buffer for 8 has been freed so far, when the list outgrew it; the one for 16
        // goes with the list.
        CHECK_EQ(CountingAlloc::deallocations, 1u);
    }
    CHECK_EQ(CountingAlloc::deallocations, 2u);
}

TEST(take_all_moves_every_entry_in_order) {
    LeakCheck leaks;
    List list;
    fill(list, mixed_priorities(6));
    Contents before = contents(list);
    SmallVector<Entry, 8> out;
    // take_all needs its room beforehand. Six entries fit the eight inline slots, so this
    // allocates nothing.
    out.reserve(list.size());
    list.take_all(out);
    CHECK(list.empty());
    CHECK_EQ(list.capacity(), 8u);
    CHECK(contents(out) == before);
    // Moving an entry out transfers ownership, so the destructors run on the emptied slots must
    // not record an id.
    CHECK(Entry::dropped.empty());
    // Dropping the taken entries last one first, as the collector's clear does.
    while (!out.empty()) {
        out.pop_back();
    }
    std::vector<std::uint64_t> reversed;
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        reversed.push_back(it->second);
    }
    CHECK(Entry::dropped == reversed);
}

TEST(destruction_drops_entries_front_to_back) {
    LeakCheck leaks;
    Contents order;
    {
        List list;
        fill(list, mixed_priorities(11));
        order = contents(list);
    }
    // `dropped` is compared unsorted, because the order in which the destructor releases entries
    // is what is being tested.
    std::vector<std::uint64_t> ids;
    for (const auto& e : order) {
        ids.push_back(e.second);
    }
    CHECK(Entry::dropped == ids);

    Entry::dropped.clear();
    {
        List list;
        fill(list, {2, 3, 1});
        list.clear();
        // Priorities 2, 3, 1 belong to ids 0, 1, 2, so the list order, and with it the drop order,
        // is 1, 0, 2.
        CHECK(Entry::dropped == (std::vector<std::uint64_t>{1, 0, 2}));
    }
    // Still three after the list itself is gone: its destructor found no entries left to destroy.
    CHECK_EQ(Entry::dropped.size(), 3u);
}

TEST(failed_growth_leaves_list_and_entry_unchanged) {
    {
        LeakCheck leaks;
        NullAlloc::attempts = 0;
        BasicListenerList<Entry, NullAlloc> list;
        // Four entries fill the inline slots, so no memory is requested until the fifth.
        fill(list, {4, 2, 3, 1});
        Contents before = contents(list);
        Entry entry(5, 4);
        // std::move is only a cast; the entry loses its contents when a move constructor runs, and
        // that must not happen before the buffer has been obtained.
        CHECK_THROWS(std::bad_alloc, insert_sorted(list, std::move(entry)));
        CHECK_EQ(NullAlloc::attempts, 1u);
        CHECK(contents(list) == before);
        CHECK_EQ(list.capacity(), 4u);
        CHECK(!list.on_heap());
        CHECK(entry.owns);
        CHECK_EQ(entry.priority, 5);
        CHECK_EQ(entry.id, 4u);
        // Four entries in the list plus the local one; a temporary left behind by the failed
        // insertion would raise this.
        CHECK_EQ(Entry::live, 5);
        CHECK(Entry::dropped.empty());
    }
    {
        // The same when the list already lives in a separate buffer.
        LeakCheck leaks;
        List list;
        fill(list, mixed_priorities(8));
        Contents before = contents(list);
        const Entry* data = list.data();
        // The first request supplied the buffer for 8 entries, so the second, for 16, is the one
        // refused.
        CountingAlloc::fail_at = 2;
        Entry entry(kMax, 8);
        CHECK_THROWS(std::bad_alloc, insert_sorted(list, std::move(entry)));
        CHECK(contents(list) == before);
        CHECK_EQ(list.capacity(), 8u);
        // The same address shows that the old buffer was kept, rather than replaced by another
        // with equal contents.
        CHECK(list.data() == data);
        CHECK(entry.owns);
        CHECK(Entry::dropped.empty());
        // The next attempt succeeds and puts the entry in front.
        insert_sorted(list, std::move(entry));
        // This was request number three, past `fail_at`, so it was granted.
        CHECK_EQ(list.capacity(), 16u);
        CHECK_EQ(list[0].id, 8u);
        CHECK_EQ(list.size(), 9u);
    }
}

TEST(capacity_overflow_leaves_list_and_entry_unchanged) {
    {
        LeakCheck leaks;
        CappedAlloc<4>::allocations = 0;
        BasicListenerList<Entry, CappedAlloc<4>> list;
        fill(list, {1, 2, 3, 4});
        Contents before = contents(list);
        Entry entry(0, 4);
        // The limit is 4 elements, and a capacity of 4 exceeds 4 / 2, so doubling is refused with
        // length_error rather than bad_alloc.
        auto what = CHECK_THROWS(std::length_error, insert_sorted(list, std::move(entry)));
        CHECK(what == std::optional<std::string>("capacity overflow"));
        CHECK(contents(list) == before);
        CHECK_EQ(list.capacity(), 4u);
        CHECK(entry.owns);
        // The limit is tested before any memory is requested, so the allocator must not have been
        // called.
        CHECK_EQ(CappedAlloc<4>::allocations, 0u);
    }
    {
        LeakCheck leaks;
        CappedAlloc<8>::allocations = 0;
        BasicListenerList<Entry, CappedAlloc<8>> list;
        fill(list, mixed_priorities(8)); // the step to 8 still fits
        CHECK_EQ(list.capacity(), 8u);
        Contents before = contents(list);
        Entry entry(kMin, 8);
        auto what = CHECK_THROWS(std::length_error, insert_sorted(list, std::move(entry)));
        CHECK(what == std::optional<std::string>("capacity overflow"));
        CHECK(contents(list) == before);
        CHECK_EQ(list.capacity(), 8u);
        CHECK(entry.owns);
        // Doubling from 4 passes the test because 4 does not exceed 8 / 2; doubling from 8 does
        // not. Only the first step reached the allocator.
        CHECK_EQ(CappedAlloc<8>::allocations, 1u);
        // Removal still works on a full list.
        std::vector<Entry> out;
        auto first = [](std::uint64_t id) { return id == 0; };
        // Frees one of the eight places, so the insertion that follows shifts entries within the
        // buffer and needs no growth.
        CHECK_EQ(remove_entries(list, first, out), 1u);
        insert_sorted(list, std::move(entry));
        CHECK_EQ(list.size(), 8u);
        // kMin ranks below every other priority, so the entry lands at the last index.
        CHECK_EQ(list[7].id, 8u);
    }
}

namespace {

// Priorities whose growing insertions (the 5th, 9th and 17th) go to the front, the middle and
// the back, so that the entries move into the new buffer around the new one's place.
const std::vector<std::vector<std::int32_t>> kGrowthCases = {
    {1, 1, 1, 1, 2, 3, 3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 9},
    {3, 3, 1, 1, 2, 3, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6, -7},
};

// Runs the same insertions and removals for whichever entry type it is given, so both ways of
// relocating elements face identical positions.
template <class E> void fill_and_empty_by_id() {
    for (const auto& priorities : kGrowthCases) {
        BasicListenerList<E> list;
        fill(list, priorities);
        Contents expected = contents(list);
        std::vector<std::uint64_t> ids;
        for (const auto& e : expected) {
            ids.push_back(e.second);
        }
        // The fixed seed makes the removal order repeatable from run to run.
        std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
        SmallVector<E, 4> out;
        // Removed entries are appended to `out`, so room for all of them is made before the first
        // removal.
        out.reserve(ids.size());
        for (std::uint64_t id : ids) {
            CHECK(remove_id(list, id, out));
            CHECK_EQ(out[out.size() - 1].id, id);
            std::erase_if(expected, [&](const auto& e) { return e.second == id; });
            CHECK(contents(list) == expected);
            // The id has just left the list, so a second attempt must report false and change
            // nothing.
            CHECK(!remove_id(list, id, out));
        }
        CHECK(list.empty());
        // Seventeen insertions took the capacity through 8 and 16 to 32, where it stays although
        // the list is empty.
        CHECK_EQ(list.capacity(), 32u);
    }
}

} // namespace

TEST(entries_move_one_by_one_or_by_their_bytes) {
    {
        LeakCheck leaks;
        fill_and_empty_by_id<Entry>();
    }
    // LeakCheck watches Entry only, so the records of Plain are cleared and checked by hand.
    Plain::dropped.clear();
    fill_and_empty_by_id<Plain>();
    CHECK_EQ(Plain::live, 0);
    std::vector<std::uint64_t> ids = Plain::dropped;
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint64_t> expected;
    for (const auto& priorities : kGrowthCases) {
        // Ids restart at 0 for each growth case, so the three lists of 17 entries give every id
        // from 0 to 16 three times.
        for (std::uint64_t i = 0; i < priorities.size(); ++i) {
            expected.push_back(i);
        }
    }
    std::sort(expected.begin(), expected.end());
    CHECK(ids == expected); // every token freed exactly once

    // Bulk removal and destruction of a list moved by bytes.
    Plain::dropped.clear();
    {
        BasicListenerList<Plain> list;
        Contents before = fill(list, mixed_priorities(40));
        std::vector<Plain> out;
        out.reserve(40);
        // Ids 1, 4, up to 37 are 13 entries, and 39 makes 14. The selection is scattered through
        // the list, so kept stretches of different lengths have to move.
        auto selected = [](std::uint64_t id) { return id % 3 == 1 || id == 39; };
        CHECK_EQ(remove_entries(list, selected, out), 14u);
        Contents expected = sorted_by_priority(before);
        std::erase_if(expected, [&](const auto& e) { return selected(e.second); });
        CHECK(contents(list) == expected);
        CHECK_EQ(out.size(), 14u);
        CHECK(Plain::dropped.empty());
    }
    CHECK_EQ(Plain::live, 0);
    // The 14 handed out and the 26 still in the list each free their token once, when both
    // containers go out of scope.
    CHECK_EQ(Plain::dropped.size(), 40u);
}

namespace {

// How the ids of a test list are drawn relative to the order of insertion.
enum class Ids { InOrder, RacedNeighbours, Shuffled };

// `priority` is a plain function pointer, which the captureless lambdas below convert to;
// randomness comes in through the generator argument.
struct Layout {
    const char* name;
    std::int32_t (*priority)(std::size_t i, std::mt19937& rng);
};

// The layouts vary the length of runs of equal priority, from one run holding every entry to runs
// of a single entry.
const Layout kLayouts[] = {
    {"one run", [](std::size_t, std::mt19937&) { return 0; }},
    {"long runs", [](std::size_t i, std::mt19937&) { return static_cast<std::int32_t>(i % 3); }},
    {"distinct", [](std::size_t i, std::mt19937&) { return static_cast<std::int32_t>(i); }},
    {"random",
     [](std::size_t, std::mt19937& rng) {
         return static_cast<std::int32_t>(std::uniform_int_distribution<int>(-3, 3)(rng));
     }},
    {"extremes",
     [](std::size_t i, std::mt19937&) {
         return i % 4 == 0 ? kMin : i % 4 == 1 ? kMax : i % 4 == 2 ? 0 : -1;
     }},
};

// Ids for `n` insertions: in insertion order, with neighbours swapped now and then (two
// connects that reached the lock in the other order than they drew), or shuffled.
std::vector<std::uint64_t> draw_ids(std::size_t n, Ids how, std::mt19937& rng) {
    // Whatever the mode, the result is a permutation of 0 to n - 1, since the later steps only
    // swap entries.
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = i;
    }
    if (how == Ids::RacedNeighbours) {
        // The step is 5 to 24, so swapped pairs never overlap and each id moves by at most one
        // place. `i + 1 < n` keeps the second index inside the vector and also covers n = 0.
        for (std::size_t i = 0; i + 1 < n; i += 5 + rng() % 20) {
            std::swap(ids[i], ids[i + 1]);
        }
    } else if (how == Ids::Shuffled) {
        std::shuffle(ids.begin(), ids.end(), rng);
    }
    return ids;
}

// A plain scan that assumes nothing about id order, used as the reference for find_id. Absence is
// reported as size(), matching what the tests expect of find_id.
template <class L> std::size_t linear_index(const L& list, std::uint64_t id) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id) {
            return i;
        }
    }
    return list.size();
}

} // namespace

// remove_id searches instead of passing over every entry: on every layout and id order it
// finds what the stable pass of remove_entries selects, and leaves the same list.
TEST(remove_id_matches_the_stable_pass) {
    LeakCheck leaks;
    for (const Layout& layout : kLayouts) {
        for (Ids how : {Ids::InOrder, Ids::RacedNeighbours, Ids::Shuffled}) {
            std::mt19937 rng(11);
            const std::size_t n = 300;
            std::vector<std::uint64_t> ids = draw_ids(n, how, rng);
            // The two lists also differ in entry type, so element-wise and byte-wise moves are
            // compared with each other along the way.
            List by_id;
            BasicListenerList<Plain> by_pass;
            for (std::size_t i = 0; i < n; ++i) {
                // Drawn once and used for both lists; a second call would advance the generator
                // and make them differ.
                std::int32_t p = layout.priority(i, rng);
                insert_sorted(by_id, Entry(p, ids[i]));
                insert_sorted(by_pass, Plain(p, ids[i]));
            }
            CHECK(contents(by_id) == contents(by_pass));
            // descents() must agree with a fresh count over the entries, here after insertions and
            // below after every removal.
            CHECK_EQ(by_id.descents(), count_descents(by_id));
            if (how == Ids::InOrder) {
                // Equal priorities keep insertion order, so ids drawn in that order only rise
                // within a run.
                CHECK_EQ(by_id.descents(), 0u);
            }

            // Every id once, in random order, with ids never drawn and ids already removed
            // (inside the id range of a run) in between.
            std::vector<std::uint64_t> order = ids;
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<std::uint64_t> attempts;
            for (std::size_t i = 0; i < order.size(); ++i) {
                attempts.push_back(order[i]);
                // At i = 3 this retries order[1], which was already attempted, and then 303, which
                // is outside the drawn range of 0 to 299. Both must be reported as absent.
                if (i % 7 == 3) {
                    attempts.push_back(order[i / 2]);
                    attempts.push_back(n + i);
                }
            }
            std::vector<Entry> out_id;
            std::vector<Plain> out_pass;
            out_id.reserve(n);
            out_pass.reserve(n);
            for (std::uint64_t id : attempts) {
                // Taken before the removal, because linear_index reports a missing id as the size
                // the list had at that moment.
                const std::size_t size = by_id.size();
                std::size_t at = linear_index(by_id, id);
                CHECK_EQ(find_id(by_id, id), at);
                bool removed = remove_id(by_id, id, out_id);
                std::size_t count = remove_entries(
                    by_pass, [id](std::uint64_t other) { return other == id; }, out_pass);
                // Ids are unique, so the pass removes one entry or none, and remove_id must give
                // the same answer as a bool.
                CHECK_EQ(removed, count == 1);
                CHECK_EQ(removed, at != size);
                CHECK(contents(by_id) == contents(by_pass));
                CHECK_EQ(by_id.descents(), count_descents(by_id));
                CHECK_EQ(by_pass.descents(), count_descents(by_pass));
            }
            CHECK(by_id.empty());
            CHECK(by_pass.empty());
            // The repeated and unknown ids added nothing, so exactly the 300 drawn entries came
            // out.
            CHECK_EQ(out_id.size(), n);
        }
    }
}

TEST(descents_are_counted_through_insertion_and_removal) {
    LeakCheck leaks;
    {
        // A connect that drew id 5 reached the lock after the one that drew 6.
        List list;
        insert_sorted(list, Entry(0, 3));
        insert_sorted(list, Entry(0, 6));
        insert_sorted(list, Entry(0, 5));
        insert_sorted(list, Entry(1, 4)); // another run: no neighbour of equal priority
        insert_sorted(list, Entry(0, 7));
        CHECK(contents(list) == (Contents{{1, 4}, {0, 3}, {0, 6}, {0, 5}, {0, 7}}));
        // In the priority 0 run the ids read 3, 6, 5, 7, and only the step from 6 to 5 goes down.
        // The step from 4 to 3 crosses two priorities and is not counted.
        CHECK_EQ(list.descents(), 1u);
        for (std::uint64_t id : {3u, 4u, 5u, 6u, 7u}) {
            CHECK_EQ(find_id(list, id), linear_index(list, id));
        }
        // An id that was never inserted gives the list size, even with a run whose ids are not
        // fully sorted.
        CHECK_EQ(find_id(list, 8), list.size());
        std::vector<Entry> out;
        out.reserve(5);
        CHECK(remove_id(list, 6, out)); // the pair (6, 5) goes, (3, 5) is in order
        CHECK_EQ(list.descents(), 0u);
        insert_sorted(list, Entry(0, 2));
        // Id 2 is placed behind 7 in the same run, so 7, 2 becomes the new descending pair.
        CHECK_EQ(list.descents(), 1u);
        CHECK(remove_id(list, 3, out)); // (3, 5) and (7, 2) stay apart
        CHECK_EQ(list.descents(), 1u);
        list.clear();
        // An empty list has no neighbours, so clear() has to reset the count together with the
        // entries.
        CHECK_EQ(list.descents(), 0u);
    }
    {
        // Bulk removal: pairs that lose an entry give way to the pair around the gap.
        std::mt19937 rng(5);
        // The generator is shared by all rounds, so each gets new ids, priorities and selections,
        // yet the whole sequence repeats on every run.
        for (int round = 0; round < 40; ++round) {
            List list;
            std::vector<std::uint64_t> ids = draw_ids(60, Ids::Shuffled, rng);
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // Three priorities over 60 shuffled ids give long runs with many descending pairs,
                // so the removals below are likely to break and join several.
                insert_sorted(list, Entry(static_cast<std::int32_t>(rng() % 3), ids[i]));
            }
            Contents expected = contents(list);
            std::set<std::uint64_t> chosen;
            for (std::uint64_t id : ids) {
                if (rng() % 3 == 0) {
                    chosen.insert(id);
                }
            }
            std::vector<Entry> out;
            out.reserve(ids.size());
            auto selected = [&](std::uint64_t id) { return chosen.count(id) == 1; };
            // `chosen` is drawn from the inserted ids, so each of its members must be found and
            // removed.
            CHECK_EQ(remove_entries(list, selected, out), chosen.size());
            std::erase_if(expected, [&](const auto& e) { return selected(e.second); });
            CHECK(contents(list) == expected);
            // Removing neighbours can end one pair and create another across the gap, so the
            // maintained count is compared with a full recount.
            CHECK_EQ(list.descents(), count_descents(list));
            SmallVector<Entry, 8> all;
            all.reserve(list.size());
            list.take_all(all);
            // take_all leaves the list empty, so the count has to return to zero here as it does
            // after clear().
            CHECK_EQ(list.descents(), 0u);
        }
    }
}
