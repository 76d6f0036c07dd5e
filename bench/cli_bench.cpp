// users_admin_cli's find and export over a large users folder, beside the
// least work that gets the same bytes off the disk: one open, read and close
// of every user file.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "find_query.h"
#include "output.h"
#include "platform.h"
#include "server.h"
#include "server_users.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsers = 100'000;
constexpr const char* kSearched = "4242";  // in the names of 20 users: x4242 and 4242x

using bench_support::UserFileText;

struct ServerFolder {
    testing_support::TempFolder root;
    fs::path users = root / "Users";
    cli::Server server;
    std::size_t bytes = 0;

    ServerFolder() {
        fs::create_directory(users);
        for (int i = 0; i < kUsers; ++i) {
            const std::string text = UserFileText(i);
            testing_support::WriteBytes(users / bench_support::UserFileName(i), text);
            bytes += text.size();
        }
        // Flushed now, so that write-back does not fall into the timings.
        const int fd = ::open(users.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::syncfs(fd);
            ::close(fd);
        }
        server = *cli::OpenServer(root.path());
    }
};

ServerFolder& Folder() {
    static ServerFolder folder;
    return folder;
}

// Where the commands write: /dev/null through the program's own output
// buffer, so that formatting and writing are paid as the program pays them
// (a plain ofstream makes a system call for every write of 1 KiB or more).
std::ostream& NullOutput() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    static cli::WriteBuffer buffer([](std::string_view bytes) -> std::optional<std::string> {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            return "cannot write to /dev/null";
        }
        return std::nullopt;
    });
    static std::ostream out(&buffer);
    return out;
}

std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs the command once into memory: whether it gives what the files hold.
template <typename Command>
std::string Checked(Command command) {
    std::ostringstream out;
    std::ostringstream err;
    cli::Io io{out, err, {}};
    command(io);
    return io.failures == 0 && err.str().empty() ? out.str() : std::string();
}

template <typename Command>
void TimeCommand(benchmark::State& state, Command command) {
    std::ostringstream err;
    for (auto _ : state) {
        cli::Io io{NullOutput(), err, {}};
        command(io);
        if (io.failures != 0) {
            state.SkipWithError("a user file could not be read");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kUsers);
}

// The search find makes of its TEXT, as the command makes it.
const cli::FindQuery& Searched() {
    static const cli::FindQuery query = [] {
        cli::FindQuery q;
        q.text = kSearched;
        return q;
    }();
    return query;
}

void BM_CliFind(benchmark::State& state) {
    const cli::Server& server = Folder().server;
    const auto find = [&](cli::Io& io) { (void)cli::FindUsers(server, Searched(), cli::ListForm::Lines, io); };
    const std::string found = Checked(find);
    // Each in its entry, Username, Email and Char1.Nome.
    if (Lines(found) != 20 ||
        found.find("user94242.ini: entry, Username \"player94242\", Email "
                   "\"player94242@mail.example\", Char1.Nome \"hero94242\"\n") == std::string::npos) {
        state.SkipWithError("find did not give the 20 users");
        return;
    }
    TimeCommand(state, find);
}
BENCHMARK(BM_CliFind)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CliExport(benchmark::State& state) {
    const cli::Server& server = Folder().server;
    const auto format = state.range(0) == 0 ? cli::ExportFormat::Json : cli::ExportFormat::Csv;
    const bool characters = state.range(1) != 0;
    state.SetLabel(std::string(format == cli::ExportFormat::Json ? "json" : "csv") +
                   (characters ? " --characters" : ""));
    const cli::ExportOptions options{format, characters, false, false};
    const auto exportAll = [&](cli::Io& io) { cli::ExportUsers(server, options, io); };
    const std::string all = Checked(exportAll);
    const std::string last =
        format == cli::ExportFormat::Json
            ? "{\"user\":\"user99999.ini\",\"banned\":false,\"account\":{\"Username\":\"player99999\""
            : "user99999.ini,player99999,player99999@mail.example,Player,0";
    if (Lines(all) != kUsers + (format == cli::ExportFormat::Json ? 2u : 1u) || all.find(last) == std::string::npos) {
        state.SkipWithError("export did not give every user");
        return;
    }
    TimeCommand(state, exportAll);
}
BENCHMARK(BM_CliExport)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Reads a file whole into a buffer already there; its size, or -1.
ssize_t ReadWhole(int fd, std::vector<char>& buffer) {
    ssize_t total = 0;
    ssize_t got = 0;
    while (fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        total += got;
        if (static_cast<std::size_t>(got) < buffer.size()) {
            break;  // a short read of a regular file is its end
        }
    }
    return fd >= 0 && got >= 0 ? total : -1;
}

// The least a command can do with the listed users: open each file by its
// path, read it whole into a buffer already there, close it. With
// range(0) == 1 each file is opened by its name in the open folder
// instead, which spares the walk down the path.
void BM_ReadEveryFile_Baseline(benchmark::State& state) {
    const ServerFolder& folder = Folder();
    const bool relative = state.range(0) == 1;
    state.SetLabel(relative ? "openat in the folder" : "open by path");
    std::vector<std::string> names;
    for (const users::UserEntry& entry : folder.server.users) {
        names.push_back(relative ? entry.file : folder.server.FileOf(entry).Path().native());
    }
    std::vector<char> buffer(64 * 1024);
    const int dir = ::open(folder.users.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        std::size_t total = 0;
        for (const std::string& name : names) {
            const int fd = relative ? ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC)
                                    : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            total += static_cast<std::size_t>(ReadWhole(fd, buffer));
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (total != folder.bytes) {
            state.SkipWithError("the files were not read whole");
            break;
        }
        benchmark::DoNotOptimize(total);
    }
    ::close(dir);
    state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_ReadEveryFile_Baseline)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// How the readers open each file: by its name in the folder, or with
// openat2 beneath the folder, without following a link, as the core opens a
// name in a held folder (the kernel then checks that each file it opens lies
// under the folder, under a lock that every thread shares).
enum class Open { At, Beneath };

int OpenNamed(int dir, const char* name, Open how) {
    if (how == Open::At) {
        return ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    }
    open_how beneath{};
    beneath.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    beneath.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, name, &beneath, sizeof beneath));
}

// Every file named read whole, on one thread a core taking 32 files at a
// time, each thread with its own buffer and, with `ownTables`, a table of
// open files of its own (else the process's, shared, where every open and
// close waits on its lock). The bytes read.
std::size_t ReadOnEveryCore(int dir, const std::vector<std::string>& names, bool ownTables, Open how = Open::At) {
    const unsigned cores = users::platform::UsableCores();
    std::atomic<std::size_t> next = 0;
    std::atomic<std::size_t> total = 0;
    std::vector<std::jthread> readers;
    for (unsigned r = 0; r < cores; ++r) {
        readers.emplace_back([&] {
            if (ownTables) {
                ::unshare(CLONE_FILES);
            }
            std::vector<char> buffer(64 * 1024);
            std::size_t read = 0;
            for (std::size_t at; (at = next.fetch_add(32)) < names.size();) {
                for (std::size_t i = at; i < std::min(names.size(), at + 32); ++i) {
                    const int fd = OpenNamed(dir, names[i].c_str(), how);
                    read += static_cast<std::size_t>(ReadWhole(fd, buffer));
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
            total += read;
        });
    }
    readers.clear();  // joined
    return total;
}

// The least work on every core: each file opened by its name in the folder
// and read whole (1: each thread with its own table of open files; 0: the
// process's table shared; 2: own tables, each file opened with openat2
// beneath the folder as the core opens it, to show what that check costs).
void BM_ReadEveryFileAllCores_Baseline(benchmark::State& state) {
    const ServerFolder& folder = Folder();
    std::vector<std::string> names;
    for (const users::UserEntry& entry : folder.server.users) {
        names.push_back(entry.file);
    }
    const int dir = ::open(folder.users.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        if (ReadOnEveryCore(dir, names, state.range(0) != 0, state.range(0) == 2 ? Open::Beneath : Open::At) !=
            folder.bytes) {
            state.SkipWithError("the files were not read whole");
            break;
        }
    }
    ::close(dir);
    state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_ReadEveryFileAllCores_Baseline)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole export or find with its listing, as the command runs it after its
// start: OpenServer (the users-folder check and ListUsers), then the pass.
void BM_CliWithListing(benchmark::State& state) {
    const fs::path root = Folder().root.path();
    const int command = static_cast<int>(state.range(0));  // 0 find, 1 export JSON, 2 export CSV, 3 JSON --characters
    state.SetLabel(command == 0 ? "find" : command == 1 ? "export" : command == 2 ? "export csv" : "export --characters");
    std::ostringstream err;
    for (auto _ : state) {
        const std::optional<cli::Server> server = cli::OpenServer(root);
        if (!server || server->users.size() != static_cast<std::size_t>(kUsers)) {
            state.SkipWithError("the users were not listed");
            break;
        }
        cli::Io io{NullOutput(), err, {}};
        if (command == 0) {
            (void)cli::FindUsers(*server, Searched(), cli::ListForm::Lines, io);
        } else {
            cli::ExportUsers(*server,
                             {command == 2 ? cli::ExportFormat::Csv : cli::ExportFormat::Json, command == 3, false, false},
                             io);
        }
        if (io.failures != 0) {
            state.SkipWithError("the command failed");
            break;
        }
    }
}
BENCHMARK(BM_CliWithListing)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The least work that gives the same users in the same order: one readdir
// scan trusting d_type, the names sorted by their upper-cased form, and
// every file read on every core, each thread with its own table.
void BM_ListAndReadEveryFileAllCores_Baseline(benchmark::State& state) {
    const ServerFolder& folder = Folder();
    for (auto _ : state) {
        DIR* dir = ::opendir(folder.users.c_str());
        std::vector<std::pair<std::string, std::string>> named;  // upper-cased, as it is
        while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
            if (entry->d_type == DT_REG) {
                std::string upper = entry->d_name;
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
                named.emplace_back(std::move(upper), entry->d_name);
            }
        }
        std::sort(named.begin(), named.end());
        std::vector<std::string> names;
        names.reserve(named.size());
        for (auto& [upper, name] : named) {
            names.push_back(std::move(name));
        }
        const std::size_t total = dir != nullptr ? ReadOnEveryCore(::dirfd(dir), names, true) : 0;
        if (dir != nullptr) {
            ::closedir(dir);
        }
        if (total != folder.bytes) {
            state.SkipWithError("the files were not read whole");
            break;
        }
    }
}
BENCHMARK(BM_ListAndReadEveryFileAllCores_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

// The core's read alone, as the commands make it, for where the time goes:
// each file opened by its name in the open users folder, fstat to size the
// buffer and refuse what is no file, one read, close.
void BM_CoreReadEveryFile(benchmark::State& state) {
    const ServerFolder& folder = Folder();
    const users::platform::FolderHandle users(folder.server.usersFolder);
    std::string spare;
    for (auto _ : state) {
        std::size_t total = 0;
        for (const users::UserEntry& entry : folder.server.users) {
            users::platform::ReadResult read = users.ReadFile(entry.file, std::move(spare));
            total += read.bytes.size();
            spare = std::move(read.bytes);
        }
        if (total != folder.bytes) {
            state.SkipWithError("the files were not read whole");
            break;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_CoreReadEveryFile)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole run also lists the folder first: the command with its listing,
// beside a readdir scan and the same reads.
using bench_support::LinesOfFile;
using bench_support::RunProgram;

// Times a whole program run, its output into `out`, after one run checked
// to give `lines` lines.
void TimeProgram(benchmark::State& state, const std::vector<std::string>& argv, const fs::path& out,
                 std::size_t lines, const std::string& what) {
    if (RunProgram(argv, out) != 0 || LinesOfFile(out) != lines) {
        state.SkipWithError((what + " did not give its " + std::to_string(lines) + " lines").c_str());
    } else {
        for (auto _ : state) {
            if (RunProgram(argv, out) != 0) {
                state.SkipWithError((what + " failed").c_str());
                break;
            }
        }
    }
    fs::remove(out);
}

// `find` as a process against ripgrep's `rg -l -F` on the same folder, each
// on every core it takes and with its own start-up; both find the 20 files.
fs::path FinderOutput() {
    return Folder().root.path().parent_path() / ("cli_bench_find_" + std::to_string(::getpid()) + ".txt");
}

void BM_FindProcess(benchmark::State& state) {
    TimeProgram(state, {USERS_ADMIN_CLI, "--server", Folder().root.path().string(), "find", kSearched}, FinderOutput(),
                20, "find");
}
BENCHMARK(BM_FindProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RipgrepFind_Baseline(benchmark::State& state) {
#ifdef RIPGREP
    TimeProgram(state, {RIPGREP, "-l", "-F", kSearched, Folder().users.string()}, FinderOutput(), 20, "rg -l -F");
#else
    state.SkipWithError("rg is not installed (apt-get install ripgrep)");
#endif
}
BENCHMARK(BM_RipgrepFind_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

// A dry run of `apply` with a row for every tenth user (10,000 rows, each
// changing Char1.Gold, a line of output each), as a process, beside a process exporting every
// user: the same proportion as 20,000 rows against 200,000 users.
void BM_ApplyDryRunProcess(benchmark::State& state) {
    const fs::path rows = Folder().root.path().parent_path() / ("cli_bench_rows_" + std::to_string(::getpid()) + ".csv");
    std::string text = "user,field,value\r\n";
    for (int i = 0; i < kUsers; i += 10) {
        char row[64];
        std::snprintf(row, sizeof row, "user%05d.ini,Char1.Gold,1000000\r\n", i);  // never the file's value
        text += row;
    }
    testing_support::WriteBytes(rows, text);
    TimeProgram(state,
                {USERS_ADMIN_CLI, "--server", Folder().root.path().string(), "apply", "--dry-run", rows.string()},
                rows.string() + ".out", 10'001, "apply --dry-run");
    fs::remove(rows);
}
BENCHMARK(BM_ApplyDryRunProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExportProcess(benchmark::State& state) {
    TimeProgram(state, {USERS_ADMIN_CLI, "--server", Folder().root.path().string(), "export"},
                Folder().root.path().parent_path() / ("cli_bench_export_" + std::to_string(::getpid()) + ".json"),
                kUsers + 2, "export");
}
BENCHMARK(BM_ExportProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CliFindWithListing(benchmark::State& state) {
    const fs::path root = Folder().root.path();
    std::ostringstream err;
    for (auto _ : state) {
        const std::optional<cli::Server> server = cli::OpenServer(root);
        cli::Io io{NullOutput(), err, {}};
        (void)cli::FindUsers(*server, Searched(), cli::ListForm::Lines, io);
        if (io.failures != 0 || server->users.size() != static_cast<std::size_t>(kUsers)) {
            state.SkipWithError("find failed");
            break;
        }
    }
}
BENCHMARK(BM_CliFindWithListing)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ListAndReadEveryFile_Baseline(benchmark::State& state) {
    const ServerFolder& folder = Folder();
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        DIR* dir = ::opendir(folder.users.c_str());
        std::size_t total = 0;
        while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
            if (entry->d_type != DT_REG) {
                continue;
            }
            const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
            total += static_cast<std::size_t>(ReadWhole(fd, buffer));
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (dir != nullptr) {
            ::closedir(dir);
        }
        if (total != folder.bytes) {
            state.SkipWithError("the files were not read whole");
            break;
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ListAndReadEveryFile_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
