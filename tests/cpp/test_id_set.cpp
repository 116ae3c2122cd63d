// Unit tests for IdSet: membership against a reference set, the inline room, growth, and the
// id whose value marks a free slot.
#include "support/id_set.h"

#include "harness.h"

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

using tallowmere::IdSet;

namespace {

// This equals the marker IdSet writes into free slots, so the set must track it in a flag instead
// of in its table.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Inserts `ids` into a fresh set and checks every id of `probes` against a std::set.
void check_against_reference(const std::vector<std::uint64_t>& ids,
                             const std::vector<std::uint64_t>& probes) {
    IdSet set;
    std::set<std::uint64_t> reference;
    for (std::uint64_t id : ids) {
        set.insert(id);
        reference.insert(id);
        // Comparing after each insertion shows a miscounted duplicate or a growth step that loses
        // count at the insertion that caused it.
        CHECK_EQ(set.size(), reference.size());
    }
    for (std::uint64_t id : probes) {
        CHECK_EQ(set.contains(id), reference.count(id) == 1);
    }
    // Looks the inserted ids up again once the table has reached its final size, so an id lost
    // while rehashing shows even if `probes` leaves it out.
    for (std::uint64_t id : ids) {
        CHECK(set.contains(id));
    }
}

} // namespace

TEST(empty_set_contains_nothing) {
    IdSet set;
    CHECK(set.empty());
    CHECK_EQ(set.size(), 0u);
    CHECK(!set.contains(0));
    CHECK(!set.contains(kMaxId));
    CHECK(!set.on_heap());
}

TEST(a_handful_of_ids_stay_inline) {
    IdSet set;
    for (std::uint64_t id = 0; id < IdSet::kInlineIds; ++id) {
        set.insert(id * 7);
    }
    CHECK_EQ(set.size(), IdSet::kInlineIds);
    CHECK(!set.on_heap());
    set.insert(kMaxId); // kept beside the table
    CHECK(!set.on_heap());
    // The table holds 12 ids here, since the flagged one is not counted as stored. (12 + 1) * 4 =
    // 52 exceeds 16 * 3 = 48, so this insertion moves the set to the heap; the twelfth gave
    // exactly 48 and stayed inline.
    set.insert(1000);
    CHECK(set.on_heap());
    for (std::uint64_t id = 0; id < IdSet::kInlineIds; ++id) {
        CHECK(set.contains(id * 7));
        CHECK(!set.contains(id * 7 + 1));
    }
    CHECK(set.contains(1000));
    CHECK(set.contains(kMaxId));
    CHECK_EQ(set.size(), IdSet::kInlineIds + 2);
}

TEST(repeated_inserts_count_once) {
    IdSet set;
    for (int round = 0; round < 3; ++round) {
        set.insert(5);
        set.insert(kMaxId);
        set.insert(0);
    }
    CHECK_EQ(set.size(), 3u);
    CHECK(set.contains(5) && set.contains(kMaxId) && set.contains(0));
}

TEST(membership_matches_a_reference_set) {
    std::vector<std::uint64_t> sequential;
    sequential.reserve(5000);
    for (std::uint64_t id = 0; id < 5000; ++id) {
        sequential.push_back(id);
    }
    std::vector<std::uint64_t> probes;
    probes.reserve(6000);
    for (std::uint64_t id = 0; id < 6000; ++id) {
        probes.push_back(id);
    }
    check_against_reference(sequential, probes);

    // Ids sharing their low bits, and random ones with repeats, probed with near misses.
    std::vector<std::uint64_t> strided;
    strided.reserve(3000);
    for (std::uint64_t i = 0; i < 3000; ++i) {
        // The low 32 bits are zero in every id, so masking the raw id would send all of them to
        // slot 0. The set multiplies first and takes bits from 32 up.
        strided.push_back(i << 32);
    }
    check_against_reference(strided, {0, 1, 1ull << 32, (1ull << 32) + 1, 4000ull << 32});

    std::mt19937_64 rng(12345);
    std::vector<std::uint64_t> random_ids;
    random_ids.reserve(4000);
    for (int i = 0; i < 4000; ++i) {
        // Even steps give 0 to 2999 and odd steps give kMaxId - 3000 to kMaxId - 1, so kMaxId
        // itself is never inserted.
        random_ids.push_back(rng() % 3000 + (i % 2 == 0 ? 0 : kMaxId - 3000));
    }
    std::vector<std::uint64_t> random_probes = random_ids;
    random_probes.reserve(random_ids.size() + 2001);
    for (int i = 0; i < 2000; ++i) {
        random_probes.push_back(rng());
    }
    // Must be reported absent, although the free slots of the table hold this very value.
    random_probes.push_back(kMaxId);
    check_against_reference(random_ids, random_probes);
}
