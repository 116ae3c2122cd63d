// SmallVector: a vector with inline room for N elements that grows by doubling.
#pragma once

// Written here rather than taken from a library: the standard library has no inline-storage
// vector, and the listener list needs exact growth steps, retained capacity and a stable
// removal that hands elements back.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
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

template <class T, std::size_t N, class Alloc = MallocAllocator> class SmallVector {
    static_assert(N > 0);
    static_assert(std::is_nothrow_move_constructible_v<T>);
    static_assert(std::is_nothrow_move_assignable_v<T>);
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

    // Inserts at `pos`; on failure throws before anything changed (`value` is left untouched).
    void insert(std::size_t pos, T&& value) {
        if (size_ == capacity_) {
            grow_to(next_capacity());
        }
        T* d = data();
        if (pos == size_) {
            ::new (static_cast<void*>(d + size_)) T(std::move(value));
        } else {
            ::new (static_cast<void*>(d + size_)) T(std::move(d[size_ - 1]));
            std::move_backward(d + pos, d + size_ - 1, d + size_);
            d[pos] = std::move(value);
        }
        ++size_;
    }

    // Removes every element that `pred` selects, keeping the order of the others, and appends
    // the removed ones to `out`, which must have room for them: a scan to the first selected
    // element, then one pass over the rest.
    template <class Pred, class Out> std::size_t remove_if(Pred&& pred, Out& out) {
        T* d = data();
        // Everything before the first selected element stays where it is.
        std::size_t kept = 0;
        while (kept < size_ && !pred(d[kept])) {
            ++kept;
        }
        for (std::size_t i = kept; i < size_; ++i) {
            if (pred(d[i])) {
                out.push_back(std::move(d[i]));
            } else {
                if (kept != i) {
                    d[kept] = std::move(d[i]);
                }
                ++kept;
            }
        }
        std::size_t removed = size_ - kept;
        for (std::size_t i = kept; i < size_; ++i) {
            d[i].~T();
        }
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

    void grow_to(std::size_t wanted) {
        if (wanted > max_elements()) {
            throw std::length_error("capacity overflow");
        }
        std::size_t cap = capacity_;
        while (cap < wanted) {
            cap = cap > max_elements() / 2 ? max_elements() : cap * 2;
        }
        T* fresh = static_cast<T*>(Alloc::allocate(cap * kElementSize));
        if (fresh == nullptr) {
            throw std::bad_alloc();
        }
        T* old = data();
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(fresh + i)) T(std::move(old[i]));
            old[i].~T();
        }
        if (on_heap()) {
            Alloc::deallocate(heap_);
        }
        heap_ = fresh;
        capacity_ = cap;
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
