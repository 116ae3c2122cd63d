// IdSet: a hash set of 64-bit ids with inline room, for the few ids one emission gathers.
#pragma once

// Written here rather than taken from the standard library: std::unordered_set allocates a
// node for every id, and an emission that spends a once listener would pay for that.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace tallowmere {

// Open addressing with linear probing over a power-of-two table, at most three quarters full.
// The first kInlineSlots slots live inside the object, so that up to kInlineIds ids allocate
// nothing; the table is set up by the first insertion, so an unused set costs no stores.
class IdSet {
public:
    static constexpr std::size_t kInlineSlots = 16;
    static constexpr std::size_t kInlineIds = kInlineSlots / 4 * 3;

    IdSet() noexcept = default;
    IdSet(const IdSet&) = delete;
    IdSet& operator=(const IdSet&) = delete;
    ~IdSet() {
        if (slots_ != inline_) {
            std::free(slots_);
        }
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    bool on_heap() const noexcept { return slots_ != nullptr && slots_ != inline_; }

    // Adds `id`; throws std::bad_alloc (leaving the set unchanged) when a larger table cannot
    // be had.
    void insert(std::uint64_t id) {
        if (id == kEmpty) {
            size_ += has_empty_value_ ? 0 : 1;
            has_empty_value_ = true;
            return;
        }
        if (slots_ == nullptr) {
            std::memset(inline_, 0xff, sizeof inline_);
            slots_ = inline_;
            mask_ = kInlineSlots - 1;
        } else if ((stored() + 1) * 4 > (mask_ + 1) * 3) {
            grow();
        }
        std::uint64_t* slot = find_slot(slots_, mask_, id);
        if (*slot == kEmpty) {
            *slot = id;
            ++size_;
        }
    }

    bool contains(std::uint64_t id) const noexcept {
        if (id == kEmpty) {
            return has_empty_value_;
        }
        return slots_ != nullptr && *find_slot(slots_, mask_, id) == id;
    }

private:
    // Marks a free slot; the one id with this value is kept in a flag instead.
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

    std::size_t stored() const noexcept { return size_ - (has_empty_value_ ? 1 : 0); }

    static std::size_t home(std::uint64_t id, std::size_t mask) noexcept {
        // Fibonacci hashing: the high bits of the product are well mixed.
        return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }

    // The slot that holds `id`, or the free slot where it would go.
    static std::uint64_t* find_slot(std::uint64_t* slots, std::size_t mask,
                                    std::uint64_t id) noexcept {
        std::size_t i = home(id, mask);
        while (slots[i] != id && slots[i] != kEmpty) {
            i = (i + 1) & mask;
        }
        return slots + i;
    }

    void grow() {
        std::size_t capacity = (mask_ + 1) * 2;
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t)) {
            throw std::bad_alloc();
        }
        auto* fresh = static_cast<std::uint64_t*>(std::malloc(capacity * sizeof(std::uint64_t)));
        if (fresh == nullptr) {
            throw std::bad_alloc();
        }
        std::memset(fresh, 0xff, capacity * sizeof(std::uint64_t));
        for (std::size_t i = 0; i <= mask_; ++i) {
            if (slots_[i] != kEmpty) {
                *find_slot(fresh, capacity - 1, slots_[i]) = slots_[i];
            }
        }
        if (slots_ != inline_) {
            std::free(slots_);
        }
        slots_ = fresh;
        mask_ = capacity - 1;
    }

    std::uint64_t* slots_ = nullptr; // null until the first insertion
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    bool has_empty_value_ = false;
    std::uint64_t inline_[kInlineSlots];
};

} // namespace tallowmere
