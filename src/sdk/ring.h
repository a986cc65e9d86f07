// Fixed-capacity FIFO ring used for every queue a session keeps. The storage is allocated whole
// when the ring is built, so storing never allocates. Not synchronised: the owner's state mutex
// guards every ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdk {

template <typename T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : slots_(capacity, T{}) {}

    std::size_t capacity() const { return slots_.size(); }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == slots_.size(); }

    // Appends at the tail; false (nothing stored) when full.
    bool push(const T& value)
    {
        if (full())
            return false;
        slots_[(head_ + count_) % slots_.size()] = value;
        ++count_;
        return true;
    }

    // Appends at the tail, dropping the oldest entry first when full.
    void pushOverwritingOldest(const T& value)
    {
        if (slots_.empty())
            return;
        if (full())
            pop();
        push(value);
    }

    // Slot for the next push; call commitPush() after filling it. Only valid when !full().
    T& tailSlot() { return slots_[(head_ + count_) % slots_.size()]; }
    void commitPush() { ++count_; }

    const T& front() const { return slots_[head_]; }
    const T& at(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

    void pop(std::size_t n = 1)
    {
        if (n > count_)
            n = count_;
        if (slots_.empty())
            return;
        head_ = (head_ + n) % slots_.size();
        count_ -= n;
    }

    void clear()
    {
        head_ = 0;
        count_ = 0;
    }

private:
    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

} // namespace sdk
