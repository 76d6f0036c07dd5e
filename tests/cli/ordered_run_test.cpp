// The runner behind the bulk commands: every result handed over once, in
// the items' order and whole, whatever the threads, takes and places; and a
// run its caller stops returns.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "ordered_run.h"

namespace {

// A result that grows by appending, as the commands' do: one left over
// from an earlier item would show.
struct Appended {
    std::string text;
    void Clear() { text.clear(); }
};

struct Shape {
    std::size_t threads;
    std::size_t chunk;
    std::size_t ahead;
    std::size_t count;
};

TEST(RunInOrder, HandsOverEveryResultOnceInOrderAndWhole) {
    const Shape shapes[] = {
        {1, 1, 1, 1},        // one of everything
        {1, 4, 2, 1000},     // one thread, places used again and again
        {8, 1, 1, 2000},     // more threads than places
        {8, 1, 2, 5000},     // threads waiting for a place all the time
        {6, 3, 4, 10001},    // a last take shorter than the others
        {4, 128, 128, 40000},  // the commands' shape, every place used twice
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.threads) + " threads, " + std::to_string(s.chunk) + " a take, " +
                     std::to_string(s.ahead) + " ahead, " + std::to_string(s.count) + " items");
        std::size_t next = 0;
        std::size_t wrong = 0;
        cli::RunInOrder<Appended>(
            s.count, cli::OrderedRun{s.threads, s.chunk, s.ahead, false}, [] { return 0; },
            [](int&, std::size_t i, Appended& result) { result.text += std::to_string(i) + ";"; },
            [&](std::size_t i, const Appended& result) {
                wrong += i != next || result.text != std::to_string(i) + ";";
                ++next;
                return true;
            });
        EXPECT_EQ(next, s.count);
        EXPECT_EQ(wrong, 0u);
    }
}

// The caller stops the run (its output is gone): nothing more is handed
// over, and the run returns though items are left and threads wait for places.
TEST(RunInOrder, AStoppedRunHandsOverNothingMoreAndReturns) {
    for (const Shape& s : {Shape{4, 1, 2, 10000}, Shape{8, 16, 4, 100000}, Shape{2, 1, 1, 50}}) {
        std::size_t handed = 0;
        cli::RunInOrder<Appended>(
            s.count, cli::OrderedRun{s.threads, s.chunk, s.ahead, false}, [] { return 0; },
            [](int&, std::size_t i, Appended& result) { result.text = std::to_string(i); },
            [&](std::size_t, const Appended&) { return ++handed < 6; });
        EXPECT_EQ(handed, 6u);
    }
}

}  // namespace
