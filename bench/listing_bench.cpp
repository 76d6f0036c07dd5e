// Listing a large users folder through the core, beside one bare directory
// scan that stats every name.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "startup.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

void CreateEmptyFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot create " + file.string());
    }
}

// Program folders are costly to fill, so each size is made once per run.
const fs::path& ProgramFolder(int count) {
    static testing_support::TempFolder root;
    static std::map<int, fs::path> made;
    auto found = made.find(count);
    if (found != made.end()) {
        return found->second;
    }
    const fs::path program = root / ("program" + std::to_string(count));
    const fs::path folder = program / "Users";
    fs::create_directories(folder);
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "user%05d.ini", i);
        CreateEmptyFile(folder / name);
        if (i % 1000 == 0) {
            // Leftovers an administrator might have: backups among the users.
            std::snprintf(name, sizeof name, "user%05d.bak", i);
            CreateEmptyFile(folder / name);
        }
    }
    CreateEmptyFile(folder / "readme.txt");
    CreateEmptyFile(folder / "server.log");
    CreateEmptyFile(folder / "users.ini.old");
    // Flushed now, or the write-back of so many new files slows whatever
    // benchmark syncs to disk next.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    return made.emplace(count, program).first->second;
}

void BM_ListUsers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const fs::path& program = ProgramFolder(count);
    for (auto _ : state) {
        std::vector<users::UserEntry> listed = users::ListUsers(program);
        if (listed.size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("ListUsers did not list every user file");
            break;
        }
        benchmark::DoNotOptimize(listed.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListUsers)->Arg(10'000)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The least a listing can do: one readdir scan that trusts d_type, keeps
// the names ending in ".ini", and sorts them by their upper-cased form.
void BM_ListUsers_Baseline(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const fs::path folder = users::UsersFolder(ProgramFolder(count));
    const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    for (auto _ : state) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            state.SkipWithError("the users folder could not be opened");
            break;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (entry->d_type == DT_REG && name.size() >= 4 && upper(name[name.size() - 3]) == 'I' &&
                upper(name[name.size() - 2]) == 'N' && upper(name[name.size() - 1]) == 'I' &&
                name[name.size() - 4] == '.') {
                names.emplace_back(name);
            }
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                [&](char x, char y) { return upper(x) < upper(y); });
        });
        if (static_cast<int>(names.size()) < count) {
            state.SkipWithError("the scan missed user files");
            break;
        }
        benchmark::DoNotOptimize(names.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListUsers_Baseline)->Arg(10'000)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
