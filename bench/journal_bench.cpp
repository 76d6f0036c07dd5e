// What the change journal costs: a one-value save and a 10,000-user apply,
// each with journaling on and off in the same run (random interleaving
// mixes their repetitions), on files in one temporary server folder.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "journal.h"
#include "server.h"
#include "temp_folder.h"
#include "user_document.h"
#include "value_changes.h"

namespace {

namespace fs = std::filesystem;

constexpr int kApplyUsers = 10'000;

std::string UserText(int n) {
    return "[Generale]\r\nUsername=player" + std::to_string(n) + "\r\nPassword=pw" + std::to_string(n) +
           "\r\nEmail=player" + std::to_string(n) + "@mail.example\r\nGroup=1\r\nBan=0\r\n[Char1]\r\nNome=hero" +
           std::to_string(n) + "\r\nLevel=10\r\nGold=500\r\n";
}

struct Folder {
    testing_support::TempFolder root;
    std::optional<cli::Server> server;
    Folder() {
        fs::create_directories(root / "Users");
        for (int i = 0; i < kApplyUsers; ++i) {
            testing_support::WriteBytes(root / "Users" / ("user" + std::to_string(i) + ".ini"), UserText(i));
        }
        server = cli::OpenServer(root.path());
    }
};

Folder& TheFolder() {
    static Folder folder;
    return folder;
}

void Journaling(bool on) {
    if (on) {
        users::journal::Start("journal_bench", users::journal::Grouping::WholeRun);
    } else {
        users::journal::Stop();
    }
}

// One value of one user, switching between two values of the same length so
// that every save writes.
void BM_SaveOneValue(benchmark::State& state) {
    const cli::Server& server = *TheFolder().server;
    const users::UserFile file = server.FileOf(server.users.front());
    // Google Benchmark runs this more than once: each run starts from Group=1.
    testing_support::WriteBytes(file.Path(), UserText(0));
    Journaling(state.range(0) != 0);
    bool second = false;
    for (auto _ : state) {
        second = !second;
        const users::ChangeOutcome outcome = users::ChangeValues(
            file, {{users::kAccountSection, "Group", "Group", second ? "2" : "1", false, false, std::nullopt}});
        if (!outcome.status || outcome.changed.size() != 1) {
            state.SkipWithError(("the save failed: " + outcome.status.reason + " (" +
                                 std::to_string(outcome.changed.size()) + " changed, " + file.Path().string() + ")")
                                    .c_str());
            break;
        }
    }
    users::journal::Stop();
}
BENCHMARK(BM_SaveOneValue)->ArgName("journal")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `apply` of one changed value for each of 10,000 users, as the command
// makes it (each user one atomic change).
void BM_Apply10000(benchmark::State& state) {
    const cli::Server& server = *TheFolder().server;
    Journaling(state.range(0) != 0);
    static bool second = false;
    for (auto _ : state) {
        state.PauseTiming();
        second = !second;
        std::vector<cli::ChangeRow> rows;
        rows.reserve(server.users.size());
        for (std::size_t i = 0; i < server.users.size(); ++i) {
            rows.push_back({i + 1, server.users[i].name, "Char1.Gold", second ? "501" : "500", false, {}});
        }
        std::ostringstream out;
        std::ostringstream err;
        cli::Io io{out, err, {}};
        state.ResumeTiming();
        cli::ApplyRows(server, rows, {}, io);
        if (io.failures != 0 || out.str().find("Summary: 10000 users changed") == std::string::npos) {
            state.SkipWithError(("apply did not change every user: " + err.str().substr(0, 200)).c_str());
            break;
        }
    }
    users::journal::Stop();
}
BENCHMARK(BM_Apply10000)->ArgName("journal")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
