// users_admin_cli run under strace on real files: a save's system calls
// must come in the order that survives a power cut. A new file's bytes are
// flushed before it takes the user file's name, and the folder after; bytes
// written in place are flushed before success is reported, behind a journal
// that is on the disk before they are written. The results alone cannot
// show a missing flush: the page cache hides it until the power goes.
// And under ptrace: a file that grows between the size a read takes and the
// read itself is read to its new end, or refused once it is too large.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "cli_run.h"
#include "group_admin.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliRun;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

const std::string kCli = testing_support::CliUnderTest(USERS_ADMIN_CLI);

// ---- The trace: strace -f -xx lines read back into calls.

// One system call; `start` and `end` are the trace's lines where it was
// entered and where it returned (one line unless another thread came between).
struct Call {
    std::string name;
    std::vector<std::string> args;
    std::optional<long long> result;  // none when the process ended inside it
    std::size_t start = 0;
    std::size_t end = 0;
};

// A string as strace -xx prints it: every byte escaped.
std::string Unquote(std::string_view literal) {
    std::string bytes;
    if (literal.size() < 2 || literal.front() != '"') {
        return bytes;
    }
    literal = literal.substr(1, literal.rfind('"') - 1);
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\\' && i + 3 < literal.size() && literal[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(std::string(literal.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            bytes += literal[i];
        }
    }
    return bytes;
}

// The arguments between a call's parentheses, split at its own commas.
std::vector<std::string> SplitArgs(std::string_view text) {
    std::vector<std::string> args;
    int depth = 0;
    bool quoted = false;
    std::string arg;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '{' || c == '[' || c == '(')) {
            ++depth;
        } else if (!quoted && (c == '}' || c == ']' || c == ')')) {
            --depth;
        } else if (!quoted && depth == 0 && c == ',') {
            args.push_back(arg);
            arg.clear();
            continue;
        }
        if (!(c == ' ' && arg.empty())) {
            arg += c;
        }
    }
    if (!arg.empty()) {
        args.push_back(arg);
    }
    return args;
}

// "name(args) = result ...", the call's text once its halves are joined.
std::optional<Call> ParseCall(std::string_view text) {
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || open == 0 ||
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != open) {
        return std::nullopt;  // "+++ exited with 0 +++", "--- SIGCHLD {...} ---"
    }
    Call call;
    call.name = std::string(text.substr(0, open));
    int depth = 0;
    bool quoted = false;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = open; i < text.size() && close == std::string_view::npos; ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && text[i] == '(') {
            ++depth;
        } else if (!quoted && text[i] == ')' && --depth == 0) {
            close = i;
        }
    }
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    call.args = SplitArgs(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    const std::size_t equals = rest.find("= ");
    if (equals != std::string_view::npos && rest.substr(equals + 2, 1) != "?") {
        call.result = std::stoll(std::string(rest.substr(equals + 2)));
    }
    return call;
}

std::vector<Call> ReadTrace(const fs::path& file) {
    std::vector<Call> calls;
    std::map<std::string, std::pair<std::string, std::size_t>> pending;  // by thread: the call's first half
    std::ifstream in(file);
    std::string line;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    for (std::size_t number = 0; std::getline(in, line); ++number) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        const std::string thread = line.substr(0, space);
        std::string text = line.substr(line.find_first_not_of(' ', space));
        std::size_t start = number;
        if (text.size() > kUnfinished.size() && text.ends_with(kUnfinished)) {
            pending[thread] = {text.substr(0, text.size() - kUnfinished.size()), number};
            continue;
        }
        if (text.starts_with("<... ")) {
            const auto first = pending.find(thread);
            const std::size_t resumed = text.find("resumed>");
            if (first == pending.end() || resumed == std::string::npos) {
                continue;
            }
            text = first->second.first + text.substr(resumed + 8);
            start = first->second.second;
            pending.erase(first);
        }
        if (std::optional<Call> call = ParseCall(text)) {
            call->start = start;
            call->end = number;
            calls.push_back(std::move(*call));
        }
    }
    return calls;
}

// ---- What the calls did to files, by the paths the files were opened at.

// Create: a file made by an open; MakeFolder: a folder made.
enum class Act { Write, Truncate, Flush, Rename, Link, Report, Create, MakeFolder };

struct FileAct {
    Act act = Act::Write;
    fs::path path;                 // the file written or flushed, or what was moved or linked
    fs::path to;                   // where it was moved or linked
    std::string bytes;             // written
    std::optional<long long> at;   // a positioned write's offset, a truncation's length
    bool ok = false;
    std::size_t start = 0;
    std::size_t end = 0;
};

fs::path Normal(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

// The saves open by absolute paths; a folder's descriptor leads on to names in it.
fs::path Resolve(const std::map<long long, fs::path>& open, const std::string& dir, const std::string& name) {
    const fs::path path = Unquote(name);
    if (path.is_absolute() || dir == "AT_FDCWD") {
        return Normal(path);
    }
    const auto folder = open.find(std::stoll(dir));
    return folder == open.end() ? fs::path() : Normal(folder->second / path);
}

// Standard output is the inherited descriptor 1. Descriptors are kept for
// the whole process: the threads of a save share one table.
std::vector<FileAct> FileActs(const std::vector<Call>& calls) {
    std::map<long long, fs::path> open;
    std::vector<FileAct> acts;
    const auto opened = [&](const std::string& fd) {
        const auto found = open.find(std::stoll(fd));
        return found == open.end() ? fs::path() : found->second;
    };
    for (const Call& call : calls) {
        const bool ok = call.result && *call.result >= 0;
        FileAct act{Act::Write, {}, {}, {}, std::nullopt, ok, call.start, call.end};
        const std::vector<std::string>& a = call.args;
        if ((call.name == "openat" || call.name == "openat2") && ok && a.size() >= 2) {
            open[*call.result] = Resolve(open, a[0], a[1]);
            if (a.size() >= 3 && a[2].find("O_CREAT") != std::string::npos) {
                acts.push_back({Act::Create, open[*call.result], {}, {}, std::nullopt, ok, call.start, call.end});
            }
            continue;
        }
        if ((call.name == "open" || call.name == "creat") && ok && !a.empty()) {
            open[*call.result] = Normal(Unquote(a[0]));
            continue;
        }
        if ((call.name == "write" || call.name == "pwrite64") && a.size() >= 2) {
            act.act = a[0] == "1" && !open.contains(1) ? Act::Report : Act::Write;
            act.path = opened(a[0]);
            act.bytes = Unquote(a[1]);
            if (call.name == "pwrite64" && a.size() >= 4) {
                act.at = std::stoll(a[3]);
            }
        } else if (call.name == "ftruncate" && a.size() >= 2) {
            act.act = Act::Truncate;
            act.path = opened(a[0]);
            act.at = std::stoll(a[1]);
        } else if ((call.name == "fsync" || call.name == "fdatasync") && !a.empty()) {
            act.act = Act::Flush;
            act.path = opened(a[0]);
        } else if ((call.name == "rename" || call.name == "link") && a.size() >= 2) {
            act.act = call.name == "rename" ? Act::Rename : Act::Link;
            act.path = Normal(Unquote(a[0]));
            act.to = Normal(Unquote(a[1]));
        } else if ((call.name == "renameat" || call.name == "renameat2" || call.name == "linkat") && a.size() >= 4) {
            act.act = call.name == "linkat" ? Act::Link : Act::Rename;
            act.path = Resolve(open, a[0], a[1]);
            act.to = Resolve(open, a[2], a[3]);
        } else if (call.name == "mkdir" && !a.empty()) {
            act.act = Act::MakeFolder;
            act.path = Normal(Unquote(a[0]));
        } else if (call.name == "mkdirat" && a.size() >= 2) {
            act.act = Act::MakeFolder;
            act.path = Resolve(open, a[0], a[1]);
        } else {
            continue;
        }
        acts.push_back(std::move(act));
    }
    return acts;
}

// The system calls strace shows; a name this architecture lacks is no error.
constexpr const char* kTraced =
    "trace=/^(open|openat|openat2|creat|write|pwrite64|ftruncate|fsync|fdatasync|rename|renameat|renameat2|link|"
    "linkat|mkdir|mkdirat)$";

struct Traced {
    CliRun run;
    std::vector<FileAct> acts;
};

// `asGroupAdmin`: run as an administrator in the server's group, whose saves
// write in place.
Traced RunTraced(const fs::path& server, const fs::path& trace, const std::vector<std::string>& args,
                 bool asGroupAdmin = false) {
    std::vector<std::string> cli = {kCli, "--server", server.string()};
    cli.insert(cli.end(), args.begin(), args.end());
    if (asGroupAdmin) {
        cli = testing_support::AsGroupAdmin(std::move(cli));
    }
    std::vector<std::string> argv = {"strace", "-f", "-q", "-xx", "-s", "1048576", "-e", kTraced, "-o",
                                     trace.string()};
    argv.insert(argv.end(), cli.begin(), cli.end());
    Traced traced{testing_support::RunCli(argv), {}};
    traced.acts = FileActs(ReadTrace(trace));
    return traced;
}

// ---- The order a durable save needs.

using Acts = std::vector<FileAct>;

const FileAct* First(const Acts& acts, const std::function<bool(const FileAct&)>& wanted) {
    for (const FileAct& act : acts) {
        if (wanted(act)) {
            return &act;
        }
    }
    return nullptr;
}

// The writes and truncations of `file` that returned before line `before`.
std::vector<const FileAct*> Writes(const Acts& acts, const fs::path& file, std::size_t before) {
    std::vector<const FileAct*> writes;
    for (const FileAct& act : acts) {
        if ((act.act == Act::Write || act.act == Act::Truncate) && act.path == file && act.end < before) {
            writes.push_back(&act);
        }
    }
    return writes;
}

// The bytes `writes` leave in a file that held `bytes`.
std::string Image(std::string bytes, const std::vector<const FileAct*>& writes) {
    for (const FileAct* write : writes) {
        if (write->act == Act::Truncate) {
            bytes.resize(static_cast<std::size_t>(*write->at));
            continue;
        }
        const std::size_t at = write->at ? static_cast<std::size_t>(*write->at) : bytes.size();
        if (bytes.size() < at + write->bytes.size()) {
            bytes.resize(at + write->bytes.size());
        }
        bytes.replace(at, write->bytes.size(), write->bytes);
    }
    return bytes;
}

// A flush of `path` that succeeded, entered after line `after` and returned before line `before`.
bool FlushedBetween(const Acts& acts, const fs::path& path, std::size_t after, std::size_t before) {
    return First(acts, [&](const FileAct& act) {
               return act.act == Act::Flush && act.ok && act.path == path && act.start > after && act.end < before;
           }) != nullptr;
}

std::size_t LastEnd(const std::vector<const FileAct*>& writes) {
    std::size_t end = 0;
    for (const FileAct* write : writes) {
        end = std::max(end, write->end);
    }
    return end;
}

// The change journal in the work folder holds a record of the user's
// change, flushed before line `before`.
::testing::AssertionResult RecordFlushed(const Acts& acts, const fs::path& journal, const std::string& user,
                                         std::size_t before) {
    const std::string record = "\"user\":\"" + user + "\"";
    const FileAct* write = First(acts, [&](const FileAct& act) {
        return act.act == Act::Write && act.ok && act.path == journal && act.bytes.find(record) != std::string::npos;
    });
    if (write == nullptr || write->end >= before) {
        return ::testing::AssertionFailure() << "no record of " << user << " was written to " << journal
                                             << " before the file was changed";
    }
    if (!FlushedBetween(acts, journal, write->end, before)) {
        return ::testing::AssertionFailure() << "the record of " << user
                                             << " was not flushed before the file was changed";
    }
    return ::testing::AssertionSuccess();
}

// Where success for `user` shows on standard output.
const FileAct* ReportOf(const Acts& acts, const std::string& user) {
    return First(acts, [&](const FileAct& act) {
        return act.act == Act::Report && act.bytes.find(user + ": ") != std::string::npos;
    });
}

// Each new file that took `file`'s name was flushed after its last write and
// before its rename; the last held `after`; the folder was flushed after the
// last rename; all before success was reported.
::testing::AssertionResult DurablyReplaced(const Acts& acts, const fs::path& file, const std::string& after,
                                           const fs::path& journal) {
    const std::string user = file.filename().string();
    const FileAct* report = ReportOf(acts, user);
    if (report == nullptr) {
        return ::testing::AssertionFailure() << "no success was reported for " << user;
    }
    const FileAct* last = nullptr;
    std::vector<const FileAct*> lastWrites;
    for (const FileAct& swap : acts) {
        if (swap.act != Act::Rename || !swap.ok || swap.to != file || swap.start > report->start) {
            continue;
        }
        const std::vector<const FileAct*> writes = Writes(acts, swap.path, swap.start);
        if (writes.empty()) {
            return ::testing::AssertionFailure() << "nothing was written to " << swap.path << " before its rename";
        }
        if (!FlushedBetween(acts, swap.path, LastEnd(writes), swap.start)) {
            return ::testing::AssertionFailure()
                   << "the new file " << swap.path << " was not flushed between its last write and its rename over "
                   << user;
        }
        if (last == nullptr) {
            if (auto recorded = RecordFlushed(acts, journal, user, swap.start); !recorded) {
                return recorded;
            }
        }
        last = &swap;
        lastWrites = writes;
    }
    if (last == nullptr) {
        return ::testing::AssertionFailure() << "no new file was renamed over " << user
                                             << " before success was reported";
    }
    if (Image({}, lastWrites) != after) {
        return ::testing::AssertionFailure() << "the bytes written to " << last->path << " are not the file's";
    }
    if (!FlushedBetween(acts, file.parent_path(), last->end, report->start)) {
        return ::testing::AssertionFailure() << "the folder " << file.parent_path()
                                             << " was not flushed between the rename and the report of success";
    }
    return ::testing::AssertionSuccess();
}

// The act `named` gave `folder` a new name, and a flush of `folder` after it
// made the name durable before line `before`.
::testing::AssertionResult NameFlushed(const Acts& acts, const std::string& what,
                                       const std::function<bool(const FileAct&)>& named, const fs::path& folder,
                                       std::size_t before) {
    const FileAct* act = First(acts, named);
    if (act == nullptr || act->end >= before) {
        return ::testing::AssertionFailure() << "no " << what << " before the user file changed";
    }
    if (!FlushedBetween(acts, folder, act->end, before)) {
        return ::testing::AssertionFailure() << "the folder " << folder << " was not flushed between " << what
                                             << " and the change of the user file";
    }
    return ::testing::AssertionSuccess();
}

// `file` kept its place and was written from `before` to `after`, the writes
// flushed before success was reported; first a journal was made in the
// work folder, flushed and placed, and the work folder flushed.
::testing::AssertionResult DurablyInPlace(const Acts& acts, const fs::path& file, const std::string& before,
                                          const std::string& after, const fs::path& journal) {
    const std::string user = file.filename().string();
    const FileAct* report = ReportOf(acts, user);
    if (report == nullptr) {
        return ::testing::AssertionFailure() << "no success was reported for " << user;
    }
    if (First(acts, [&](const FileAct& act) {
            return (act.act == Act::Rename || act.act == Act::Link) && (act.to == file || act.path == file);
        }) != nullptr) {
        return ::testing::AssertionFailure() << user << " was moved or linked, not written where it is";
    }
    const std::vector<const FileAct*> writes = Writes(acts, file, report->start);
    if (writes.empty()) {
        return ::testing::AssertionFailure() << "nothing was written to " << user << " before success was reported";
    }
    if (Image(before, writes) != after) {
        return ::testing::AssertionFailure() << "the bytes written to " << user << " are not the file's";
    }
    if (!FlushedBetween(acts, file, LastEnd(writes), report->start)) {
        return ::testing::AssertionFailure()
               << "the bytes written to " << user << " were not flushed before success was reported";
    }
    const std::size_t firstWrite = writes.front()->start;
    const fs::path work = file.parent_path() / ".users-admin";
    const FileAct* placed = First(acts, [&](const FileAct& act) {
        return (act.act == Act::Rename || act.act == Act::Link) && act.ok && act.to.parent_path() == work &&
               act.end < firstWrite;
    });
    if (placed == nullptr) {
        return ::testing::AssertionFailure() << "no journal was placed in " << work << " before " << user
                                             << " was written";
    }
    const std::vector<const FileAct*> journalWrites = Writes(acts, placed->path, placed->start);
    if (journalWrites.empty() || !FlushedBetween(acts, placed->path, LastEnd(journalWrites), placed->start)) {
        return ::testing::AssertionFailure() << "the journal " << placed->path
                                             << " was not written and flushed before it was placed";
    }
    if (!FlushedBetween(acts, work, placed->end, firstWrite)) {
        return ::testing::AssertionFailure() << "the folder " << work
                                             << " was not flushed between placing the journal and writing " << user;
    }
    return RecordFlushed(acts, journal, user, firstWrite);
}

// ---- A file changed at a chosen moment of a read: the program stopped by
// ptrace where it is about to read the file after taking its size, the file
// changed meanwhile, the program let go on. No timing decides what it sees.

bool LeadsTo(pid_t pid, std::uint64_t fd, const struct stat& file) {
    struct stat open {};
    return static_cast<long long>(fd) >= 0 &&
           ::stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &open) == 0 &&
           open.st_dev == file.st_dev && open.st_ino == file.st_ino;
}

bool TakesSize(std::uint64_t call) {
#ifdef SYS_fstat
    if (call == SYS_fstat) {
        return true;
    }
#endif
#ifdef SYS_newfstatat
    if (call == SYS_newfstatat) {
        return true;
    }
#endif
    return call == SYS_statx;
}

// Killed and reaped however the test ends.
struct Tracee {
    pid_t pid = -1;
    ~Tracee() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The traced child's exit when it may not be traced.
constexpr int kNotTraceable = 125;

struct ChangedRun {
    CliRun run;
    bool changed = false;  // the program reached the read
};

// Runs `argv`, which reads `file`, and calls `change` when its main thread
// is about to read the file after asking its size; nothing when this system
// lets no process trace its child.
std::optional<ChangedRun> RunChangingBeforeRead(const std::vector<std::string>& argv, const fs::path& file,
                                                const fs::path& scratch, const std::function<void()>& change) {
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) {
        ADD_FAILURE() << file << " is missing";
        return std::nullopt;
    }
    const fs::path outFile = scratch / "out.txt";
    const fs::path errFile = scratch / "err.txt";
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        throw std::runtime_error(std::string("cannot open the program's standard streams: ") + std::strerror(errno));
    }
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    Tracee tracee;
    tracee.pid = ::fork();
    if (tracee.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(kNotTraceable);
        }
        ::raise(SIGSTOP);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(in);
    if (tracee.pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    int status = 0;
    if (::waitpid(tracee.pid, &status, 0) != tracee.pid || !WIFSTOPPED(status)) {
        tracee.pid = -1;  // reaped
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNotTraceable) {
            return std::nullopt;
        }
        throw std::runtime_error("the program to trace ended before it started: " + e2e::DescribeStatus(status));
    }
    if (::ptrace(PTRACE_SETOPTIONS, tracee.pid, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
        return std::nullopt;
    }
    ChangedRun result;
    bool measured = false;
    int signal = 0;
    for (;;) {
        // Once the file is changed, the program runs on unstopped.
        const auto request = result.changed ? PTRACE_CONT : PTRACE_SYSCALL;
        if (::ptrace(request, tracee.pid, nullptr, signal) != 0 || ::waitpid(tracee.pid, &status, 0) < 0) {
            ADD_FAILURE() << "lost the traced program: " << std::strerror(errno);
            return result;
        }
        signal = 0;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            tracee.pid = -1;
            break;
        }
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info {};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, tracee.pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && LeadsTo(tracee.pid, info.entry.args[0], target)) {
                if (TakesSize(info.entry.nr)) {
                    measured = true;
                } else if (info.entry.nr == SYS_pread64 && measured) {
                    change();
                    result.changed = true;
                }
            }
        } else if (status >> 16 == 0) {
            signal = WSTOPSIG(status);  // the program's own signal, passed on; ptrace's events are not
        }
    }
    result.run = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadBytes(outFile), ReadBytes(errFile)};
    return result;
}

// ---- The tests.

constexpr const char* kAna = "[Generale]\r\nUsername=ana\r\nEmail=ana@example.com\r\nGroup=2\r\n";
constexpr const char* kCarla = "[Generale]\nUsername=carla\n[Char1]\nNome=Rey\n";

// A server folder with two users; what the tests write goes outside it.
class ServerFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing_support::TestingWindowsBuild()) {
            GTEST_SKIP() << "the Windows build runs under Wine, whose system calls are not the program's own";
        }
        fs::create_directories(users_);
        WriteBytes(users_ / "ana.ini", kAna);
        WriteBytes(users_ / "carla.ini", kCarla);
    }

    TempFolder server_;
    TempFolder scratch_;
    const fs::path users_ = server_ / "Users";
    const fs::path work_ = users_ / ".users-admin";
    const fs::path journal_ = work_ / "users_admin_journal.jsonl";
};

class DurabilityTest : public ServerFolderTest {
protected:
    void SetUp() override {
        ServerFolderTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (e2e::FindOnPath("strace").empty()) {
            GTEST_SKIP() << "strace is not installed (scripts/install_deps.sh installs it)";
        }
        if (!e2e::RunCommand({"strace", "-q", "-o", "/dev/null", "true"}, {}, std::chrono::seconds(30)).Succeeded()) {
            GTEST_SKIP() << "strace cannot trace a process here";
        }
    }

    [[nodiscard]] Traced Run(const std::vector<std::string>& args, bool asGroupAdmin = false) const {
        return RunTraced(server_.path(), scratch_ / "trace.txt", args, asGroupAdmin);
    }
};

class ChangingReadTest : public ServerFolderTest {
protected:
    [[nodiscard]] std::optional<ChangedRun> Run(const std::vector<std::string>& args,
                                                const std::function<void()>& change) const {
        std::vector<std::string> argv = {kCli, "--server", server_.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunChangingBeforeRead(argv, users_ / "ana.ini", scratch_.path(), change);
    }
};

struct ReplaceCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::string> after;  // the files changed, by name
};

TEST_F(DurabilityTest, NewFilesAreFlushedBeforeTheyReplaceAndTheFolderAfter) {
    const fs::path changes = scratch_ / "changes.csv";
    WriteBytes(changes, "ana.ini,Group,5\ncarla.ini,Email,c@example.com\n");
    const std::vector<ReplaceCase> cases = {
        {"set",
         {"set", "ana.ini", "Email=x@example.com"},
         "ana.ini: Email \"ana@example.com\" -> \"x@example.com\"\n",
         {{"ana.ini", "[Generale]\r\nUsername=ana\r\nEmail=x@example.com\r\nGroup=2\r\n"}}},
        // Saved on threads of their own.
        {"apply",
         {"apply", changes.string()},
         "ana.ini: Group \"2\" -> \"5\"\ncarla.ini: Email \"\" -> \"c@example.com\"\n"
         "Summary: 2 users changed, 0 unchanged, 0 failed; 0 rows refused\n",
         {{"ana.ini", "[Generale]\r\nUsername=ana\r\nEmail=ana@example.com\r\nGroup=5\r\n"},
          {"carla.ini", "[Generale]\nUsername=carla\nEmail=c@example.com\n[Char1]\nNome=Rey\n"}}},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(users_ / "ana.ini", kAna);
        WriteBytes(users_ / "carla.ini", kCarla);
        const Traced traced = Run(c.args);
        EXPECT_EQ(traced.run.exit, 0) << traced.run.err;
        EXPECT_EQ(traced.run.out, c.out);
        EXPECT_EQ(traced.run.err, "");
        for (const auto& [name, bytes] : c.after) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadBytes(users_ / name), bytes);
            EXPECT_TRUE(DurablyReplaced(traced.acts, users_ / name, bytes, journal_));
        }
    }
}

// An administrator in the server's group cannot give a new file the server's
// ownership: the file is written where it is.
TEST_F(DurabilityTest, BytesWrittenInPlaceAreFlushedBeforeSuccessIsReported) {
    if (const std::string why = testing_support::WhyNoGroupAdmin(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testing_support::GiveToServerAccount(server_.path());
    struct stat before {};
    ASSERT_EQ(::stat((users_ / "ana.ini").c_str(), &before), 0);
    const Traced traced = Run({"set", "ana.ini", "Email=x@example.com"}, true);
    EXPECT_EQ(traced.run.exit, 0) << traced.run.err;
    EXPECT_EQ(traced.run.out, "ana.ini: Email \"ana@example.com\" -> \"x@example.com\"\n");
    EXPECT_EQ(traced.run.err, "");
    const std::string after = "[Generale]\r\nUsername=ana\r\nEmail=x@example.com\r\nGroup=2\r\n";
    EXPECT_EQ(ReadBytes(users_ / "ana.ini"), after);
    struct stat now {};
    ASSERT_EQ(::stat((users_ / "ana.ini").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_uid, testing_support::kServerAccount);
    EXPECT_TRUE(DurablyInPlace(traced.acts, users_ / "ana.ini", kAna, after, journal_));
}

// The names a save's record needs are on the disk before the user file
// changes: the work folder made in Users, the journal made in the work
// folder, or a full journal set aside there and a new one begun.
TEST_F(DurabilityTest, TheJournalsNewNamesAreFlushedBeforeTheChange) {
    const fs::path ana = users_ / "ana.ini";
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string what;
        std::function<bool(const FileAct&)> named;
        fs::path folder;
    } cases[] = {
        {"the work folder made", [&] { fs::remove_all(work_); }, "mkdir of the work folder",
         [&](const FileAct& act) { return act.act == Act::MakeFolder && act.ok && act.path == work_; }, users_},
        {"the journal made",
         [&] {
             fs::remove_all(work_);
             fs::create_directory(work_);
         },
         "creation of the journal",
         [&](const FileAct& act) { return act.act == Act::Create && act.path == journal_; }, work_},
        {"a full journal set aside",
         [&] {
             fs::remove_all(work_);
             fs::create_directory(work_);
             WriteBytes(journal_, "{\"id\":\"old\"}\n");
             fs::resize_file(journal_, 16 * 1024 * 1024);
         },
         "rename of the full journal",
         [&](const FileAct& act) {
             return act.act == Act::Rename && act.ok && act.path == journal_ && act.to.parent_path() == work_;
         },
         work_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(ana, kAna);
        c.prepare();
        const Traced traced = Run({"set", "ana.ini", "Email=x@example.com"});
        EXPECT_EQ(traced.run.exit, 0) << traced.run.err;
        EXPECT_EQ(traced.run.out, "ana.ini: Email \"ana@example.com\" -> \"x@example.com\"\n");
        const FileAct* swap = First(traced.acts, [&](const FileAct& act) {
            return act.act == Act::Rename && act.ok && act.to == ana;
        });
        ASSERT_NE(swap, nullptr) << "the user file was not replaced";
        EXPECT_TRUE(NameFlushed(traced.acts, c.what, c.named, c.folder, swap->start));
        EXPECT_TRUE(RecordFlushed(traced.acts, journal_, "ana.ini", swap->start));
    }
}

// A flush the disk fails: of the journal's record, or of a new name it
// needs (the change is not made), of the folder after the rename (made, but
// not confirmed), of bytes written in place (not made: the old bytes go
// back). strace fails the flushes of one path alone.
TEST_F(DurabilityTest, AFailedFlushIsNeverReportedAsASave) {
    const std::string after = "[Generale]\r\nUsername=ana\r\nEmail=x@example.com\r\nGroup=2\r\n";
    const std::string unjournaled =
        "The changes could not be saved in ana.ini: the change could not be written to the journal "
        "users_admin_journal.jsonl: Input/output error, so it was not made\n";
    const struct {
        const char* name;
        fs::path failing;
        bool inPlace;     // run as an administrator in the server's group, who writes in place
        bool workFolder;  // there before the save
        int exit;
        std::string out;
        std::string err;
        std::string ana;
    } cases[] = {
        {"the journal's record", journal_, false, true, 1, "", unjournaled, kAna},
        {"the users folder after the work folder is made", users_, false, false, 1, "", unjournaled, kAna},
        {"the work folder after the journal is made", work_, false, true, 1, "", unjournaled, kAna},
        {"the folder after the rename", users_, false, true, 0,
         "ana.ini: Email \"ana@example.com\" -> \"x@example.com\"\n",
         "warning: ana.ini: saved, but the disk did not confirm it (Input/output error)\n", after},
        {"bytes written in place", users_ / "ana.ini", true, false, 1, "",
         "The changes could not be saved in ana.ini: the file could not be written (Input/output error)\n", kAna},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_);
        if (c.workFolder) {
            fs::create_directory(work_);
        }
        WriteBytes(users_ / "ana.ini", kAna);
        std::vector<std::string> cli = {kCli, "--server", server_.path().string(), "set", "ana.ini",
                                        "Email=x@example.com"};
        if (c.inPlace) {
            if (const std::string why = testing_support::WhyNoGroupAdmin(); !why.empty()) {
                std::printf("skipped: %s\n", why.c_str());
                continue;
            }
            testing_support::GiveToServerAccount(server_.path());
            cli = testing_support::AsGroupAdmin(std::move(cli));
        }
        std::vector<std::string> argv = {"strace", "-f", "-q", "-o", "/dev/null", "-P", c.failing.string(), "-e",
                                         "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:error=EIO"};
        argv.insert(argv.end(), cli.begin(), cli.end());
        const CliRun run = testing_support::RunCli(argv);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(ReadBytes(users_ / "ana.ini"), c.ana);
    }
}

// A user file past the listing's first read, which asks the size only of a
// file that fills it.
std::string LargeUserFile() {
    std::string large = "[Generale]\r\nUsername=ana\r\n[Extra]\r\n";
    for (int i = 0; large.size() < 100'000; ++i) {
        large += "Key" + std::to_string(i) + "=value\r\n";
    }
    return large;
}

// A read that takes the file's size and then finds more must read on to
// the end: the first read's room would cut off what the server wrote, and
// a save would write the cut bytes back.
struct GrowCase {
    std::string name;
    std::vector<std::string> args;
    std::string before;  // ana.ini
    std::string added;   // appended while the program waits to read it
    std::string shows;   // in the output
    std::string after;   // ana.ini afterwards
};

TEST_F(ChangingReadTest, AFileThatGrowsBeforeItIsReadIsReadToItsNewEnd) {
    const std::string large = LargeUserFile();
    const std::vector<GrowCase> cases = {
        {"save", {"set", "ana.ini", "Email=x@example.com"}, kAna, "Ban=1\r\n",
         "ana.ini: Email \"ana@example.com\" -> \"x@example.com\"\n",
         "[Generale]\r\nUsername=ana\r\nEmail=x@example.com\r\nGroup=2\r\nBan=1\r\n"},
        {"show", {"show", "ana.ini"}, large, "[Char3]\r\nNome=Grown\r\n", "[Char3]\nNome=Grown\n",
         large + "[Char3]\r\nNome=Grown\r\n"},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(users_ / "ana.ini", c.before);
        const std::optional<ChangedRun> changed = Run(c.args, [&] {
            std::ofstream(users_ / "ana.ini", std::ios::binary | std::ios::app) << c.added;
        });
        if (!changed) {
            GTEST_SKIP() << "this system lets no process trace its child";
        }
        EXPECT_TRUE(changed->changed) << "the program never read ana.ini after taking its size";
        EXPECT_EQ(changed->run.exit, 0) << changed->run.err;
        EXPECT_NE(changed->run.out.find(c.shows), std::string::npos) << changed->run.out;
        EXPECT_EQ(changed->run.err, "");
        EXPECT_EQ(ReadBytes(users_ / "ana.ini"), c.after);
    }
}

// A file that grows past any user file while it is read is refused, told
// at the size it grew to, and left as it is.
TEST_F(ChangingReadTest, AFileThatGrowsPastAnyUserFileBeforeItIsReadIsRefused) {
    constexpr std::uintmax_t kGrown = 257u << 20;
    const std::string large = LargeUserFile();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string before;
        std::string err;
    } cases[] = {
        {"save", {"set", "ana.ini", "Email=x@example.com"}, kAna,
         "The changes could not be saved in ana.ini: the file is too large to be a user file (257 MB)\n"},
        {"show", {"show", "ana.ini"}, large,
         "The user file ana.ini could not be read: the file is too large to be a user file (257 MB)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(users_ / "ana.ini", c.before);
        const std::optional<ChangedRun> changed = Run(c.args, [&] { fs::resize_file(users_ / "ana.ini", kGrown); });
        if (!changed) {
            GTEST_SKIP() << "this system lets no process trace its child";
        }
        EXPECT_TRUE(changed->changed) << "the program never read ana.ini after taking its size";
        EXPECT_EQ(changed->run.exit, 1);
        EXPECT_EQ(changed->run.out, "");
        EXPECT_EQ(changed->run.err, c.err);
        EXPECT_EQ(fs::file_size(users_ / "ana.ini"), kGrown);
        std::ifstream in(users_ / "ana.ini", std::ios::binary);
        std::string start(c.before.size(), '\0');
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_TRUE(start == c.before);
    }
}

}  // namespace
