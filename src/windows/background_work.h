// Saves and clears run on a worker thread, so that the windows keep being
// drawn while a save waits on another writer's lock of the user file, or on
// the disk.
#pragma once

#include <QThreadPool>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QObject;

namespace windows {

class BackgroundWork {
public:
    // `pause` is told true when a job starts and false when it has ended,
    // before its result is handed on.
    explicit BackgroundWork(std::function<void(bool paused)> pause);
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;
    // Waits for a job under way: a save is never cut off.
    ~BackgroundWork();

    // Runs `job` on the worker thread, then `done` with its result on the
    // GUI thread, unless `receiver` is gone by then. One job at a time: a
    // user document must never be used by two threads at once. `job` must
    // own everything it uses.
    template <typename Result>
    void Run(QObject* receiver, std::function<Result()> job, std::function<void(Result)> done) {
        auto result = std::make_shared<std::optional<Result>>();
        RunJob(
            receiver, [result, job = std::move(job)] { result->emplace(job()); },
            [result, done = std::move(done)] { done(std::move(**result)); });
    }

    // A job runs: the windows take no input meanwhile.
    [[nodiscard]] bool Running() const { return running_ > 0; }

private:
    class Pause;

    void RunJob(QObject* receiver, std::function<void()> job, std::function<void()> done);

    std::function<void(bool)> pause_;
    int running_ = 0;
    QThreadPool pool_;
};

// A window's save or clear, from its start to its end, questions included.
// A close that comes meanwhile waits for the end: the window must not go
// while its save may still show a message over it.
class WindowWork {
public:
    [[nodiscard]] bool Active() const { return active_; }
    void Start() { active_ = true; }
    // True when the close must wait for the end.
    [[nodiscard]] bool HoldClose() {
        closeWaits_ = closeWaits_ || active_;
        return active_;
    }
    // True when a close waited for this end, for the window to close now.
    [[nodiscard]] bool Finish() {
        active_ = false;
        return std::exchange(closeWaits_, false);
    }

private:
    bool active_ = false;
    bool closeWaits_ = false;
};

}  // namespace windows
