// The change journal: every change this program makes to a user file is
// recorded, before the file is replaced, in the work folder of saves inside
// Users (where whoever may save a user file may append), one JSON object a
// line, so that it can be listed and taken back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "profile.h"
#include "status.h"

namespace users::journal {

inline constexpr std::string_view kFileName = "users_admin_journal.jsonl";
// Past this size the journal is set aside as
// users_admin_journal.<yyyymmddThhmmssZ>-<number>.jsonl and a new one begun;
// the older files are kept.
inline constexpr std::uint64_t kRotateBytes = 16 * 1024 * 1024;

// Bounds of a read of a journal file, far past any the program writes (a
// record of every value of a user is well under the line's; a journal is set
// aside at kRotateBytes), so that whatever else stands at a journal's name
// costs a bounded time and memory: a longer line is skipped, and so is what
// lies past the file's bound.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxReadBytes = 64 * 1024 * 1024;

// One line of a journal file, without its line end; `text` is empty for a
// line past kMaxLineBytes, which is skipped.
struct Line {
    std::size_t number = 0;  // from 1
    std::string_view text;
    bool tooLong = false;
};

struct LinesRead {
    platform::Fault fault;  // the file could not be opened or read on: Link, NotAFile, ...
    bool cut = false;       // it goes on past kMaxReadBytes, which was not read
};

// Reads a journal file line by line, handing each line to `take` in turn: a
// regular file only, never through a link at its name, never waiting on a
// pipe, at most kMaxReadBytes of it. A last line without its line end (torn
// by a kill) is handed over too, unless the read stopped at the bound.
[[nodiscard]] LinesRead ReadLines(const std::filesystem::path& file, const std::function<void(const Line&)>& take);

// Whether `name` is that of a journal set aside. Such names sort as text in
// the order the journals were set aside.
[[nodiscard]] bool IsSetAsideName(std::string_view name);

// One change, or all the changes of one run, share an id.
enum class Grouping { EachSave, WholeRun };

// Journaling is on for the rest of the process: each save that changes a
// user file is recorded as made by `program`, or the save fails.
void Start(std::string program, Grouping grouping);
[[nodiscard]] bool Started();
// Journaling off again; for measuring what it costs, nothing else.
void Stop();

// The journal of the users folder that holds `userFile`, in its work folder.
[[nodiscard]] std::filesystem::path JournalOf(const std::filesystem::path& userFile);
// The folders that hold the journal files of `usersFolder`, the older first:
// the server folder beside it, where earlier versions kept them (read still,
// never written), then the one JournalOf names.
[[nodiscard]] std::vector<std::filesystem::path> JournalFolders(const std::filesystem::path& usersFolder);

struct FieldChange {
    std::string field;  // "Email", "Char2.HP"
    std::string before;
    std::string after;
    bool added = false;  // the key was not in the file before
};

// What a change of the file's bytes does to the account's and the slots'
// values, as reads give them: the values that read otherwise afterwards.
[[nodiscard]] std::vector<FieldChange> Differences(const ProfileText& before, const ProfileText& after);

// The id of the change a save is part of: its own, or the run's.
[[nodiscard]] std::string ChangeId();

// Appends the record of a change of `userFile`, nothing when no value
// changes, and starts its flush to the disk (of the journal's name too, when
// it is new), making the work folder when it is missing. A failure means
// the change must not be made.
[[nodiscard]] Status Record(const std::string& id, const std::filesystem::path& userFile,
                            const std::vector<FieldChange>& fields);
// Why a record of a change of `userFile` could not be written, as Record
// would fail; success when it could: for a dry run, which writes nothing.
[[nodiscard]] Status CheckRecordable(const std::filesystem::path& userFile);
// Waits until the last record this thread made is on the disk: the change
// may be put in place only once it is.
[[nodiscard]] Status Flushed();

// Marks the change `id` of `userFile` as not made.
void NotDone(const std::string& id, const std::filesystem::path& userFile, std::string_view reason);

// Whether the file holds every value a record wrote.
[[nodiscard]] bool Holds(const ProfileText& text, const std::vector<FieldChange>& fields);

// For a save of `userFile` in change `id` that was killed part way: marks
// its record not done when the file does not hold what it wrote. Nothing
// when the journal has no such record, or it is marked already.
void MarkCutShort(const std::string& id, const std::filesystem::path& userFile);

// A JSON string of UTF-8 text, with its quotes.
[[nodiscard]] std::string JsonString(std::string_view text);

}  // namespace users::journal
