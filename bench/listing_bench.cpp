// Listing a large users folder through the core, beside one bare directory
// scan and a sort.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bare_listing.h"
#include "startup.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Times how long the core takes to list the user files of a folder with 10,000 or 100,000 of them,
// and times a bare sorted scan of the same folder for comparison. Both benchmarks get their folder
// from a cache keyed by count, so whichever runs first for a size pays for filling it, outside the
// timed loop. Each compares one complete listing with the expected names before timing, then
// checks only the number of entries on each pass.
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
    // Filling a folder twice would throw, because O_EXCL refuses a file that already exists.
    auto found = made.find(count);
    if (found != made.end()) {
        return found->second;
    }
    const fs::path program = root / ("program" + std::to_string(count));
    const fs::path folder = program / "Users";
    fs::create_directories(folder);
    char name[32];
    for (int i = 0; i < count; ++i) {
        // Five padded digits make name order equal number order up to user99999.ini, the last file
        // of the 100,000 size.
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
    // A failed open only skips the flush, which affects timings and not the folder's contents.
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    // Map elements stay where they are when others are added, so the returned reference outlives
    // later calls with other counts.
    return made.emplace(count, program).first->second;
}

// Whether `files` are the folder's user files, user00000.ini on, in order.
template <typename Files, typename File>
bool AllInOrder(const Files& files, int count, File file) {
    char expected[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(expected, sizeof expected, "user%05d.ini", i);
        if (static_cast<std::size_t>(i) >= files.size() || file(files[static_cast<std::size_t>(i)]) != expected) {
            return false;
        }
    }
    // Catches extra entries at the end: users.ini.old sorts after user09999.ini, so a list that
    // kept it would pass the loop and fail here.
    return files.size() == static_cast<std::size_t>(count);
}

void BM_ListUsers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const fs::path& program = ProgramFolder(count);
    if (!AllInOrder(users::ListUsers(program), count, [](const users::UserEntry& e) { return std::string_view(e.file); })) {
        state.SkipWithError("ListUsers did not list every user file in order");
        return;
    }
    for (auto _ : state) {
        std::vector<users::UserEntry> listed = users::ListUsers(program);
        // Comparing every name here would add its own cost to the timing, so only the size is
        // checked.
        if (listed.size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("ListUsers did not list every user file");
            break;
        }
        benchmark::DoNotOptimize(listed.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListUsers)->Arg(10'000)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ListUsers_Baseline(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // The scan needs the users folder itself, while ListUsers takes the program folder above it.
    const fs::path folder = users::UsersFolder(ProgramFolder(count));
    const std::optional<bench_support::BareListing> first = bench_support::BareSortedListing(folder);
    if (!first || !AllInOrder(first->names, count, [](std::string_view name) { return name; })) {
        state.SkipWithError("the bare listing did not list every user file in order");
        return;
    }
    for (auto _ : state) {
        const std::optional<bench_support::BareListing> listing = bench_support::BareSortedListing(folder);
        if (!listing) {
            state.SkipWithError("the users folder could not be read");
            break;
        }
        if (static_cast<int>(listing->names.size()) != count) {
            state.SkipWithError("the scan did not find every user file and nothing else");
            break;
        }
        benchmark::DoNotOptimize(listing->names.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// The sizes match those of BM_ListUsers, so both read the very same folders.
BENCHMARK(BM_ListUsers_Baseline)->Arg(10'000)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
