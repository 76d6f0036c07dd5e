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
#include <vector>

#include "account.h"
#include "platform.h"
#include "character.h"
#include "file_access.h"
#include "profile.h"
#include "startup.h"
#include "temp_folder.h"
#include "user_document.h"
#include "user_model.h"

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

// The slot as the file below holds it.
users::CharacterRecord SlotRecord(int slot) {
    users::CharacterRecord record;
    for (const users::CharacterKey& key : users::kCharacterKeys) {
        record.*key.field = SlotValue(slot, key.readKey);
    }
    return record;
}

const users::AccountInfo kAccount{"aldric42", "Quartz-Lantern-77", "aldric42@mail.example", "Player", false};

std::string AccountSection() {
    return "[Generale]\r\n"
           "Username=" + kAccount.Username + "\r\n"
           "Password=" + kAccount.Password + "\r\n"
           "Email=" + kAccount.Email + "\r\n"
           "Group=" + kAccount.Group + "\r\n"
           "Ban=0\r\n";
}

std::string SlotHeader(int slot) { return "\r\n[Char" + std::to_string(slot) + "]\r\n"; }

// The slot's entries for the keys from `from` up to `to`, in the server's order.
std::string SlotEntries(int slot, int from = 0, int to = kKeysPerSlot) {
    std::string text;
    for (int i = from; i < to; ++i) {
        text += std::string(kSlotKeys[i]) + "=" + SlotValue(slot, kSlotKeys[i]) + "\r\n";
    }
    return text;
}

// A user file as the server keeps it: CRLF, account first, then the slots.
std::string TypicalUserFile() {
    std::string text = AccountSection();
    for (int slot = 1; slot <= 3; ++slot) {
        text += SlotHeader(slot) + SlotEntries(slot);
    }
    return text;
}

// The same user with about 1 MB in slot 3: half its keys, a 300,000-character
// value, short entries of other keys up to 1 MiB (nearly all of them begin
// with a byte that one of the slot's keys begins with), then the other half,
// so that a load must go through the whole section.
std::string LongSlotUserFile() {
    std::string text = AccountSection();
    for (int slot = 1; slot <= 2; ++slot) {
        text += SlotHeader(slot) + SlotEntries(slot);
    }
    const std::string tail = SlotEntries(3, kKeysPerSlot / 2);
    text += SlotHeader(3) + SlotEntries(3, 0, kKeysPerSlot / 2) + "Notes=" + std::string(300'000, 'n') + "\r\n";
    for (int i = 0; text.size() + tail.size() < (1u << 20); ++i) {
        text += "Item" + std::to_string(i) + "=" + std::to_string(i % 10) + "\r\n";
    }
    return text + tail;
}

// One program folder for the whole run: a file that is only read, one per
// kind of save, and one per save baseline, all in the same folder so that
// every replacement works on the same directory.
struct Workspace {
    testing_support::TempFolder folder;
    fs::path usersFolder;
    std::string bytes = TypicalUserFile();
    users::UserEntry readEntry{"reader", "reader.ini"};
    users::UserEntry characterEntry{"hero", "hero.ini"};
    users::UserEntry accountEntry{"owner", "owner.ini"};
    users::UserEntry longSlotEntry{"hoarder", "hoarder.ini"};
    fs::path readPath;
    std::size_t longSlotSize = 0;

    Workspace() {
        fs::create_directory(folder / "Users");
        usersFolder = users::UsersFolder(folder.path());
        readPath = usersFolder / readEntry.file;
        for (const fs::path& file : {readPath, usersFolder / characterEntry.file, usersFolder / accountEntry.file,
                                     usersFolder / "character_baseline.ini", usersFolder / "account_baseline.ini"}) {
            testing_support::WriteBytes(file, bytes);
        }
        const std::string longSlot = LongSlotUserFile();
        longSlotSize = longSlot.size();
        testing_support::WriteBytes(usersFolder / longSlotEntry.file, longSlot);
        // The work folder as the first save makes it, so that every read
        // looks for its journal in a folder that is there, whichever
        // benchmark runs first.
        workReady = !users::ReadyWorkFolder(usersFolder, true);
    }
    bool workReady = false;
};

Workspace& Files() {
    static Workspace workspace;
    return workspace;
}

// Three files to read a key from: the typical user file (the key in its
// last section), and two of about 1 MB with the key at their very end, one
// made of many short sections, one of a long section holding a huge value.
struct ReadFile {
    const char* name;
    fs::path path;
    std::string section;
    std::string key;
    std::string value;
    std::size_t size = 0;
};

std::vector<ReadFile>& ReadFiles() {
    static std::vector<ReadFile> files = [] {
        const Workspace& work = Files();
        std::vector<ReadFile> made;
        made.push_back({"typical", work.readPath, "Char3", "Armor3", SlotValue(3, "Armor3"), work.bytes.size()});

        std::string sections;
        for (int i = 0; sections.size() < (1u << 20); ++i) {
            sections += "[Section" + std::to_string(i) + "]\r\nName=player" + std::to_string(i) + "\r\nLevel=" +
                        std::to_string(i % 99) + "\r\n";
        }
        sections += "[Last]\r\nKey=found\r\n";
        made.push_back({"1MB_short_sections", work.usersFolder / "sections.ini", "Last", "Key", "found", sections.size()});
        testing_support::WriteBytes(made.back().path, sections);

        std::string longSection = "[Generale]\r\nUsername=big\r\nNotes=" + std::string(300'000, 'n') + "\r\n";
        for (int i = 0; longSection.size() < (1u << 20); ++i) {
            longSection += "Item" + std::to_string(i) + "=" + std::to_string(i * 7) + "\r\n";
        }
        longSection += "Key=found\r\n";
        made.push_back({"1MB_long_section", work.usersFolder / "long.ini", "Generale", "Key", "found", longSection.size()});
        testing_support::WriteBytes(made.back().path, longSection);
        return made;
    }();
    return files;
}

// ReadIni of the file's key, once checked to give the file's value.
void RunReadIni(benchmark::State& state, const ReadFile& file) {
    if (users::ReadIni(file.section, file.key, "", file.path) != file.value) {
        state.SkipWithError("ReadIni did not give the value in the file");
        return;
    }
    for (auto _ : state) {
        std::string value = users::ReadIni(file.section, file.key, "", file.path);
        benchmark::DoNotOptimize(value);
    }
}

void BM_ReadIni(benchmark::State& state) {
    const ReadFile& file = ReadFiles()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(file.name);
    RunReadIni(state, file);
}
BENCHMARK(BM_ReadIni)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same read with the users folder held as the windows hold it: the
// journal looked for through the held work folder, the file opened through
// the held users folder. Held for this run only, so that the other
// benchmarks run with no folder held, reaching each file by its path.
void BM_ReadIni_Held(benchmark::State& state) {
    const ReadFile& file = ReadFiles()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(file.name);
    const Workspace& work = Files();
    const users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(work.folder.path()));
    if (held.refusal != users::UsersFolderRefusal::None || !held.hold || !work.workReady) {
        state.SkipWithError("the users folder and its work folder could not be held");
        return;
    }
    RunReadIni(state, file);
}
BENCHMARK(BM_ReadIni_Held)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The least work that gets a file's bytes to a reader: open, read 256 KiB at
// a time into one buffer kept from the call before until a short read (a
// short read of a regular file is its end), close. Measured beside one read
// of the whole file into a kept buffer or into fresh memory (with or without
// an fstat for its size) and reads of 64, 128 and 512 KiB: at 1 MB this was
// the least, some 8 % under the whole-file reads, whose copy no longer stays
// in the processor's cache; at 1 KB all of them but those with an fstat come
// to the same. Finding the lines is left out: that is the reader's own work,
// the cost the ratio is there to show (a memchr call per line costs several
// times the read on a file of short lines).
void RunReadBaseline(benchmark::State& state, const fs::path& path, std::size_t size) {
    constexpr std::size_t kChunk = 256 << 10;
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t total = 0;
        ssize_t got = -1;
        if (fd >= 0) {
            do {
                got = ::read(fd, buffer.data(), kChunk);
                total += got > 0 ? static_cast<std::size_t>(got) : 0;
            } while (got == static_cast<ssize_t>(kChunk));
            ::close(fd);
        }
        if (got < 0 || total != size) {
            state.SkipWithError("the file could not be read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}

void BM_ReadIni_Baseline(benchmark::State& state) {
    const ReadFile& file = ReadFiles()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(file.name);
    RunReadBaseline(state, file.path, file.size);
}
BENCHMARK(BM_ReadIni_Baseline)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The least read that knows the file's size first, as a reader that sizes
// its buffer (and refuses what is no regular file) must: open by the full
// path, fstat, one read of the size and a byte more into a buffer kept from
// the call before (a short read is the end), close.
void BM_ReadIni_FstatBaseline(benchmark::State& state) {
    const ReadFile& file = ReadFiles()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(file.name);
    std::vector<char> buffer;
    for (auto _ : state) {
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        ssize_t got = -1;
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            const std::size_t room = static_cast<std::size_t>(info.st_size) + 1;
            if (buffer.size() < room) {
                buffer.resize(room);
            }
            got = ::read(fd, buffer.data(), room);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (got < 0 || static_cast<std::size_t>(got) != file.size) {
            state.SkipWithError("the file could not be read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadIni_FstatBaseline)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What a fresh document reads from the file: a check, not timed.
users::CharacterRecord InFile(const users::UserFile& file, users::CharacterSlot slot) {
    users::UserDocument document(file, "check");
    return document.LoadSlot(slot) ? document.Character() : users::CharacterRecord{};
}

users::AccountInfo InFile(const users::UserFile& file) {
    users::UserDocument document(file, "check");
    return document.LoadAccount() ? document.Account() : users::AccountInfo{};
}

// LoadSlot of slot 3 of `entry`, as a character window loads it, checked
// against the slot the file holds before timing.
void TimeLoadSlot(benchmark::State& state, const users::UserEntry& entry) {
    const Workspace& files = Files();
    users::UserDocument document(users::UserFile(files.usersFolder, entry), entry.name);
    const users::CharacterSlot slot = users::kCharacterSlots[2];
    const users::Status status = document.LoadSlot(slot);
    if (!status || document.Character() != SlotRecord(3) || document.ShownSlot() != slot) {
        state.SkipWithError(("LoadSlot did not give the slot in the file: " + status.reason).c_str());
        return;
    }
    for (auto _ : state) {
        const users::Status loaded = document.LoadSlot(slot);
        benchmark::DoNotOptimize(loaded);
        benchmark::DoNotOptimize(document.Character());
    }
}

void BM_LoadSlot(benchmark::State& state) { TimeLoadSlot(state, Files().readEntry); }
BENCHMARK(BM_LoadSlot)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoadSlot_Baseline(benchmark::State& state) {
    const Workspace& files = Files();
    RunReadBaseline(state, files.readPath, files.bytes.size());
}
BENCHMARK(BM_LoadSlot_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Slot 3 of the user whose slot holds about 1 MB.
void BM_LoadSlot_LongSection(benchmark::State& state) { TimeLoadSlot(state, Files().longSlotEntry); }
BENCHMARK(BM_LoadSlot_LongSection)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoadSlot_LongSection_Baseline(benchmark::State& state) {
    const Workspace& files = Files();
    RunReadBaseline(state, files.usersFolder / files.longSlotEntry.file, files.longSlotSize);
}
BENCHMARK(BM_LoadSlot_LongSection_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bare atomic replacement, as durable as the core's: a new file in the
// same folder, flushed, renamed over the old one, and the folder flushed so
// that the rename survives a power cut.
bool ReplaceWithSyscalls(const fs::path& file, const fs::path& temp, std::string_view bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        return false;
    }
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    ok = ::fsync(dir) == 0;
    return ::close(dir) == 0 && ok;
}

void RunReplaceBaseline(benchmark::State& state, const fs::path& file, const std::string& bytes) {
    if (bytes.empty()) {
        state.SkipWithError("the core's save failed, so the size to write is unknown");
        return;
    }
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
    for (auto _ : state) {
        if (!ReplaceWithSyscalls(file, temp, bytes)) {
            state.SkipWithError("the baseline file could not be replaced");
            break;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}

// Two sets of boxes of the same lengths, so that every save writes and the
// file keeps one size, which the baseline then writes.
// With `all`, every one of the 26 values changes; else Level and Gold.
users::CharacterRecord CharacterBoxes(bool second, bool all = false) {
    users::CharacterRecord boxes = SlotRecord(2);
    if (all) {
        for (const users::CharacterKey& key : users::kCharacterKeys) {
            boxes.*key.field += second ? "b" : "a";
        }
        return boxes;
    }
    boxes.Level = second ? "35" : "34";
    boxes.Gold = second ? "98214" : "98213";
    return boxes;
}

users::AccountInfo AccountBoxes(bool second) {
    users::AccountInfo boxes = kAccount;
    boxes.Email = second ? "aldric43@mail.example" : "aldric42@mail.example";
    return boxes;
}

std::string Describe(const users::SaveOutcome& outcome) {
    return outcome.status ? std::to_string(outcome.conflicts.size()) + " conflicts" : outcome.status.reason;
}

void BM_SaveCharacter(benchmark::State& state) {
    const bool all = state.range(0) == 26;
    const Workspace& files = Files();
    const users::UserFile file(files.usersFolder, files.characterEntry);
    const users::CharacterSlot slot = users::kCharacterSlots[1];
    testing_support::WriteBytes(file.Path(), files.bytes);  // the run before this one left its last save
    users::UserDocument document(file, files.characterEntry.name);
    if (!document.LoadSlot(slot) || document.Character() != SlotRecord(2)) {
        state.SkipWithError("LoadSlot did not give the slot in the file");
        return;
    }
    bool second = false;
    const users::SaveOutcome first = document.SaveCharacter(CharacterBoxes(second, all));
    if (!first.status || !first.conflicts.empty() || InFile(file, slot) != CharacterBoxes(second, all)) {
        state.SkipWithError(("the saved slot does not read back as written: " + Describe(first)).c_str());
        return;
    }
    for (auto _ : state) {
        second = !second;
        const users::SaveOutcome outcome = document.SaveCharacter(CharacterBoxes(second, all));
        if (!outcome.status || !outcome.conflicts.empty()) {
            state.SkipWithError(("SaveCharacter failed: " + Describe(outcome)).c_str());
            break;
        }
    }
    if (state.error_occurred()) {
        return;
    }
    if (InFile(file, slot) != CharacterBoxes(second, all) || document.Character() != CharacterBoxes(second, all)) {
        state.SkipWithError("the saved slot does not read back as written");
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(file.Path()));
}
BENCHMARK(BM_SaveCharacter)->Arg(2)->Arg(26)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// What the core's file holds after one of its saves, so that the baseline
// writes as many bytes as the core does.
template <typename Save>
std::string BytesAfterSave(const Workspace& files, Save save) {
    const users::UserEntry entry{"sized", "sized.ini"};
    const fs::path sized = files.usersFolder / entry.file;
    testing_support::WriteBytes(sized, files.bytes);
    users::UserDocument document(users::UserFile(files.usersFolder, entry), entry.name);
    std::string bytes = save(document) ? testing_support::ReadBytes(sized) : std::string();
    fs::remove(sized);
    return bytes;
}

void BM_SaveCharacter_Baseline(benchmark::State& state) {
    const Workspace& files = Files();
    const bool all = state.range(0) == 26;
    const std::string bytes = BytesAfterSave(files, [all](users::UserDocument& document) {
        return document.LoadSlot(users::kCharacterSlots[1]) && document.SaveCharacter(CharacterBoxes(false, all)).status;
    });
    RunReplaceBaseline(state, files.usersFolder / "character_baseline.ini", bytes);
}
BENCHMARK(BM_SaveCharacter_Baseline)->Arg(2)->Arg(26)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SaveAccount(benchmark::State& state) {
    const Workspace& files = Files();
    const users::UserFile file(files.usersFolder, files.accountEntry);
    testing_support::WriteBytes(file.Path(), files.bytes);  // the run before this one left its last save
    users::UserDocument document(file, files.accountEntry.name);
    if (!document.LoadAccount() || document.Account() != kAccount) {
        state.SkipWithError("LoadAccount did not give the account in the file");
        return;
    }
    bool second = true;
    const users::SaveOutcome first = document.SaveAccount(AccountBoxes(second));
    if (!first.status || !first.conflicts.empty() || InFile(file) != AccountBoxes(second)) {
        state.SkipWithError(("the saved account does not read back as written: " + Describe(first)).c_str());
        return;
    }
    for (auto _ : state) {
        second = !second;
        const users::SaveOutcome outcome = document.SaveAccount(AccountBoxes(second));
        if (!outcome.status || !outcome.conflicts.empty()) {
            state.SkipWithError(("SaveAccount failed: " + Describe(outcome)).c_str());
            break;
        }
    }
    if (state.error_occurred()) {
        return;
    }
    if (InFile(file) != AccountBoxes(second) || document.Account() != AccountBoxes(second)) {
        state.SkipWithError("the saved account does not read back as written");
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(file.Path()));
}
BENCHMARK(BM_SaveAccount)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SaveAccount_Baseline(benchmark::State& state) {
    const Workspace& files = Files();
    const std::string bytes = BytesAfterSave(files, [](users::UserDocument& document) {
        return document.LoadAccount() && document.SaveAccount(AccountBoxes(true)).status;
    });
    RunReplaceBaseline(state, files.usersFolder / "account_baseline.ini", bytes);
}
BENCHMARK(BM_SaveAccount_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The last look a save takes at the user file just before its swap: writers
// held off, the file read whole again, the name checked to lead to it, the
// hold let go. Timed beside BM_SaveAccount, the one-value save it is part of.
void BM_SaveAccount_LastLook(benchmark::State& state) {
    const Workspace& files = Files();
    const fs::path path = files.usersFolder / "last_look.ini";
    testing_support::WriteBytes(path, files.bytes);
    users::platform::OpenFile held;
    if (users::platform::OpenExisting(path, users::platform::OpenFor::Reading, held)) {
        state.SkipWithError("the user file could not be opened");
        return;
    }
    std::string bytes;
    for (auto _ : state) {
        users::platform::WriteHold hold;
        if (users::platform::HoldOffWriters(held, hold) != users::platform::Hold::Held ||
            users::platform::ReadOpen(held, bytes) || !users::platform::NameLeadsTo(path, held) ||
            bytes.size() != files.bytes.size()) {
            state.SkipWithError("the last look did not hold the file off and read it whole");
            break;
        }
        hold.Release();
    }
}
BENCHMARK(BM_SaveAccount_LastLook)->UseRealTime()->Unit(benchmark::kMicrosecond);


// A user file of about 50 MB: the account and the three slots after 50 MB
// of other sections, so that every step must pass the whole file.
struct LargeFile {
    fs::path path;
    fs::path baselinePath;
    std::string bytes;
};

const LargeFile& Large() {
    static const LargeFile large = [] {
        const Workspace& work = Files();
        LargeFile made;
        for (int i = 0; made.bytes.size() < (50u << 20); ++i) {
            made.bytes += "[Guild" + std::to_string(i) + "]\r\nName=guild" + std::to_string(i) +
                          "\r\nMembers=" + std::string(200, 'm') + "\r\n";
        }
        made.bytes += work.bytes;
        made.path = work.usersFolder / "large.ini";
        made.baselinePath = work.usersFolder / "large_baseline.ini";
        testing_support::WriteBytes(made.path, made.bytes);
        testing_support::WriteBytes(made.baselinePath, made.bytes);
        return made;
    }();
    return large;
}

// What the account and character windows do on opening: the account, then a slot.
void BM_LargeFile_Open(benchmark::State& state) {
    const LargeFile& large = Large();
    // The save benchmark may have run first and changed the slot.
    testing_support::WriteBytes(large.path, large.bytes);
    users::UserDocument document(users::UserFile(large.path.parent_path() / "", users::UserEntry{"large", "large.ini"}),
                                 "large");
    for (auto _ : state) {
        const users::Status account = document.LoadAccount();
        const users::Status slot = document.LoadSlot(users::kCharacterSlots[1]);
        if (!account || !slot || document.Character() != SlotRecord(2)) {
            state.SkipWithError("the large file did not load");
            break;
        }
    }
}
BENCHMARK(BM_LargeFile_Open)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeFile_Open_Baseline(benchmark::State& state) {
    const LargeFile& large = Large();
    std::string buffer(large.bytes.size() + 1, '\0');
    for (auto _ : state) {
        const int fd = ::open(large.path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd < 0 ? -1 : ::read(fd, buffer.data(), buffer.size());
        if (fd >= 0) {
            ::close(fd);
        }
        if (static_cast<std::size_t>(got) != large.bytes.size()) {
            state.SkipWithError("the large file could not be read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_LargeFile_Open_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeFile_SaveCharacter(benchmark::State& state) {
    const LargeFile& large = Large();
    testing_support::WriteBytes(large.path, large.bytes);
    users::UserDocument document(users::UserFile(large.path.parent_path() / "", users::UserEntry{"large", "large.ini"}),
                                 "large");
    if (!document.LoadSlot(users::kCharacterSlots[1])) {
        state.SkipWithError("the large file did not load");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        users::CharacterRecord boxes = document.Character();
        boxes.Level = (++round % 2 == 0) ? "34" : "35";
        if (!document.SaveCharacter(boxes).status) {
            state.SkipWithError("the large file could not be saved");
            break;
        }
    }
}
BENCHMARK(BM_LargeFile_SaveCharacter)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeFile_SaveCharacter_Baseline(benchmark::State& state) {
    const LargeFile& large = Large();
    RunReplaceBaseline(state, large.baselinePath, large.bytes);
}
BENCHMARK(BM_LargeFile_SaveCharacter_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
