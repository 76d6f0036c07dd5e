// Reading a user file and changing it in one atomic step, beside a server
// that writes the same files without any lock. The sequence is written once
// here; platform.h gives it the system's primitives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace users {

// A user file as read: its bytes in the form the profile reader takes (a
// UTF-16 file is handed over as UTF-8 behind its mark).
using platform::ReadResult;

// Reads the whole file once; nothing is changed but that an interrupted
// in-place save of it is settled first. The bytes go into `reuse`'s memory.
[[nodiscard]] ReadResult ReadUserFile(const std::filesystem::path& file, std::string reuse = {});

// As ReadUserFile for a file a listing found, by its bare name in a folder
// held open (the listing settled the folder's interrupted saves).
[[nodiscard]] ReadResult ReadListedFile(const platform::FolderHandle& folder,
                                        const std::filesystem::path::string_type& name, std::string reuse = {});

// Settles every interrupted save in the users folder: each file an in-place
// save was cutting short is completed or left as the server wrote it, each
// file left aside put back, and what killed saves left is removed. Done by
// the listing, before any file is read.
void SettleInterruptedSaves(const std::filesystem::path& usersFolder);

// Told of each tagged save found killed part way, with its tag and the user
// file it was saving, once what it left is removed (by a listing, by a
// save in its folder, or by a read or save of that file that settles it).
using CutShortHandler = std::function<void(const std::string& tag, const std::filesystem::path& file)>;
void SetCutShortHandler(CutShortHandler handler);

// What an edit makes of the file as it was just read: true with the new
// bytes in `next`, or false, which ends the update without writing. It may
// be called again on bytes the server wrote meanwhile.
using Editor = std::function<bool(const ReadResult& current, std::string& next)>;

// Memory that updates lend each other: the bytes read, the bytes made, and
// the bytes a swap displaced.
struct UpdateSpares {
    std::string current;
    std::string next;
    std::string displaced;
};

struct UpdateResult {
    platform::Failure failure = platform::Failure::None;
    bool whileReading = false;  // the failure came from reading the file
    std::string detail;         // the system's words, where the system gave the failure
    std::uint64_t size = 0;     // the file's size (TooLarge)
    bool written = false;       // the file now holds the edit's bytes
    bool renamed = false;       // the file system could only rename the new file over the old one
};

// Changes a file in one atomic step. Waits a few seconds at most for this
// program's other writers of the file, reads it, hands it to `editor` (a
// missing file as Failure::Missing) and puts the bytes it gives in place:
// a flushed new file is swapped in, and the file it displaced is compared
// with the bytes read; when the server wrote meanwhile, the edit is made
// again on what it wrote and swapped in again. Where a new file could not
// keep what the old one carries, the file is written in place behind a
// flushed journal that any later read, listing or save settles. A link is
// refused, never followed; on failure the file is as it was. With CheckOnly
// everything up to the write is done and nothing is written.
enum class UpdateMode { Replace, CheckOnly };
// Called once the new bytes are on the disk, just before they take the
// file's place; a fault stops the save there, the file as it was.
using BeforeSwap = std::function<platform::Fault()>;
// `tag` names the save in the files it makes on the way (letters, digits
// and dashes), so that a save killed part way can be told by its tag.
[[nodiscard]] UpdateResult UpdateFile(const std::filesystem::path& file, const Editor& editor,
                                      UpdateSpares* spares = nullptr, UpdateMode mode = UpdateMode::Replace,
                                      const BeforeSwap& beforeSwap = {}, std::string_view tag = {});

// The folder, inside the users folder, that holds the hidden files of saves.
[[nodiscard]] std::filesystem::path WorkFolderOf(const std::filesystem::path& userFile);

// The users folder's work folder, made first with `make`, ready for use:
// a real folder of the users folder's owner (or of whoever runs this) that
// other accounts cannot change, Failure::UnsafeFolder otherwise. Where the
// users folder is held (NoteHeldUsersFolder), the work folder is held too,
// once, and every later use goes through it.
[[nodiscard]] platform::Fault ReadyWorkFolder(const std::filesystem::path& usersFolder, bool make);

// A users folder a holder keeps open, with its owner when it was held and
// whether file calls act as that owner, and its end: its work folder is
// held for as long.
void NoteHeldUsersFolder(const std::filesystem::path& usersFolder, std::uint32_t owner, bool acting);
void ForgetHeldUsersFolder(const std::filesystem::path& usersFolder);

// While one lives, the waits of this process for locks and writers share
// one allowance, kLockWait, and once it is spent each waits a moment only:
// a command that saves many held files waits a few seconds in all, not a
// few seconds a file.
class SharedWaits {
public:
    SharedWaits();
    SharedWaits(const SharedWaits&) = delete;
    SharedWaits& operator=(const SharedWaits&) = delete;
    ~SharedWaits();
};

// The tests' seams: `beforeSwap` runs once the new bytes are on the disk,
// before the file is read again for a last look (in place: before the file
// is written); `afterSwap` once they have taken the file's place, before the
// displaced file is looked at; `waitingForWriters` when a writer of the
// displaced file is waited for; `afterRead` once the file is read under its
// lock, before the edit; `whileHeld` while writers are held off, after that
// last look and just before the swap. `exchangeRefused` makes every swap take the plain
// rename of a file system that cannot exchange, `leasesUnavailable` makes
// every look for writers find that the system cannot tell, `inPlace` makes
// every save take the in-place write.
struct UpdateHooks {
    std::function<void()> beforeSwap = {};
    std::function<void()> afterSwap = {};
    std::function<void()> waitingForWriters = {};
    std::function<void()> afterRead = {};
    std::function<void()> whileHeld = {};
    bool exchangeRefused = false;
    bool leasesUnavailable = false;
    bool inPlace = false;  // every save writes in place, as where a new file cannot keep the old one's owner
};
void SetUpdateHooks(UpdateHooks hooks);

}  // namespace users
