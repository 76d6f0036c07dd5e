#include "file_watch.h"

#include <QFile>

namespace windows {
namespace {

constexpr int kPollMs = 1000;

}  // namespace

QString PathText(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

FileWatch::FileWatch(const std::filesystem::path& file, std::function<void()> changed, QObject* parent)
    : QObject(parent),
      file_(PathText(file)),
      folder_(PathText(file.parent_path())),
      changed_(std::move(changed)) {
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, [this] {
        Arm();
        changed_();
        emit Looked();
    });
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, &FileWatch::Noticed);
    // The folder, for a file replaced by a rename, removed or made again;
    // the file, for a rewrite in place.
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &FileWatch::Noticed);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &FileWatch::Noticed);
    watcher_.addPath(folder_);
    Arm();
}

void FileWatch::Again(int afterMs) {
    if (!settle_.isActive() || settle_.remainingTime() > afterMs) {
        settle_.start(afterMs);
    }
}

void FileWatch::Noticed() {
    // Not restarted by later signs: a server that keeps writing still has
    // its changes shown this soon after the first.
    if (!settle_.isActive()) {
        settle_.start(kSettleMs);
    }
}

// A file replaced or removed is no longer watched: watch what stands there now.
void FileWatch::Arm() {
    if (!watcher_.files().contains(file_)) {
        watcher_.addPath(file_);
    }
    if (!watcher_.directories().contains(folder_)) {
        watcher_.addPath(folder_);
    }
    const bool watched = watcher_.files().contains(file_);
    if (watched && poll_.isActive()) {
        poll_.stop();
    } else if (!watched && !poll_.isActive()) {
        poll_.start();
    }
}

}  // namespace windows
