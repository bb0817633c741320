#include "core/bounded_output.hpp"

namespace vt::core {

std::size_t BoundedOutput::append(std::uint64_t length, std::int64_t budget) {
    const std::uint64_t counted = length + 1;
    counted_.push_back(counted);
    size_ += counted;
    std::size_t dropped = 0;
    // A negative budget is never met: everything but the newest line goes.
    auto over = [&] { return budget < 0 || size_ > static_cast<std::uint64_t>(budget); };
    while (counted_.size() > 1 && over()) {
        size_ -= counted_.front();
        counted_.pop_front();
        ++dropped;
    }
    if (dropped) truncated_ = true;
    return dropped;
}

}  // namespace vt::core
