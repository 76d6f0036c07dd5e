// users_admin_cli run as root on a server folder of root's own and on the
// same folder owned by another account, where every file call acts as that
// account: `find` over every user and a one-value `set`, as processes, the
// two owners' runs mixed in the same rounds so that their ratio shows what
// acting as the owner costs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server_users.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kOtherAccount = 65534;  // an unprivileged account and group on any Linux
constexpr const char* kSearched = "4242";

// The users whose five-digit number holds the text: find's matches, by how
// the files are made (their entry, Username, Email and Char1.Nome hold it).
std::size_t UsersHolding(int users, const std::string& text) {
    std::size_t found = 0;
    for (int i = 0; i < users; ++i) {
        found += bench_support::UserFileName(i).find(text) != std::string::npos ? 1 : 0;
    }
    return found;
}

// A server folder of `users` user files, the folders 0755 and the files
// 0644, all of them `owner`'s, as the server's account would keep them.
struct OwnedFolder {
    testing_support::TempFolder root;
    fs::path users = root / "Users";
    bool made = false;

    OwnedFolder(int count, std::uint32_t owner) {
        fs::create_directory(users);
        bool ok = ::chmod(root.path().c_str(), 0755) == 0 && ::chmod(users.c_str(), 0755) == 0 &&
                  ::lchown(root.path().c_str(), owner, owner) == 0 && ::lchown(users.c_str(), owner, owner) == 0;
        for (int i = 0; ok && i < count; ++i) {
            const fs::path file = users / bench_support::UserFileName(i);
            testing_support::WriteBytes(file, bench_support::UserFileText(i));
            ok = ::chmod(file.c_str(), 0644) == 0 && ::lchown(file.c_str(), owner, owner) == 0;
        }
        // Flushed now, so that write-back does not fall into the timings.
        ::sync();
        made = ok;
    }
};

// Made once per process, the first time a benchmark needs it.
const OwnedFolder& Folder(int users, std::uint32_t owner) {
    static std::map<std::pair<int, std::uint32_t>, std::unique_ptr<OwnedFolder>> folders;
    std::unique_ptr<OwnedFolder>& folder = folders[{users, owner}];
    if (!folder) {
        folder = std::make_unique<OwnedFolder>(users, owner);
    }
    return *folder;
}

// Whether the run can act as another account at all; else why not.
const char* CannotAct() { return ::geteuid() == 0 ? nullptr : "run as root: root acts as the users folder's owner"; }

fs::path OutputOf(const OwnedFolder& folder, const char* what) {
    return folder.root.path().parent_path() /
           ("owner_bench_" + std::string(what) + "_" + std::to_string(::getpid()) + ".txt");
}

std::uint32_t OwnerOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<std::uint32_t>(-1);
}

void SetLabel(benchmark::State& state, std::uint32_t owner) {
    state.SetLabel(owner == kRoot ? "root's folder" : "another account's folder, acted as");
}

// `find 4242` over every user, as a process.
void BM_FindProcessAs(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    const auto owner = static_cast<std::uint32_t>(state.range(1));
    SetLabel(state, owner);
    if (const char* why = CannotAct()) {
        state.SkipWithError(why);
        return;
    }
    const OwnedFolder& folder = Folder(users, owner);
    const fs::path out = OutputOf(folder, "find");
    const std::vector<std::string> argv{USERS_ADMIN_CLI, "--server", folder.root.path().string(), "find", kSearched};
    const std::size_t expected = UsersHolding(users, kSearched);
    if (!folder.made || bench_support::RunProgram(argv, out) != 0 || bench_support::LinesOfFile(out) != expected) {
        state.SkipWithError(("find did not give its " + std::to_string(expected) + " users").c_str());
    } else {
        for (auto _ : state) {
            if (bench_support::RunProgram(argv, out) != 0) {
                state.SkipWithError("find failed");
                break;
            }
        }
    }
    fs::remove(out);
}
BENCHMARK(BM_FindProcessAs)
    ->ArgNames({"users", "owner"})
    ->Args({10'000, kRoot})
    ->Args({10'000, kOtherAccount})
    ->Args({100'000, kRoot})
    ->Args({100'000, kOtherAccount})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Whether the file's [Char1] holds Gold=`gold`.
bool HoldsGold(const fs::path& file, const std::string& gold) {
    const std::string text = testing_support::ReadBytes(file);
    const std::size_t slot = text.find("[Char1]\r\n");
    const std::size_t next = text.find("[Char2]", slot);
    const std::size_t at = text.find("\r\nGold=" + gold + "\r\n", slot);
    return slot != std::string::npos && at != std::string::npos && at < next;
}

// `set USER Char1.Gold=...` of one user, switching between two values of
// one length so that every run writes, as a process.
void BM_SetProcessAs(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    const auto owner = static_cast<std::uint32_t>(state.range(1));
    SetLabel(state, owner);
    if (const char* why = CannotAct()) {
        state.SkipWithError(why);
        return;
    }
    const OwnedFolder& folder = Folder(users, owner);
    const std::string user = bench_support::UserFileName(users / 2);
    const fs::path file = folder.users / user;
    const fs::path out = OutputOf(folder, "set");
    const auto argv = [&](bool second) {
        return std::vector<std::string>{USERS_ADMIN_CLI, "--server", folder.root.path().string(), "set", user,
                                        second ? "Char1.Gold=1000001" : "Char1.Gold=1000000"};
    };
    // The change made, by the folder's owner: the user file and the work
    // folder the save made are that account's.
    if (!folder.made || bench_support::RunProgram(argv(false), out) != 0 || !HoldsGold(file, "1000000") ||
        OwnerOf(file) != owner || OwnerOf(folder.users / ".users-admin") != owner) {
        state.SkipWithError("set did not change the value as the folder's owner");
        fs::remove(out);
        return;
    }
    bool second = false;
    for (auto _ : state) {
        second = !second;
        if (bench_support::RunProgram(argv(second), out) != 0) {
            state.SkipWithError("set failed");
            break;
        }
    }
    if (!state.error_occurred() && (!HoldsGold(file, second ? "1000001" : "1000000") || OwnerOf(file) != owner)) {
        state.SkipWithError("the last set does not read back, or the file changed owner");
    }
    fs::remove(out);
}
BENCHMARK(BM_SetProcessAs)
    ->ArgNames({"users", "owner"})
    ->Args({10'000, kRoot})
    ->Args({10'000, kOtherAccount})
    ->Args({100'000, kRoot})
    ->Args({100'000, kOtherAccount})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
