// SmallVector: a vector with inline room for N elements that grows by doubling.
#pragma once

// Written here rather than taken from a library: the standard library has no inline-storage
// vector, and the listener list needs exact growth steps, retained capacity and a stable
// removal that hands elements back.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tallowmere {

// Memory for a SmallVector's separate buffer; allocate returns null on failure.
struct MallocAllocator {
    static void* allocate(std::size_t bytes) noexcept { return std::malloc(bytes); }
    static void deallocate(void* ptr) noexcept { std::free(ptr); }
    static constexpr std::size_t max_bytes = std::numeric_limits<std::ptrdiff_t>::max();
};

// Whether a T may be moved to another address by copying its bytes, the old bytes then being
// treated as raw memory (no destructor runs there): true for trivially copyable types, and for
// a type that declares `static constexpr bool relocatable_by_bytes = true` because a move
// followed by destroying the source amounts to copying the bytes.
template <class T>
inline constexpr bool relocatable_by_bytes = std::is_trivially_copyable_v<T> || requires {
    requires T::relocatable_by_bytes;
};

template <class T, std::size_t N, class Alloc = MallocAllocator> class SmallVector {
    static_assert(N > 0);
    static_assert(std::is_nothrow_move_constructible_v<T>);
    static_assert(std::is_nothrow_destructible_v<T>);

    // The size of one element; T may be a pointer (sizeof of it is meant).
    static constexpr std::size_t kElementSize = sizeof(T); // NOLINT(bugprone-sizeof-expression)

public:
    static constexpr std::size_t inline_capacity = N;

    SmallVector() noexcept {}
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() {
        clear();
        if (on_heap()) {
            Alloc::deallocate(heap_);
        }
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    bool on_heap() const noexcept { return capacity_ > N; }

    T* data() noexcept { return on_heap() ? heap_ : reinterpret_cast<T*>(inline_); }
    const T* data() const noexcept {
        return on_heap() ? heap_ : reinterpret_cast<const T*>(inline_);
    }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }

    // Makes room for at least `wanted` elements. Throws std::length_error("capacity overflow")
    // or std::bad_alloc, leaving the vector unchanged.
    void reserve(std::size_t wanted) {
        if (wanted > capacity_) {
            grow_to(wanted);
        }
    }

    // Sets the size after the caller wrote elements [size(), n) into reserved room.
    void set_size_unchecked(std::size_t n) noexcept requires std::is_trivially_copyable_v<T> {
        size_ = n;
    }

    // Appends; on failure throws before anything changed (`value` is left untouched).
    void push_back(T&& value) {
        if (size_ == capacity_) {
            grow_to(next_capacity());
        }
        ::new (static_cast<void*>(data() + size_)) T(std::move(value));
        ++size_;
    }

    // Inserts at `pos`, moving the elements behind it one place back in one block; when the
    // buffer is full they go straight to their places in the larger one. On failure throws
    // before anything changed (`value` is left untouched).
    void insert(std::size_t pos, T&& value) {
        T* d = size_ == capacity_ ? grow_with_gap(next_capacity(), pos) : shift_back(pos);
        ::new (static_cast<void*>(d + pos)) T(std::move(value));
        ++size_;
    }

    // Moves element `pos` to the back of `out` (which must have room) and closes the gap by
    // moving the elements behind it forward in one block.
    template <class Out> void remove_at(std::size_t pos, Out& out) {
        T* d = data();
        out.push_back(std::move(d[pos]));
        d[pos].~T();
        relocate(d + pos + 1, d + pos, size_ - pos - 1);
        --size_;
    }

    // Removes every element that `pred` selects, keeping the order of the others, and appends
    // the removed ones to `out`, which must have room for them. One pass: `pred` sees each
    // element once, front to back, before anything behind it moves; the elements before the
    // first selected one stay in place, and each stretch of kept ones after it moves forward
    // in one block.
    template <class Pred, class Out> std::size_t remove_if(Pred&& pred, Out& out) {
        T* d = data();
        std::size_t i = 0;
        while (i < size_ && !pred(d[i])) {
            ++i;
        }
        std::size_t kept = i;
        while (i < size_) {
            // d[i] is selected.
            do {
                out.push_back(std::move(d[i]));
                d[i].~T();
                ++i;
            } while (i < size_ && pred(d[i]));
            std::size_t stretch = i;
            while (i < size_ && !pred(d[i])) {
                ++i;
            }
            relocate(d + stretch, d + kept, i - stretch);
            kept += i - stretch;
        }
        std::size_t removed = size_ - kept;
        size_ = kept;
        return removed;
    }

    // Moves every element to the back of `out` (which must have room), leaving this empty.
    template <class Out> void take_all(Out& out) {
        T* d = data();
        for (std::size_t i = 0; i < size_; ++i) {
            out.push_back(std::move(d[i]));
            d[i].~T();
        }
        size_ = 0;
    }

    // Destroys the elements front to back; the capacity is kept.
    void clear() noexcept {
        T* d = data();
        for (std::size_t i = 0; i < size_; ++i) {
            d[i].~T();
        }
        size_ = 0;
    }

    // Destroys the last element.
    void pop_back() noexcept {
        --size_;
        data()[size_].~T();
    }

private:
    // The smallest power of two above the current length (twice a full buffer).
    std::size_t next_capacity() const {
        if (capacity_ > max_elements() / 2) {
            throw std::length_error("capacity overflow");
        }
        return capacity_ * 2;
    }

    static constexpr std::size_t max_elements() noexcept { return Alloc::max_bytes / kElementSize; }

    // The capacity, doubled from the current one, that holds `wanted` elements.
    std::size_t capacity_for(std::size_t wanted) const {
        if (wanted > max_elements()) {
            throw std::length_error("capacity overflow");
        }
        std::size_t cap = capacity_;
        while (cap < wanted) {
            cap = cap > max_elements() / 2 ? max_elements() : cap * 2;
        }
        return cap;
    }

    void grow_to(std::size_t wanted) { grow_with_gap(capacity_for(wanted), size_); }

    // Moves the elements into a new buffer of `cap` elements, leaving one free slot at `gap`
    // (none when `gap` is the size), and returns it.
    [[gnu::noinline]] T* grow_with_gap(std::size_t cap, std::size_t gap) {
        T* fresh = static_cast<T*>(Alloc::allocate(cap * kElementSize));
        if (fresh == nullptr) {
            throw std::bad_alloc();
        }
        T* old = data();
        relocate(old, fresh, gap);
        relocate(old + gap, fresh + gap + 1, size_ - gap);
        if (on_heap()) {
            Alloc::deallocate(heap_);
        }
        heap_ = fresh;
        capacity_ = cap;
        return fresh;
    }

    // Moves the elements from `pos` on one place back, into room the buffer has.
    T* shift_back(std::size_t pos) noexcept {
        T* d = data();
        relocate(d + pos, d + pos + 1, size_ - pos);
        return d;
    }

    // Moves `count` elements from `from` to `to` (the ranges may overlap); the elements at
    // `from` end there, without a destructor run on what they leave behind.
    static void relocate(T* from, T* to, std::size_t count) noexcept {
        if (count == 0 || from == to) {
            return;
        }
        if constexpr (relocatable_by_bytes<T>) {
            std::memmove(static_cast<void*>(to), static_cast<const void*>(from),
                         count * kElementSize);
        } else if (to < from) {
            for (std::size_t i = 0; i < count; ++i) {
                ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
                from[i].~T();
            }
        } else {
            for (std::size_t i = count; i-- > 0;) {
                ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
                from[i].~T();
            }
        }
    }

    std::size_t size_ = 0;
    std::size_t capacity_ = N;
    // heap_ starts null, so that no path reads it unset (GCC's -Wmaybe-uninitialized cannot
    // tell that it is read only once capacity_ exceeds N).
    union {
        T* heap_ = nullptr;
        alignas(T) unsigned char inline_[N * kElementSize];
    };
};

} // namespace tallowmere
