// The logins and e-mails of every listed user, read once in the background
// after the main window shows, and read again for each file the server
// changes, so that the main window finds a user by them without reading a
// file.
#pragma once

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "account_search.h"
#include "background_work.h"
#include "startup.h"

namespace users {
class UserFolderReader;
}

namespace windows {

class UserIndex : public QObject {
    Q_OBJECT
public:
    // `users` is the list's, which must outlive the index.
    UserIndex(const std::filesystem::path& usersFolder, const std::vector<users::UserEntry>& users, QObject* parent);
    ~UserIndex() override;

    // Begins the first read of every file; once.
    void Start();

    [[nodiscard]] const users::AccountSearch& Search() const { return search_; }
    // How many files have been read once; every one when the first read is done.
    [[nodiscard]] std::size_t ReadOnce() const { return readOnce_; }
    [[nodiscard]] bool Complete() const { return readOnce_ == users_.size(); }

signals:
    // Rows were read, for the first time or again.
    void Changed();

private:
    struct Read;

    void ReadNext();
    // Watches the row's file; `again` for one watched before.
    void Arm(std::size_t row, bool again);
    void FileNoticed(const QString& path);
    void FolderNoticed();
    [[nodiscard]] QString PathOf(std::size_t row) const;
    [[nodiscard]] QFileSystemWatcher& WatcherOf(std::size_t row);

    std::filesystem::path usersFolder_;
    const std::vector<users::UserEntry>& users_;
    users::AccountSearch search_;
    std::shared_ptr<const users::UserFolderReader> reader_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);

    bool started_ = false;
    bool reading_ = false;
    std::size_t nextFirst_ = 0;    // the first row not yet handed to a first read
    std::size_t readOnce_ = 0;
    std::set<std::size_t> again_;  // rows whose file changed since their last read
    std::set<std::size_t> unwatched_;
    QHash<QString, std::size_t> rowOf_;
    // Qt's watcher looks through every path it holds for each one added or
    // removed: the files are shared out among watchers of a few thousand
    // each, so that watching 100,000 of them costs a second, not minutes.
    std::vector<std::unique_ptr<QFileSystemWatcher>> watchers_;
    QFileSystemWatcher folderWatcher_;
    QTimer settle_;
    // Files the system cannot watch (past its limit of watches, or gone)
    // are read again every so often instead.
    QTimer poll_;
    // Destroyed after the receiver of the reads' results, whose end it is
    // told of; waits for a read under way, which the stop cuts short.
    BackgroundWork work_{[](bool) {}};
    std::unique_ptr<QObject> receiver_ = std::make_unique<QObject>();
};

}  // namespace windows
