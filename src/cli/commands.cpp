#include "commands.h"

#include <csv.h>

#include <algorithm>

#include "program_texts.h"
#include "user_document.h"
#include "user_view.h"

namespace cli {
namespace {

constexpr std::size_t kProgressAbove = 1000;

std::string_view Masked(const ShownValue& shown, bool showPassword) {
    return shown.field->secret && !showPassword ? kMaskedPassword : std::string_view(shown.value);
}

// The JSON of a user, refilled in place for each user of a run where the
// keys stay the same, so that an export of many users makes no new nodes.
class UserJson {
public:
    UserJson(bool fileKeys, bool showPassword) : fileKeys_(fileKeys), showPassword_(showPassword) {}

    const Json& Of(const users::UserEntry& entry, const UserView& view) {
        if (fileKeys_ || values_.empty()) {
            Build(entry, view);
            return json_;
        }
        user_->get_ref<std::string&>().assign(entry.name);
        *banned_ = view.banned;
        std::size_t next = 0;
        for (const ShownValue& shown : view.account) {
            values_[next++]->get_ref<std::string&>().assign(Masked(shown, showPassword_));
        }
        for (std::size_t s = 0; s < view.slots.size(); ++s) {
            *inUse_[s] = !view.slots[s].front().value.empty();
            for (const ShownValue& shown : view.slots[s]) {
                values_[next++]->get_ref<std::string&>().assign(shown.value);
            }
        }
        return json_;
    }

private:
    // The values under the keys as the file spells them, or as the commands name them.
    Json ValuesJson(const std::vector<ShownValue>& values) const {
        Json object = Json::object();
        for (const ShownValue& shown : values) {
            object[fileKeys_ ? shown.fileKey : std::string(shown.field->readKey)] =
                std::string(Masked(shown, showPassword_));
        }
        return object;
    }

    void Build(const users::UserEntry& entry, const UserView& view) {
        json_ = {{"user", entry.name}, {"banned", view.banned}, {"account", ValuesJson(view.account)}};
        if (!view.slots.empty()) {
            Json slots = Json::array();
            for (const users::CharacterSlot slot : users::kCharacterSlots) {
                slots.push_back({{"slot", slot.Number()},
                                 {"inUse", !SlotName(view, slot).empty()},
                                 {"values", ValuesJson(view.slots[static_cast<std::size_t>(slot.Number() - 1)])}});
            }
            json_["slots"] = std::move(slots);
        }
        // Taken once the whole stands: no insertion moves a node after this.
        user_ = &json_["user"];
        banned_ = &json_["banned"];
        values_.clear();
        inUse_.clear();
        for (Json& value : json_["account"]) {
            values_.push_back(&value);
        }
        if (json_.contains("slots")) {
            for (Json& slot : json_["slots"]) {
                inUse_.push_back(&slot["inUse"]);
                for (Json& value : slot["values"]) {
                    values_.push_back(&value);
                }
            }
        }
    }

    bool fileKeys_;
    bool showPassword_;
    Json json_;
    Json* user_ = nullptr;
    Json* banned_ = nullptr;
    std::vector<Json*> inUse_;
    std::vector<Json*> values_;  // the account's, then each slot's
};

void ShowSection(std::ostream& out, std::string_view section, const std::vector<ShownValue>& values,
                 bool showPassword) {
    out << '[' << section << "]\n";
    for (const ShownValue& shown : values) {
        out << shown.fileKey << '=' << Masked(shown, showPassword) << '\n';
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

// A progress bar on a terminal for long runs; nothing otherwise.
class Progress {
public:
    Progress(Io& io, std::size_t total) : io_(io), total_(total), shown_(io.errIsTerminal && total > kProgressAbove) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { Clear(); }

    // Takes the bar away, so that a failure's line stands alone; the next
    // step draws it again.
    void Clear() {
        if (shown_ && drawn_) {
            io_.err << '\r' << std::string(kWidth + 32, ' ') << '\r' << std::flush;
            drawn_ = false;
        }
    }
    void Step(std::size_t done) {
        if (!shown_) {
            return;
        }
        const std::size_t percent = done * 100 / total_;
        if (drawn_ && percent == percent_) {
            return;
        }
        percent_ = percent;
        drawn_ = true;
        const std::size_t filled = percent * kWidth / 100;
        io_.err << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] " << percent << "% of "
                << total_ << " users" << std::flush;
    }

private:
    static constexpr std::size_t kWidth = 40;
    Io& io_;
    std::size_t total_;
    bool shown_;
    bool drawn_ = false;
    std::size_t percent_ = 0;
};

struct Match {
    std::string field;
    std::string value;
};

enum class ChangeResult { Changed, Unchanged, Failed };

std::string Counted(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string ChangeLine(const Assignment& a, const std::string& before, bool dryRun) {
    const std::string was = a.field.secret ? std::string(kMaskedPassword) : InQuotes(before);
    const std::string now = a.field.secret ? std::string(kMaskedPassword) : InQuotes(a.value);
    return std::string(dryRun ? "[dry run] " : "") + a.field.name + " " + was + " -> " + now;
}

// One user's assignments as one atomic change of the file as it is now.
ChangeResult ChangeUser(const Server& server, const users::UserEntry& entry, const std::vector<Assignment>& assignments,
                        bool dryRun, Io& io) {
    const std::vector<Assignment> ordered = InWriteOrder(assignments);
    const users::ChangeOutcome outcome = users::ChangeValues(server.FileOf(entry), ChangesOf(ordered), dryRun);
    if (!outcome.status) {
        io.Fail(texts::SaveFailed(entry.name, outcome.status.reason));
        return ChangeResult::Failed;
    }
    if (!outcome.status.warning.empty()) {
        io.Warn(entry.name + ": " + outcome.status.warning);
    }
    if (outcome.changed.empty()) {
        io.out << entry.name << ": unchanged\n";
        return ChangeResult::Unchanged;
    }
    for (const auto& [index, before] : outcome.changed) {
        io.out << entry.name << ": " << ChangeLine(ordered[index], before, dryRun) << '\n';
    }
    return ChangeResult::Changed;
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
void EndRow(std::ostream& out, std::string& row) {
    row += "\r\n";
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
    row.clear();
}

void CsvHeader(std::ostream& out, bool characters) {
    std::string row;
    CsvField(row, "user", true);
    for (const Field& field : AccountFields()) {
        CsvField(row, field.name);
    }
    if (characters) {
        for (const users::CharacterSlot slot : users::kCharacterSlots) {
            for (const Field& field : SlotFields(slot)) {
                CsvField(row, field.name);
            }
        }
    }
    EndRow(out, row);
}

void CsvRow(std::ostream& out, const users::UserEntry& entry, const UserView& view, bool showPassword,
            std::string& row) {
    CsvField(row, entry.name, true);
    for (const ShownValue& shown : view.account) {
        CsvField(row, Masked(shown, showPassword));
    }
    for (const std::vector<ShownValue>& slot : view.slots) {
        for (const ShownValue& shown : slot) {
            CsvField(row, shown.value);
        }
    }
    EndRow(out, row);
}

}  // namespace

void ListUsers(const Server& server, bool json, Io& io) {
    if (!json) {
        for (const users::UserEntry& entry : server.users) {
            io.out << entry.name << '\n';
        }
        return;
    }
    JsonArrayWriter array(io.out);
    for (const users::UserEntry& entry : server.users) {
        array.Add(entry.name);
    }
}

void ShowUser(const Server& server, const std::string& user, bool json, bool showPassword, Io& io) {
    const users::UserEntry* entry = Resolve(server, user, io);
    if (entry == nullptr) {
        return;
    }
    UserView view;
    std::string spare;
    if (const users::Status read = ReadUser(server, *entry, Reach::Characters, view, spare); !read) {
        io.Fail(texts::ReadFailed(entry->name, read.reason));
        return;
    }
    if (json) {
        io.out << Dumped(UserJson(true, showPassword).Of(*entry, view), 2) << '\n';
        return;
    }
    io.out << "User: " << entry->name << '\n' << "Banned: " << (view.banned ? "yes" : "no") << '\n';
    ShowSection(io.out, users::kAccountSection, view.account, showPassword);
    for (const users::CharacterSlot slot : users::kCharacterSlots) {
        ShowSection(io.out, slot.Section(), view.slots[static_cast<std::size_t>(slot.Number() - 1)], showPassword);
    }
}

void FindUsers(const Server& server, const std::string& text, bool json, Io& io) {
    const std::string needle = AsciiLower(text);
    std::optional<JsonArrayWriter> array;
    if (json) {
        array.emplace(io.out);
    }
    Progress progress(io, server.users.size());
    UserView view;
    std::string spare;
    std::vector<Match> matches;
    for (std::size_t i = 0; i < server.users.size(); ++i) {
        progress.Step(i);
        const users::UserEntry& entry = server.users[i];
        if (const users::Status read = ReadUser(server, entry, Reach::Search, view, spare); !read) {
            progress.Clear();
            io.Fail(texts::ReadFailed(entry.name, read.reason));
            continue;
        }
        matches.clear();
        if (ContainsFolded(entry.name, needle)) {
            matches.push_back({"entry", entry.name});
        }
        for (const ShownValue& shown : view.account) {
            const bool searched = shown.field->readKey == "Username" || shown.field->readKey == "Email";
            if (searched && ContainsFolded(shown.value, needle)) {
                matches.push_back({shown.field->name, shown.value});
            }
        }
        for (const std::vector<ShownValue>& slot : view.slots) {
            if (ContainsFolded(slot.front().value, needle)) {
                matches.push_back({slot.front().field->name, slot.front().value});
            }
        }
        if (matches.empty()) {
            continue;
        }
        if (json) {
            Json where = Json::array();
            for (const Match& match : matches) {
                where.push_back({{"field", match.field}, {"value", match.value}});
            }
            array->Add({{"user", entry.name}, {"matches", std::move(where)}});
            continue;
        }
        io.out << entry.name << ':';
        for (std::size_t m = 0; m < matches.size(); ++m) {
            io.out << (m == 0 ? " " : ", ") << matches[m].field;
            if (matches[m].field != "entry") {
                io.out << ' ' << InQuotes(matches[m].value);
            }
        }
        io.out << '\n';
    }
}

std::optional<Assignment> ParseAssignment(const std::string& text, std::string* why) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *why = InQuotes(text) + " is no FIELD=VALUE";
        return std::nullopt;
    }
    return ParseFieldValue(text.substr(0, equals), text.substr(equals + 1), why);
}

std::optional<Assignment> ParseFieldValue(const std::string& name, const std::string& value, std::string* why) {
    std::optional<Field> field = ParseField(name, why);
    if (!field) {
        return std::nullopt;
    }
    Assignment assignment{std::move(*field), value};
    *why = ValueProblem(assignment.field, assignment.value);
    if (!why->empty()) {
        return std::nullopt;
    }
    return assignment;
}

void SetValues(const Server& server, const std::string& user, const std::vector<Assignment>& assignments, Io& io) {
    if (const users::UserEntry* entry = Resolve(server, user, io)) {
        (void)ChangeUser(server, *entry, assignments, false, io);
    }
}

void SetBan(const Server& server, const std::vector<std::string>& users, bool banned, Io& io) {
    std::string why;
    const std::optional<Assignment> ban = ParseFieldValue("Ban", banned ? "1" : "0", &why);
    for (const std::string& user : users) {
        SetValues(server, user, {*ban}, io);
    }
}

void ClearSlot(const Server& server, const std::string& user, users::CharacterSlot slot,
               const std::optional<std::string>& name, Io& io) {
    const users::UserEntry* entry = Resolve(server, user, io);
    if (entry == nullptr) {
        return;
    }
    users::UserDocument document(server.FileOf(*entry), entry->name);
    if (const users::Status read = document.LoadAccount(); !read) {
        io.Fail(texts::ReadFailed(entry->name, read.reason));
        return;
    }
    const std::string holds = document.SlotName(slot);
    const std::string prefix = entry->name + ": ";
    if (holds.empty()) {
        io.Fail(prefix + "Char" + std::to_string(slot.Number()) + " holds no character: nothing was cleared");
        return;
    }
    if (name && *name != holds) {
        io.Fail(prefix + texts::SlotChanged(*name, holds));
        return;
    }
    const users::ClearOutcome outcome = document.ClearSlot(slot, holds);
    switch (outcome.result) {
        case users::ClearResult::Cleared:
            io.out << prefix << texts::Deleted(holds) << '\n';
            if (!outcome.warning.empty()) {
                io.Warn(prefix + outcome.warning);
            }
            break;
        case users::ClearResult::SlotChanged:
            io.Fail(prefix + texts::SlotChanged(holds, outcome.nowName));
            break;
        case users::ClearResult::Failed:
            io.Fail(prefix + texts::DeleteFailed(holds, outcome.reason));
            break;
    }
}

void ExportUsers(const Server& server, ExportFormat format, bool characters, bool showPassword, Io& io) {
    std::optional<JsonArrayWriter> array;
    if (format == ExportFormat::Json) {
        array.emplace(io.out);
    } else {
        CsvHeader(io.out, characters);
    }
    UserView view;
    UserJson json(false, showPassword);
    std::string row;
    std::string spare;
    for (const users::UserEntry& entry : server.users) {
        if (const users::Status read =
                ReadUser(server, entry, characters ? Reach::Characters : Reach::Account, view, spare);
            !read) {
            io.Fail(texts::ReadFailed(entry.name, read.reason));
            continue;
        }
        if (array) {
            array->Add(json.Of(entry, view));
        } else {
            CsvRow(io.out, entry, view, showPassword, row);
        }
    }
}

void ApplyRows(const Server& server, const std::vector<ChangeRow>& rows, bool dryRun, Io& io) {
    struct Pending {
        const users::UserEntry* entry;
        std::vector<Assignment> assignments;
    };
    std::vector<Pending> pending;  // in the order the users first appear
    std::size_t refused = 0;
    for (const ChangeRow& row : rows) {
        const std::string where =
            "row " + std::to_string(row.number) + (row.user.empty() ? "" : " (" + row.user + ")") + ": ";
        const UserMatch match = FindUser(server, row.user);
        std::string why;
        const std::optional<Assignment> assignment = ParseFieldValue(row.field, row.value, &why);
        if (!row.problem.empty() || match.entry == nullptr || !assignment) {
            io.Fail(where + (!row.problem.empty() ? row.problem : match.entry == nullptr ? match.failure : why));
            ++refused;
            continue;
        }
        auto it =
            std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.entry == match.entry; });
        if (it == pending.end()) {
            it = pending.insert(pending.end(), Pending{match.entry, {}});
        }
        it->assignments.push_back(*assignment);
    }
    std::size_t counts[3] = {0, 0, 0};
    for (const Pending& user : pending) {
        ++counts[static_cast<int>(ChangeUser(server, *user.entry, user.assignments, dryRun, io))];
    }
    const std::size_t changed = counts[static_cast<int>(ChangeResult::Changed)];
    io.out << (dryRun ? "Summary (dry run, nothing written): " : "Summary: ") << Counted(changed, "user")
           << (dryRun ? " would change, " : " changed, ") << counts[static_cast<int>(ChangeResult::Unchanged)]
           << " unchanged, " << counts[static_cast<int>(ChangeResult::Failed)] << " failed; " << Counted(refused, "row")
           << " refused\n";
}

}  // namespace cli
