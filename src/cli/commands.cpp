#include "commands.h"

#include <csv.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "change_log.h"
#include "find_query.h"
#include "ordered_run.h"
#include "json_number.h"
#include "program_texts.h"
#include "user_document.h"
#include "user_view.h"

namespace cli {
namespace {

std::string_view Masked(const ShownValue& shown, bool showPassword) {
    return shown.field->secret && !showPassword ? kMaskedPassword : std::string_view(shown.value);
}

// Whether a value goes into JSON or CSV: the password only when asked for.
// No mask is ever written as a value, so what is exported can be applied
// back without touching a password.
bool Exported(const ShownValue& shown, bool showPassword) { return !shown.field->secret || showPassword; }

// The JSON of a user under the fields' own key spelling, written straight
// as the compact text nlohmann-json dumps for it: an export of many users
// builds no tree of nodes.
void AppendValues(std::string& out, const std::vector<ShownValue>& values, bool showPassword) {
    out += '{';
    bool first = true;
    for (const ShownValue& shown : values) {
        if (!Exported(shown, showPassword)) {
            continue;
        }
        out += first ? "" : ",";
        first = false;
        AppendJsonString(out, shown.field->readKey);
        out += ':';
        AppendJsonString(out, shown.value);
    }
    out += '}';
}

void UserJsonText(const users::UserEntry& entry, const UserView& view, bool showPassword, std::string& out) {
    out += "{\"user\":";
    AppendJsonString(out, entry.name);
    out += view.banned ? ",\"banned\":true,\"account\":" : ",\"banned\":false,\"account\":";
    AppendValues(out, view.account, showPassword);
    if (!view.slots.empty()) {
        out += ",\"slots\":[";
        for (const users::CharacterSlot slot : users::kCharacterSlots) {
            out += slot.Number() == 1 ? "{\"slot\":" : ",{\"slot\":";
            out += std::to_string(slot.Number());
            out += SlotName(view, slot).empty() ? ",\"inUse\":false,\"values\":" : ",\"inUse\":true,\"values\":";
            AppendValues(out, view.slots[static_cast<std::size_t>(slot.Number() - 1)], showPassword);
            out += '}';
        }
        out += ']';
    }
    out += '}';
}

void ShowSection(std::ostream& out, std::string_view section, const std::vector<ShownValue>& values,
                 bool showPassword) {
    out << '[' << section << "]\n";
    for (const ShownValue& shown : values) {
        const std::string_view value = Masked(shown, showPassword);
        out << shown.fileKey << '=' << (shown.field->secret && !showPassword ? std::string(value) : QuotedIfNeeded(value))
            << '\n';
    }
}

// The entry the user names, or a failure counted.
const users::UserEntry* Resolve(const Server& server, const std::string& user, Io& io) {
    const UserMatch match = FindUser(server, user);
    if (match.entry == nullptr) {
        io.Fail(match.failure);
    }
    return match.entry;
}

enum class ChangeResult { Changed, Unchanged, Failed };

// Users of a bulk change saved at the same time: enough for their flushes
// to the disk to overlap, few enough not to crowd out the server.
// On Windows one at a time: there, saves of different files at once now and
// then fail on a lock violation (seen under Wine), which is not yet
// understood.
#ifdef _WIN32
constexpr std::size_t kSavesAtOnce = 1;
#else
constexpr std::size_t kSavesAtOnce = 8;
#endif

std::string Counted(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// One user's assignments as one atomic change of the file as it is now.
// One user's change, made: the assignments in write order and what came of them.
struct MadeChange {
    std::vector<Assignment> ordered;
    users::ChangeOutcome outcome;
};

// One user's assignments as one atomic change of the file as it is now.
MadeChange MakeChange(const Server& server, const users::UserEntry& entry, const std::vector<Assignment>& assignments,
                      bool dryRun) {
    MadeChange made{InWriteOrder(assignments), {}};
    made.outcome = users::ChangeValues(server.FileOf(entry), ChangesOf(made.ordered), dryRun);
    return made;
}

// Says what the change did.
ChangeResult Report(const users::UserEntry& entry, const MadeChange& made, ChangeLog& log, Io& io) {
    const users::ChangeOutcome& outcome = made.outcome;
    if (!outcome.status) {
        io.Fail(texts::SaveFailed(QuotedIfNeeded(entry.name), outcome.status.reason));
        return ChangeResult::Failed;
    }
    if (!outcome.status.warning.empty()) {
        io.Warn(QuotedIfNeeded(entry.name) + ": " + outcome.status.warning);
    }
    io.Renamed(outcome.status);
    if (outcome.changed.empty()) {
        log.Unchanged(entry);
        return ChangeResult::Unchanged;
    }
    for (const auto& [index, before] : outcome.changed) {
        log.Changed(entry, made.ordered[index].field, before, made.ordered[index].value);
    }
    return ChangeResult::Changed;
}

ChangeResult ChangeUser(const Server& server, const users::UserEntry& entry, const std::vector<Assignment>& assignments,
                        bool dryRun, ChangeLog& log, Io& io) {
    return Report(entry, MakeChange(server, entry, assignments, dryRun), log, io);
}

bool NeedsCsvQuotes(std::string_view value) {
    return value.find_first_of(",\"\r\n") != std::string_view::npos ||
           (!value.empty() &&
            (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'));
}

// Appends one field to a CSV row.
void CsvField(std::string& row, std::string_view value, bool first = false) {
    if (!first) {
        row += ',';
    }
    if (!NeedsCsvQuotes(value)) {
        row += value;
        return;
    }
    const std::size_t at = row.size();
    row.resize(at + csv_write(nullptr, 0, value.data(), value.size()));
    csv_write(row.data() + at, row.size() - at, value.data(), value.size());
}

// Rows are made whole in memory and written at once: many small writes to
// a stream cost more than the values themselves.
void EndCsvRow(std::string& row, const ExportOptions& options) { row += options.lf ? "\n" : "\r\n"; }

// The header row, line end included: the fields' names.
std::string CsvHeader(const ExportOptions& options) {
    std::string row;
    CsvField(row, "user", true);
    for (const Field& field : AccountFields()) {
        if (!field.secret || options.showPassword) {
            CsvField(row, field.name);
        }
    }
    if (options.characters) {
        for (const users::CharacterSlot slot : users::kCharacterSlots) {
            for (const Field& field : SlotFields(slot)) {
                CsvField(row, field.name);
            }
        }
    }
    EndCsvRow(row, options);
    return row;
}

// One user's row, line end included, appended to `row`.
void CsvRow(const users::UserEntry& entry, const UserView& view, const ExportOptions& options, std::string& row) {
    CsvField(row, entry.name, true);
    for (const ShownValue& shown : view.account) {
        if (Exported(shown, options.showPassword)) {
            CsvField(row, shown.value);
        }
    }
    for (const std::vector<ShownValue>& slot : view.slots) {
        for (const ShownValue& shown : slot) {
            CsvField(row, shown.value);
        }
    }
    EndCsvRow(row, options);
}

// The password mask as a value is what `show` printed, not a password.
std::string MaskProblem(const Field& field, std::string_view value, bool literal) {
    if (field.secret && value == kMaskedPassword && !literal) {
        return std::string(field.name) + "=" + std::string(kMaskedPassword) +
               " is the mask shown in place of a password: give --literal to store it as the password";
    }
    return {};
}


// What one user gave a bulk pass: its output, or why it could not be read.
struct UserResult {
    std::string text;
    std::string failure;
    std::string warning;  // read, but the reader should know this
    bool matched = false;

    void Clear() {
        text.clear();
        failure.clear();
        warning.clear();
        matched = false;
    }
};

// What a read that succeeded still tells, as a warning line.
std::string ReadWarning(const users::UserEntry& entry, const users::Status& read) {
    return read.warning.empty() ? std::string() : QuotedIfNeeded(entry.name) + ": " + read.warning;
}

// Goes through every user of the list on every core, a few at a time, and
// hands each user's result to `emit` on this thread in the list's order, so
// that the output is byte for byte that of one thread. `State` is what one
// thread keeps from one user to the next (its buffers). The readers have
// tables of open files of their own: shared, every open and close waits on
// the table's lock, and past a few threads they wait more than they read.
template <typename State, typename MakeState, typename Work, typename Emit>
void InListOrder(const Server& server, Io& io, Progress& progress, MakeState makeState, Work work, Emit emit) {
    RunInOrder<UserResult>(
        server.users.size(), ReadingRun(), makeState,
        [&](State& state, std::size_t i, UserResult& result) { work(state, server.users[i], result); },
        [&](std::size_t i, const UserResult& result) {
            progress.Step(i);
            if (!result.failure.empty()) {
                io.Fail(result.failure);
            } else {
                if (!result.warning.empty()) {
                    io.Warn(result.warning);
                }
                emit(result);
            }
            return !io.OutputLost();
        });
}

}  // namespace

void ListUsers(const Server& server, ListForm form, Io& io) {
    if (form == ListForm::Json) {
        JsonArrayWriter array(io);
        for (const users::UserEntry& entry : server.users) {
            array.Add(entry.name);
        }
        return;
    }
    for (const users::UserEntry& entry : server.users) {
        if (form == ListForm::Nul) {
            io.out << entry.name << '\0';
        } else {
            io.out << QuotedIfNeeded(entry.name) << '\n';
        }
        if (io.OutputLost()) {
            return;
        }
    }
}

void ShowUsers(const Server& server, const std::vector<std::string>& users, bool arrayOfUsers, bool json,
               bool showPassword, Io& io) {
    std::optional<JsonArrayWriter> array;
    if (json && arrayOfUsers) {
        array.emplace(io);
    }
    UserView view;
    std::string spare;
    std::string text;
    bool first = true;
    for (const std::string& user : users) {
        const users::UserEntry* entry = Resolve(server, user, io);
        if (entry == nullptr) {
            continue;
        }
        const users::Status read = ReadUser(server, *entry, Reach::Characters, view, spare);
        if (!read) {
            io.Fail(texts::ReadFailed(QuotedIfNeeded(entry->name), read.reason));
            continue;
        }
        if (!read.warning.empty()) {
            io.Warn(ReadWarning(*entry, read));
        }
        if (json) {
            text.clear();
            UserJsonText(*entry, view, showPassword, text);
        }
        if (array) {
            array->AddDumped(text);
        } else if (json) {
            io.out << Dumped(Json::parse(text), 2) << '\n';
        } else {
            io.out << (first ? "" : "\n") << "User: " << QuotedIfNeeded(entry->name) << '\n'
                   << "Banned: " << (view.banned ? "yes" : "no") << '\n';
            ShowSection(io.out, users::kAccountSection, view.account, showPassword);
            for (const users::CharacterSlot slot : users::kCharacterSlots) {
                ShowSection(io.out, slot.Section(), view.slots[static_cast<std::size_t>(slot.Number() - 1)],
                            showPassword);
            }
        }
        first = false;
        if (io.OutputLost()) {
            return;
        }
    }
}

void GetValue(const Server& server, const std::string& user, const Field& field, bool showPassword, bool raw,
              Io& io) {
    if (field.secret && !showPassword) {
        io.Fail("The password is not printed without --show-password");
        return;
    }
    const users::UserEntry* entry = Resolve(server, user, io);
    if (entry == nullptr) {
        return;
    }
    UserView view;
    std::string spare;
    const users::Status read = ReadUser(server, *entry, Reach::Characters, view, spare);
    if (!read) {
        io.Fail(texts::ReadFailed(QuotedIfNeeded(entry->name), read.reason));
        return;
    }
    if (!read.warning.empty()) {
        io.Warn(ReadWarning(*entry, read));
    }
    const std::vector<ShownValue>& values =
        field.section == users::kAccountSection
            ? view.account
            : view.slots[static_cast<std::size_t>(field.order / 100 - 1)];
    for (const ShownValue& shown : values) {
        if (shown.field->order == field.order) {
            io.out << (raw ? shown.value : QuotedIfNeeded(shown.value)) << '\n';
        }
    }
}

bool FindUsers(const Server& server, const FindQuery& query, ListForm form, Io& io) {
    std::optional<JsonArrayWriter> array;
    if (form == ListForm::Json) {
        array.emplace(io);
    }
    Progress progress(io, "users searched", server.users.size());
    struct State {
        FindMatcher matcher;  // keeps buffers: one a thread
        UserView view;
        std::string spare;
    };
    const auto makeState = [&] {
        std::string why;
        return State{std::move(*FindMatcher::Make(query, &why)), {}, {}};
    };
    const auto work = [&](State& state, const users::UserEntry& entry, UserResult& result) {
        const users::Status read = ReadUser(server, entry, state.matcher.NeededReach(), state.view, state.spare);
        if (!read) {
            result.failure = texts::ReadFailed(QuotedIfNeeded(entry.name), read.reason);
            return;
        }
        result.warning = ReadWarning(entry, read);
        const std::optional<std::vector<FindHit>> hits = state.matcher.Match(entry, state.view);
        if (!hits) {
            return;
        }
        result.matched = true;
        if (form == ListForm::Json) {
            Json where = Json::array();
            for (const FindHit& hit : *hits) {
                where.push_back({{"field", hit.field}, {"value", hit.value}});
            }
            result.text = Dumped({{"user", entry.name}, {"matches", std::move(where)}});
            return;
        }
        if (form == ListForm::Nul) {
            result.text.append(entry.name).append(1, '\0');
            return;
        }
        // Found by conditions alone: the name says it all.
        result.text = QuotedIfNeeded(entry.name) + (hits->empty() ? "" : ":");
        for (std::size_t m = 0; m < hits->size(); ++m) {
            result.text += (m == 0 ? " " : ", ") + (*hits)[m].field;
            if ((*hits)[m].field != "entry") {
                result.text += " " + Quoted((*hits)[m].value);
            }
        }
        result.text += '\n';
    };
    bool any = false;
    InListOrder<State>(server, io, progress, makeState, work, [&](const UserResult& result) {
        if (!result.matched) {
            return;
        }
        any = true;
        if (array) {
            array->AddDumped(result.text);
        } else {
            io.Out() << result.text;
        }
    });
    return any;
}

std::optional<Assignment> ParseAssignment(const std::string& text, bool literal, std::string* why) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *why = Quoted(text) + " is no FIELD=VALUE";
        return std::nullopt;
    }
    return ParseFieldValue(text.substr(0, equals), text.substr(equals + 1), literal, why);
}

std::optional<Assignment> ParseFieldValue(const std::string& name, const std::string& value, bool literal,
                                          std::string* why) {
    std::optional<Field> field = ParseField(name, why);
    if (!field) {
        return std::nullopt;
    }
    std::optional<std::string> stored = ValueOf(*field, value, literal, why);
    if (!stored) {
        return std::nullopt;
    }
    return Assignment{std::move(*field), std::move(*stored)};
}

std::optional<std::string> ValueOf(const Field& field, std::string value, bool literal, std::string* why) {
    *why = MaskProblem(field, value, literal);
    if (why->empty()) {
        *why = ValueProblem(field, value);
    }
    if (!why->empty()) {
        return std::nullopt;
    }
    return StoredValue(field, std::move(value));
}

void SetValues(const Server& server, const std::string& user, const std::vector<Assignment>& assignments,
               const ChangeOptions& options, Io& io) {
    ChangeLog log(io, options);
    if (const users::UserEntry* entry = Resolve(server, user, io)) {
        (void)ChangeUser(server, *entry, assignments, options.dryRun, log, io);
    }
}

void SetBan(const Server& server, const std::vector<std::string>& users, bool banned, const ChangeOptions& options,
            Io& io) {
    std::string why;
    const std::optional<Assignment> ban = ParseFieldValue("Ban", banned ? "1" : "0", false, &why);
    ChangeLog log(io, options);
    Progress progress(io, banned ? "users banned" : "users unbanned", users.size());
    for (std::size_t i = 0; i < users.size() && !io.OutputLost(); ++i) {
        progress.Step(i);
        if (const users::UserEntry* entry = Resolve(server, users[i], io)) {
            (void)ChangeUser(server, *entry, {*ban}, options.dryRun, log, io);
        }
    }
}

void ClearSlot(const Server& server, const std::string& user, users::CharacterSlot slot,
               const std::optional<std::string>& name, const ChangeOptions& options, Io& io) {
    const users::UserEntry* entry = Resolve(server, user, io);
    if (entry == nullptr) {
        return;
    }
    users::UserDocument document(server.FileOf(*entry), entry->name);
    if (const users::Status read = document.LoadAccount(); !read) {
        io.Fail(texts::ReadFailed(QuotedIfNeeded(entry->name), read.reason));
        return;
    }
    const std::string holds = document.SlotName(slot);
    const std::string prefix = QuotedIfNeeded(entry->name) + ": ";
    if (holds.empty()) {
        io.Fail(prefix + "Char" + std::to_string(slot.Number()) + " holds no character: nothing was cleared");
        return;
    }
    if (name && *name != holds) {
        io.Fail(prefix + texts::SlotChanged(QuotedIfNeeded(*name), QuotedIfNeeded(holds)));
        return;
    }
    ChangeLog log(io, options);
    const users::ClearOutcome outcome = document.ClearSlot(slot, holds, options.dryRun);
    switch (outcome.result) {
        case users::ClearResult::Cleared:
            log.Cleared(*entry, slot, holds);
            if (!outcome.warning.empty()) {
                io.Warn(prefix + outcome.warning);
            }
            io.Renamed({true, {}, {}, outcome.renamed});
            break;
        case users::ClearResult::SlotChanged:
            io.Fail(prefix + texts::SlotChanged(QuotedIfNeeded(holds), QuotedIfNeeded(outcome.nowName)));
            break;
        case users::ClearResult::Failed:
            io.Fail(prefix + texts::DeleteFailed(QuotedIfNeeded(holds), outcome.reason));
            break;
    }
}

void ExportUsers(const Server& server, const ExportOptions& options, Io& io) {
    std::optional<JsonArrayWriter> array;
    if (options.format == ExportFormat::Json) {
        array.emplace(io);
    } else {
        io.Out() << CsvHeader(options);
    }
    Progress progress(io, "users exported", server.users.size());
    struct State {
        UserView view;
        std::string spare;
    };
    const Reach reach = options.characters ? Reach::Characters : Reach::Account;
    const auto makeState = [&] { return State{}; };
    const auto work = [&](State& state, const users::UserEntry& entry, UserResult& result) {
        const users::Status read = ReadUser(server, entry, reach, state.view, state.spare);
        if (!read) {
            result.failure = texts::ReadFailed(QuotedIfNeeded(entry.name), read.reason);
            return;
        }
        result.warning = ReadWarning(entry, read);
        if (array) {
            UserJsonText(entry, state.view, options.showPassword, result.text);
        } else {
            CsvRow(entry, state.view, options, result.text);
        }
    };
    InListOrder<State>(server, io, progress, makeState, work, [&](const UserResult& result) {
        if (array) {
            array->AddDumped(result.text);
        } else {
            io.Out() << result.text;
        }
    });
}

namespace {

// The rows of an apply checked one at a time: each field's name is parsed
// once for the whole file, and a user named by rows in a row is looked up
// once for them.
class RowCheck {
public:
    RowCheck(const Server& server, const ChangeOptions& options) : index_(server), options_(options) {}

    struct Checked {
        const users::UserEntry* user = nullptr;
        const Field* field = nullptr;
        std::string value;
    };
    enum class Verdict { Take, Skip, Refuse };

    // Take: `checked` holds the change; Refuse: `failure` says why.
    Verdict Check(ChangeRow& row, Checked& checked, std::string& failure) {
        if (!row.problem.empty()) {
            failure = Where(row) + row.problem;
            return Verdict::Refuse;
        }
        const Known& known = FieldNamed(row.field);
        std::string why = known.why;
        std::optional<std::string> value;
        if (known.field && row.numberLiteral) {
            value = NumberAsValue(row.value, known.field->wholeNumber, &why);
            if (!value) {
                why = known.field->name + ": " + row.value + " " + why;
            }
        } else {
            value = std::move(row.value);
        }
        // An exported password column holds the mask, or is not there: it
        // leaves the password as it is.
        if (known.field && value && known.field->secret && *value == kMaskedPassword && !options_.literal) {
            return Verdict::Skip;
        }
        if (known.field && value) {
            value = ValueOf(*known.field, std::move(*value), options_.literal, &why);
        }
        if (!known.field || !value) {
            failure = Where(row) + why;
            return Verdict::Refuse;
        }
        const UserMatch& match = UserNamed(row.user);
        if (match.entry == nullptr) {
            failure = Where(row) + match.failure;
            return Verdict::Refuse;
        }
        checked.user = match.entry;
        checked.field = &*known.field;
        checked.value = std::move(*value);
        return Verdict::Take;
    }

    // The change of a row already checked once, nothing when it is none or
    // when `wanted` does not want its user: that is asked first, so a row of
    // another user costs next to nothing.
    template <typename Wanted>
    bool Again(ChangeRow& row, Checked& checked, Wanted wanted) {
        if (!row.problem.empty()) {
            return false;
        }
        const UserMatch& match = UserNamed(row.user);
        if (match.entry == nullptr || !wanted(match.entry)) {
            return false;
        }
        std::string failure;
        return Check(row, checked, failure) == Verdict::Take;
    }

    // Whether the user named is in the list and `wanted` wants it.
    template <typename Wanted>
    bool Wants(std::string_view name, Wanted wanted) {
        const UserMatch& match = UserNamed(name);
        return match.entry != nullptr && wanted(match.entry);
    }

private:
    struct Known {
        std::optional<Field> field;
        std::string why;
    };

    static std::string Where(const ChangeRow& row) {
        const std::string user = row.user.empty() ? std::string() : " (" + QuotedIfNeeded(row.user) + ")";
        return "row " + std::to_string(row.number) + user + ": ";
    }

    const Known& FieldNamed(const std::string& name) {
        auto found = fields_.find(name);
        if (found == fields_.end()) {
            Known known;
            known.field = ParseField(name, &known.why);
            found = fields_.emplace(name, std::move(known)).first;
        }
        return found->second;
    }

    const UserMatch& UserNamed(std::string_view name) {
        if (!lastUser_ || *lastUser_ != name) {
            lastUser_ = std::string(name);
            lastMatch_ = index_.Find(name);
        }
        return lastMatch_;
    }

    UserIndex index_;
    const ChangeOptions& options_;
    std::unordered_map<std::string, Known> fields_;  // a node's place never moves
    std::optional<std::string> lastUser_;
    UserMatch lastMatch_;
};

// The changes of a window of users, each user's gathered from all its rows;
// the values sit in one arena.
class Window {
public:
    void Start(std::vector<const users::UserEntry*> entries) {
        users_.assign(entries.size(), {});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            users_[i].entry = entries[i];
        }
        values_.clear();
    }
    void AddUser(const users::UserEntry* entry) { users_.push_back({entry, {}}); }
    void Add(std::size_t user, const Field* field, std::string_view value) {
        users_[user].changes.push_back({field, values_.size(), value.size()});
        values_ += value;
    }
    void Drop() {
        users_ = {};
        values_ = {};
    }

    [[nodiscard]] std::size_t Size() const { return users_.size(); }
    [[nodiscard]] const users::UserEntry& Entry(std::size_t user) const { return *users_[user].entry; }
    [[nodiscard]] std::vector<Assignment> Assignments(std::size_t user) const {
        std::vector<Assignment> assignments;
        assignments.reserve(users_[user].changes.size());
        for (const Change& change : users_[user].changes) {
            assignments.push_back({*change.field, values_.substr(change.at, change.size)});
        }
        return assignments;
    }

private:
    struct Change {
        const Field* field;
        std::size_t at;
        std::size_t size;
    };
    struct User {
        const users::UserEntry* entry;
        std::vector<Change> changes;
    };
    std::vector<User> users_;
    std::string values_;
};

[[nodiscard]] std::size_t Weight(std::string_view value) { return sizeof(std::size_t) * 4 + value.size(); }

struct Counts {
    std::size_t changed = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
};

// Makes each pending user's change, a few at once, each still one atomic
// change under its own lock: their flushes to the disk overlap. What they
// did is told in the users' order, each as soon as those before it are. A
// dry run writes nothing: it reads on every core, as export does, each
// thread with its own table of open files. (The saves share the process's
// table: a save hands its journal's open file to the journal's flusher.)
void MakeChanges(const Server& server, const Window& window, std::size_t firstStep, Progress& progress,
                 ChangeLog& log, Counts& counts, const ChangeOptions& options, Io& io) {
    const OrderedRun how = options.dryRun ? ReadingRun(std::max(kSavesAtOnce, Cores()))
                                          : OrderedRun{kSavesAtOnce, 1, 4 * kSavesAtOnce, false};
    RunInOrder<MadeChange>(
        window.Size(), how, [] { return 0; },
        [&](int, std::size_t i, MadeChange& made) {
            made = MakeChange(server, window.Entry(i), window.Assignments(i), options.dryRun);
        },
        [&](std::size_t i, const MadeChange& made) {
            progress.Step(firstStep + i);
            switch (Report(window.Entry(i), made, log, io)) {
                case ChangeResult::Changed: ++counts.changed; break;
                case ChangeResult::Unchanged: ++counts.unchanged; break;
                case ChangeResult::Failed: ++counts.failed; break;
            }
            return !io.OutputLost();
        });
}

}  // namespace

void ApplyChanges(const Server& server, const ReadRows& read, const ChangeOptions& options, Io& io,
                  std::size_t windowBytes) {
    RowCheck check(server, options);
    // The first reading refuses the rows that are wrong, in the file's
    // order, and finds the users in the order they first appear; it keeps
    // their changes too while they fit in one window.
    // Each user's place in `order`, by its file: two spellings of one name
    // are one user.
    std::unordered_map<std::filesystem::path::string_type, std::uint32_t> place;
    std::vector<const users::UserEntry*> order;  // the users
    std::vector<std::size_t> weights;  // what each one's changes weigh
    Window window;
    bool kept = true;
    std::size_t held = 0;
    std::vector<std::string> refusals;
    RowCheck::Checked checked;
    std::string failure;
    const auto firstReading = [&](ChangeRow& row) {
        switch (check.Check(row, checked, failure)) {
            case RowCheck::Verdict::Refuse:
                refusals.push_back(std::move(failure));
                return;
            case RowCheck::Verdict::Skip:
                return;
            case RowCheck::Verdict::Take:
                break;
        }
        const auto [known, added] = place.try_emplace(checked.user->file, static_cast<std::uint32_t>(order.size()));
        const std::uint32_t at = known->second;
        if (added) {
            order.push_back(checked.user);
            weights.push_back(0);
            if (kept) {
                window.AddUser(checked.user);
            }
        }
        const std::size_t weight = Weight(checked.value);
        weights[at] += weight;
        held += weight;
        if (kept && held > windowBytes) {
            kept = false;
            window.Drop();
        }
        if (kept) {
            window.Add(at, checked.field, checked.value);
        }
    };
    const std::string unreadable = read(firstReading, {});
    if (!unreadable.empty()) {
        // The file was read whole before; it changed since: nothing is made.
        io.Fail("apply: " + unreadable + ", so nothing was changed");
        return;
    }
    const std::size_t refused = refusals.size();
    for (const std::string& refusal : refusals) {
        io.Fail(refusal);
    }
    refusals = {};
    ChangeLog log(io, options);
    Counts counts;
    {
        Progress progress(io, "users applied", order.size());
        for (std::size_t begin = 0, end = 0; begin < order.size() && !io.OutputLost(); begin = end) {
            if (kept) {
                end = order.size();
            } else {
                // The next window of users, their changes read again.
                std::vector<const users::UserEntry*> entries;
                for (std::size_t taken = 0; end < order.size() && (end == begin || taken + weights[end] <= windowBytes);
                     ++end) {
                    taken += weights[end];
                    entries.push_back(order[end]);
                }
                window.Start(std::move(entries));
                const auto inWindow = [&](const users::UserEntry* user) {
                    const auto known = place.find(user->file);
                    return known != place.end() && known->second >= begin && known->second < end;
                };
                const std::string again = read(
                    [&](ChangeRow& row) {
                        if (check.Again(row, checked, inWindow)) {
                            window.Add(place.find(checked.user->file)->second - begin, checked.field, checked.value);
                        }
                    },
                    [&](std::string_view user) { return check.Wants(user, inWindow); });
                if (!again.empty()) {
                    io.Fail("apply: " + again + ", so the users after the first " + std::to_string(begin) +
                            " were not changed");
                    break;
                }
            }
            MakeChanges(server, window, begin, progress, log, counts, options, io);
        }
    }
    log.Summary(std::string(options.dryRun ? "Summary (dry run, nothing written): " : "Summary: ") +
                Counted(counts.changed, "user") + (options.dryRun ? " would change, " : " changed, ") +
                std::to_string(counts.unchanged) + " unchanged, " + std::to_string(counts.failed) + " failed; " +
                Counted(refused, "row") + " refused");
}

void ApplyRows(const Server& server, const std::vector<ChangeRow>& rows, const ChangeOptions& options, Io& io) {
    ApplyChanges(
        server,
        [&](const RowSink& take, const WantedUser&) {
            for (ChangeRow row : rows) {
                take(row);
            }
            return std::string();
        },
        options, io);
}

}  // namespace cli
