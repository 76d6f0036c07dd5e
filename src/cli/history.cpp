/*
 * Reads the journal's files into a list of changes, shows them, and undoes one of them.
 * ReadJournal takes the files in the order of JournalFiles and passes their lines to TakeLine,
 * which groups entries by change id and lets a later mark turn an earlier entry into one not done.
 * ShowHistory filters the changes by user and time and writes them as text or JSON. UndoChange
 * reduces one change to a single step for each user and field and writes the old values back.
 * Reading order matters throughout, as a mark refers back to entries already taken.
 */
#include "history.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "change_log.h"
#include "journal.h"
#include "platform.h"
#include "program_texts.h"
#include "quoting.h"
#include "value_changes.h"
#include "text_fold.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// ---- reading

const std::string* TextAt(const Json& object, const char* key) {
    // Null when the key is missing or holds no string. The pointer leads into `object`, which must
    // outlive it.
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// For keys a record may lack: a missing one reads the same as an empty one.
std::string TextOr(const Json& object, const char* key) {
    const std::string* text = TextAt(object, key);
    return text != nullptr ? *text : std::string();
}

// The name and both values must be strings, or the item is refused. `added` may be missing, and
// anything but true counts as false.
std::optional<JournalField> FieldOf(const Json& item) {
    if (!item.is_object()) {
        return std::nullopt;
    }
    const std::string* field = TextAt(item, "field");
    const std::string* before = TextAt(item, "before");
    const std::string* after = TextAt(item, "after");
    if (field == nullptr || before == nullptr || after == nullptr) {
        return std::nullopt;
    }
    const auto added = item.find("added");
    return JournalField{*field, *before, *after, added != item.end() && added->is_boolean() && added->get<bool>()};
}

// A new id goes to the end, so changes stay in the order their ids first appear. Callers use the
// reference at once, before another change can be added.
JournalChange& ChangeOf(Journal& journal, const std::string& id) {
    const auto it = std::find_if(journal.changes.begin(), journal.changes.end(),
                                 [&](const JournalChange& c) { return c.id == id; });
    if (it != journal.changes.end()) {
        return *it;
    }
    return journal.changes.emplace_back(JournalChange{id, {}});
}

// Marks the latest done entry of the user as not done; a mark with no
// entry before it still shows, as a change of that user that did not land.
void MarkNotDone(JournalChange& change, const std::string& user, const std::string& reason) {
    // Goes from the newest entry back and passes over those already marked, so two marks for a
    // user with two done entries undo the second entry first and then the first.
    for (auto it = change.entries.rbegin(); it != change.entries.rend(); ++it) {
        if (it->user == user && it->done) {
            it->done = false;
            it->reason = reason;
            return;
        }
    }
    // The entry gets no time, so Head passes over it and it never supplies the change's time,
    // author or program.
    JournalEntry entry;
    entry.user = user;
    entry.done = false;
    entry.reason = reason;
    change.entries.push_back(std::move(entry));
}

// One line into the journal; false when it is no record.
bool TakeLine(std::string_view line, Journal& journal) {
    // With exceptions turned off by the last argument, text that is no JSON gives a discarded
    // value instead of throwing.
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return false;
    }
    const std::string* id = TextAt(json, "id");
    const std::string* user = TextAt(json, "user");
    if (id == nullptr || user == nullptr) {
        return false;
    }
    // A record with this key is a mark, not a change, and the key must hold true. It is looked for
    // before `fields`, which a mark need not have.
    if (const auto notDone = json.find("notDone"); notDone != json.end()) {
        if (!notDone->is_boolean() || !notDone->get<bool>()) {
            return false;
        }
        MarkNotDone(ChangeOf(journal, *id), *user, TextOr(json, "reason"));
        return true;
    }
    const auto fields = json.find("fields");
    if (fields == json.end() || !fields->is_array()) {
        return false;
    }
    // Taken as done from the start; only a mark read later turns it round.
    JournalEntry entry{*user, TextOr(json, "time"), TextOr(json, "by"), TextOr(json, "program"), {}, true, {}};
    for (const Json& item : *fields) {
        std::optional<JournalField> field = FieldOf(item);
        // One bad field refuses the whole record. The entry joins the journal only after the loop,
        // so neither half an entry nor an empty change is left behind.
        if (!field) {
            return false;
        }
        entry.fields.push_back(std::move(*field));
    }
    ChangeOf(journal, *id).entries.push_back(std::move(entry));
    return true;
}

// ---- times

// `count` digits at `at` as a number, moving past them.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t count) {
    // `at` moves only on success. The callers ask for four digits at most, so the int cannot
    // overflow.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

// Moves past `c` when it is next, and otherwise leaves `at` where it was; this lets a caller try
// an optional part.
bool Take(std::string_view text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

// ---- output

bool IsSecret(const std::string& name) {
    // ParseField decides, so a name in other letter case is recognised too. What it says about an
    // unknown name is dropped here.
    std::string why;
    const std::optional<Field> field = ParseField(name, &why);
    return field && field->secret;
}

Json FieldJson(const JournalField& field) {
    // The password's change is told, but neither its old nor its new value is put out.
    if (IsSecret(field.field)) {
        return {{"field", field.field}, {"secret", true}};
    }
    Json json = {{"field", field.field}, {"before", field.before}, {"after", field.after}};
    if (field.added) {
        json["added"] = true;
    }
    return json;
}

Json EntryJson(const JournalEntry& entry) {
    Json json = {{"user", entry.user}, {"done", entry.done}};
    if (!entry.done) {
        json["reason"] = entry.reason;
    }
    // An array even when the entry has no fields, as for a mark that found no entry, so readers of
    // the JSON can count on the key.
    Json fields = Json::array();
    for (const JournalField& field : entry.fields) {
        fields.push_back(FieldJson(field));
    }
    json["fields"] = std::move(fields);
    return json;
}

std::string FieldLine(const std::string& user, const JournalField& field) {
    const std::string start = "  " + QuotedIfNeeded(user) + ": " + QuotedIfNeeded(field.field);
    if (IsSecret(field.field)) {
        return start + " changed";
    }
    return start + " " + Quoted(field.before) + " -> " + Quoted(field.after) + (field.added ? " (added)" : "");
}

// A change that holds nothing but marks has no head, and its line is the id alone.
std::string HeadLine(const JournalChange& change) {
    std::string line = "change " + QuotedIfNeeded(change.id);
    if (const JournalEntry* head = change.Head()) {
        line += "  " + QuotedIfNeeded(head->time) + "  by " + QuotedIfNeeded(head->by) + "  " +
                QuotedIfNeeded(head->program);
    }
    return line;
}

// `entries` are those the filter let through, while the head line comes from the whole change. The
// text is gathered first and put out in one piece.
void WriteText(const JournalChange& change, const std::vector<const JournalEntry*>& entries, Io& io) {
    std::string text = HeadLine(change) + '\n';
    for (const JournalEntry* entry : entries) {
        // Its values never landed, so the reason stands in their place.
        if (!entry->done) {
            text += "  " + QuotedIfNeeded(entry->user) + ": not done: " + QuotedIfNeeded(entry->reason) + '\n';
            continue;
        }
        for (const JournalField& field : entry->fields) {
            text += FieldLine(entry->user, field) + '\n';
        }
    }
    io.Out() << text;
}

Json ChangeJson(const JournalChange& change, const std::vector<const JournalEntry*>& entries) {
    // The head is taken from the whole change, so time, author and program are right even when the
    // filter dropped the entry they come from. Without a head they are empty strings and the keys
    // stay.
    const JournalEntry* head = change.Head();
    Json json = {{"id", change.id},
                 {"time", head != nullptr ? head->time : ""},
                 {"by", head != nullptr ? head->by : ""},
                 {"program", head != nullptr ? head->program : ""}};
    Json users = Json::array();
    for (const JournalEntry* entry : entries) {
        users.push_back(EntryJson(*entry));
    }
    json["users"] = std::move(users);
    return json;
}

// The journal's user names the filter's words stand for: a user in the
// folder by its entry's name; one that is gone by its name in the journal,
// exactly, else ignoring ASCII case.
std::set<std::string> NamesOf(const Server& server, const std::vector<std::string>& words, const Journal& journal) {
    // A set, as one user usually appears in many entries.
    std::set<std::string> inJournal;
    for (const JournalChange& change : journal.changes) {
        for (const JournalEntry& entry : change.entries) {
            inJournal.insert(entry.user);
        }
    }
    std::set<std::string> names;
    for (const std::string& word : words) {
        // The folder comes first: a word that finds a user there is turned into the entry's name,
        // and the journal's names are not tried for it.
        if (const UserMatch match = FindUser(server, word); match.entry != nullptr) {
            names.insert(match.entry->name);
        } else if (inJournal.count(word) != 0) {
            names.insert(word);
        } else {
            // May add several names that differ only in case, or none, in which case the word
            // selects nothing.
            std::copy_if(inJournal.begin(), inJournal.end(), std::inserter(names, names.end()),
                         [&](const std::string& name) { return SameAsciiCase(name, word); });
        }
    }
    return names;
}

// A change without a head, or whose time cannot be parsed, is left out, since it cannot be placed.
// A time equal to `since` is included.
bool AtOrAfter(const JournalChange& change, const JournalTime& since) {
    const JournalEntry* head = change.Head();
    if (head == nullptr) {
        return false;
    }
    const std::optional<JournalTime> time = ParseJournalTime(head->time);
    return time && *time >= since;
}

// The journal, its skipped lines warned about; nothing when it could not be read.
std::optional<Journal> LoadJournal(const Server& server, Io& io) {
    Journal journal = ReadJournal(server.usersFolder);
    // Warnings are given before the failure is looked at, so those from files read earlier are not
    // lost.
    for (const std::string& warning : journal.warnings) {
        io.Warn(warning);
    }
    // A journal read in part is not used: a mark further on could turn round an entry that still
    // looks done.
    if (!journal.failure.empty()) {
        io.Fail(journal.failure);
        return std::nullopt;
    }
    return journal;
}

// ---- undo

// What one user's values go back to: for each field, its value before the
// change's first write and after its last.
struct Restore {
    Field field;
    std::string before;
    std::string after;
};

// One user's part of a change as the journal names it, each field once, before the names are
// parsed.
struct UserRestore {
    std::string user;
    std::vector<JournalField> fields;
};

// Users and fields keep the order in which they first appear. Entries not done are left out, as
// they wrote nothing to take back; a user with no other entries does not appear at all.
std::vector<UserRestore> DoneByUser(const JournalChange& change) {
    std::vector<UserRestore> users;
    for (const JournalEntry& entry : change.entries) {
        if (!entry.done) {
            continue;
        }
        auto user = std::find_if(users.begin(), users.end(), [&](const UserRestore& u) { return u.user == entry.user; });
        if (user == users.end()) {
            user = users.insert(users.end(), UserRestore{entry.user, {}});
        }
        for (const JournalField& field : entry.fields) {
            auto known = std::find_if(user->fields.begin(), user->fields.end(),
                                      [&](const JournalField& f) { return f.field == field.field; });
            if (known == user->fields.end()) {
                user->fields.push_back(field);
            } else {
                // Only `after` moves on, while `before` stays that of the first write: "1" to "5"
                // and then "5" to "9" become one step from "1" to "9".
                known->after = field.after;
            }
        }
    }
    return users;
}

std::string ConflictLine(const std::string& user, const Restore& restore, const std::string& now) {
    const std::string start = QuotedIfNeeded(user) + ": " + restore.field.name + " was changed since";
    const std::string end = "; not restored (--force restores it)";
    // For the password the line says only that it changed, without either value.
    if (restore.field.secret) {
        return start + end;
    }
    return start + ": the file holds " + Quoted(now) + ", the change wrote " + Quoted(restore.after) + end;
}

// One field name that ParseField does not know refuses the whole user, so no user is restored in
// part for that reason.
std::optional<std::vector<Restore>> RestoresOf(const UserRestore& user, Io& io) {
    std::vector<Restore> restores;
    for (const JournalField& field : user.fields) {
        std::string why;
        std::optional<Field> known = ParseField(field.field, &why);
        if (!known) {
            io.Fail(QuotedIfNeeded(user.user) + ": the journal names a field that is none: " + why);
            return std::nullopt;
        }
        restores.push_back({std::move(*known), field.before, field.after});
    }
    // Back into the order the windows write in; the journal's order may differ when a change has
    // several entries.
    std::stable_sort(restores.begin(), restores.end(),
                     [](const Restore& a, const Restore& b) { return a.field.order < b.field.order; });
    return restores;
}

// A user that fails is reported and left, and UndoChange goes on to the next one.
void UndoUser(const Server& server, const UserRestore& user, const ChangeOptions& options, bool force, ChangeLog& log,
              Io& io) {
    const UserMatch match = FindUser(server, user.user);
    if (match.entry == nullptr) {
        io.Fail(match.failure);
        return;
    }
    const std::optional<std::vector<Restore>> restores = RestoresOf(user, io);
    if (!restores) {
        return;
    }
    std::vector<users::ValueChange> changes;
    // `changes` keeps the order of `restores`, so an index in the outcome leads back to its
    // Restore. Without `force` each change carries the value the journal says was written, to be
    // compared with the file's; with it none is given.
    for (const Restore& r : *restores) {
        // Not as a flag: the ban's exact text comes back, "01" as "01".
        changes.push_back({r.field.section, r.field.readKey, r.field.writtenKey, r.before, false, r.field.secret,
                           force ? std::nullopt : std::optional<std::string>(r.after)});
    }
    const users::ChangeOutcome outcome = users::ChangeValues(server.FileOf(*match.entry), changes, options.dryRun);
    if (!outcome.status) {
        io.Fail(texts::SaveFailed(QuotedIfNeeded(match.entry->name), outcome.status.reason));
        return;
    }
    // A warning can come with a status that succeeded, so the results below are still reported.
    if (!outcome.status.warning.empty()) {
        io.Warn(QuotedIfNeeded(match.entry->name) + ": " + outcome.status.warning);
    }
    io.Renamed(outcome.status);
    // `now` is what the file holds in place of the value the change wrote.
    for (const auto& [index, now] : outcome.conflicts) {
        io.Fail(ConflictLine(match.entry->name, (*restores)[index], now));
    }
    // As the other writing commands say what they changed.
    for (const auto& [index, now] : outcome.changed) {
        // The undo is itself logged as a change, from what the file held to the old value.
        const Restore& restore = (*restores)[index];
        log.Changed(*match.entry, restore.field, now, restore.before);
    }
    // Said only when nothing was changed and nothing refused; a conflict has had its own line
    // above.
    if (outcome.changed.empty() && outcome.conflicts.empty()) {
        log.Unchanged(*match.entry);
    }
}

}  // namespace

// The first entry with a time, which passes over entries made from a mark alone. Null when there
// is none, so callers must check.
const JournalEntry* JournalChange::Head() const {
    const auto it = std::find_if(entries.begin(), entries.end(), [](const JournalEntry& e) { return !e.time.empty(); });
    return it != entries.end() ? &*it : nullptr;
}

// In each folder the files set aside come first, oldest first, and the current one last. Lines are
// thus read in the order they were written, which MarkNotDone needs to find the entry a mark
// belongs to.
std::vector<fs::path> JournalFiles(const fs::path& usersFolder) {
    std::vector<fs::path> files;
    for (const fs::path& folder : users::journal::JournalFolders(usersFolder)) {
        std::vector<std::string> setAside;
        bool current = false;
        // Whatever stands at a journal's name is listed: its read refuses
        // what is no journal, with a warning, rather than pass it over.
        for (const fs::path::string_type& native : users::platform::FolderNames(folder)) {
            const std::string name = users::platform::DisplayName(native);
            if (users::journal::IsSetAsideName(name)) {
                setAside.push_back(name);
            }
            // Only noted here and added after the loop, since the folder may list the current file
            // before those set aside.
            current = current || name == users::journal::kFileName;
        }
        // Their names sort in the order they were set aside.
        std::sort(setAside.begin(), setAside.end());
        for (const std::string& name : setAside) {
            files.push_back(folder / fs::u8path(name));
        }
        if (current) {
            files.push_back(folder / users::journal::kFileName);
        }
    }
    return files;
}

namespace {

// A shift by 20 divides by 1,048,576 and rounds down: 3,145,728 bytes give "3 MiB".
std::string Mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A bad line costs a warning and nothing more; the lines after it are still taken.
void TakeJournalLine(std::string_view fileName, const users::journal::Line& line, Journal& journal) {
    const std::string where = std::string(fileName) + " line " + std::to_string(line.number);
    if (line.tooLong) {
        journal.warnings.push_back(where + " is longer than " + Mebibytes(users::journal::kMaxLineBytes) +
                                   ", longer than any record, and was skipped");
        return;
    }
    // Blank lines are passed over without a warning, including the lone "\r" left by a Windows
    // line end.
    if (line.text.find_first_not_of(" \t\r") == std::string_view::npos) {
        return;
    }
    if (!TakeLine(line.text, journal)) {
        journal.warnings.push_back(where + " is incomplete or malformed and was skipped");
    }
}

// Reads one journal file into `journal`; false when it could not be read.
bool ReadJournalFile(const fs::path& file, const std::string& name, Journal& journal) {
    using users::platform::Failure;
    // The lines go into `journal` while the file is read, so some may already be there when the
    // fault is looked at.
    const users::journal::LinesRead read = users::journal::ReadLines(
        file, [&](const users::journal::Line& line) { TakeJournalLine(name, line, journal); });
    // Only the default case sets `failure` and stops the reading. The cases named here leave out
    // one file and let the others be read, so a new kind of failure stops it until it gets a case.
    switch (read.fault.failure) {
        case Failure::None:
            break;
        case Failure::Missing:
            return true;  // set aside since it was listed: read under its new name, or moved away
        case Failure::Link:
            journal.warnings.push_back(name + " is a link and was skipped: a journal is never read through one");
            return true;
        case Failure::NotAFile:
            journal.warnings.push_back(name + " is no regular file (a folder, a pipe or a device) and was skipped");
            return true;
        default:
            journal.failure = "the journal " + name + " could not be read" +
                              (read.fault.detail.empty() ? std::string() : ": " + read.fault.detail);
            return false;
    }
    if (read.cut) {
        journal.warnings.push_back(name + " goes on past " + Mebibytes(users::journal::kMaxReadBytes) +
                                   ", more than any journal holds: the rest was skipped");
    }
    return true;
}

}  // namespace

Journal ReadJournal(const fs::path& usersFolder) {
    Journal journal;
    // Named from the server folder: the two places hold files of one name.
    const fs::path serverFolder = users::journal::JournalFolders(usersFolder).front();
    for (const fs::path& file : JournalFiles(usersFolder)) {
        // With '/' between the folders on every system, in UTF-8.
        const std::string name = users::platform::DisplayName(
            file.lexically_relative(serverFolder).generic_string<fs::path::value_type>());
        // Stops at the first file that could not be read; `failure` tells the caller that the
        // journal is not whole.
        if (!ReadJournalFile(file, name, journal)) {
            return journal;
        }
    }
    return journal;
}

// Takes YYYY-MM-DD, then optionally "T" with hours and minutes, then seconds, then milliseconds;
// parts left out are zero. "T10:30:15.250" adds 37,815,250 milliseconds to the day's midnight.
std::optional<JournalTime> ParseJournalTime(std::string_view text) {
    using namespace std::chrono;
    std::size_t at = 0;
    // The parts are read one after another and checked together below: a step that fails leaves
    // `at` alone, so the later ones do no harm.
    const std::optional<int> y = Digits(text, at, 4);
    const bool dashes = Take(text, at, '-');
    const std::optional<int> m = Digits(text, at, 2);
    const bool dash = Take(text, at, '-');
    const std::optional<int> d = Digits(text, at, 2);
    if (!y || !dashes || !m || !dash || !d) {
        return std::nullopt;
    }
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    // Digits only limits the length; this refuses a month 13 or a 30 February.
    if (!date.ok()) {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milli = 0;
    if (Take(text, at, 'T')) {
        const std::optional<int> h = Digits(text, at, 2);
        const bool colon = Take(text, at, ':');
        const std::optional<int> mi = Digits(text, at, 2);
        if (!h || !colon || !mi || *h > 23 || *mi > 59) {
            return std::nullopt;
        }
        hour = *h;
        minute = *mi;
        if (Take(text, at, ':')) {
            const std::optional<int> s = Digits(text, at, 2);
            // A leap second written as 60 is refused.
            if (!s || *s > 59) {
                return std::nullopt;
            }
            second = *s;
            if (Take(text, at, '.')) {
                // Exactly three digits: ".5" fails here, and of ".2500" the last zero is left over
                // and refused at the end.
                const std::optional<int> ms = Digits(text, at, 3);
                if (!ms) {
                    return std::nullopt;
                }
                milli = *ms;
            }
        }
        // Optional, and only after a time of day. With or without it the time is taken as UTC.
        Take(text, at, 'Z');
    }
    // Anything left over makes the whole text no time.
    if (at != text.size()) {
        return std::nullopt;
    }
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli);
}

void ShowHistory(const Server& server, const HistoryOptions& options, Io& io) {
    const std::optional<Journal> journal = LoadJournal(server, io);
    if (!journal) {
        return;
    }
    const std::set<std::string> names = NamesOf(server, options.users, *journal);
    std::optional<JsonArrayWriter> array;
    if (options.json) {
        array.emplace(io);
    }
    for (const JournalChange& change : journal->changes) {
        if (options.since && !AtOrAfter(change, *options.since)) {
            continue;
        }
        std::vector<const JournalEntry*> entries;
        // The pointers lead into `journal`, which lives until the function returns.
        for (const JournalEntry& entry : change.entries) {
            // Asks whether words were given, not whether names were found: words that match nobody
            // must show nothing, not everything.
            if (options.users.empty() || names.count(entry.user) != 0) {
                entries.push_back(&entry);
            }
        }
        if (entries.empty()) {
            continue;
        }
        if (array) {
            array->Add(ChangeJson(change, entries));
        } else {
            WriteText(change, entries, io);
        }
        // Once the output is gone, the remaining changes would be written for no one.
        if (io.OutputLost()) {
            return;
        }
    }
}

void UndoChange(const Server& server, const std::string& id, const ChangeOptions& options, bool force, Io& io) {
    const std::optional<Journal> journal = LoadJournal(server, io);
    if (!journal) {
        return;
    }
    // The id must match exactly, letter case included.
    const auto change = std::find_if(journal->changes.begin(), journal->changes.end(),
                                     [&](const JournalChange& c) { return c.id == id; });
    if (change == journal->changes.end()) {
        io.Fail("no change " + QuotedIfNeeded(id) + " in the journal");
        return;
    }
    const std::vector<UserRestore> users = DoneByUser(*change);
    // The change is in the journal, but each of its entries is marked not done.
    if (users.empty()) {
        io.Fail("the change " + QuotedIfNeeded(id) + " was never made: there is nothing to undo");
        return;
    }
    ChangeLog log(io, options);
    for (const UserRestore& user : users) {
        UndoUser(server, user, options, force, log, io);
        // Looked at between users, so one user's undo is complete before the loop stops; users
        // already restored stay restored.
        if (io.OutputLost()) {
            return;
        }
    }
}

}  // namespace cli
