// A model of the save's races, as one table. Each row is one edit the
// program really runs (a command line command through cli::Run, or a
// window's save through users::UserDocument) beside a stand-in server
// process that writes the user file at one moment the save's hooks offer,
// on one path a save can take. Expect() states, by the rules of the save,
// what the file must hold afterwards, what the editor must report and what
// the journal must say; the rows are the product of small tables, each named
// so that a failure says which.
//
// The rules, as the save keeps them:
// - The file is read under the save's lock; the new bytes are made and
//   flushed; then, holding writers off, the save reads the file again. A
//   server write before that last look is taken up by making the edit again
//   on the server's bytes, exactly as if the save had started after it.
// - A file some program holds open for writing is written in place, so its
//   later writes through that descriptor land in the file at the name.
// - A writer that opens the file while it is held waits for the hold to end;
//   the save lets it go first and makes its round again.
// - Once the new bytes are at the name, a server write goes into them and
//   simply stands.
// - Without leases the save cannot hold writers off: after the swap it
//   compares the file it displaced with what it read, puts the server's file
//   back where it differs and makes its round again on it.
// - Eight rounds at most; then the server's bytes stand and the change is out.
// - A file removed before the last look is not made anew: the save fails.
// - One journal record a change, whatever the rounds; a record whose change
//   did not land has one "notDone" line; a dry run records nothing.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "file_access.h"
#include "ini_lines.h"
#include "journal.h"
#include "stand_in_server.h"
#include "startup.h"
#include "temp_folder.h"
#include "update_hooks.h"
#include "user_document.h"

namespace {

namespace fs = std::filesystem;
namespace ini = testing_support::ini;
using testing_support::ReadBytes;
using testing_support::ServerOp;
using testing_support::ServerOrder;
using testing_support::StandInServer;
using testing_support::TempFolder;
using testing_support::WriteBytes;

// ---- The fixture: an account and three slots, every value spelt out.

constexpr std::string_view kUser = "dario.ini";

constexpr std::string_view kFixture =
    "[Generale]\r\nUsername=dario\r\nPassword=Segreto1\r\nEmail=dario@example.com\r\nGroup=2\r\nBan=0\r\n"
    "[Char1]\r\nNome=Hero\r\nDir=2\r\nMap=3\r\nMvSpeed=4\r\nX=10\r\nY=11\r\nClassID=1\r\nHP=100\r\nSP=50\r\n"
    "MaxHP=120\r\nMaxSP=60\r\nAgi=7\r\nPdef=8\r\nMdef=9\r\nStr=12\r\nInt=13\r\nDex=14\r\nLevel=15\r\nExp=10\r\n"
    "Chara=hero\r\nGold=1\r\nWeapon=21\r\nArmor1=22\r\nArmor2=23\r\nArmor3=24\r\nArmor4=25\r\n"
    "[Char2]\r\nNome=Leia\r\nDir=4\r\nMap=7\r\nMvSpeed=5\r\nX=30\r\nY=31\r\nClassID=2\r\nHP=200\r\nSP=80\r\n"
    "MaxHP=210\r\nMaxSP=90\r\nAgi=17\r\nPdef=18\r\nMdef=19\r\nStr=20\r\nInt=21\r\nDex=22\r\nLevel=5\r\nExp=300\r\n"
    "Chara=leia\r\nGold=150\r\nWeapon=41\r\nArmor1=42\r\nArmor2=43\r\nArmor3=44\r\nArmor4=45\r\n"
    "[Char3]\r\nNome=Han\r\nDir=1\r\nMap=9\r\nMvSpeed=3\r\nX=50\r\nY=51\r\nClassID=3\r\nHP=300\r\nSP=20\r\n"
    "MaxHP=310\r\nMaxSP=30\r\nAgi=27\r\nPdef=28\r\nMdef=29\r\nStr=30\r\nInt=31\r\nDex=32\r\nLevel=40\r\nExp=5000\r\n"
    "Chara=han\r\nGold=900\r\nWeapon=61\r\nArmor1=62\r\nArmor2=63\r\nArmor3=64\r\nArmor4=65\r\n";

// The keys of a slot as the fixture spells them, in its order.
constexpr std::string_view kSlotKeys[] = {"Nome",  "Dir",  "Map",  "MvSpeed", "X",     "Y",      "ClassID",
                                          "HP",    "SP",   "MaxHP", "MaxSP",  "Agi",   "Pdef",   "Mdef",
                                          "Str",   "Int",  "Dex",  "Level",   "Exp",   "Chara",  "Gold",
                                          "Weapon", "Armor1", "Armor2", "Armor3", "Armor4"};

enum class Size { Small, Large };

// Past 2^24 cells the line merge gives up: a file of this many lines is far
// beyond it, so only the edit made again can keep both writes there.
constexpr int kPaddingLines = 200000;

const std::string& Fixture(Size size) {
    static const std::string small(kFixture);
    static const std::string large = [] {
        std::string bytes(kFixture);
        bytes += "[Padding]\r\n";
        char line[32];
        for (int i = 0; i < kPaddingLines; ++i) {
            std::snprintf(line, sizeof line, "P%06d=x\r\n", i);
            bytes += line;
        }
        return bytes;
    }();
    return size == Size::Small ? small : large;
}

// ---- The editors.

enum class Edit { Set, Apply, Ban, Clear, Undo, AccountSave, CharacterSave, ClearX };

// A value the administrator writes: its section, its key as the fixture
// spells it, and the spelling a key the file lacks is added under.
struct Value {
    std::string section;
    std::string key;
    std::string value;
    std::string added;
};

struct Editor {
    const char* name;
    Edit edit;
    std::vector<Value> values;  // what it writes
    Value serverSame;           // the server's write of the key it changes
};

// A key a slot lacks is added under its written spelling.
std::string WrittenSpelling(std::string_view key) {
    static const std::map<std::string_view, std::string_view> kOther = {
        {"HP", "Hp"}, {"SP", "Sp"}, {"MaxHP", "MaxHp"}, {"MaxSP", "MaxSp"}};
    const auto other = kOther.find(key);
    return std::string(other == kOther.end() ? key : other->second);
}

// "x" and clear: an empty name and 0 under every other key of slot 2.
std::vector<Value> ClearedSlot2() {
    std::vector<Value> values;
    for (const std::string_view key : kSlotKeys) {
        values.push_back({"Char2", std::string(key), key == "Nome" ? "" : "0", WrittenSpelling(key)});
    }
    return values;
}

const std::vector<Editor>& Editors() {
    static const std::vector<Editor> editors = {
        {"set", Edit::Set, {{"Char2", "Gold", "4242", "Gold"}}, {"Char2", "Gold", "777", ""}},
        {"apply", Edit::Apply, {{"Generale", "Group", "3", "Group"}, {"Char2", "Level", "9", "Level"}},
         {"Char2", "Level", "6", ""}},
        // "2" is no ban: by what it means the file still holds 0.
        {"ban", Edit::Ban, {{"Generale", "Ban", "1", "Ban"}}, {"Generale", "Ban", "2", ""}},
        {"clear", Edit::Clear, ClearedSlot2(), {"Char2", "Nome", "Luke", ""}},
        {"undo", Edit::Undo, {{"Char2", "Gold", "150", "Gold"}}, {"Char2", "Gold", "777", ""}},
        {"account_save", Edit::AccountSave, {{"Generale", "Email", "dario@example.net", "Email"}},
         {"Generale", "Email", "server@example.org", ""}},
        {"character_save", Edit::CharacterSave, {{"Char2", "Exp", "999", "Exp"}}, {"Char2", "Exp", "301", ""}},
        {"x", Edit::ClearX, ClearedSlot2(), {"Char2", "Nome", "Luke", ""}},
    };
    return editors;
}

bool CommandLine(Edit edit) {
    return edit == Edit::Set || edit == Edit::Apply || edit == Edit::Ban || edit == Edit::Clear || edit == Edit::Undo;
}

// Where the server changed the key an editor changes before its last look:
// an undo leaves the server's value, the windows ask, clear and "x" find
// another character; set, apply and ban write the administrator's value last.
bool YieldsToTheServer(Edit edit) { return edit != Edit::Set && edit != Edit::Apply && edit != Edit::Ban; }

// What the editor's change makes of `bytes`.
std::string Edited(std::string bytes, const Editor& editor) {
    for (const Value& v : editor.values) {
        bytes = ini::SetValue(std::move(bytes), v.section, v.key, v.value, v.added);
    }
    return bytes;
}

// The file an editor starts from: an undo takes back a set made first.
std::string BaseOf(const Editor& editor, Size size) {
    return editor.edit == Edit::Undo ? ini::SetValue(Fixture(size), "Char2", "Gold", "4242") : Fixture(size);
}

// ---- The server's writes.

enum class Kind { OtherLine, SameKey, Appended, RenamedIn, KeyRemoved, SectionRemoved, HeldOpen, Removed };

struct WriteKind {
    const char* name;
    Kind kind;
};

// At whileHeld, each kind that opens the file is a writer opening it while
// the save holds it: its open waits for the hold.
constexpr WriteKind kKinds[] = {
    {"other_line", Kind::OtherLine},   {"same_key", Kind::SameKey},
    {"appended", Kind::Appended},      {"renamed_in", Kind::RenamedIn},
    {"key_removed", Kind::KeyRemoved}, {"section_removed", Kind::SectionRemoved},
    {"held_open", Kind::HeldOpen},     {"removed", Kind::Removed},
};

constexpr std::string_view kAppended = "LastSeen=20260101\r\n";

// What the server writes for each kind. A file held open is written late,
// through the descriptor it kept.
ServerOrder OrderOf(Kind kind, const Editor& editor) {
    switch (kind) {
        case Kind::OtherLine: return {ServerOp::SetInPlace, "Char1", "Exp", "11"};
        case Kind::SameKey: return {ServerOp::SetInPlace, editor.serverSame.section, editor.serverSame.key,
                                    editor.serverSame.value};
        case Kind::Appended: return {ServerOp::Append, "", "", std::string(kAppended)};
        case Kind::RenamedIn: return {ServerOp::SetByRename, "Char1", "Exp", "12"};
        case Kind::KeyRemoved: return {ServerOp::RemoveKey, "Char2", "Weapon", ""};
        case Kind::SectionRemoved: return {ServerOp::RemoveSection, "Char3", "", ""};
        case Kind::HeldOpen: return {ServerOp::SetThroughHeld, "Char1", "Exp", "13"};
        case Kind::Removed: return {ServerOp::RemoveFile, "", "", ""};
    }
    return {};
}

// What the server's write makes of `bytes`; nothing once the file is removed.
std::optional<std::string> ServerWrote(const std::string& bytes, Kind kind, const Editor& editor) {
    const ServerOrder order = OrderOf(kind, editor);
    switch (order.op) {
        case ServerOp::Append: return bytes + order.value;
        case ServerOp::RemoveKey: return ini::RemoveKey(bytes, order.section, order.key);
        case ServerOp::RemoveSection: return ini::RemoveSection(bytes, order.section);
        case ServerOp::RemoveFile: return std::nullopt;
        default: return ini::SetValue(bytes, order.section, order.key, order.value);
    }
}

// The journal fields a server write may change the "before" of: a record
// made before the server wrote keeps what the save read first.
std::set<std::string> TouchedFields(Kind kind, const Editor& editor) {
    const auto name = [](const std::string& section, const std::string& key) {
        return section == "Generale" ? key : section + "." + key;
    };
    if (kind == Kind::SameKey) {
        return {name(editor.serverSame.section, editor.serverSame.key)};
    }
    if (kind == Kind::KeyRemoved) {
        return {"Char2.Weapon"};
    }
    return {};
}

// ---- Moments and paths.

enum class Moment { AfterRead, BeforeSwap, WhileHeld, AfterSwap, WaitingForWriters };

struct MomentCase {
    const char* name;
    Moment moment;
};

constexpr MomentCase kMoments[] = {
    {"after_read", Moment::AfterRead},
    {"before_swap", Moment::BeforeSwap},
    {"while_held", Moment::WhileHeld},
    {"after_swap", Moment::AfterSwap},
    {"waiting_for_writers", Moment::WaitingForWriters},
};

enum class Path { Exchange, InPlace, ExchangeRefused, LeasesUnavailable };

struct PathCase {
    const char* name;
    Path path;
};

constexpr PathCase kPaths[] = {
    {"exchange", Path::Exchange},
    {"in_place", Path::InPlace},  // as where a new file cannot keep the user file's owner
    {"exchange_refused", Path::ExchangeRefused},
    {"leases_unavailable", Path::LeasesUnavailable},
};

// Whether the moment happens on the path for this kind of write; a row that
// cannot happen is left out rather than asserted on nothing.
bool Reachable(Kind kind, Moment moment, Path path) {
    switch (moment) {
        case Moment::AfterRead:
        case Moment::BeforeSwap:
            // Without leases a writer that keeps the file open cannot be told
            // from none: the save swaps, and can only wait for it afterwards,
            // which the waitingForWriters row has it finish in.
            return !(path == Path::LeasesUnavailable && kind == Kind::HeldOpen);
        case Moment::WhileHeld:
            // In place nothing is swapped, and without leases nothing is held.
            return path == Path::Exchange || path == Path::ExchangeRefused;
        case Moment::AfterSwap:
            return path != Path::InPlace;  // nothing is swapped in place
        case Moment::WaitingForWriters:
            // Only a swap made without holding writers off can leave one
            // writing the displaced file: where leases hold them off, a writer
            // that keeps the file open sends the save in place, and one that
            // opens it under the hold waits for the hold instead.
            return path == Path::LeasesUnavailable && kind == Kind::HeldOpen;
    }
    return false;
}

struct Row {
    std::string name;
    const Editor* editor;
    Kind kind;
    Moment moment;
    Path path;
    Size size;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Each save of the large file reads and writes megabytes several times:
// the whole product on it would take minutes, so it keeps the rows where
// the edit is made again on the server's bytes, on the default path.
bool InLargeSubset(Kind kind, Moment moment, Path path) {
    return (kind == Kind::OtherLine || kind == Kind::SameKey) &&
           (moment == Moment::BeforeSwap || moment == Moment::WhileHeld) && path == Path::Exchange;
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const Size size : {Size::Small, Size::Large}) {
        for (const Editor& editor : Editors()) {
            for (const WriteKind& kind : kKinds) {
                for (const MomentCase& moment : kMoments) {
                    for (const PathCase& path : kPaths) {
                        if (!Reachable(kind.kind, moment.moment, path.path) ||
                            (size == Size::Large && !InLargeSubset(kind.kind, moment.moment, path.path))) {
                            continue;
                        }
                        rows.push_back({std::string(editor.name) + "_" + kind.name + "_" + moment.name + "_" +
                                            path.name + (size == Size::Small ? "_small" : "_large"),
                                        &editor, kind.kind, moment.moment, path.path, size});
                    }
                }
            }
        }
    }
    return rows;
}

// ---- What a row must end with.

enum class Verdict {
    Both,      // the administrator's change and the server's write both stand
    Yielded,   // the server changed what the editor changes: the editor says so and writes nothing
    Vanished,  // the file was removed: the save fails, nothing is made
    GaveUp,    // the server never stopped: its bytes stand, the change is out
};

enum class JournalKind {
    Done,             // one record, no "notDone" line
    NotMade,          // no record, or one with one "notDone" line
    NotMadeRecorded,  // one record and one "notDone" line
    Nothing,          // no line at all
};

struct RecordedField {
    std::string field;
    std::string before;
    std::string after;
    bool added = false;
};

struct JournalWant {
    JournalKind kind = JournalKind::Done;
    std::vector<RecordedField> fields;
    std::set<std::string> relaxed;  // fields whose before and added are not the row's to say
    std::string program;
};

struct Expected {
    Verdict verdict = Verdict::Both;
    std::optional<std::string> file;  // nothing: no file at the name
    std::string editedOn;             // the bytes the edit's last try was made on
    JournalWant journal;
};

std::string FieldName(const Value& v) { return v.section == "Generale" ? v.key : v.section + "." + v.key; }

// The values the edit changes in `bytes`, as a record lists them.
std::vector<RecordedField> FieldsOf(const Editor& editor, const std::string& bytes) {
    std::vector<RecordedField> fields;
    for (const Value& v : editor.values) {
        const std::optional<std::string> before = ini::ValueOf(bytes, v.section, v.key);
        if (before.value_or("") != v.value) {
            fields.push_back({FieldName(v), before.value_or(""), v.value, !before.has_value()});
        }
    }
    return fields;
}

std::string ProgramOf(Edit edit) { return CommandLine(edit) ? "users_admin_cli 1.0" : "users_admin 1.0"; }

[[nodiscard]] Expected Expect(const Row& row) {
    const Editor& editor = *row.editor;
    const std::string base = BaseOf(editor, row.size);
    Expected want;
    want.journal.program = ProgramOf(editor.edit);
    // The server's write comes before the save's last look, or (without
    // leases) into the file the swap displaced, which the save puts back;
    // a file held open is written through its descriptor after the save.
    const bool serverFirst =
        row.moment != Moment::AfterSwap && !(row.kind == Kind::HeldOpen && row.moment != Moment::WaitingForWriters);
    // The first try of the edit is made on the bytes read before the
    // server wrote, and its record may stand for the change: what it says
    // was there before is not the row's to say for what the server touched.
    if (serverFirst) {
        want.journal.relaxed = TouchedFields(row.kind, editor);
    }
    const std::optional<std::string> serverOnBase = ServerWrote(base, row.kind, editor);
    if (row.kind == Kind::Removed && serverFirst) {
        want.verdict = Verdict::Vanished;
        want.file = std::nullopt;
        want.journal.kind = JournalKind::NotMade;
        want.journal.fields = FieldsOf(editor, base);
        return want;
    }
    if (row.kind == Kind::SameKey && serverFirst && YieldsToTheServer(editor.edit)) {
        want.verdict = Verdict::Yielded;
        want.file = serverOnBase;
        want.editedOn = *serverOnBase;
        want.journal.kind = JournalKind::NotMade;
        want.journal.fields = FieldsOf(editor, base);
        return want;
    }
    want.verdict = Verdict::Both;
    want.editedOn = serverFirst ? *serverOnBase : base;
    want.file = serverFirst ? std::optional<std::string>(Edited(*serverOnBase, editor))
                            : ServerWrote(Edited(base, editor), row.kind, editor);
    want.journal.kind = JournalKind::Done;
    want.journal.fields = FieldsOf(editor, want.editedOn);
    return want;
}

// ---- Running the editors as the program runs them.

struct CliResult {
    int exit = -1;
    std::string out;
    std::string err;
};

[[nodiscard]] CliResult RunCommandLine(const fs::path& server, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"users_admin_cli", "--server", server.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    cli::Console console{out,
                         err,
                         cli::Terminal{},
                         [] { return std::optional<std::string>(); },
                         [](std::string&) { return std::optional<std::string>("no standard input here"); },
                         std::nullopt};
    const int code = cli::Run(static_cast<int>(argv.size()), argv.data(), server, console);
    return {code, out.str(), err.str()};
}

struct EditorResult {
    CliResult cli;
    std::optional<users::SaveOutcome> save;
    std::optional<users::ClearOutcome> clear;
};

users::CharacterSlot Slot2() { return *users::CharacterSlot::FromNumber(2); }

// An editor made ready before the race: the command's arguments, or a
// window's document loaded with the administrator's boxes edited.
class ReadyEditor {
public:
    ReadyEditor(const Editor& editor, const fs::path& server, std::string undoId)
        : editor_(editor), server_(server), undoId_(std::move(undoId)),
          document_(users::UserFile(users::UsersFolder(server), users::UserEntry{std::string(kUser), std::string(kUser)}),
                    std::string(kUser)) {
        switch (editor.edit) {
            case Edit::Apply:
                WriteBytes(server / "changes.csv", "user,field,value\r\ndario.ini,Group,3\r\ndario.ini,Char2.Level,9\r\n");
                break;
            case Edit::AccountSave:
                loaded_ = document_.LoadAccount().ok;
                account_ = document_.Account();
                account_.Email = "dario@example.net";
                break;
            case Edit::CharacterSave:
                loaded_ = document_.LoadSlot(Slot2()).ok;
                character_ = document_.Character();
                character_.Exp = "999";
                break;
            case Edit::ClearX:
                loaded_ = document_.LoadAccount().ok && document_.SlotName(Slot2()) == "Leia";
                break;
            default: break;
        }
        if (!CommandLine(editor.edit)) {
            // As the windows' program does at its start.
            users::journal::Start("users_admin 1.0", users::journal::Grouping::EachSave);
        }
    }

    [[nodiscard]] bool Loaded() const { return loaded_; }

    [[nodiscard]] EditorResult Run(bool dryRun = false) {
        EditorResult result;
        std::vector<std::string> dry = dryRun ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{};
        const auto command = [&](std::vector<std::string> args) {
            args.insert(args.end(), dry.begin(), dry.end());
            result.cli = RunCommandLine(server_, args);
        };
        switch (editor_.edit) {
            case Edit::Set: command({"set", std::string(kUser), "Char2.Gold=4242"}); break;
            case Edit::Apply: command({"apply", (server_ / "changes.csv").string()}); break;
            case Edit::Ban: command({"ban", std::string(kUser)}); break;
            case Edit::Clear: command({"clear", std::string(kUser), "2", "--name", "Leia"}); break;
            case Edit::Undo: command({"undo", undoId_}); break;
            case Edit::AccountSave: result.save = document_.SaveAccount(account_); break;
            case Edit::CharacterSave: result.save = document_.SaveCharacter(character_); break;
            case Edit::ClearX: result.clear = document_.ClearSlot(Slot2(), "Leia"); break;
        }
        return result;
    }

private:
    const Editor& editor_;
    fs::path server_;
    std::string undoId_;
    users::UserDocument document_;
    bool loaded_ = true;
    users::AccountInfo account_;
    users::CharacterRecord character_;
};

// ---- What the editors must say.

constexpr std::string_view kGoneReason = "the file no longer exists";
constexpr std::string_view kGaveUpReason = "another program kept changing the file while it was being saved";

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

std::string Before(const std::string& bytes, const std::string& section, const std::string& key) {
    return ini::ValueOf(bytes, section, key).value_or("");
}

std::string ReasonOf(Verdict verdict) {
    return std::string(verdict == Verdict::Vanished ? kGoneReason : kGaveUpReason);
}

// The command line's exit code, standard output and standard error.
CliResult CliWanted(const Editor& editor, const Expected& want) {
    const std::string user(kUser);
    if (want.verdict == Verdict::Vanished || want.verdict == Verdict::GaveUp) {
        const std::string reason = ReasonOf(want.verdict);
        if (editor.edit == Edit::Clear) {
            return {1, "", user + ": The Character Leia could not be Deleted: " + reason + "\n"};
        }
        const std::string failed = "The changes could not be saved in " + user + ": " + reason + "\n";
        return {1, editor.edit == Edit::Apply ? "Summary: 0 users changed, 0 unchanged, 1 failed; 0 rows refused\n" : "",
                failed};
    }
    const std::string& on = want.editedOn;
    if (want.verdict == Verdict::Yielded) {
        if (editor.edit == Edit::Clear) {
            return {1, "",
                    user + ": The Character Leia was not Deleted: the slot now holds the character " +
                        Before(on, "Char2", "Nome") + "\n"};
        }
        return {1, "",
                user + ": Char2.Gold was changed since: the file holds " + Quote(Before(on, "Char2", "Gold")) +
                    ", the change wrote \"4242\"; not restored (--force restores it)\n"};
    }
    std::string out;
    switch (editor.edit) {
        case Edit::Set: out = user + ": Char2.Gold " + Quote(Before(on, "Char2", "Gold")) + " -> \"4242\"\n"; break;
        case Edit::Apply:
            out = user + ": Group " + Quote(Before(on, "Generale", "Group")) + " -> \"3\"\n" + user +
                  ": Char2.Level " + Quote(Before(on, "Char2", "Level")) + " -> \"9\"\n" +
                  "Summary: 1 user changed, 0 unchanged, 0 failed; 0 rows refused\n";
            break;
        case Edit::Ban:
            // Compared by what it means: only "1" is a ban among the fixture's values.
            out = user + ": Ban " + Quote(Before(on, "Generale", "Ban") == "1" ? "1" : "0") + " -> \"1\"\n";
            break;
        case Edit::Clear: out = user + ": The Character Leia It was Deleted With Success\n"; break;
        case Edit::Undo: out = user + ": Char2.Gold " + Quote(Before(on, "Char2", "Gold")) + " -> \"150\"\n"; break;
        default: break;
    }
    // Where exchange is refused the old file is linked aside before the new
    // one is renamed in, so nothing written to it can go missing: there is
    // nothing to warn of, on any path.
    return {0, out, ""};
}

std::string Describe(const users::Conflict& c) {
    return "{" + c.key + ", file " + Quote(c.inFile) + ", box " + Quote(c.inBox) + (c.secret ? ", secret" : "") +
           (c.removed ? ", removed" : "") + "}";
}

std::string Describe(const users::SaveOutcome& o) {
    std::string text = std::string(o.status.ok ? "ok" : "failed") + " reason=" + Quote(o.status.reason) +
                       " warning=" + Quote(o.status.warning) + " renamed=" + (o.status.renamed ? "1" : "0") +
                       " conflicts=[";
    for (const users::Conflict& c : o.conflicts) {
        text += Describe(c);
    }
    return text + "] slotNow=" + (o.slotNow ? Quote(*o.slotNow) : "none");
}

std::string Describe(const users::ClearOutcome& o) {
    const char* result = o.result == users::ClearResult::Cleared       ? "Cleared"
                         : o.result == users::ClearResult::SlotChanged ? "SlotChanged"
                                                                       : "Failed";
    return std::string(result) + " reason=" + Quote(o.reason) + " nowName=" + Quote(o.nowName) +
           " warning=" + Quote(o.warning) + " renamed=" + (o.renamed ? "1" : "0");
}

// A window's save: what its outcome must be.
users::SaveOutcome SaveWanted(const Editor& editor, const Expected& want) {
    users::SaveOutcome outcome;
    if (want.verdict == Verdict::Vanished || want.verdict == Verdict::GaveUp) {
        outcome.status = users::Status::Failed(ReasonOf(want.verdict));
        return outcome;
    }
    if (want.verdict == Verdict::Yielded) {
        const Value& mine = editor.values.front();
        outcome.conflicts.push_back(
            {mine.key, Before(want.editedOn, mine.section, mine.key), mine.value, false, false});
        return outcome;
    }
    return outcome;
}

users::ClearOutcome ClearWanted(const Expected& want) {
    switch (want.verdict) {
        case Verdict::Vanished:
        case Verdict::GaveUp: return {users::ClearResult::Failed, ReasonOf(want.verdict), {}, {}, false};
        case Verdict::Yielded:
            return {users::ClearResult::SlotChanged, {}, Before(want.editedOn, "Char2", "Nome"), {}, false};
        case Verdict::Both: break;
    }
    return {users::ClearResult::Cleared, {}, {}, {}, false};
}

void CheckEditor(const Editor& editor, const Expected& want, const EditorResult& got) {
    if (CommandLine(editor.edit)) {
        const CliResult wanted = CliWanted(editor, want);
        EXPECT_EQ(got.cli.exit, wanted.exit);
        EXPECT_EQ(got.cli.out, wanted.out);
        EXPECT_EQ(got.cli.err, wanted.err);
        return;
    }
    if (editor.edit == Edit::ClearX) {
        ASSERT_TRUE(got.clear.has_value());
        EXPECT_EQ(Describe(*got.clear), Describe(ClearWanted(want)));
        return;
    }
    ASSERT_TRUE(got.save.has_value());
    EXPECT_EQ(Describe(*got.save), Describe(SaveWanted(editor, want)));
}

// ---- The journal.

struct JournalLine {
    std::string id;
    bool notDone = false;
    std::string program;
    std::vector<RecordedField> fields;
    std::string text;
};

// The journal's lines for the user, each read as JSON; a line that is none
// fails the row.
std::vector<JournalLine> JournalLinesOf(const fs::path& userFile) {
    std::vector<JournalLine> lines;
    const fs::path journal = users::journal::JournalOf(userFile);
    if (!fs::exists(journal)) {
        return lines;
    }
    std::istringstream in(ReadBytes(journal));
    for (std::string text; std::getline(in, text);) {
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            ADD_FAILURE() << "a journal line is not JSON: " << text;
            continue;
        }
        if (line.value("user", "") != kUser) {
            continue;
        }
        JournalLine read{line.value("id", ""), line.value("notDone", false), line.value("program", ""), {}, text};
        if (line.contains("fields")) {
            for (const nlohmann::json& f : line["fields"]) {
                read.fields.push_back(
                    {f.value("field", ""), f.value("before", ""), f.value("after", ""), f.value("added", false)});
            }
        }
        lines.push_back(std::move(read));
    }
    return lines;
}

std::string Listed(const std::vector<JournalLine>& lines) {
    std::string text;
    for (const JournalLine& line : lines) {
        text += "  " + line.text + "\n";
    }
    return text.empty() ? "  (none)\n" : text;
}

std::string Listed(std::vector<RecordedField> fields, const std::set<std::string>& relaxed) {
    std::sort(fields.begin(), fields.end(),
              [](const RecordedField& a, const RecordedField& b) { return a.field < b.field; });
    std::string text;
    for (const RecordedField& f : fields) {
        text += f.field + ": ";
        text += relaxed.contains(f.field) ? "?" : Quote(f.before) + (f.added ? " (added)" : "");
        text += " -> " + Quote(f.after) + "\n";
    }
    return text;
}

// The lines of one change, made after those of `earlier`, against what the
// row expects of them.
void CheckJournal(const fs::path& userFile, const std::set<std::string>& earlier, const JournalWant& want) {
    std::vector<JournalLine> lines = JournalLinesOf(userFile);
    std::erase_if(lines, [&](const JournalLine& line) { return earlier.contains(line.id); });
    std::vector<const JournalLine*> records;
    std::size_t notDone = 0;
    std::set<std::string> ids;
    for (const JournalLine& line : lines) {
        ids.insert(line.id);
        if (line.notDone) {
            ++notDone;
        } else {
            records.push_back(&line);
        }
    }
    const std::string shown = "the journal's lines for the change:\n" + Listed(lines);
    EXPECT_LE(ids.size(), 1U) << "one change, one id\n" << shown;
    switch (want.kind) {
        case JournalKind::Done:
            EXPECT_EQ(records.size(), 1U) << "one record a change, whatever the rounds\n" << shown;
            EXPECT_EQ(notDone, 0U) << "the change is in the file\n" << shown;
            break;
        case JournalKind::NotMade:
            EXPECT_LE(records.size(), 1U) << shown;
            EXPECT_EQ(notDone, records.size()) << "a record whose change is out is marked not done\n" << shown;
            break;
        case JournalKind::NotMadeRecorded:
            EXPECT_EQ(records.size(), 1U) << shown;
            EXPECT_EQ(notDone, 1U) << shown;
            break;
        case JournalKind::Nothing: EXPECT_TRUE(lines.empty()) << "a dry run records nothing\n" << shown; break;
    }
    for (const JournalLine* record : records) {
        EXPECT_EQ(record->program, want.program) << shown;
        std::vector<RecordedField> got = record->fields;
        for (RecordedField& f : got) {
            if (want.relaxed.contains(f.field)) {
                f.before.clear();
                f.added = false;
            }
        }
        EXPECT_EQ(Listed(got, want.relaxed), Listed(want.fields, want.relaxed)) << shown;
    }
}

// The ids of the changes the journal holds for the user now.
std::set<std::string> JournalIds(const fs::path& userFile) {
    std::set<std::string> ids;
    for (const JournalLine& line : JournalLinesOf(userFile)) {
        ids.insert(line.id);
    }
    return ids;
}

// ---- The files.

// Equal bytes; otherwise where they part, line by line, so that a
// megabyte file fails readably.
::testing::AssertionResult SameBytes(const std::optional<std::string>& want, const std::optional<std::string>& got) {
    if (want == got) {
        return ::testing::AssertionSuccess();
    }
    if (!want || !got) {
        return ::testing::AssertionFailure() << (want ? "the file is gone, it should hold the change"
                                                      : "a file is at the name, none should be");
    }
    std::size_t at = 0;
    while (at < want->size() && at < got->size() && (*want)[at] == (*got)[at]) {
        ++at;
    }
    const std::size_t from = want->rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    const auto shown = [&](const std::string& bytes) {
        std::string part = bytes.substr(start, 240);
        std::string escaped;
        for (const char c : part) {
            escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        return escaped;
    };
    return ::testing::AssertionFailure() << "the file differs from byte " << at << " (" << want->size()
                                         << " bytes wanted, " << got->size() << " found)\n  wanted: "
                                         << shown(*want) << "\n  found:  " << shown(*got);
}

std::optional<std::string> FileAt(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) {
        return std::nullopt;
    }
    return ReadBytes(file);
}

// Nothing of a save is left in Users: its user files, and in the saves'
// folder nothing but the journal.
void CheckNothingLeft(const fs::path& users, const std::set<std::string>& files) {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(users)) {
        const std::string name = entry.path().filename().string();
        if (name == ".users-admin" && entry.is_directory()) {
            for (const fs::directory_entry& inner : fs::directory_iterator(entry.path())) {
                const std::string left = inner.path().filename().string();
                EXPECT_TRUE(left.starts_with("users_admin_journal")) << "left in the saves' folder: " << left;
            }
            continue;
        }
        found.insert(name);
    }
    EXPECT_EQ(found, files);
}

ino_t InodeOf(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// ---- One row.

class RaceTable : public ::testing::TestWithParam<Row> {};

// A server folder with the user file.
struct ServerFolder {
    TempFolder root;
    fs::path users = root / "Users";
    fs::path file = users / std::string(kUser);

    ServerFolder(Size size, Path) {
        fs::create_directory(users);
        WriteBytes(file, Fixture(size));
    }
};

// An undo takes back a set the same test made first; its id, or empty.
std::string PrepareUndo(const Editor& editor, const ServerFolder& folder, Size size) {
    if (editor.edit != Edit::Undo) {
        return {};
    }
    const CliResult set = RunCommandLine(folder.root.path(), {"set", std::string(kUser), "Char2.Gold=4242"});
    EXPECT_EQ(set.exit, 0) << set.err;
    EXPECT_EQ(set.out, "dario.ini: Char2.Gold \"150\" -> \"4242\"\n");
    EXPECT_TRUE(SameBytes(BaseOf(editor, size), FileAt(folder.file)));
    const std::set<std::string> ids = JournalIds(folder.file);
    EXPECT_EQ(ids.size(), 1U);
    return ids.empty() ? std::string() : *ids.begin();
}

users::UpdateHooks PathHooks(Path path) {
    users::UpdateHooks hooks;
    hooks.exchangeRefused = path == Path::ExchangeRefused;
    hooks.leasesUnavailable = path == Path::LeasesUnavailable;
    hooks.inPlace = path == Path::InPlace;
    return hooks;
}

// The stand-in server of one row, told to write at the row's moment by the
// save's hooks, each of which first waits for what the server was told
// before, unless the save itself still holds it off.
class RowServer {
public:
    RowServer(const Row& row, const ServerFolder& folder)
        : row_(row), file_(folder.file), server_(folder.file, folder.root.path()),
          order_(OrderOf(row.kind, *row.editor)) {}

    [[nodiscard]] users::UpdateHooks Hooks() {
        users::UpdateHooks hooks = PathHooks(row_.path);
        hooks.afterRead = [this] { At(Moment::AfterRead); };
        hooks.beforeSwap = [this] { At(Moment::BeforeSwap); };
        hooks.whileHeld = [this] { At(Moment::WhileHeld); };
        hooks.afterSwap = [this] { At(Moment::AfterSwap); };
        hooks.waitingForWriters = [this] { At(Moment::WaitingForWriters); };
        return hooks;
    }

    // Once the save has returned: what the server was still doing, and the
    // late write of a server that kept the file open.
    void AfterTheSave() {
        if (server_.Pending()) {
            const std::optional<bool> done = server_.SettleUnlessBlocked();
            ASSERT_TRUE(done.has_value()) << "the save returned still holding a lease on the file";
            EXPECT_TRUE(*done) << "the stand-in server could not write once the save let it";
        }
        if (WritesLate() && acted_) {
            EXPECT_TRUE(server_.Do(order_)) << "the server's late write through the file it kept open failed";
        }
    }

    [[nodiscard]] bool Acted() const { return acted_; }
    [[nodiscard]] int Seen(Moment moment) const {
        const auto found = seen_.find(moment);
        return found == seen_.end() ? 0 : found->second;
    }

private:
    [[nodiscard]] bool WritesLate() const {
        return row_.kind == Kind::HeldOpen && row_.moment != Moment::WaitingForWriters;
    }

    void At(Moment moment) {
        if (const std::optional<bool> done = server_.SettleUnlessBlocked(); done && !*done) {
            ADD_FAILURE() << "the stand-in server could not write while the save held the file";
        }
        ++seen_[moment];
        if (row_.kind == Kind::HeldOpen && row_.moment == Moment::WaitingForWriters &&
            moment == Moment::BeforeSwap && seen_[moment] == 1) {
            // The writer the save will wait for opens the file before the swap.
            EXPECT_TRUE(server_.Do({ServerOp::OpenAndHold, "", "", ""}));
        }
        if (moment != row_.moment || acted_) {
            return;
        }
        acted_ = true;
        const ServerOrder now = WritesLate() ? ServerOrder{ServerOp::OpenAndHold, "", "", ""} : order_;
        if (moment == Moment::WhileHeld) {
            // Its open waits for the hold: the save goes on once it is made to wait.
            EXPECT_NE(server_.DoUntilBlocked(now, InodeOf(file_)), StandInServer::Progress::Failed)
                << "the stand-in server could not write while the save held the file";
        } else {
            EXPECT_TRUE(server_.Do(now)) << "the stand-in server could not write";
        }
    }

    const Row& row_;
    fs::path file_;
    StandInServer server_;
    ServerOrder order_;
    std::map<Moment, int> seen_;
    bool acted_ = false;
};

TEST_P(RaceTable, BothWritesStand) {
    const Row& row = GetParam();
    const Editor& editor = *row.editor;
    ServerFolder folder(row.size, row.path);
    const std::string undoId = PrepareUndo(editor, folder, row.size);
    const std::set<std::string> earlier = JournalIds(folder.file);
    const auto inode = InodeOf(folder.file);
    ReadyEditor ready(editor, folder.root.path(), undoId);
    ASSERT_TRUE(ready.Loaded());
    RowServer server(row, folder);
    EditorResult got;
    {
        const testing_support::Hooks scope(server.Hooks());
        got = ready.Run();
    }
    server.AfterTheSave();
    ASSERT_TRUE(server.Acted()) << "the save never reached this moment";

    const Expected want = Expect(row);
    EXPECT_TRUE(SameBytes(want.file, FileAt(folder.file)));
    CheckEditor(editor, want, got);
    CheckJournal(folder.file, earlier, want.journal);
    if (row.moment == Moment::WaitingForWriters) {
        EXPECT_GE(server.Seen(Moment::WaitingForWriters), 1);
    } else {
        EXPECT_EQ(server.Seen(Moment::WaitingForWriters), 0) << "no writer of a displaced file is there to wait for";
    }
    if (row.path == Path::InPlace && row.kind != Kind::RenamedIn && row.kind != Kind::Removed) {
        EXPECT_EQ(InodeOf(folder.file), inode) << "in place the file stays the file it was";
    }
    CheckNothingLeft(folder.users, want.file ? std::set<std::string>{std::string(kUser)} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, RaceTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// ---- A server that writes at every look. Where a save can hold everyone
// else off the file (leases), the round after the server's first write is
// written in place under that hold: the server's writes wait for it, so it
// goes in whatever the server does, beside the server's last write. Where
// nothing can be held off, the server outruns every round: the save gives
// up, the server's bytes stand and the change is out.

struct GiveUpRow {
    std::string name;
    const Editor* editor;
    Path path;
};

void PrintTo(const GiveUpRow& row, std::ostream* os) { *os << row.name; }

std::vector<GiveUpRow> GiveUpRows() {
    std::vector<GiveUpRow> rows;
    for (const Editor& editor : Editors()) {
        for (const PathCase& path : kPaths) {
            // In place the file is written where it is, behind its recovery
            // journal: the rounds are those of a swap.
            if (path.path != Path::InPlace) {
                rows.push_back({std::string(editor.name) + "_" + path.name, &editor, path.path});
            }
        }
    }
    return rows;
}

class ServerWritingAtEveryLook : public ::testing::TestWithParam<GiveUpRow> {};

// Eight rounds at most, each with a look before it (and, written in place,
// one before the write): far fewer writes than this. Past it the server
// stops, so that a save that never ends fails the row, not hangs it.
constexpr int kNeverGivesUp = 100;

TEST_P(ServerWritingAtEveryLook, IsOutrunUnderAHoldOrLeavesItsLastBytesAndTheChangeOut) {
    const GiveUpRow& row = GetParam();
    const Editor& editor = *row.editor;
    ServerFolder folder(Size::Small, row.path);
    const std::string undoId = PrepareUndo(editor, folder, Size::Small);
    const std::set<std::string> earlier = JournalIds(folder.file);
    ReadyEditor ready(editor, folder.root.path(), undoId);
    ASSERT_TRUE(ready.Loaded());
    StandInServer server(folder.file, folder.root.path());
    int writes = 0;
    users::UpdateHooks hooks = PathHooks(row.path);
    hooks.beforeSwap = [&] {
        if (writes < kNeverGivesUp) {
            ++writes;
            EXPECT_TRUE(server.Do({ServerOp::SetInPlace, "Char1", "Exp", std::to_string(10 + writes)}));
        }
    };
    EditorResult got;
    {
        const testing_support::Hooks scope(std::move(hooks));
        got = ready.Run();
    }
    EXPECT_GT(writes, 1) << "the save never looked again after the server's first write";
    EXPECT_LT(writes, kNeverGivesUp) << "the save never ended";
    const std::string serverLast =
        ini::SetValue(BaseOf(editor, Size::Small), "Char1", "Exp", std::to_string(10 + writes));
    Expected want;
    if (row.path == Path::LeasesUnavailable) {
        want.verdict = Verdict::GaveUp;
        want.file = serverLast;
        want.journal = {JournalKind::NotMadeRecorded, FieldsOf(editor, BaseOf(editor, Size::Small)), {},
                        ProgramOf(editor.edit)};
    } else {
        // A look before the exchange, then one before the write in place.
        EXPECT_EQ(writes, 2);
        want.verdict = Verdict::Both;
        want.editedOn = serverLast;
        want.file = Edited(serverLast, editor);
        want.journal = {JournalKind::Done, FieldsOf(editor, serverLast), {}, ProgramOf(editor.edit)};
        want.journal.relaxed = TouchedFields(Kind::OtherLine, editor);
    }
    EXPECT_TRUE(SameBytes(want.file, FileAt(folder.file)));
    CheckEditor(editor, want, got);
    CheckJournal(folder.file, earlier, want.journal);
    CheckNothingLeft(folder.users, {std::string(kUser)});
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerWritingAtEveryLook, ::testing::ValuesIn(GiveUpRows()),
                         [](const ::testing::TestParamInfo<GiveUpRow>& info) { return info.param.name; });

// ---- Dry runs beside the journal.

class DryRun : public ::testing::TestWithParam<const Editor*> {};

TEST_P(DryRun, WritesNothingAndRecordsNothing) {
    const Editor& editor = *GetParam();
    ServerFolder folder(Size::Small, Path::Exchange);
    const std::string undoId = PrepareUndo(editor, folder, Size::Small);
    const std::set<std::string> earlier = JournalIds(folder.file);
    const std::string base = BaseOf(editor, Size::Small);
    ReadyEditor ready(editor, folder.root.path(), undoId);
    const EditorResult got = ready.Run(true);
    const std::string user(kUser);
    std::string out;
    switch (editor.edit) {
        case Edit::Set: out = user + ": [dry run] Char2.Gold \"150\" -> \"4242\"\n"; break;
        case Edit::Apply:
            out = user + ": [dry run] Group \"2\" -> \"3\"\n" + user + ": [dry run] Char2.Level \"5\" -> \"9\"\n" +
                  "Summary (dry run, nothing written): 1 user would change, 0 unchanged, 0 failed; 0 rows refused\n";
            break;
        case Edit::Ban: out = user + ": [dry run] Ban \"0\" -> \"1\"\n"; break;
        case Edit::Clear: out = user + ": [dry run] The Character Leia It was Deleted With Success\n"; break;
        case Edit::Undo: out = user + ": [dry run] Char2.Gold \"4242\" -> \"150\"\n"; break;
        default: break;
    }
    EXPECT_EQ(got.cli.exit, 0) << got.cli.err;
    EXPECT_EQ(got.cli.out, out);
    EXPECT_EQ(got.cli.err, "");
    EXPECT_TRUE(SameBytes(base, FileAt(folder.file)));
    CheckJournal(folder.file, earlier, {JournalKind::Nothing, {}, {}, ProgramOf(editor.edit)});
}

std::vector<const Editor*> CommandLineEditors() {
    std::vector<const Editor*> editors;
    for (const Editor& editor : Editors()) {
        if (CommandLine(editor.edit)) {
            editors.push_back(&editor);
        }
    }
    return editors;
}

INSTANTIATE_TEST_SUITE_P(Commands, DryRun, ::testing::ValuesIn(CommandLineEditors()),
                         [](const ::testing::TestParamInfo<const Editor*>& info) {
                             return std::string(info.param->name);
                         });

// ---- Two command lines saving two users of one folder at once.

// A second command line, a process of its own, saving other.ini: it stops
// where told (before it starts, or with its new file made) until let go.
class SecondCommandLine {
public:
    enum class StopAt { Start, NewFileMade };

    SecondCommandLine(const fs::path& server, StopAt stop) {
        int ready[2];
        int go[2];
        int done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const auto stopHere = [&] {
                char c = 'r';
                (void)!::write(ready[1], &c, 1);
                (void)!::read(go[0], &c, 1);
            };
            users::UpdateHooks hooks;
            if (stop == StopAt::NewFileMade) {
                hooks.beforeSwap = stopHere;
            } else {
                stopHere();
            }
            users::SetUpdateHooks(std::move(hooks));
            const CliResult run = RunCommandLine(server, {"set", "other.ini", "Group=5"});
            const std::string said = run.out + '\0' + run.err;
            (void)!::write(done[1], said.data(), said.size());
            ::_exit(run.exit);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ::close(done[1]);
        ready_ = ready[0];
        go_ = go[1];
        done_ = done[0];
    }
    SecondCommandLine(const SecondCommandLine&) = delete;
    SecondCommandLine& operator=(const SecondCommandLine&) = delete;
    ~SecondCommandLine() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(ready_);
        ::close(go_);
        ::close(done_);
    }

    // Returns once it has stopped where told.
    [[nodiscard]] bool Stopped() {
        char c = 0;
        return ::read(ready_, &c, 1) == 1;
    }

    // Lets it go on, and waits for its end.
    CliResult Finish() {
        const char c = 'g';
        (void)!::write(go_, &c, 1);
        std::string said;
        char buffer[4096];
        for (ssize_t got = 0; (got = ::read(done_, buffer, sizeof buffer)) > 0;) {
            said.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        const std::size_t split = said.find('\0');
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said.substr(0, split),
                split == std::string::npos ? std::string() : said.substr(split + 1)};
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int go_ = -1;
    int done_ = -1;
};

class TwoCommandLines : public ::testing::TestWithParam<bool> {};

// The files of saves under way in the saves' folder: all but the journal.
std::set<std::string> WorkFiles(const fs::path& users) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(users / ".users-admin", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("users_admin_journal")) {
            names.insert(name);
        }
    }
    return names;
}

// Whether every one of `before` is still there.
bool StillThere(const std::set<std::string>& before, const std::set<std::string>& now) {
    return std::includes(now.begin(), now.end(), before.begin(), before.end());
}

// Whichever of the two saves ends while the other is between its new file
// and its swap, neither removes the other's new file: both succeed.
TEST_P(TwoCommandLines, NeverRemoveEachOthersNewFiles) {
    const bool otherStopsMidSave = GetParam();
    ServerFolder folder(Size::Small, Path::Exchange);
    const fs::path other = folder.users / "other.ini";
    WriteBytes(other, kFixture);
    SecondCommandLine second(folder.root.path(), otherStopsMidSave ? SecondCommandLine::StopAt::NewFileMade
                                                                   : SecondCommandLine::StopAt::Start);
    ASSERT_TRUE(second.Stopped());
    const std::set<std::string> othersFiles = WorkFiles(folder.users);
    if (otherStopsMidSave) {
        ASSERT_FALSE(othersFiles.empty()) << "the other save stopped with no new file of its own";
    }
    std::optional<CliResult> secondRun;
    CliResult mine;
    {
        users::UpdateHooks hooks;
        if (!otherStopsMidSave) {
            // This save stops with its new file made while the other runs whole.
            hooks.beforeSwap = [&] {
                if (!secondRun) {
                    const std::set<std::string> mineMade = WorkFiles(folder.users);
                    EXPECT_FALSE(mineMade.empty()) << "this save has no new file of its own";
                    secondRun = second.Finish();
                    EXPECT_TRUE(StillThere(mineMade, WorkFiles(folder.users)))
                        << "the other save removed this one's new file";
                }
            };
        }
        const testing_support::Hooks scope(std::move(hooks));
        mine = RunCommandLine(folder.root.path(), {"set", std::string(kUser), "Char2.Gold=4242"});
    }
    if (!secondRun) {
        EXPECT_TRUE(StillThere(othersFiles, WorkFiles(folder.users))) << "this save removed the other's new file";
        secondRun = second.Finish();
    }
    EXPECT_EQ(mine.exit, 0);
    EXPECT_EQ(mine.out, "dario.ini: Char2.Gold \"150\" -> \"4242\"\n");
    EXPECT_EQ(mine.err, "");
    EXPECT_EQ(secondRun->exit, 0);
    EXPECT_EQ(secondRun->out, "other.ini: Group \"2\" -> \"5\"\n");
    EXPECT_EQ(secondRun->err, "");
    EXPECT_TRUE(SameBytes(ini::SetValue(std::string(kFixture), "Char2", "Gold", "4242"), FileAt(folder.file)));
    EXPECT_TRUE(SameBytes(ini::SetValue(std::string(kFixture), "Generale", "Group", "5"), FileAt(other)));
    CheckNothingLeft(folder.users, {std::string(kUser), "other.ini"});
}

INSTANTIATE_TEST_SUITE_P(Order, TwoCommandLines, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "the_other_stops_mid_save" : "this_one_stops_mid_save");
});

}  // namespace
#endif
