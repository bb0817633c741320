// Unit test of the bounded line bookkeeping: budget edges, the oversized
// newest line, and the running total against a recount.
#include "core/bounded_output.hpp"

#include <cstdio>
#include <deque>
#include <random>

using vt::core::BoundedOutput;

static int failures = 0;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

static void empty_and_exact_budget() {
    BoundedOutput b;
    CHECK(b.size() == 0 && b.lines() == 0 && !b.truncated());
    // An empty line counts one.
    CHECK(b.append(0, 10) == 0);
    CHECK(b.size() == 1 && b.lines() == 1);
    // Fill to exactly the budget: 1 + 4 + 5 = 10, nothing dropped.
    CHECK(b.append(3, 10) == 0);
    CHECK(b.append(4, 10) == 0);
    CHECK(b.size() == 10 && b.lines() == 3 && !b.truncated());
    // One more empty line goes over by one: the oldest (1) is enough.
    CHECK(b.append(0, 10) == 1);
    CHECK(b.size() == 10 && b.lines() == 3 && b.truncated());
}

static void oversized_line() {
    BoundedOutput b;
    // A first line over the budget stays, and nothing counts as dropped.
    CHECK(b.append(50, 10) == 0);
    CHECK(b.lines() == 1 && b.size() == 51 && !b.truncated());
    // The next short line pushes it out.
    CHECK(b.append(2, 10) == 1);
    CHECK(b.lines() == 1 && b.size() == 3 && b.truncated());
    // A long line after several short ones drops them all and stays alone.
    CHECK(b.append(1, 10) == 0);
    CHECK(b.append(1, 10) == 0);
    CHECK(b.append(40, 10) == 3);
    CHECK(b.lines() == 1 && b.size() == 41);
}

static void truncation_is_permanent() {
    BoundedOutput b;
    b.append(5, 5);
    CHECK(b.append(0, 5) == 1);
    CHECK(b.truncated());
    b.append(0, 5);
    CHECK(b.truncated());
}

static void matches_recount() {
    // Against a plain model that recounts on every step.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(0, 300);
    const std::int64_t budget = 1000;
    BoundedOutput b;
    std::deque<std::uint64_t> model;
    bool model_truncated = false;
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t n = static_cast<std::uint64_t>(len(rng));
        if (i % 997 == 0) n = 5000;  // now and then a line above the budget
        model.push_back(n);
        auto total = [&] {
            std::uint64_t t = 0;
            for (auto x : model) t += x + 1;
            return t;
        };
        std::size_t expect_drop = 0;
        while (model.size() > 1 && total() > static_cast<std::uint64_t>(budget)) {
            model.pop_front();
            ++expect_drop;
            model_truncated = true;
        }
        std::size_t dropped = b.append(n, budget);
        if (dropped != expect_drop || b.size() != total() || b.lines() != model.size() ||
            b.truncated() != model_truncated) {
            std::fprintf(stderr, "mismatch at step %d\n", i);
            ++failures;
            return;
        }
        // The invariant: within the budget, or one line that alone exceeds it.
        CHECK(b.size() <= static_cast<std::uint64_t>(budget) || b.lines() == 1);
    }
}

int main() {
    empty_and_exact_budget();
    oversized_line();
    truncation_is_permanent();
    matches_recount();
    if (failures) std::fprintf(stderr, "%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
