// The main window's search by login or e-mail over 100,000 users, and the
// building of its index from 100,000 user files, each beside the least work
// that gives the same result:
// - the search beside a plain loop of std::string::find over the same
//   upper-cased logins and e-mails, one string at a time;
// - the index's first read (the windows' own UserIndex: each file watched,
//   read on its worker thread, its account read as the account window reads
//   it) beside reading the same files' bytes, one after another, on one
//   thread (openat in the open folder, read, close).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account_search.h"
#include "server_users.h"
#include "startup.h"
#include "temp_folder.h"
#include "user_index.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsers = 100'000;

std::string Id(int user) {
    char id[16];
    std::snprintf(id, sizeof id, "%05d", user);
    return id;
}

// As the files of server_users.h hold them.
std::string Login(int user) { return "player" + Id(user); }
std::string Email(int user) { return "player" + Id(user) + "@mail.example"; }

const users::AccountSearch& Search() {
    static const users::AccountSearch search = [] {
        users::AccountSearch s(kUsers);
        for (int user = 0; user < kUsers; ++user) {
            s.Set(static_cast<std::size_t>(user), Login(user), Email(user));
        }
        return s;
    }();
    return search;
}

// The baseline's strings: what the index searches, already upper-cased.
const std::vector<std::string>& UpperStrings() {
    static const std::vector<std::string> strings = [] {
        std::vector<std::string> s;
        for (int user = 0; user < kUsers; ++user) {
            s.push_back(users::UserSortKey(Login(user)));
            s.push_back(users::UserSortKey(Email(user)));
        }
        return s;
    }();
    return strings;
}

std::vector<std::size_t> BaselineFind(const std::string& upperNeedle) {
    std::vector<std::size_t> rows;
    const std::vector<std::string>& strings = UpperStrings();
    for (std::size_t row = 0; row < kUsers; ++row) {
        if (strings[2 * row].find(upperNeedle) != std::string::npos ||
            strings[2 * row + 1].find(upperNeedle) != std::string::npos) {
            rows.push_back(row);
        }
    }
    return rows;
}

// One match, ten, and every user.
const char* const kNeedles[] = {"Player04242@", "PLAYER0424", "mail.EXAMPLE"};

void BM_Search(benchmark::State& state) {
    const std::string needle = kNeedles[state.range(0)];
    const users::AccountSearch& search = Search();
    if (search.Find(needle) != BaselineFind(users::UserSortKey(needle))) {
        state.SkipWithError("the index finds other users than the plain loop");
        return;
    }
    std::size_t found = 0;
    for (auto _ : state) {
        found = search.Find(needle).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}

void BM_Search_Baseline(benchmark::State& state) {
    const std::string needle = users::UserSortKey(kNeedles[state.range(0)]);
    std::size_t found = 0;
    for (auto _ : state) {
        found = BaselineFind(needle).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}

// A search right after the server changed one file: the index packs its
// strings again first.
void BM_Search_AfterChange(benchmark::State& state) {
    users::AccountSearch search = Search();
    const std::string needle = kNeedles[0];
    int flip = 0;
    for (auto _ : state) {
        search.Set(4242, Login(4242), flip++ % 2 == 0 ? Email(4242) : Email(4242) + ".org");
        benchmark::DoNotOptimize(search.Find(needle).size());
    }
}

BENCHMARK(BM_Search)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_Baseline)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_AfterChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the index's first read of 100,000 files ----------------------------

struct Server {
    testing_support::TempFolder folder;
    std::vector<users::UserEntry> users;
};

// Made once, the first time a benchmark needs it; removed at exit.
const Server& UsersFolder() {
    static Server server;
    static const bool made = [] {
        fs::create_directory(server.folder / "Users");
        for (int user = 0; user < kUsers; ++user) {
            testing_support::WriteBytes(server.folder / "Users" / bench_support::UserFileName(user),
                                        bench_support::UserFileText(user));
        }
        server.users = users::ListUsers(server.folder.path());
        return true;
    }();
    static_cast<void>(made);
    return server;
}

void BM_IndexBuild(benchmark::State& state) {
    const Server& server = UsersFolder();
    const fs::path usersFolder = users::UsersFolder(server.folder.path());
    const users::HeldUsersFolder held = users::HoldUsersFolder(usersFolder);
    bool right = true;
    for (auto _ : state) {
        auto index = std::make_unique<windows::UserIndex>(usersFolder, server.users, nullptr);
        QEventLoop loop;
        QObject::connect(index.get(), &windows::UserIndex::Changed, &loop, [&] {
            if (index->Complete()) {
                loop.quit();
            }
        });
        index->Start();
        loop.exec();
        state.PauseTiming();
        right = right && index->Search().Find("player04242@").size() == 1 &&
                index->Search().Login(server.users.size() - 1) == "player99999";
        index.reset();  // its 100,000 watches let go outside the timing
        state.ResumeTiming();
    }
    if (!right) {
        state.SkipWithError("the index does not hold what the files hold");
    }
}

void BM_IndexBuild_Baseline(benchmark::State& state) {
    const Server& server = UsersFolder();
    const fs::path usersFolder = server.folder / "Users";
    std::vector<char> buffer(1 << 16);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        const int folder = ::open(usersFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const users::UserEntry& entry : server.users) {
            const int fd = ::openat(folder, entry.file.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t got = 0;
            while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
                bytes += static_cast<std::size_t>(got);
            }
            ::close(fd);
        }
        ::close(folder);
        benchmark::DoNotOptimize(bytes);
    }
    std::size_t expected = 0;
    for (int user = 0; user < kUsers; ++user) {
        expected += bench_support::UserFileText(user).size();
    }
    if (bytes != expected) {
        state.SkipWithError("the baseline did not read every file's bytes");
    }
}

BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IndexBuild_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
