// Work on many items on threads of its own, its results handed over in the
// items' order on the calling thread: output ordered byte for byte as one
// thread would write it, whatever the number of threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform.h"

namespace cli {

struct OrderedRun {
    std::size_t threads = 1;
    std::size_t chunk = 1;  // items a thread takes at a time
    std::size_t ahead = 1;  // chunks done ahead of what has been handed over, at most
    // Each thread with a table of open files of its own: for work that
    // opens and closes files by the thousand and hands none to another
    // thread (see platform::UseOwnFileTable).
    bool ownFileTables = false;
};

// `work(state, i, result)` runs on one of the run's threads, each thread
// with a `State` from `makeState`; `emit(i, result)` runs on the calling
// thread in the order of `i`, and stops the run when it returns false.
template <typename Result, typename MakeState, typename Work, typename Emit>
void RunInOrder(std::size_t count, const OrderedRun& how, MakeState makeState, Work work, Emit emit) {
    const std::size_t chunks = (count + how.chunk - 1) / how.chunk;
    const std::size_t places = std::min(chunks, how.ahead);
    std::vector<Result> results(places * how.chunk);
    // A mutex and two conditions rather than waits on atomics: those miss
    // wake-ups on some Windows runtimes.
    std::mutex mutex;
    std::condition_variable chunkDone;
    std::condition_variable chunkHanded;
    std::vector<std::size_t> done(places, 0);  // in each place: its chunk + 1
    std::size_t next = 0;                      // the next chunk to take
    std::size_t handed = 0;                    // chunks handed over; all of them once stopped
    const auto run = [&] {
        if (how.ownFileTables) {
            users::platform::UseOwnFileTable();
        }
        // The thread's file calls act as the users folder's owner, once for all of them.
        const users::platform::IdentityScope acting;
        auto state = makeState();
        for (;;) {
            std::size_t chunk = 0;
            {
                std::unique_lock lock(mutex);
                if (next >= chunks) {
                    return;
                }
                chunk = next++;
                // Its place is free once the chunk there before it is handed over.
                chunkHanded.wait(lock, [&] { return chunk < handed + places; });
                if (handed >= chunks) {
                    return;  // stopped
                }
            }
            const std::size_t place = chunk % places;
            for (std::size_t i = chunk * how.chunk; i < std::min(count, (chunk + 1) * how.chunk); ++i) {
                Result& result = results[place * how.chunk + i % how.chunk];
                // A result that can be cleared keeps its memory for the next item.
                if constexpr (requires { result.Clear(); }) {
                    result.Clear();
                } else {
                    result = Result{};
                }
                work(state, i, result);
            }
            {
                const std::lock_guard lock(mutex);
                done[place] = chunk + 1;
            }
            chunkDone.notify_one();
        }
    };
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < std::min(std::max<std::size_t>(how.threads, 1), chunks); ++t) {
        threads.emplace_back(run);
    }
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::size_t place = chunk % places;
        {
            std::unique_lock lock(mutex);
            chunkDone.wait(lock, [&] { return done[place] == chunk + 1; });
        }
        bool goOn = true;
        for (std::size_t i = chunk * how.chunk; i < std::min(count, (chunk + 1) * how.chunk) && goOn; ++i) {
            goOn = emit(i, results[place * how.chunk + i % how.chunk]);
        }
        {
            const std::lock_guard lock(mutex);
            handed = goOn ? chunk + 1 : chunks;
        }
        chunkHanded.notify_all();
        if (!goOn) {
            break;
        }
    }
}

// The cores this process may use.
[[nodiscard]] inline std::size_t Cores() { return users::platform::UsableCores(); }

// Reading many small files on every core, each thread with its own table:
// 128 items a take and 128 takes ahead of the output at most keep every
// reader busy, with few wake-ups and not much output waiting.
[[nodiscard]] inline OrderedRun ReadingRun(std::size_t threads = Cores()) { return {threads, 128, 128, true}; }

}  // namespace cli
