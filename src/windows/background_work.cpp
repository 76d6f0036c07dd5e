/*
 * Runs jobs one at a time on a single worker thread and reports each end on the receiver's thread.
 * RunJob begins the pause, queues the job and leaves the rest to a watcher that the receiver owns:
 * if the receiver goes, `done` is never called.
 */
#include "background_work.h"

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>

namespace windows {

// Held while one job runs; ends the pause however the job ends, also when
// its receiver goes first.
class BackgroundWork::Pause {
public:
    explicit Pause(BackgroundWork& work) : work_(work) {
        // With two jobs queued the count goes 1, 2, 1, 0, and pause_ is called only on leaving and
        // reaching 0.
        if (work_.running_++ == 0) {
            work_.pause_(true);
        }
    }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
    ~Pause() {
        if (--work_.running_ == 0) {
            work_.pause_(false);
        }
    }

private:
    BackgroundWork& work_;
};

BackgroundWork::BackgroundWork(std::function<void(bool paused)> pause) : pause_(std::move(pause)) {
    pool_.setMaxThreadCount(1);
}

BackgroundWork::~BackgroundWork() { pool_.waitForDone(); }

void BackgroundWork::RunJob(QObject* receiver, std::function<void()> job, std::function<void()> done) {
    auto error = std::make_shared<std::exception_ptr>();
    auto* watcher = new QFutureWatcher<void>(receiver);
    // Once RunJob returns, the connected lambda holds the only reference, so deleting the watcher
    // ends the pause too.
    auto pause = std::make_shared<Pause>(*this);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, error, pause, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         pause.reset();  // the windows take input again before any message
                         if (*error) {
                             std::rethrow_exception(*error);
                         }
                         done();
                     });
    watcher->setFuture(QtConcurrent::run(&pool_, [job = std::move(job), error] {
        try {
            job();
        } catch (...) {
            *error = std::current_exception();
        }
    }));
}

}  // namespace windows
