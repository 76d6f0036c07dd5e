#include "user_index.h"

#include <algorithm>
#include <string>
#include <utility>

#include "account.h"
#include "file_watch.h"
#include "profile_reading.h"
#include "user_model.h"

namespace windows {
namespace {

// Rows read by one job: small enough that a search between two jobs sees
// the index grow, and that the end of the program waits for little.
constexpr std::size_t kRowsPerJob = 1000;
constexpr std::size_t kFilesPerWatcher = 4096;
// Each watched file takes one of the account's file watches, which the game
// server may be running as and need for itself: the index takes a bounded
// share of them, and reads the files beyond it again now and then.
constexpr std::size_t kMostWatchedFiles = 4 * kFilesPerWatcher;
constexpr int kPollMs = 30000;

}  // namespace

// What one file gave: its login and e-mail, or nothing when it could not be read.
struct UserIndex::Read {
    std::size_t row = 0;
    bool readable = false;
    std::string login;
    std::string email;
};

UserIndex::UserIndex(const std::filesystem::path& usersFolder, const std::vector<users::UserEntry>& users,
                     QObject* parent)
    : QObject(parent), usersFolder_(usersFolder), users_(users), search_(users.size()) {
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, &UserIndex::ReadNext);
    connect(&folderWatcher_, &QFileSystemWatcher::directoryChanged, this, &UserIndex::FolderNoticed);
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, [this] {
        again_.insert(unwatched_.begin(), unwatched_.end());
        FolderNoticed();
    });
}

UserIndex::~UserIndex() { stop_->store(true); }

void UserIndex::Start() {
    if (started_) {
        return;
    }
    started_ = true;
    reader_ = std::make_shared<const users::UserFolderReader>(usersFolder_);
    // The folder, for a file made again after it was gone.
    folderWatcher_.addPath(PathText(usersFolder_));
    ReadNext();
}

QString UserIndex::PathOf(std::size_t row) const { return PathText(users::UserFile(usersFolder_, users_[row]).Path()); }

QFileSystemWatcher& UserIndex::WatcherOf(std::size_t row) {
    const std::size_t which = row / kFilesPerWatcher;
    if (watchers_.size() <= which) {
        watchers_.resize(which + 1);
    }
    if (!watchers_[which]) {
        watchers_[which] = std::make_unique<QFileSystemWatcher>();
        connect(watchers_[which].get(), &QFileSystemWatcher::fileChanged, this, &UserIndex::FileNoticed);
    }
    return *watchers_[which];
}

// Watched before it is read: a change after the read is always seen.
void UserIndex::Arm(std::size_t row, bool again) {
    if (row >= kMostWatchedFiles) {
        unwatched_.insert(row);
        if (!poll_.isActive()) {
            poll_.start();
        }
        return;
    }
    const QString path = PathOf(row);
    QFileSystemWatcher& watcher = WatcherOf(row);
    if (again) {
        watcher.removePath(path);  // a file replaced by a rename: watch what stands there now
    } else {
        rowOf_.insert(path, row);
    }
    if (watcher.addPath(path)) {
        unwatched_.erase(row);
    } else {
        unwatched_.insert(row);
    }
    if (!unwatched_.empty() && !poll_.isActive()) {
        poll_.start();
    } else if (unwatched_.empty()) {
        poll_.stop();
    }
}

void UserIndex::FileNoticed(const QString& path) {
    const auto found = rowOf_.constFind(path);
    if (found == rowOf_.constEnd()) {
        return;
    }
    Arm(*found, true);
    again_.insert(*found);
    // A burst of writes (a rewrite in place truncates, then writes) is read once.
    if (!settle_.isActive()) {
        settle_.start(FileWatch::kSettleMs);
    }
}

void UserIndex::FolderNoticed() {
    // Those beyond the watched share wait for the poll.
    const std::vector<std::size_t> unwatched(unwatched_.begin(), unwatched_.lower_bound(kMostWatchedFiles));
    for (const std::size_t row : unwatched) {
        Arm(row, true);
        if (!unwatched_.contains(row)) {
            again_.insert(row);  // there again: read what it holds now
        }
    }
    if (!again_.empty() && !settle_.isActive()) {
        settle_.start(FileWatch::kSettleMs);
    }
}

void UserIndex::ReadNext() {
    if (reading_ || !started_) {
        return;
    }
    std::vector<std::size_t> rows;
    bool first = false;
    if (!again_.empty()) {
        while (!again_.empty() && rows.size() < kRowsPerJob) {
            rows.push_back(*again_.begin());
            again_.erase(again_.begin());
        }
    } else if (nextFirst_ < users_.size()) {
        first = true;
        const std::size_t end = std::min(users_.size(), nextFirst_ + kRowsPerJob);
        for (std::size_t row = nextFirst_; row < end; ++row) {
            Arm(row, false);
            rows.push_back(row);
        }
        nextFirst_ = end;
    } else {
        return;
    }
    std::vector<users::UserEntry> entries;
    entries.reserve(rows.size());
    for (const std::size_t row : rows) {
        entries.push_back(users_[row]);
    }
    reading_ = true;
    work_.Run<std::vector<Read>>(
        receiver_.get(),
        [reader = reader_, stop = stop_, rows = std::move(rows), entries = std::move(entries)] {
            std::vector<Read> reads;
            reads.reserve(rows.size());
            std::string spare;
            for (std::size_t i = 0; i < rows.size() && !stop->load(); ++i) {
                Read read;
                read.row = rows[i];
                // The account window's own reading of the account.
                const users::Status status = reader->Read(entries[i], spare, [&](const users::ProfileText& text) {
                    users::AccountLoad load = users::AccountFrom(text);
                    read.login = std::move(load.account.Username);
                    read.email = std::move(load.account.Email);
                });
                read.readable = static_cast<bool>(status);
                reads.push_back(std::move(read));
            }
            return reads;
        },
        [this, first](std::vector<Read> reads) {
            for (const Read& read : reads) {
                if (read.readable) {
                    search_.Set(read.row, read.login, read.email);
                } else {
                    search_.Forget(read.row);
                }
            }
            if (first) {
                readOnce_ += reads.size();
            }
            reading_ = false;
            emit Changed();
            ReadNext();
        });
}

}  // namespace windows
