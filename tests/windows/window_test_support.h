// Shared pieces of the window tests: a temporary server folder, a record of
// the messages shown with the answers to give, and control look-up.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "account_window.h"
#include "main_window.h"
#include "messages.h"
#include "platform.h"
#include "program.h"
#include "system_words.h"
#include "temp_folder.h"
#include "window_style.h"

namespace window_tests {

// A path as Qt takes it, with no narrow string between.
inline QString PathText(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// The stand-in server's program: beside the tests on Windows, where a path
// of the build's host means nothing.
inline QString StandInServer() {
#ifdef _WIN32
    return PathText(users::platform::ExecutableFolder() / "stand_in_server.exe");
#else
    return QStringLiteral(STAND_IN_SERVER);
#endif
}

// The system's own words for a file that is not there, as a reason ends
// with them. Wine words its errors otherwise than Windows does: taken from
// the system.
inline QString NoSuchFileWords() {
#ifdef _WIN32
    return QString::fromStdString(testing_support::SystemWords(ERROR_FILE_NOT_FOUND));
#else
    return QStringLiteral("No such file or directory");
#endif
}

class ServerFolder {
public:
    ServerFolder() { std::filesystem::create_directory(folder_ / "Users"); }
    [[nodiscard]] std::filesystem::path Path() const { return folder_.path(); }
    // `name` is UTF-8 text: on Windows too it becomes a wide name, never one of the ANSI code page.
    [[nodiscard]] std::filesystem::path User(const std::string& name) const {
        return testing_support::Utf8Path(folder_ / "Users", name);
    }
    void Write(const std::string& name, std::string_view bytes) const {
        testing_support::WriteBytes(User(name), bytes);
    }
    [[nodiscard]] std::string Read(const std::string& name) const { return testing_support::ReadBytes(User(name)); }

    // The stand-in server, a process of its own, changes a user file: "in-place"
    // rewrites it from its start, "replace" renames a new file over it,
    // "remove" removes it. True once it has.
    [[nodiscard]] bool ServerChanges(const char* way, const std::string& name, std::string_view bytes = {}) const {
        const std::filesystem::path content = folder_ / "server-bytes";
        testing_support::WriteBytes(content, bytes);
        return QProcess::execute(StandInServer(),
                                 {QString::fromLatin1(way), PathText(User(name)), PathText(content)}) == 0;
    }

private:
    testing_support::TempFolder folder_;
};

// Records every message, the window it opened over, and answers each from a
// queue. A message that no answer waits for, or an answer that is not one of
// its buttons, fails the test and names the message; so does an answer left
// over at the end, for a message that never came.
class Messages {
public:
    Messages() {
        windows::SetAnswerer([this](const windows::Message& m, QWidget* over) {
            shown.push_back(m);
            askers.push_back(over);
            moments.push_back({over == nullptr || over->isEnabled(), QApplication::overrideCursor() != nullptr,
                               QThread::currentThread() == QCoreApplication::instance()->thread()});
            if (whenShown) {
                whenShown(m);
            }
            if (answers.empty()) {
                Fail(QStringLiteral("no answer for the message"), m);
                return QMessageBox::NoButton;
            }
            const QMessageBox::StandardButton answer = answers.front();
            answers.pop_front();
            if (!(m.buttons & answer)) {
                Fail(QStringLiteral("an answer that is not a button of the message"), m);
                return QMessageBox::NoButton;
            }
            return answer;
        });
    }
    ~Messages() {
        windows::SetAnswerer({});
        if (!answers.empty() && !QTest::currentTestFailed()) {
            QTest::qFail(qPrintable(QStringLiteral("%1 answer(s) given for messages that never came")
                                        .arg(answers.size())),
                         __FILE__, __LINE__);
        }
    }
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    // What the program was like when a message came.
    struct Moment {
        bool overTakesInput = false;  // the window it opened over is enabled: its box can be answered
        bool busyCursor = false;
        bool onGuiThread = false;
        friend bool operator==(const Moment&, const Moment&) = default;
    };

    std::vector<windows::Message> shown;
    std::vector<QWidget*> askers;  // the window each message opened over
    std::vector<Moment> moments;
    std::deque<QMessageBox::StandardButton> answers;
    // Called with each message before it is answered.
    std::function<void(const windows::Message&)> whenShown;

private:
    static void Fail(const QString& what, const windows::Message& m) {
        const QByteArray text = (what + QStringLiteral(": \"") + m.title + QStringLiteral("\" \"") + m.text +
                                 QStringLiteral("\""))
                                    .toUtf8();
        QTest::qFail(text.constData(), __FILE__, __LINE__);
    }
};

// Where the test programs keep their single-instance lock, so that they
// never meet another test or a real copy of the tool.
inline const std::filesystem::path& LockFolder() {
    static testing_support::TempFolder folder;
    return folder.path();
}

inline std::unique_ptr<windows::Program> Start(const ServerFolder& server) {
    auto program = windows::StartProgram(server.Path(), LockFolder());
    if (program) {
        program->Show();
    }
    return program;
}

// The windows of one run of the program.
struct Opened {
    std::unique_ptr<windows::Program> program;
    QWidget* account = nullptr;
    QWidget* character = nullptr;
};

// Starts the program, chooses the entry at `entry` and presses "Load". What
// did not open stays null, for the caller to verify.
inline Opened OpenAccount(const ServerFolder& server, int entry) {
    Opened opened;
    opened.program = Start(server);
    QWidget* main = opened.program ? opened.program->mainWindow() : nullptr;
    auto* combo = main == nullptr ? nullptr : main->findChild<QComboBox*>(QStringLiteral("Combo1"));
    auto* load = main == nullptr ? nullptr : main->findChild<QPushButton*>(QStringLiteral("Command1"));
    if (combo == nullptr || load == nullptr) {
        return opened;
    }
    combo->setCurrentIndex(entry);
    QTest::mouseClick(load, Qt::LeftButton);
    opened.account = opened.program->accountWindow();
    return opened;
}

// `text` with the first `from` replaced by `to`; a `from` that is not there
// is a fault of the test itself.
inline std::string Replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        throw std::logic_error("the test's text holds no \"" + std::string(from) + "\"");
    }
    return text.replace(at, from.size(), to);
}

// The conflict question's text for its lines of values.
inline QString ConflictText(const QString& lines) {
    return QStringLiteral("These values were also changed in the user file since they were loaded:\n\n") + lines +
           QStringLiteral("\n\nYes: save the values shown here over the file's.\n"
                          "No: keep the file's values for these, and save the other changes.\n"
                          "Cancel: save nothing.");
}

// The question asked before edits not yet saved would be lost.
inline QString UnsavedEditsText(const QString& what, const QString& entry) {
    return QStringLiteral("The changes to ") + what + QStringLiteral(" in ") + entry +
           QStringLiteral(" are not saved.\n\nSave them, discard them, or go back to them?");
}

// Rows of a data-driven test: each way of leaving edits, with each answer
// to the question (as an int, in the column "answer").
inline void AddUnsavedEditsRows(std::initializer_list<const char*> ways) {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("answer");
    for (const char* how : ways) {
        QTest::addRow("%s, save", how) << QString::fromLatin1(how) << int(QMessageBox::Save);
        QTest::addRow("%s, discard", how) << QString::fromLatin1(how) << int(QMessageBox::Discard);
        QTest::addRow("%s, cancel", how) << QString::fromLatin1(how) << int(QMessageBox::Cancel);
    }
}

template <typename T = QWidget>
T* Control(QWidget* window, const QString& name) {
    return window == nullptr ? nullptr : window->findChild<T*>(name);
}

// The button `name` of `window` if it can be pressed; else null, and `why`
// says what is wrong.
inline QPushButton* PressableButton(QWidget* window, const QString& name, QString& why) {
    auto* button = Control<QPushButton>(window, name);
    if (button == nullptr) {
        why = QStringLiteral("no button ") + name;
    } else if (!button->isEnabled()) {
        why = name + QStringLiteral(" is disabled");
        button = nullptr;
    }
    return button;
}

// Every window takes input: the program disables its windows while a save
// or clear runs.
inline bool WindowsTakeInput() {
    const QWidgetList all = QApplication::topLevelWidgets();
    return std::all_of(all.begin(), all.end(), [](const QWidget* w) { return w->isEnabled(); });
}

// Runs the event loop until a save or clear under way has ended, with the
// messages it shows. False if it has not ended within a minute: a guard
// against a hang, not a measure of speed.
[[nodiscard]] inline bool WaitForSaves() { return QTest::qWaitFor(WindowsTakeInput, 60000); }

// Lets the event loop run until the events already waiting are handled: the
// test's own thread is free while a save waits.
inline void TurnEventLoop() {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
}

// Presses a button, and waits for the save or clear it starts; a button
// that is missing or disabled fails the test where the macro stands.
#define CLICK(window, name)                                                                  \
    do {                                                                                     \
        QString why_;                                                                        \
        QPushButton* const button_ = window_tests::PressableButton((window), (name), why_); \
        QVERIFY2(button_ != nullptr, qPrintable(why_));                                      \
        QTest::mouseClick(button_, Qt::LeftButton);                                          \
        QVERIFY2(window_tests::WaitForSaves(), "a save or clear did not end");               \
    } while (false)

// The order in which Tab visits the focusable controls, from `first`.
inline QStringList TabChain(QWidget* first) {
    QStringList names;
    QWidget* w = first;
    do {
        if (w->isEnabled() && w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) {
            names << w->objectName();
        }
        w = w->nextInFocusChain();
    } while (w != first && names.size() < 100);
    return names;
}

// How many top-level windows are visible, of one name or of any.
inline int VisibleWindows(const QString& name = {}) {
    const QWidgetList all = QApplication::topLevelWidgets();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](QWidget* w) {
        return w->isVisible() && (name.isEmpty() || w->objectName() == name);
    }));
}

// Twips of a layout as logical pixels.
inline QRect TwipRect(int left, int top, int width, int height) {
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

// Quiet about what the offscreen platform cannot do; call once the test
// framework has put its own message handler in place.
inline void QuietOffscreenWarnings() {
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (!text.contains(QStringLiteral("does not support raise()")) && previous != nullptr) {
            previous(type, context, text);
        }
    });
}

}  // namespace window_tests

namespace window_tests {

// One row of a window's control table.
struct ControlRow {
    const char* name;
    const char* kind;  // "button", "label", "text box", "check box", "drop-down list", "picture"
    QString caption;
    QRect geometry;  // an empty size: only the position is fixed (the control sizes itself)
    QString tooltip;
};

}  // namespace window_tests

Q_DECLARE_METATYPE(window_tests::ControlRow)

namespace window_tests {

inline QString KindOf(QWidget* w) {
    if (qobject_cast<QPushButton*>(w)) return QStringLiteral("button");
    if (w->inherits("QCheckBox")) return QStringLiteral("check box");
    if (w->inherits("QLineEdit")) return QStringLiteral("text box");
    if (w->inherits("QComboBox")) return QStringLiteral("drop-down list");
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->pixmap().isNull() ? QStringLiteral("label") : QStringLiteral("picture");
    }
    return QString::fromLatin1(w->metaObject()->className());
}

inline QString CaptionOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return w->property("text").toString();
}

// Fills a data-driven test's table with one row per control.
template <std::size_t N>
void AddControlRows(const ControlRow (&rows)[N]) {
    QTest::addColumn<ControlRow>("row");
    for (const ControlRow& row : rows) {
        QTest::newRow(row.name) << row;
    }
}

// Compares the live control with its row, in the test function itself, so
// that a missing control ends the test there.
#define VERIFY_CONTROL(window, row)                                                                  \
    do {                                                                                             \
        const window_tests::ControlRow& row_ = (row);                                                \
        QWidget* const w_ = window_tests::Control((window), QString::fromUtf8(row_.name));           \
        QVERIFY2(w_ != nullptr, qPrintable(QStringLiteral("no control ") + QString::fromUtf8(row_.name))); \
        QCOMPARE(window_tests::KindOf(w_), QString::fromLatin1(row_.kind));                          \
        QCOMPARE(window_tests::CaptionOf(w_), row_.caption);                                         \
        if (row_.geometry.size().isEmpty()) {                                                        \
            QCOMPARE(w_->pos(), row_.geometry.topLeft());                                            \
        } else {                                                                                     \
            QCOMPARE(w_->geometry(), row_.geometry);                                                 \
        }                                                                                            \
        QCOMPARE(w_->toolTip(), row_.tooltip);                                                       \
    } while (false)

}  // namespace window_tests
