// The change journal of a users folder, read back: the changes listed, and
// one change taken back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "output.h"
#include "server.h"

namespace cli {

using JournalTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct JournalField {
    std::string field;  // "Email", "Char2.HP"
    std::string before;
    std::string after;
    bool added = false;  // the key was not in the file before
};

// One user file's part of a change.
struct JournalEntry {
    std::string user;
    std::string time;
    std::string by;
    std::string program;
    std::vector<JournalField> fields;
    bool done = true;
    std::string reason;  // not done: why
};

// Every line of one id, in the order of the lines.
struct JournalChange {
    std::string id;
    std::vector<JournalEntry> entries;

    // The first entry that carries the time and who made it, if any.
    [[nodiscard]] const JournalEntry* Head() const;
};

struct Journal {
    std::vector<JournalChange> changes;  // in the order of each id's first line
    std::vector<std::string> warnings;   // lines that were skipped
    std::string failure;                 // not empty: a journal file could not be read
};

// The journal files of a users folder in the order to read them, each
// name that is there, whatever stands at it: those of the server folder,
// where earlier versions kept them, then those of the work folder; in each,
// the ones set aside by name, then the current one.
[[nodiscard]] std::vector<std::filesystem::path> JournalFiles(const std::filesystem::path& usersFolder);

// Skips with a warning what is no journal at a journal's name (a link, a
// folder, a pipe, a device), a line past the reader's bound and what lies
// past a file's bound, as a line that is no record.
[[nodiscard]] Journal ReadJournal(const std::filesystem::path& usersFolder);

// An ISO 8601 time in UTC: 2026-12-31, 2026-12-31T17:06, 2026-12-31T17:06:00
// or with milliseconds, each optionally ending in Z; nothing for any other text.
[[nodiscard]] std::optional<JournalTime> ParseJournalTime(std::string_view text);

struct HistoryOptions {
    std::vector<std::string> users;  // empty: every user
    std::optional<JournalTime> since;
    bool json = false;
};

void ShowHistory(const Server& server, const HistoryOptions& options, Io& io);

// Takes back the change `id`: each value goes back to what it was before,
// where the file still holds what the change wrote (or always, with `force`).
void UndoChange(const Server& server, const std::string& id, const ChangeOptions& options, bool force, Io& io);

}  // namespace cli
