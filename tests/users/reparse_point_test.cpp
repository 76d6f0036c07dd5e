// Reparse points on Windows: a junction, a symbolic link or (under Wine)
// a link of the host system put at the Users folder, at its work folder,
// at a user file or at a journal is refused with its reason and never
// followed, and what it leads to is neither read nor changed; a folder
// held open cannot be renamed or removed, and its files are reached
// through it whatever happens to the path above it.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_access.h"
#include "journal.h"
#include "platform.h"
#include "profile.h"
#include "reasons.h"
#include "startup.h"
#include "system_words.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace platform = users::platform;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

constexpr std::string_view kProfile = "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=1\r\n";
constexpr std::string_view kOutsideProfile = "[Generale]\r\nUsername=outside\r\n[Char1]\r\nNome=Else\r\nGold=7\r\n";
constexpr std::string_view kOutsideJournal = "{\"id\":\"outside\",\"user\":\"outside.ini\",\"fields\":[]}\n";
constexpr std::string_view kJournalName = "users_admin_journal.jsonl";

bool IsReparse(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Every name of a folder with the bytes of each file, the folders marked:
// what a link into it must leave exactly as it was.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        items[name] = entry.is_directory() ? std::string("<folder>") : ReadBytes(entry.path());
    }
    return items;
}

// ---- The links this system can make, each made or told why not.

// The kernel32 calls Wine adds, found only under Wine.
template <typename Function>
Function WineCall(const char* name) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(kernel, name)));
}

bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring HostPath(const fs::path& path) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = WineCall<UnixName>("wine_get_unix_file_name");
    char* text = unixName != nullptr ? unixName(path.c_str()) : nullptr;
    if (text == nullptr) {
        return {};
    }
    const std::string narrow(text);
    ::HeapFree(::GetProcessHeap(), 0, text);
    return std::wstring(narrow.begin(), narrow.end());  // the test's folders have ASCII names
}

std::wstring HostProgram(const char* unixPath) {
    using DosName = WCHAR*(CDECL*)(LPCSTR);
    const auto dosName = WineCall<DosName>("wine_get_dos_file_name");
    WCHAR* text = dosName != nullptr ? dosName(unixPath) : nullptr;
    if (text == nullptr) {
        return {};
    }
    std::wstring program(text);
    ::HeapFree(::GetProcessHeap(), 0, text);
    return program;
}

// Runs a program of the host system on `arguments` and waits until `done`
// holds: Wine runs a host program without following it to its end, so the
// change it makes in `folder` is waited for on the folder's notifications.
template <typename Done>
std::string RunOnHost(const char* program, const std::vector<std::wstring>& arguments, const fs::path& folder,
                      const Done& done) {
    if (!UnderWine()) {
        return "not under Wine: only Wine has links of a host system";
    }
    std::wstring command = L"\"" + HostProgram(program) + L"\"";
    for (const std::wstring& argument : arguments) {
        if (argument.empty()) {
            return "this Wine tells no host paths";
        }
        command += L" \"" + argument + L"\"";
    }
    constexpr DWORD kNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    const HANDLE watch = ::FindFirstChangeNotificationW(folder.c_str(), FALSE, kNames);
    if (watch == INVALID_HANDLE_VALUE) {
        return "the folder's changes cannot be watched: " + testing_support::SystemWords(::GetLastError());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        const DWORD error = ::GetLastError();
        ::FindCloseChangeNotification(watch);
        return std::string("the host's ") + program + " could not be run: " + testing_support::SystemWords(error);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (ms <= 0 || ::WaitForSingleObject(watch, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
            break;
        }
        ::FindNextChangeNotification(watch);
    }
    ::FindCloseChangeNotification(watch);
    return done() ? std::string() : std::string("the host's ") + program + " did not do it";
}

bool Exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A link of the host system, made by its own ln: Wine shows one that
// leads to a folder as a reparse point.
std::string MakeHostLink(const fs::path& link, const fs::path& target) {
    return RunOnHost("/bin/ln", {L"-s", HostPath(target), HostPath(link)}, link.parent_path(),
                     [&] { return Exists(link); });
}

// Wine removes no host link to a folder: it would remove the folder.
void RemoveHostLink(const fs::path& link) {
    static_cast<void>(RunOnHost("/bin/rm", {HostPath(link)}, link.parent_path(), [&] { return !Exists(link); }));
}

// A junction: an empty folder given a mount point's reparse data.
std::string MakeJunction(const fs::path& link, const fs::path& target) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) {
        return "no folder for the junction: " + testing_support::SystemWords(::GetLastError());
    }
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    const auto bytes = [](const std::wstring& text) { return static_cast<WORD>(text.size() * sizeof(wchar_t)); };
    // The mount point's layout: tag, length, reserved, then the two names'
    // offsets and lengths and the names themselves, each ended by a nul.
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kNames = 8;
    std::vector<unsigned char> data(kHeader + kNames + bytes(substitute) + bytes(print) + 4, 0);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD length = static_cast<WORD>(data.size() - kHeader);
    const WORD fields[4] = {0, bytes(substitute), static_cast<WORD>(bytes(substitute) + 2), bytes(print)};
    std::memcpy(data.data(), &tag, 4);
    std::memcpy(data.data() + 4, &length, 2);
    std::memcpy(data.data() + kHeader, fields, sizeof fields);
    std::memcpy(data.data() + kHeader + kNames, substitute.data(), bytes(substitute));
    std::memcpy(data.data() + kHeader + kNames + bytes(substitute) + 2, print.data(), bytes(print));
    const HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    const bool set = h != INVALID_HANDLE_VALUE && ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(),
                                                                    static_cast<DWORD>(data.size()), nullptr, 0,
                                                                    &returned, nullptr);
    const DWORD error = ::GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
    }
    if (!set) {
        ::RemoveDirectoryW(link.c_str());
        return "this system sets no junction (FSCTL_SET_REPARSE_POINT: " + testing_support::SystemWords(error) +
               "; Wine 8 keeps no reparse points of its own)";
    }
    return {};
}

std::string MakeSymbolicLink(const fs::path& link, const fs::path& target, bool folder) {
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) || !IsReparse(link)) {
        return "this system made no symbolic link (Wine 8 only reports one made; Windows wants the right to make "
               "links, or developer mode)";
    }
    return {};
}

void RemoveFolderLink(const fs::path& link) { ::RemoveDirectoryW(link.c_str()); }
void RemoveFileLink(const fs::path& link) { ::DeleteFileW(link.c_str()); }

struct LinkKind {
    const char* name;
    bool toFolder;  // it leads to a folder, else to a file
    std::string (*make)(const fs::path& link, const fs::path& target);
    // Removes the link itself, before the temporary folders go: a removal
    // of a folder that holds a link might go through it.
    void (*remove)(const fs::path& link);
};

const LinkKind kKinds[] = {
    {"junction", true, MakeJunction, RemoveFolderLink},
    {"folder_symbolic_link", true, [](const fs::path& l, const fs::path& t) { return MakeSymbolicLink(l, t, true); },
     RemoveFolderLink},
    {"file_symbolic_link", false, [](const fs::path& l, const fs::path& t) { return MakeSymbolicLink(l, t, false); },
     RemoveFileLink},
    {"host_link_to_folder", true, MakeHostLink, RemoveHostLink},
    {"host_link_to_file", false, MakeHostLink, RemoveHostLink},
};

// The link, removed with the scope however the test ends.
class MadeLink {
public:
    MadeLink(const LinkKind& kind, fs::path link) : kind_(kind), link_(std::move(link)) {}
    MadeLink(const MadeLink&) = delete;
    MadeLink& operator=(const MadeLink&) = delete;
    ~MadeLink() {
        if (Exists(link_)) {
            kind_.remove(link_);
        }
    }

private:
    const LinkKind& kind_;
    fs::path link_;
};

// ---- Where the link stands, and what the program then does.

// The program folder with its Users folder, and an outside folder that
// holds a user file and a journal of its own.
struct Scene {
    fs::path program;
    fs::path users;
    fs::path work;
    fs::path userFile;
    fs::path journal;
    fs::path outside;
};

struct Place {
    const char* name;
    bool folderOnly;  // a folder's name: only a link to a folder stands there
    // Makes what is around the link; the link's path.
    fs::path (*arrange)(const Scene& scene);
    // The outside file a link to a file leads to.
    const char* outsideFile;
    // What the program does with the link there, and what it must say.
    void (*check)(const Scene& scene, const fs::path& link);
};

// A record of a change of the user file, as a save makes it.
users::Status RecordAChange(const Scene& scene) {
    return users::journal::Record(users::journal::ChangeId(), scene.userFile,
                                  {users::journal::FieldChange{"Char1.Gold", "1", "4242", false}});
}

void ExpectTheUserFileRefusedAsALink(const Scene& scene) {
    EXPECT_TRUE(users::ListUsers(scene.program).empty()) << "a user was listed through a link";
    EXPECT_EQ(users::ReadFailureReason(users::ReadUserFile(scene.userFile)), "the user file is a link");
    const users::Status saved = users::WriteIni("Char1", "Gold", "4242", scene.userFile);
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.reason, "the user file is a link");
}

const std::string kJournalIsALink = "the change could not be written to the journal " + std::string(kJournalName) +
                                    ": it is a link, which is never followed, so it was not made";
const std::string kWorkFolderIsALink =
    "the work folder of the Users folder (.users-admin) is a link or other accounts can change it";
const std::string kJournalsFolderIsALink = "the change could not be written to the journal " +
                                           std::string(kJournalName) + ": " + kWorkFolderIsALink +
                                           ", so it was not made";

const Place kPlaces[] = {
    {"users_folder", true,
     [](const Scene& scene) {
         WriteBytes(scene.outside / "dario.ini", std::string(kOutsideProfile));
         return scene.users;
     },
     nullptr,
     [](const Scene& scene, const fs::path&) {
         const users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(scene.program));
         EXPECT_EQ(held.refusal, users::UsersFolderRefusal::Link);
         EXPECT_EQ(held.hold, nullptr);
         platform::HeldFolder folder;
         EXPECT_EQ(platform::HoldFolder(scene.users, folder).failure, platform::Failure::Link);
         EXPECT_FALSE(folder.IsHeld());
         ExpectTheUserFileRefusedAsALink(scene);
         const users::Status recorded = RecordAChange(scene);
         EXPECT_FALSE(recorded.ok);
         EXPECT_EQ(recorded.reason, kJournalsFolderIsALink);
     }},
    {"work_folder", true,
     [](const Scene& scene) {
         WriteBytes(scene.userFile, std::string(kProfile));
         WriteBytes(scene.outside / std::string(kJournalName), std::string(kOutsideJournal));
         return scene.work;
     },
     nullptr,
     [](const Scene& scene, const fs::path&) {
         const users::Status saved = users::WriteIni("Char1", "Gold", "4242", scene.userFile);
         EXPECT_FALSE(saved.ok);
         EXPECT_EQ(saved.reason, kWorkFolderIsALink);
         EXPECT_EQ(ReadBytes(scene.userFile), kProfile);
         const users::Status recorded = RecordAChange(scene);
         EXPECT_FALSE(recorded.ok);
         EXPECT_EQ(recorded.reason, kJournalsFolderIsALink);
         int lines = 0;
         const users::journal::LinesRead read =
             users::journal::ReadLines(scene.journal, [&](const users::journal::Line&) { ++lines; });
         EXPECT_EQ(read.fault.failure, platform::Failure::Link);
         EXPECT_EQ(lines, 0) << "a journal was read through a link";
         EXPECT_TRUE(platform::FolderNames(scene.work).empty()) << "a folder was listed through a link";
         platform::HeldFolder folder;
         EXPECT_EQ(platform::HoldFolder(scene.work, folder).failure, platform::Failure::Link);
     }},
    {"user_file", false,
     [](const Scene& scene) {
         WriteBytes(scene.outside / "dario.ini", std::string(kOutsideProfile));
         return scene.userFile;
     },
     "dario.ini",
     [](const Scene& scene, const fs::path&) {
         ExpectTheUserFileRefusedAsALink(scene);
         const platform::FolderHandle folder(scene.users);
         EXPECT_EQ(folder.ReadFile(L"dario.ini").failure, platform::Failure::Link);
         const std::optional<platform::FolderItem> item = folder.Item("dario.ini");
         ASSERT_TRUE(item.has_value());
         EXPECT_FALSE(item->regularFile);
         platform::OpenFile open;
         EXPECT_EQ(platform::OpenExisting(scene.userFile, platform::OpenFor::Writing, open).failure,
                   platform::Failure::Link);
     }},
    {"journal", false,
     [](const Scene& scene) {
         WriteBytes(scene.userFile, std::string(kProfile));
         fs::create_directory(scene.work);
         WriteBytes(scene.outside / std::string(kJournalName), std::string(kOutsideJournal));
         return scene.journal;
     },
     "users_admin_journal.jsonl",
     [](const Scene& scene, const fs::path&) {
         int lines = 0;
         const users::journal::LinesRead read =
             users::journal::ReadLines(scene.journal, [&](const users::journal::Line&) { ++lines; });
         EXPECT_EQ(read.fault.failure, platform::Failure::Link);
         EXPECT_EQ(lines, 0) << "a journal was read through a link";
         const users::Status recorded = RecordAChange(scene);
         EXPECT_FALSE(recorded.ok);
         EXPECT_EQ(recorded.reason, kJournalIsALink);
         EXPECT_EQ(platform::SizeOf(scene.journal), 0U) << "the size of what the link leads to";
         const fs::path aside = scene.work / "users_admin_journal.20270101T000000Z-000001.jsonl";
         EXPECT_EQ(platform::RenameNew(scene.journal, aside).failure, platform::Failure::Link);
         EXPECT_EQ(::GetFileAttributesW(aside.c_str()), INVALID_FILE_ATTRIBUTES);
         EXPECT_EQ(ReadBytes(scene.userFile), kProfile);
     }},
};

struct LinkCase {
    const Place* place;
    const LinkKind* kind;
    bool held;  // the Users folder held first, as the program holds it
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.place->name << " " << c.kind->name; }

std::vector<LinkCase> LinkCases() {
    std::vector<LinkCase> cases;
    for (const Place& place : kPlaces) {
        for (const LinkKind& kind : kKinds) {
            if (place.folderOnly && !kind.toFolder) {
                continue;
            }
            // A link at the Users folder refuses its hold: held or not is one case.
            for (const bool held : {false, true}) {
                if (!held || std::string_view(place.name) != "users_folder") {
                    cases.push_back({&place, &kind, held});
                }
            }
        }
    }
    return cases;
}

class LinkRefused : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRefused, WithItsReasonAndWhatItLeadsToLeftAlone) {
    const LinkCase& c = GetParam();
    TempFolder program;
    TempFolder outside;
    const Scene scene{program.path(),
                      program / "Users",
                      program / "Users" / ".users-admin",
                      program / "Users" / "dario.ini",
                      users::journal::JournalOf(program / "Users" / "dario.ini"),
                      outside.path()};
    if (std::string_view(c.place->name) != "users_folder") {
        fs::create_directory(scene.users);
    }
    const fs::path link = c.place->arrange(scene);
    const fs::path target = c.kind->toFolder ? scene.outside : scene.outside / c.place->outsideFile;
    const std::map<std::string, std::string> before = Snapshot(scene.outside);
    const std::string why = c.kind->make(link, target);
    const MadeLink made(*c.kind, link);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    if (!IsReparse(link)) {
        GTEST_SKIP() << "Wine shows a host link to a file as that file: no Windows program under it can tell it is "
                        "a link";
    }
    std::optional<users::HeldUsersFolder> held;
    if (c.held) {
        held = users::HoldUsersFolder(users::UsersFolder(scene.program));
        ASSERT_EQ(held->refusal, users::UsersFolderRefusal::None);
    }

    c.place->check(scene, link);

    held.reset();
    EXPECT_TRUE(IsReparse(link)) << "the link was replaced";
    EXPECT_EQ(Snapshot(scene.outside), before) << "what the link leads to was changed";
}

INSTANTIATE_TEST_SUITE_P(Moves, LinkRefused, ::testing::ValuesIn(LinkCases()),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.place->name) + "_" + info.param.kind->name +
                                    (info.param.held ? "_held" : "");
                         });

// ---- A folder held open.

bool RefusedAsInUse(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

// Held without sharing its deletion, the folder can be neither renamed nor
// removed, nor a folder held through it; once let go, it can.
TEST(HeldFolder, CannotBeRenamedOrRemoved) {
    TempFolder root;
    const fs::path users = root / "server" / "Users";
    fs::create_directories(users / "empty");
    WriteBytes(users / "dario.ini", std::string(kProfile));
    platform::HeldFolder held;
    ASSERT_FALSE(platform::HoldFolder(users, held));
    platform::HeldFolder empty;
    ASSERT_FALSE(platform::HoldFolder(users / "empty", empty)) << "held through the folder held above it";
    EXPECT_EQ(held.Path(), users);
    const platform::FolderFacts facts = held.Facts();
    EXPECT_EQ(facts.owner, 0U);
    EXPECT_EQ(facts.group, 0U);
    EXPECT_FALSE(facts.groupMayWrite);
    EXPECT_FALSE(facts.othersMayWrite);
    EXPECT_FALSE(facts.gone);

    EXPECT_FALSE(::MoveFileExW(users.c_str(), (root / "server" / "Users-moved").c_str(), 0))
        << "the folder held was renamed";
    EXPECT_TRUE(RefusedAsInUse(::GetLastError())) << testing_support::SystemWords(::GetLastError());
    EXPECT_FALSE(::RemoveDirectoryW((users / "empty").c_str())) << "the folder held was removed";
    EXPECT_TRUE(fs::is_directory(users / "empty"));
    EXPECT_FALSE(empty.Facts().gone);
    const platform::ReadResult read = platform::ReadWholeFile(users / "dario.ini");
    EXPECT_EQ(read.failure, platform::Failure::None);
    EXPECT_EQ(read.bytes, kProfile);

    empty.Release();
    EXPECT_TRUE(::RemoveDirectoryW((users / "empty").c_str()))
        << "no longer held, yet not removed: " << testing_support::SystemWords(::GetLastError());
    held.Release();
    EXPECT_FALSE(held.IsHeld());
    EXPECT_TRUE(held.Path().empty());
    EXPECT_TRUE(held.Facts().gone) << "nothing held, nothing to tell";
    EXPECT_TRUE(::MoveFileExW(users.c_str(), (root / "server" / "Users-moved").c_str(), 0))
        << "no longer held, yet not renamed: " << testing_support::SystemWords(::GetLastError());
}

// Windows renames no folder above one held open either. Wine does; its
// server then finds the held folder's files by their old paths for some
// calls, which then fail, but no read through the held folder ever gives
// what stands at the old path now.
TEST(HeldFolder, AFolderAboveItIsNotRenamedOrLeadsNoReadElsewhere) {
    TempFolder root;
    const fs::path server = root / "server";
    const fs::path users = server / "Users";
    fs::create_directories(users);
    WriteBytes(users / "dario.ini", std::string(kProfile));
    platform::HeldFolder held;
    ASSERT_FALSE(platform::HoldFolder(users, held));
    const fs::path moved = root / "server-moved";
    if (!::MoveFileExW(server.c_str(), moved.c_str(), 0)) {
        EXPECT_TRUE(RefusedAsInUse(::GetLastError())) << testing_support::SystemWords(::GetLastError());
        EXPECT_EQ(ReadBytes(users / "dario.ini"), kProfile);
        return;
    }
    std::printf("this system renamed a folder above one held open (Wine does)\n");
    fs::create_directories(users);
    WriteBytes(users / "dario.ini", std::string(kOutsideProfile));
    WriteBytes(users / "decoy.ini", std::string(kOutsideProfile));
    const platform::ReadResult read = platform::ReadWholeFile(users / "dario.ini");
    EXPECT_NE(read.bytes, kOutsideProfile) << "the file at the old path was read";
    if (read.failure == platform::Failure::None) {
        EXPECT_EQ(read.bytes, kProfile);
    }
    for (const platform::FolderItem& item : platform::ListFolder(users, ".ini")) {
        EXPECT_NE(platform::DisplayName(item.name), "decoy.ini") << "the folder at the old path was listed";
    }
    EXPECT_EQ(ReadBytes(moved / "Users" / "dario.ini"), kProfile);
}

// A move of a hold hands the folder over; what was held before goes.
TEST(HeldFolder, MovesWithItsHolder) {
    TempFolder root;
    fs::create_directory(root / "a");
    fs::create_directory(root / "b");
    platform::HeldFolder first;
    platform::HeldFolder second;
    ASSERT_FALSE(platform::HoldFolder(root / "a", first));
    ASSERT_FALSE(platform::HoldFolder(root / "b", second));
    second = std::move(first);
    EXPECT_FALSE(first.IsHeld());
    EXPECT_EQ(second.Path(), root / "a");
    EXPECT_TRUE(::MoveFileExW((root / "b").c_str(), (root / "b2").c_str(), 0)) << "the folder let go is still held";
    EXPECT_FALSE(::MoveFileExW((root / "a").c_str(), (root / "a2").c_str(), 0)) << "the folder handed over was let go";
}

struct NoFolderCase {
    const char* name;
    void (*arrange)(const fs::path& folder);
    platform::Failure failure;
};

void PrintTo(const NoFolderCase& c, std::ostream* os) { *os << c.name; }

class NoFolderToHold : public ::testing::TestWithParam<NoFolderCase> {};

TEST_P(NoFolderToHold, IsRefusedWithWhy) {
    TempFolder root;
    const fs::path folder = root / "server" / "Users";
    GetParam().arrange(folder);
    platform::HeldFolder held;
    EXPECT_EQ(platform::HoldFolder(folder, held).failure, GetParam().failure);
    EXPECT_FALSE(held.IsHeld());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoFolderToHold,
    ::testing::Values(NoFolderCase{"nothing", [](const fs::path& f) { fs::create_directory(f.parent_path()); },
                                   platform::Failure::Missing},
                      NoFolderCase{"nothing_above", [](const fs::path&) {}, platform::Failure::FolderMissing},
                      NoFolderCase{"a_file",
                                   [](const fs::path& f) {
                                       fs::create_directory(f.parent_path());
                                       WriteBytes(f, "not a folder");
                                   },
                                   platform::Failure::NotAFile}),
    [](const ::testing::TestParamInfo<NoFolderCase>& info) { return std::string(info.param.name); });

// The account calls have nothing to do on Windows, whose file calls are
// checked against the process's own token.
TEST(ActingAccount, IsThisProcessOnWindows) {
    EXPECT_FALSE(platform::MayActAsOthers());
    EXPECT_EQ(platform::OwnAccount(), 0U);
    TempFolder folder;
    WriteBytes(folder / "a.ini", std::string(kProfile));
    platform::ActAs(platform::FileIdentity{1000, 1000});
    {
        const platform::IdentityScope acting;
        platform::OpenFile open;
        ASSERT_FALSE(platform::OpenExisting(folder / "a.ini", platform::OpenFor::Reading, open));
        platform::FileFacts facts;
        ASSERT_FALSE(platform::FactsOf(open, facts));
        EXPECT_EQ(facts.owner, 0U);
    }
    platform::ActAs(std::nullopt);
}

}  // namespace
#endif
