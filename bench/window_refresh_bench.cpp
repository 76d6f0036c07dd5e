// How soon an open account window shows an Email the game server wrote to
// the user file, beside the least work that learns the same: a bare
// QFileSystemWatcher on the file and its folder, and a read of the file at
// every sign of change, with no settle delay.
//
// The writes come from a child process forked at the start of main, while
// the process still has one thread: the server is another process, so its
// writes reach the window only through the kernel's notifications, and a
// writer thread here would share this process's locks (malloc's, Qt's) and
// its time slices with the window it is timed against. The child takes the
// time (CLOCK_MONOTONIC, the same clock for both processes) just before it
// opens the file; the window's side takes it in the Email box's textChanged.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFileSystemWatcher>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_window.h"
#include "file_watch.h"
#include "main_window.h"
#include "messages.h"
#include "program.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGoalMs = 200;
constexpr int kGuardMs = 10'000;
// Between writes, so that the signs of the last one (a rewrite in place gives
// several) and the re-read they start are over before the next write, as for
// a server that writes now and then.
constexpr int kGapMs = 4 * windows::FileWatch::kSettleMs;

enum Way : std::uint8_t { kInPlace = 0, kRename = 1 };

std::int64_t NowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::string UserText(const std::string& email) {
    return "[Generale]\r\nUsername=ana\r\nPassword=x\r\nEmail=" + email + "\r\nGroup=1\r\nBan=0\r\n";
}

bool ReadAll(int fd, void* to, std::size_t size) {
    auto* at = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* from, std::size_t size) {
    const auto* at = static_cast<const char*>(from);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFile(const std::string& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, bytes.data(), bytes.size());
    return ::close(fd) == 0 && written;
}

struct Request {
    std::uint8_t way;
    std::uint32_t pathSize;
    std::uint32_t bytesSize;
};

struct Reply {
    std::int64_t startNs;
    std::int32_t ok;
};

// The server's stand-in, in the child: writes as it is told until the
// parent closes its end. No fsync: the window is told of a write when it is
// in the page cache, and the disk would only add its own noise.
[[noreturn]] void ServeWrites(int requests, int replies) {
    for (;;) {
        Request request{};
        if (!ReadAll(requests, &request, sizeof request)) {
            ::_exit(0);
        }
        std::string path(request.pathSize, '\0');
        std::string bytes(request.bytesSize, '\0');
        if (!ReadAll(requests, path.data(), path.size()) || !ReadAll(requests, bytes.data(), bytes.size())) {
            ::_exit(1);
        }
        Reply reply{NowNs(), 0};
        if (request.way == kInPlace) {
            reply.ok = WriteFile(path, bytes, O_TRUNC);
        } else {
            const std::string temp = path + ".tmp";  // in the same folder, so that the rename is atomic
            reply.ok = WriteFile(temp, bytes, O_CREAT | O_TRUNC) && ::rename(temp.c_str(), path.c_str()) == 0;
        }
        if (!WriteAll(replies, &reply, sizeof reply)) {
            ::_exit(1);
        }
    }
}

class Writer {
public:
    // Before QApplication and before any other thread.
    bool Start() {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            return false;
        }
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ServeWrites(toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        requests_ = toChild[1];
        replies_ = fromChild[0];
        return true;
    }

    void Stop() {
        if (pid_ > 0) {
            ::close(requests_);
            ::close(replies_);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    bool Send(Way way, const fs::path& file, const std::string& bytes) {
        const std::string path = file.string();
        const Request request{way, static_cast<std::uint32_t>(path.size()), static_cast<std::uint32_t>(bytes.size())};
        return WriteAll(requests_, &request, sizeof request) && WriteAll(requests_, path.data(), path.size()) &&
               WriteAll(requests_, bytes.data(), bytes.size());
    }

    // The write's start, once it is done; nothing if it failed.
    std::optional<std::int64_t> Done() {
        Reply reply{};
        if (!ReadAll(replies_, &reply, sizeof reply) || reply.ok == 0) {
            return std::nullopt;
        }
        return reply.startNs;
    }

private:
    pid_t pid_ = -1;
    int requests_ = -1;
    int replies_ = -1;
};

Writer& TheWriter() {
    static Writer writer;
    return writer;
}

// Runs the event loop for `ms`, untimed.
void Idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The program, started once per process (it holds its single-instance lock
// until it ends), with ana's account window open.
struct OpenWindow {
    testing_support::TempFolder server;
    testing_support::TempFolder lock;
    fs::path file = server / "Users" / "ana.ini";
    std::unique_ptr<windows::Program> program;
    QLineEdit* email = nullptr;
    std::string problem;

    OpenWindow() {
        fs::create_directory(server / "Users");
        testing_support::WriteBytes(file, UserText("ana@example.org"));
        program = windows::StartProgram(server.path(), lock.path());
        if (!program) {
            problem = "the program did not start";
            return;
        }
        program->Show();
        QWidget* main = program->mainWindow();
        auto* combo = main->findChild<QComboBox*>(QStringLiteral("Combo1"));
        auto* load = main->findChild<QPushButton*>(QStringLiteral("Command1"));
        if (combo == nullptr || load == nullptr) {
            problem = "the main window has no Combo1 or Command1";
            return;
        }
        combo->setCurrentIndex(0);
        load->click();
        QWidget* account = program->accountWindow();
        email = account == nullptr ? nullptr : account->findChild<QLineEdit*>(QStringLiteral("Text3"));
        if (email == nullptr || email->text() != QStringLiteral("ana@example.org")) {
            problem = "the account window did not open on ana's Email";
            email = nullptr;
            return;
        }
        Idle(kGapMs);
    }
};

// Both made on first use and destroyed by main before QApplication.
std::unique_ptr<OpenWindow>& WindowHeld() {
    static std::unique_ptr<OpenWindow> window;
    return window;
}

OpenWindow& Window() {
    auto& window = WindowHeld();
    if (!window) {
        window = std::make_unique<OpenWindow>();
    }
    return *window;
}

// The baseline's file, in a folder of its own so that the window never
// hears of its writes; watched, with its folder, for the whole process.
struct BareWatch {
    testing_support::TempFolder folder;
    fs::path file = folder / "ana.ini";
    QString fileText = QString::fromStdString(file.string());
    QFileSystemWatcher watcher;

    BareWatch() {
        testing_support::WriteBytes(file, UserText("ana@example.org"));
        watcher.addPath(QString::fromStdString(folder.path().string()));
        watcher.addPath(fileText);
    }
};

std::unique_ptr<BareWatch>& BareHeld() {
    static std::unique_ptr<BareWatch> bare;
    return bare;
}

BareWatch& Bare() {
    auto& bare = BareHeld();
    if (!bare) {
        bare = std::make_unique<BareWatch>();
    }
    return *bare;
}

// Every sample of each benchmark over all its runs, for the summary at exit.
std::map<std::string, std::vector<double>>& AllSamples() {
    static std::map<std::string, std::vector<double>> all;
    return all;
}

double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double WithinGoal(const std::vector<double>& v) {
    const auto in = std::count_if(v.begin(), v.end(), [](double s) { return s * 1000 <= kGoalMs; });
    return v.empty() ? 0 : static_cast<double>(in) / static_cast<double>(v.size());
}

void Report(benchmark::State& state, const char* name, const std::vector<double>& samples) {
    state.counters["median_ms"] = Median(samples) * 1000;
    state.counters["max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()) * 1000;
    state.counters["within_200ms"] = WithinGoal(samples);
    auto& all = AllSamples()[std::string(name) + "/rename:" + std::to_string(state.range(0))];
    all.insert(all.end(), samples.begin(), samples.end());
}

int Serial() {
    static int n = 0;
    return ++n;
}

// Writes a new Email and waits until `seen` says it has arrived; `arm`
// connects what sets it. The time is from just before the child's open to
// the moment `seen` was set.
template <typename Arm>
bool TimeOneWrite(benchmark::State& state, Way way, const fs::path& file, Arm arm, std::vector<double>& samples) {
    const std::string email = "ana" + std::to_string(Serial()) + "@example.org";
    std::optional<std::int64_t> seenNs;
    QEventLoop loop;
    QObject context;
    arm(context, email, [&] {
        if (!seenNs) {
            seenNs = NowNs();
            loop.quit();
        }
    });
    QTimer::singleShot(kGuardMs, &loop, &QEventLoop::quit);
    if (!TheWriter().Send(way, file, UserText(email))) {
        state.SkipWithError("the writer process is gone");
        return false;
    }
    loop.exec();
    const std::optional<std::int64_t> startNs = TheWriter().Done();
    if (!startNs) {
        state.SkipWithError("the writer could not write the user file");
        return false;
    }
    if (!seenNs) {
        state.SkipWithError("the new Email was not seen within 10 s");
        return false;
    }
    const double seconds = static_cast<double>(*seenNs - *startNs) / 1e9;
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
    return true;
}

void BM_WindowShowsServerWrite(benchmark::State& state) {
    const Way way = static_cast<Way>(state.range(0));
    OpenWindow& window = Window();
    if (window.email == nullptr) {
        state.SkipWithError(window.problem.c_str());
        return;
    }
    std::vector<double> samples;
    // Texts the box showed on the way that were not the new Email (a read
    // between a truncation and its write would show one).
    std::int64_t others = 0;
    for (auto _ : state) {
        const bool timed = TimeOneWrite(
            state, way, window.file,
            [&](QObject& context, const std::string& email, auto seen) {
                QObject::connect(window.email, &QLineEdit::textChanged, &context,
                                 [expected = QString::fromStdString(email), seen, &others](const QString& text) {
                                     if (text == expected) {
                                         seen();
                                     } else {
                                         ++others;
                                     }
                                 });
            },
            samples);
        if (!timed) {
            break;
        }
        Idle(kGapMs);
    }
    Report(state, "BM_WindowShowsServerWrite", samples);
    state.counters["other_texts"] = static_cast<double>(others);
}

void BM_WatcherRead_Baseline(benchmark::State& state) {
    const Way way = static_cast<Way>(state.range(0));
    BareWatch& bare = Bare();
    std::vector<double> samples;
    std::int64_t reads = 0;
    std::string buffer(4096, '\0');
    for (auto _ : state) {
        const bool timed = TimeOneWrite(
            state, way, bare.file,
            [&](QObject& context, const std::string& email, auto seen) {
                // A rewrite in place may be read between its truncation and
                // its write: read again at the next sign.
                auto look = [&, wanted = "\r\nEmail=" + email + "\r\n", seen, done = false]() mutable {
                    if (done) {
                        return;
                    }
                    ++reads;
                    const int fd = ::open(bare.file.c_str(), O_RDONLY | O_CLOEXEC);
                    const ssize_t n = fd < 0 ? -1 : ::read(fd, buffer.data(), buffer.size());
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    if (n > 0 && std::string_view(buffer.data(), static_cast<std::size_t>(n)).find(wanted) !=
                                     std::string_view::npos) {
                        done = true;
                        seen();
                    }
                    // A file replaced by a rename is no longer watched.
                    if (!bare.watcher.files().contains(bare.fileText)) {
                        bare.watcher.addPath(bare.fileText);
                    }
                };
                QObject::connect(&bare.watcher, &QFileSystemWatcher::fileChanged, &context, look);
                QObject::connect(&bare.watcher, &QFileSystemWatcher::directoryChanged, &context, look);
            },
            samples);
        if (!timed) {
            break;
        }
        Idle(kGapMs);
    }
    Report(state, "BM_WatcherRead_Baseline", samples);
    state.counters["reads_per_write"] =
        samples.empty() ? 0 : static_cast<double>(reads) / static_cast<double>(samples.size());
}

void WaysOfWriting(benchmark::internal::Benchmark* b) {
    b->ArgName("rename")->Arg(kInPlace)->Arg(kRename);
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
}

BENCHMARK(BM_WindowShowsServerWrite)->Apply(WaysOfWriting);
BENCHMARK(BM_WatcherRead_Baseline)->Apply(WaysOfWriting);

}  // namespace

int main(int argc, char** argv) {
    if (!TheWriter().Start()) {
        std::perror("the writer process could not start");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a writer that died is an error of the run, not the end of it
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // The offscreen platform says so at every window brought to the front.
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (!text.contains(QStringLiteral("does not support raise()"))) {
            previous(type, context, text);
        }
    });
    windows::SetAnswerer([](const windows::Message& m, QWidget*) {
        std::fprintf(stderr, "message shown: %s: %s\n", qPrintable(m.title), qPrintable(m.text));
        return m.defaultButton != QMessageBox::NoButton ? m.defaultButton : QMessageBox::Ok;
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fprintf(stderr, "\nall samples: median, fraction within %d ms, slowest\n", kGoalMs);
    for (const auto& [name, samples] : AllSamples()) {
        const double slowest = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
        std::fprintf(stderr, "%-40s %4zu samples  %7.2f ms  %.3f  %7.2f ms\n", name.c_str(), samples.size(),
                     Median(samples) * 1000, WithinGoal(samples), slowest * 1000);
    }
    WindowHeld().reset();
    BareHeld().reset();
    TheWriter().Stop();
    return 0;
}
