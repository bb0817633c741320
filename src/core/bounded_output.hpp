// Bookkeeping of a bounded line buffer that keeps the newest lines.
//
// The buffer itself (the line objects) lives with the caller; this class only
// tracks the counted size of every kept line, oldest first, and the running
// total, so that an append costs constant time amortised and never re-counts
// the kept lines. A line of n characters counts n + 1: the extra one is the
// newline that joins it to the next line when the lines are rendered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vt::core {

class BoundedOutput {
public:
    // Records a new line of `length` characters (the newest). Returns how many
    // of the oldest lines the caller must drop so that the total fits `budget`
    // again; the newest line itself is never dropped by its own append, so at
    // most `lines() - 1` lines are dropped even when it alone exceeds the budget.
    std::size_t append(std::uint64_t length, std::int64_t budget);

    // Sum of (length + 1) over the kept lines.
    std::uint64_t size() const noexcept { return size_; }
    // Number of kept lines.
    std::size_t lines() const noexcept { return counted_.size(); }
    // True once any line has been dropped; never reset.
    bool truncated() const noexcept { return truncated_; }

private:
    std::deque<std::uint64_t> counted_;  // length + 1 of each kept line, oldest first
    std::uint64_t size_ = 0;
    bool truncated_ = false;
};

}  // namespace vt::core
