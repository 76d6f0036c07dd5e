// Tells a window when its user file may have changed, so that it can read
// the file again.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <functional>

namespace windows {

// A path as Qt's file watcher takes it: the system's own bytes or UTF-16.
[[nodiscard]] QString PathText(const std::filesystem::path& path);

class FileWatch : public QObject {
    Q_OBJECT
public:
    // How long after the first sign of a change `changed` runs: a burst of
    // writes (a rewrite in place truncates, then writes) becomes one call.
    static constexpr int kSettleMs = 40;
    // A server rewriting the file in place shows it empty for a moment, and
    // one replacing it may leave no file at its name for a moment: a window
    // that sees its file gone, unreadable or emptied looks again this much
    // later before it believes it.
    static constexpr int kSecondLookMs = 150;

    FileWatch(const std::filesystem::path& file, std::function<void()> changed, QObject* parent);

    // Calls `changed` again a while from now: for a window that could not
    // take the change yet, or wants to see it settle.
    void Again(int afterMs);

signals:
    // The window has just looked at the file (`changed` has run): an event
    // that a test can wait on to order its steps.
    void Looked();

private:
    void Noticed();
    void Arm();

    QString file_;
    QString folder_;
    std::function<void()> changed_;
    QFileSystemWatcher watcher_;
    QTimer settle_;
    // Where the file itself cannot be watched (a name the system's text
    // cannot carry), it is looked at every so often instead.
    QTimer poll_;
};

}  // namespace windows
