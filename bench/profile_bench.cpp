// Reading and writing one user file through the core, each beside the bare
// system calls that move the same bytes, so that the core's own cost shows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "character.h"
#include "profile.h"
#include "startup.h"
#include "temp_folder.h"
#include "user_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKeysPerSlot = 26;

constexpr std::array<std::string_view, kKeysPerSlot> kSlotKeys = {
    "Nome", "Dir", "Map", "MvSpeed", "X", "Y", "ClassID", "HP", "SP", "MaxHP", "MaxSP", "Agi", "Pdef",
    "Mdef", "Str", "Int", "Dex", "Level", "Exp", "Chara", "Gold", "Weapon", "Armor1", "Armor2", "Armor3", "Armor4",
};

std::string SlotValue(int slot, std::string_view key) {
    int index = 0;
    while (index < kKeysPerSlot && kSlotKeys[index] != key) {
        ++index;
    }
    if (key == "Nome") {
        return std::array<const char*, 3>{"Aldric", "Maelis Vantor", "Orrin"}[slot - 1];
    }
    if (key == "Chara") {
        return "hero_" + std::to_string(slot) + ".png";
    }
    return std::to_string(slot * 1000 + index * 37 + 5);
}

// A user file as the server keeps it: CRLF, account first, then the slots.
std::string TypicalUserFile() {
    std::string text =
        "[Generale]\r\n"
        "Username=aldric42\r\n"
        "Password=Quartz-Lantern-77\r\n"
        "Email=aldric42@mail.example\r\n"
        "Group=Player\r\n"
        "Ban=0\r\n";
    for (int slot = 1; slot <= 3; ++slot) {
        text += "\r\n[Char" + std::to_string(slot) + "]\r\n";
        for (int i = 0; i < kKeysPerSlot; ++i) {
            text += std::string(kSlotKeys[i]) + "=" + SlotValue(slot, kSlotKeys[i]) + "\r\n";
        }
    }
    return text;
}

// One program folder for the whole run: a file that is only read, one that
// the core saves into and one that the save baseline replaces.
struct Workspace {
    testing_support::TempFolder folder;
    fs::path usersFolder;
    std::string bytes = TypicalUserFile();
    users::UserEntry readEntry{"reader", "reader.ini"};
    users::UserEntry saveEntry{"saver", "saver.ini"};
    fs::path readPath;
    fs::path savePath;
    fs::path baselinePath;

    Workspace() {
        fs::create_directory(folder / "Users");
        usersFolder = users::UsersFolder(folder.path());
        readPath = usersFolder / readEntry.file;
        savePath = usersFolder / saveEntry.file;
        baselinePath = usersFolder / "baseline.ini";
        for (const fs::path& file : {readPath, savePath, baselinePath}) {
            testing_support::WriteBytes(file, bytes);
        }
    }
};

Workspace& Files() {
    static Workspace workspace;
    return workspace;
}

// open, read to the end, close: what any whole-file read has to pay.
std::size_t ReadWithSyscalls(const char* path, std::string& buffer) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t filled = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return filled;
}

// The bare replacement: a new file in the same folder, flushed, renamed over.
bool ReplaceWithSyscalls(const fs::path& file, const fs::path& temp, std::string_view bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(temp.c_str(), file.c_str()) == 0;
}

// The rename itself only survives a crash once the folder is flushed too,
// which the core does; this tells that cost apart from the core's own.
bool SyncFolderWithSyscalls(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

void BM_ReadIni(benchmark::State& state) {
    const fs::path& file = Files().readPath;
    if (users::ReadIni("Char3", "Armor3", "", file) != SlotValue(3, "Armor3")) {
        state.SkipWithError("ReadIni did not give the value in the file");
        return;
    }
    for (auto _ : state) {
        std::string value = users::ReadIni("Char3", "Armor3", "", file);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadIni)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadIni_Baseline(benchmark::State& state) {
    const Workspace& files = Files();
    std::string buffer(files.bytes.size() + 4096, '\0');
    for (auto _ : state) {
        const std::size_t got = ReadWithSyscalls(files.readPath.c_str(), buffer);
        if (got != files.bytes.size()) {
            state.SkipWithError("the file could not be read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_ReadIni_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoadCharacter(benchmark::State& state) {
    const Workspace& files = Files();
    const users::UserFile file(files.usersFolder, files.readEntry);
    const users::CharacterSlot slot = users::kCharacterSlots[2];
    const users::CharacterRecord check = users::LoadCharacter(file, slot);
    if (check.Nome != "Orrin" || check.Armor4 != SlotValue(3, "Armor4") || check.HP != SlotValue(3, "HP")) {
        state.SkipWithError("LoadCharacter did not give the slot in the file");
        return;
    }
    for (auto _ : state) {
        users::CharacterRecord record = users::LoadCharacter(file, slot);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_LoadCharacter)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoadCharacter_Baseline(benchmark::State& state) {
    const Workspace& files = Files();
    std::string buffer(files.bytes.size() + 4096, '\0');
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < kKeysPerSlot && ok; ++i) {
            ok = ReadWithSyscalls(files.readPath.c_str(), buffer) == files.bytes.size();
            benchmark::DoNotOptimize(buffer.data());
        }
        if (!ok) {
            state.SkipWithError("the file could not be read");
            break;
        }
    }
}
BENCHMARK(BM_LoadCharacter_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

users::CharacterRecord FullRecord() {
    return {
        .Nome = "Maelis Vantor",
        .Dir = "4",
        .Map = "17",
        .MvSpeed = "3",
        .X = "112",
        .Y = "87",
        .ClassID = "2",
        .HP = "1840",
        .SP = "620",
        .MaxHP = "2100",
        .MaxSP = "700",
        .Agi = "45",
        .Pdef = "130",
        .Mdef = "95",
        .Str = "88",
        .Int = "61",
        .Dex = "52",
        .Level = "34",
        .Exp = "1250770",
        .Chara = "hero_2b.png",
        .Gold = "98213",
        .Weapon = "41",
        .Armor1 = "12",
        .Armor2 = "19",
        .Armor3 = "23",
        .Armor4 = "7",
    };
}

void BM_SaveCharacter(benchmark::State& state) {
    const Workspace& files = Files();
    const users::UserFile file(files.usersFolder, files.saveEntry);
    const users::CharacterSlot slot = users::kCharacterSlots[1];
    const users::CharacterRecord record = FullRecord();
    for (auto _ : state) {
        const users::Status status = users::SaveCharacter(file, slot, record);
        if (!status) {
            state.SkipWithError(("SaveCharacter failed: " + status.reason).c_str());
            break;
        }
    }
    if (state.error_occurred()) {
        return;
    }
    if (users::LoadCharacter(file, slot) != record) {
        state.SkipWithError("the saved slot does not read back as written");
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(file.Path()));
}
BENCHMARK(BM_SaveCharacter)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// What the core's file holds after a save, so that the baselines write as
// many bytes as the core does.
std::string SavedBytes(const Workspace& files) {
    const fs::path sized = files.usersFolder / "sized.ini";
    testing_support::WriteBytes(sized, files.bytes);
    const users::Status status =
        users::SaveCharacter(users::UserFile(files.usersFolder, {"sized", "sized.ini"}), users::kCharacterSlots[1],
                             FullRecord());
    std::string bytes = status ? testing_support::ReadBytes(sized) : std::string();
    fs::remove(sized);
    return bytes;
}

void RunSaveBaseline(benchmark::State& state, bool syncFolder) {
    const Workspace& files = Files();
    const std::string bytes = SavedBytes(files);
    if (bytes.empty()) {
        state.SkipWithError("SaveCharacter failed");
        return;
    }
    const fs::path temp = files.usersFolder / ".baseline.ini.tmp";
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < kKeysPerSlot && ok; ++i) {
            ok = ReplaceWithSyscalls(files.baselinePath, temp, bytes) &&
                 (!syncFolder || SyncFolderWithSyscalls(files.usersFolder));
        }
        if (!ok) {
            state.SkipWithError("the baseline file could not be replaced");
            break;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(files.baselinePath));
}

void BM_SaveCharacter_Baseline(benchmark::State& state) { RunSaveBaseline(state, false); }
BENCHMARK(BM_SaveCharacter_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SaveCharacter_BaselineFolderSync(benchmark::State& state) { RunSaveBaseline(state, true); }
BENCHMARK(BM_SaveCharacter_BaselineFolderSync)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
