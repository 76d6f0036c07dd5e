/*
 * Turns one command line into one action on an opened server folder, and the outcome into an exit
 * code. Run first refuses an unknown command word, then lets CLI11 fill a single Arguments, and
 * the branch of the parsed command checks its values and packs the work into an Action. The folder
 * is opened only after those checks, so a usage error is reported before any user's file is
 * touched. The Action writes through Io, which counts failures. Problems found before the Action
 * runs give kUsageOrRefused; a counted failure, a find without a match or lost output gives
 * kSomethingFailed.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <functional>

#include "change_file.h"
#include "commands.h"
#include "find_query.h"
#include "history.h"
#include "journal.h"
#include "paths.h"
#include "platform.h"
#include "program_texts.h"
#include "text_fold.h"

#ifndef USERS_ADMIN_VERSION
// Stands in when the build defines no version. It has to be a string, since --version and the
// journal's program name are both built by appending it.
#define USERS_ADMIN_VERSION "unknown"
#endif

namespace cli {
namespace {

constexpr std::string_view kProgram = "users_admin_cli";
// Has to hold the same names as the subcommands added in Run: UnknownCommand refuses a word that
// is not here before CLI11 sees it, so a subcommand left out could not be reached. The order
// matters too, as it is the order of CommandList and decides between equally near suggestions.
constexpr std::array<std::string_view, 12> kCommands = {"list",  "show",   "get",   "find",    "set",  "ban",
                                                        "unban", "clear",  "export", "apply", "history", "undo"};

// One set of values for all commands, bound by reference to the CLI11 options. Commands share
// members (words, user, format), which works because at most one command is parsed per run. The
// actions also read it by reference, so it has to outlive both the parse and the action.
struct Arguments {
    std::string server;
    bool json = false;
    bool nul = false;
    bool showPassword = false;
    bool dryRun = false;
    bool literal = false;
    std::string user;
    std::string field;
    std::optional<std::string> text;
    std::vector<std::string> where;
    bool banned = false;
    bool regex = false;
    std::vector<std::string> words;  // FIELD=VALUE..., or USER...
    int slot = 0;
    // Unset means the slot is cleared whoever it holds; when set, ClearSlot refuses if the slot's
    // character has another name.
    std::optional<std::string> name;
    // Empty means the option was not given, and the two commands that have it differ there: export
    // falls back to JSON, while apply passes on that no format was chosen.
    std::string format;
    std::string encoding;
    bool characters = false;
    bool lf = false;
    std::string file;
    std::string since;
    std::string id;
    bool force = false;
    bool raw = false;
};

// A command: what it does once its arguments are checked and the server
// folder is open.
using Action = std::function<void(const Server&, Io&)>;

void AddJson(CLI::App& command, Arguments& args, const char* what = "Write JSON instead of text") {
    command.add_flag("--json", args.json, what);
}

void AddShowPassword(CLI::App& command, Arguments& args) {
    command.add_flag("--show-password", args.showPassword, "Show passwords (left out, or shown as ********, otherwise)");
}

void AddNul(CLI::App& command, Arguments& args, const char* what) { command.add_flag("-0,--null", args.nul, what); }

// Shared by the commands that write. The two flags reach them through the one ChangeOptions that
// Run builds after the parse; --literal is added separately, by set and apply alone.
void AddChangeOptions(CLI::App& command, Arguments& args) {
    command.add_flag("--dry-run", args.dryRun, "Say what would change and write nothing");
    AddJson(command, args, "Write the changes as a JSON array (user, field, before, after; no password)");
}

// Why the users folder was refused, with the folder as it was named.
std::string UsersFolderRefused(users::UsersFolderRefusal refusal, const std::filesystem::path& usersFolder) {
    std::string shown = Utf8Of(usersFolder);
    // Trailing separators are dropped for the message, so "/srv/game/Users//" is shown as
    // "/srv/game/Users". The size test keeps the last character, so a lone "/" stays "/" and the
    // text never becomes empty.
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) {
        shown.pop_back();
    }
    // There is no default, so a compiler that warns about unhandled enumerators can point here
    // when a refusal is added. None and Missing leave the switch and share the general text, which
    // names no folder.
    switch (refusal) {
        case users::UsersFolderRefusal::Link: return std::string(texts::kUsersFolderLink) + QuotedIfNeeded(shown);
        case users::UsersFolderRefusal::OpenToAll:
            return std::string(texts::kUsersFolderOpenToAll) + QuotedIfNeeded(shown);
        case users::UsersFolderRefusal::None:
        case users::UsersFolderRefusal::Missing: break;
    }
    return std::string(texts::kNoUsersFolder);
}

// The text may quote words from the command line, so it goes through Printable before it reaches
// the terminal. Returning the exit code lets a caller report and leave in one statement.
int UsageError(std::ostream& err, const std::string& what) {
    err << kProgram << ": " << Printable(what) << "\nRun with --help for more information.\n";
    return kUsageOrRefused;
}

// Levenshtein distance: the fewest insertions, deletions and replacements that turn one word into
// the other. "lst" to "list" is 1; two swapped letters, as in "shwo" for "show", count as 2.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    // One row of the usual table is enough. After round i, row[j] is the distance between the
    // first i characters of a and the first j of b. It starts as round 0, where reaching j
    // characters from nothing takes j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's value for j - 1, which the row is about to lose. Without it
        // the replacement case below would read a number from the current round.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three ways to get here: delete from a, insert from b, or replace, which is free
            // when the characters match. row[j] still holds the previous round's value at this
            // point, while row[j - 1] is already this round's.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first word that is no option: the command, as the user typed it.
std::optional<std::string> CommandWord(int argc, const char* const* argv) {
    // Starts at 1 because argv[0] is the program itself.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Only the two-word form needs its value skipped, or the folder would be taken for the
        // command. "--server=FOLDER" is a single word with a leading dash and falls to the next
        // test.
        if (word == "--server") {
            ++i;  // its value
            continue;
        }
        // The size test lets a lone "-" count as a word, and also keeps front() away from an empty
        // argument.
        if (word.size() > 1 && word.front() == '-') {
            continue;
        }
        return std::string(word);
    }
    return std::nullopt;
}

// A command that is none, named, with the nearest one offered, as git does.
std::optional<std::string> UnknownCommand(int argc, const char* const* argv) {
    const std::optional<std::string> word = CommandWord(argc, argv);
    // No word at all is not an error here: --help, --version and a missing command are left to the
    // parser and to Run. The comparison is case-sensitive, so "LIST" is refused, yet its
    // lower-case form has distance 0 and "list" is offered.
    if (!word || std::find(kCommands.begin(), kCommands.end(), *word) != kCommands.end()) {
        return std::nullopt;
    }
    std::string text = Quoted(*word) + " is not a command.";
    std::string_view nearest;
    // The comparison below is strict, so a suggestion is at most 2 edits away. On a tie the
    // earlier entry of kCommands stays: "et" is 1 from both "get" and "set", and "get" is offered.
    std::size_t best = 3;  // further than that is no likely slip
    for (const std::string_view command : kCommands) {
        const std::size_t distance = EditDistance(AsciiLower(*word), command);
        if (distance < best) {
            best = distance;
            nearest = command;
        }
    }
    if (!nearest.empty()) {
        text += " The most similar command is \"" + std::string(nearest) + "\".";
    }
    return text;
}

std::string CommandList() {
    std::string list;
    for (const std::string_view command : kCommands) {
        list += (list.empty() ? "" : ", ") + std::string(command);
    }
    return list;
}

// Splits standard input into names: one a line (a CR before the LF is the
// line end's), or NUL-separated; empty names are skipped.
std::vector<std::string> NamesIn(const std::string& bytes, bool nul) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // With NUL as the separator a line feed or a trailing CR is part of the name and is kept, so
    // names written by list -0 or find -0 come back unchanged.
    const char separator = nul ? '\0' : '\n';
    while (start < bytes.size()) {
        std::size_t stop = bytes.find(separator, start);
        // The last name needs no separator after it.
        if (stop == std::string::npos) {
            stop = bytes.size();
        }
        std::string name = bytes.substr(start, stop - start);
        // Takes off one CR at most. For "ana.ini\r\n\r\nbob.ini" the middle line becomes empty
        // here and is skipped below, which leaves ana.ini and bob.ini.
        if (!nul && !name.empty() && name.back() == '\r') {
            name.pop_back();
        }
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
        // May step one past the end of the bytes when the last name had no separator; the loop's
        // test is a less-than, so that simply ends it.
        start = stop + 1;
    }
    return names;
}

// The bytes count only while failure is empty. Empty bytes with no failure are valid input that
// names nothing.
struct Input {
    std::string bytes;
    std::string failure;
};

Input ReadInput(Console& console) {
    Input input;
    if (std::optional<std::string> why = console.readInput(input.bytes)) {
        input.failure = "standard input could not be read: " + *why;
    }
    return input;
}

// USER... with "-" standing for the names on standard input.
std::optional<std::vector<std::string>> ExpandUsers(const std::vector<std::string>& words, bool nul, Console& console,
                                                    std::string* why) {
    // Names from standard input go in where the "-" stood: for a.ini - b.ini with x.ini and y.ini
    // on the input, the order is a.ini, x.ini, y.ini, b.ini. Duplicates are kept, and an empty
    // input gives an empty list, not a failure.
    std::vector<std::string> users;
    bool readStdin = false;
    for (const std::string& word : words) {
        if (word != "-") {
            users.push_back(word);
            continue;
        }
        // A second "-" adds no names; the first one already took them all.
        if (readStdin) {
            continue;  // standard input is read once
        }
        readStdin = true;
        const Input input = ReadInput(console);
        if (!input.failure.empty()) {
            *why = input.failure;
            return std::nullopt;
        }
        for (std::string& name : NamesIn(input.bytes, nul)) {
            users.push_back(std::move(name));
        }
    }
    return users;
}

}  // namespace

int Run(int argc, const char* const* argv, const std::filesystem::path& defaultServer, Console& console) {
    std::ostream& out = console.out;
    std::ostream& err = console.err;
    // Has to come before the parse, so that a mistyped command is answered with a suggestion
    // instead of the parser's own error.
    if (const std::optional<std::string> unknown = UnknownCommand(argc, argv)) {
        return UsageError(err, *unknown);
    }
    Arguments args;
    CLI::App app{"Lists, shows, finds and changes the users of a game server's Users folder.", std::string(kProgram)};
    // "/org" is a value, on Windows too.
    app.allow_windows_style_options(false);
    // Lets an option of the program follow the command, as in "list --server FOLDER". CLI11 hands
    // this setting down when a subcommand is created, so it has to be set before the
    // add_subcommand calls.
    app.fallthrough();
    // None is allowed so that Run can answer a missing command with the list of commands. More
    // than one is not, because the commands share Arguments.
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", std::string(kProgram) + " " + USERS_ADMIN_VERSION);
    app.add_option("--server", args.server,
                   "The server folder that holds Users (default: $USERS_ADMIN_SERVER, else this program's folder)")
        ->type_name("FOLDER");

    CLI::App* list = app.add_subcommand("list", "List the users, in the windows' order");
    AddJson(*list, args);
    AddNul(*list, args, "End each name with NUL instead of a line end, unquoted");

    CLI::App* show = app.add_subcommand("show", "Show users' accounts and three character slots");
    show->add_option("USER", args.words, "User list entries, such as ana.ini; - reads them from standard input")
        ->required();
    AddJson(*show, args);
    AddShowPassword(*show, args);
    AddNul(*show, args, "Names on standard input are NUL-separated");

    CLI::App* get = app.add_subcommand("get", "Print one value of one user, as it is");
    // Positionals are filled in the order they are added, so USER has to stay before FIELD.
    get->add_option("USER", args.user, "A user list entry")->required();
    get->add_option("FIELD", args.field, "Username, Password, Email, Group, Ban or CharN.KEY")->required();
    get->add_flag("--show-password", args.showPassword, "Needed to print the password");
    get->add_flag("--raw", args.raw,
                  "Print the value's bytes as they are on a terminal too (elsewhere they always are); on a "
                  "terminal it is otherwise escaped as show prints it");

    CLI::App* find = app.add_subcommand(
        "find",
        "Find users: TEXT in the entry, Username, Email or a character's Nome (case ignored), and every condition");
    find->add_option("TEXT", args.text, "The text to look for; a regular expression with --regex");
    find->add_option("--where", args.where,
                     "A condition FIELD OP VALUE, OP one of = != < <= > >= ~ (contains); Char*.KEY for any slot; "
                     "may be repeated")
        ->type_name("EXPR");
    find->add_flag("--banned", args.banned, "Only banned users");
    find->add_flag("--regex", args.regex, "TEXT is a regular expression (PCRE2 syntax)");
    AddJson(*find, args);
    AddNul(*find, args, "Print only the names, each ended with NUL");

    CLI::App* set = app.add_subcommand("set", "Set values of one user's file, all in one atomic change");
    set->add_option("USER", args.user, "A user list entry")->required();
    // Takes the words left after USER. They are stored as typed and split at the first "=" by
    // ParseAssignment after the parse, so a value may itself contain "=".
    set->add_option("FIELD=VALUE", args.words,
                    "Username, Password, Email, Group, Ban (0 or 1) or CharN.KEY (N 1 to 3, KEY one of the 26 "
                    "character keys), then = and the value")
        ->required();
    AddChangeOptions(*set, args);
    set->add_flag("--literal", args.literal, "Take Password=******** as a password, not as the mask");

    CLI::App* ban = app.add_subcommand("ban", "Ban users");
    CLI::App* unban = app.add_subcommand("unban", "Lift users' bans");
    // Both commands write to the same members; which of them ran is told later by parsed() alone.
    for (CLI::App* command : {ban, unban}) {
        command->add_option("USER", args.words, "User list entries; - reads them from standard input")->required();
        AddChangeOptions(*command, args);
        AddNul(*command, args, "Names on standard input are NUL-separated");
    }

    CLI::App* clear = app.add_subcommand("clear", "Clear a character slot, as the account window's \"x\" does");
    clear->add_option("USER", args.user, "A user list entry")->required();
    // The range check is what allows the clear action to dereference CharacterSlot::FromNumber
    // without testing it. Widening it here means handling an empty result there.
    clear->add_option("SLOT", args.slot, "The slot: 1, 2 or 3")->required()->check(CLI::Range(1, 3));
    clear->add_option("--name", args.name, "Clear only when the slot holds this character");
    AddChangeOptions(*clear, args);

    CLI::App* exporting = app.add_subcommand("export", "Write every account to standard output");
    exporting->add_option("--format", args.format, "json (default) or csv")->check(CLI::IsMember({"json", "csv"}));
    exporting->add_flag("--characters", args.characters, "Also write every character slot");
    exporting->add_flag("--show-password", args.showPassword, "Write the passwords (left out otherwise)");
    exporting->add_flag("--lf", args.lf, "End CSV rows with LF instead of CRLF");

    CLI::App* apply = app.add_subcommand(
        "apply", "Make the changes of a CSV or JSON file (as export writes it, or rows of user, field, value)");
    apply->add_option("FILE", args.file, "The changes; - reads them from standard input")->required();
    apply->add_option("--format", args.format,
                      "csv or json (default: json for a name ending in .json, else csv; csv on standard input)")
        ->check(CLI::IsMember({"json", "csv"}));
    apply->add_option("--encoding", args.encoding,
                      "utf8 (default; a file that is not UTF-8 is refused) or ansi: a file without the UTF-8 mark is "
                      "read in the system's ANSI code page (Windows-1252 outside Windows)")
        ->check(CLI::IsMember({"utf8", "ansi"}));
    AddChangeOptions(*apply, args);
    apply->add_flag("--literal", args.literal, "Take a password ******** as a password, not as the mask");

    CLI::App* history = app.add_subcommand("history", "List the changes of the journal, oldest first");
    // These words go to ShowHistory as typed. Unlike show, ban and unban, history does not expand
    // "-" into names from standard input.
    history->add_option("USER", args.words, "Only the changes of these users (also users deleted since)");
    history->add_option("--since", args.since,
                        "Only changes at or after this UTC time: 2026-12-31, 2026-12-31T17:06 or 2026-12-31T17:06:00Z")
        ->type_name("TIME");
    AddJson(*history, args);

    CLI::App* undo = app.add_subcommand("undo", "Take back one change of the journal, where nothing changed it since");
    undo->add_option("ID", args.id, "The change's id, as history shows it")->required();
    undo->add_flag("--force", args.force, "Restore values that were changed since, too");
    AddChangeOptions(*undo, args);

    // Examples under each command's --help, and the exit codes under the program's.
    app.footer(
        "Exit codes: 0 done; 1 something failed (each failure on standard error), or find found nothing, or the "
        "output could not be written; 2 a usage error or no Users folder.\n"
        "The server folder: --server, else $USERS_ADMIN_SERVER, else this program's folder.\n\n"
        "Examples:\n"
        "  users_admin_cli list\n"
        "  users_admin_cli find --where 'Char*.Level>=50' --banned\n"
        "  users_admin_cli set ana.ini Email=ana@new.example Char1.Level=4\n"
        "  users_admin_cli export --format csv --characters > users.csv\n"
        "  users_admin_cli apply users.csv --dry-run");
    const std::vector<std::pair<CLI::App*, const char*>> examples = {
        {list, "Examples:\n  users_admin_cli list\n  users_admin_cli list -0 | xargs -0 -n 100 echo"},
        {show, "Examples:\n  users_admin_cli show ana.ini\n  users_admin_cli show ana.ini --json | jq .account.Email\n"
               "  users_admin_cli find Leia -0 | users_admin_cli show -0 -"},
        {get, "Examples:\n  users_admin_cli get ana.ini Char1.Level\n  users_admin_cli get ana.ini Password --show-password"},
        {find, "Examples:\n  users_admin_cli find ana\n  users_admin_cli find '^le' --regex\n"
               "  users_admin_cli find --where Group=2 --where 'Char*.Gold>1000000'\n"
               "  users_admin_cli find --banned -0 | users_admin_cli unban -0 -"},
        {set, "Examples:\n  users_admin_cli set ana.ini Email=ana@new.example char1.level=4\n"
              "  users_admin_cli set ana.ini Char2.Nome=Leia --dry-run --json"},
        {ban, "Examples:\n  users_admin_cli ban ana.ini bob.ini\n  users_admin_cli find --where Group=9 | users_admin_cli ban -"},
        {unban, "Examples:\n  users_admin_cli unban ana.ini"},
        {clear, "Examples:\n  users_admin_cli clear ana.ini 2 --name Leia"},
        {exporting, "Examples:\n  users_admin_cli export > users.json\n"
                    "  users_admin_cli export --format csv --characters --lf > users.csv"},
        {apply, "Examples:\n  users_admin_cli apply users.csv --dry-run\n"
                "  echo '[{\"user\":\"ana.ini\",\"field\":\"Group\",\"value\":3}]' | users_admin_cli apply - --format json"},
        {history, "Examples:\n  users_admin_cli history ana.ini --since 2026-12-31\n  users_admin_cli history --json | jq '.[-1].id'"},
        {undo, "Examples:\n  users_admin_cli undo 20261231T170600Z-1f3a --dry-run"},
    };
    for (const auto& [command, text] : examples) {
        command->footer(text);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing. exit() prints the text to the
        // fitting stream and gives 0 for those two, and a code of its own for a real error.
        const int code = app.exit(e, out, err);
        // This path returns before the output check at the end of Run, so it flushes for itself.
        out.flush();
        // CLI11 has many error codes; they are folded into the single one that the program's help
        // promises.
        return code == 0 ? kDone : kUsageOrRefused;
    }
    if (app.get_subcommands().empty()) {
        return UsageError(err, "a command is required: " + CommandList());
    }

    // Built once for the commands that change something. For ban, unban, clear and undo, literal
    // stays false because they do not offer the flag.
    const ChangeOptions change{args.dryRun, args.json, args.literal};
    // JSON wins when both --json and -0 are given.
    const ListForm form = args.json ? ListForm::Json : args.nul ? ListForm::Nul : ListForm::Lines;
    std::string why;
    Action action;
    // Starts as true so that only find can turn a run without failures into kSomethingFailed.
    bool findMatched = true;
    if (list->parsed()) {
        // The actions run after this if chain has ended. They may refer to locals of Run such as
        // args, form and change, but what a branch declares itself has to be copied or moved into
        // the lambda, as the branches below do, or it would dangle.
        action = [&](const Server& s, Io& io) { ListUsers(s, form, io); };
    } else if (show->parsed()) {
        const bool fromInput = std::find(args.words.begin(), args.words.end(), "-") != args.words.end();
        auto users = ExpandUsers(args.words, args.nul, console, &why);
        if (!users) {
            return UsageError(err, "show: " + why);
        }
        // Decides between a JSON array and a single object. "show ana.ini --json" writes an
        // object, but with "-" it is an array even when the input holds one name, so a script
        // reading a pipe gets the same shape for any number of users.
        const bool several = fromInput || users->size() != 1;
        action = [&, several, users = std::move(*users)](const Server& s, Io& io) {
            ShowUsers(s, users, several, args.json, args.showPassword, io);
        };
    } else if (get->parsed()) {
        std::optional<Field> field = ParseField(args.field, &why);
        if (!field) {
            return UsageError(err, "get: " + why);
        }
        // Scripts read the bytes; a terminal is not handed what it would act on.
        const bool raw = args.raw || !console.terminal.outIsTerminal;
        action = [&, field = *field, raw](const Server& s, Io& io) {
            GetValue(s, args.user, field, args.showPassword, raw, io);
        };
    } else if (find->parsed()) {
        FindQuery query;
        // An empty TEXT counts as not given, so find "" without other conditions ends in the usage
        // error below instead of searching for nothing.
        if (args.text && !args.text->empty()) {
            query.text = args.text;
        }
        query.regex = args.regex;
        query.banned = args.banned;
        for (const std::string& expression : args.where) {
            std::optional<Condition> condition = ParseCondition(expression, &why);
            if (!condition) {
                return UsageError(err, "find: " + why);
            }
            query.where.push_back(std::move(*condition));
        }
        if (!query.text && query.where.empty() && !query.banned) {
            return UsageError(err, "find: give TEXT, --where or --banned");
        }
        // The matcher made here is thrown away; it is the check that the query, its regular
        // expression included, can be used. FindUsers makes one per thread from the same query and
        // dereferences the result untested, so this has to stay ahead of it.
        if (!FindMatcher::Make(query, &why)) {
            return UsageError(err, "find: " + why);
        }
        action = [&, query](const Server& s, Io& io) { findMatched = FindUsers(s, query, form, io); };
    } else if (set->parsed()) {
        // The words are all parsed before anything is written: if the third of three assignments
        // is wrong, the first two are not stored either.
        std::vector<Assignment> assignments;
        for (const std::string& word : args.words) {
            std::optional<Assignment> assignment = ParseAssignment(word, args.literal, &why);
            if (!assignment) {
                return UsageError(err, "set: " + why);
            }
            assignments.push_back(std::move(*assignment));
        }
        action = [&, assignments](const Server& s, Io& io) { SetValues(s, args.user, assignments, change, io); };
    } else if (ban->parsed() || unban->parsed()) {
        const bool banned = ban->parsed();
        auto users = ExpandUsers(args.words, args.nul, console, &why);
        if (!users) {
            return UsageError(err, std::string(banned ? "ban: " : "unban: ") + why);
        }
        action = [&, banned, users = std::move(*users)](const Server& s, Io& io) {
            SetBan(s, users, banned, change, io);
        };
    } else if (clear->parsed()) {
        action = [&](const Server& s, Io& io) {
            ClearSlot(s, args.user, *users::CharacterSlot::FromNumber(args.slot), args.name, change, io);
        };
    } else if (exporting->parsed()) {
        const ExportOptions options{args.format == "csv" ? ExportFormat::Csv : ExportFormat::Json, args.characters,
                                    args.showPassword, args.lf};
        action = [&, options](const Server& s, Io& io) { ExportUsers(s, options, io); };
    } else if (history->parsed()) {
        HistoryOptions options{args.words, std::nullopt, args.json};
        if (!args.since.empty()) {
            // A time that cannot be parsed has to stop here: left unset, since would mean no lower
            // bound, and the whole journal would be shown.
            options.since = ParseJournalTime(args.since);
            if (!options.since) {
                return UsageError(err, "history: " + Quoted(args.since) +
                                           " is no time: use 2026-12-31, 2026-12-31T17:06 or 2026-12-31T17:06:00Z (UTC)");
            }
        }
        action = [&, options = std::move(options)](const Server& s, Io& io) { ShowHistory(s, options, io); };
    } else if (undo->parsed()) {
        action = [&](const Server& s, Io& io) { UndoChange(s, args.id, change, args.force, io); };
    } else {
        // What remains is apply, so a new command needs its own branch before this one. An unset
        // format leaves the choice to ChangeSource::OfFile; standard input has no name to go by,
        // so it falls back to CSV.
        const std::optional<ChangeFormat> format =
            args.format.empty() ? std::nullopt
                                : std::optional<ChangeFormat>(args.format == "json" ? ChangeFormat::Json
                                                                                    : ChangeFormat::Csv);
        const ChangeEncoding encoding = args.encoding == "ansi" ? ChangeEncoding::Ansi : ChangeEncoding::Utf8;
        std::optional<ChangeSource> source;
        if (args.file == "-") {
            // Standard input is kept whole in memory because the rows are read more than once: by
            // the check below, by the first reading of ApplyChanges, and again for each window of
            // users when the changes do not fit in one.
            Input input = ReadInput(console);
            if (!input.failure.empty()) {
                return UsageError(err, "apply: " + input.failure);
            }
            source = ChangeSource::OfBytes(std::move(input.bytes), format.value_or(ChangeFormat::Csv), encoding);
        } else {
            source = ChangeSource::OfFile(PathOf(args.file), format, encoding);
        }
        // The whole file is read once first: a file that cannot be read
        // changes nothing.
        if (const std::string failure = source->Read([](ChangeRow&) {}); !failure.empty()) {
            return UsageError(err, "apply: " + failure);
        }
        // The source moves into the action, which hands ApplyChanges a way to repeat the reading
        // rather than a list of rows. `wanted` lets a later reading pick out the users of the
        // current window.
        action = [&, source = std::move(*source)](const Server& s, Io& io) {
            ApplyChanges(
                s, [&](const RowSink& take, const WantedUser& wanted) { return source.Read(take, wanted); }, change,
                io);
        };
    }

    // The first folder given wins: --server, then the environment, then the default. An empty
    // --server counts as not given.
    const std::filesystem::path folder = !args.server.empty()                 ? PathOf(args.server)
                                         : console.serverFromEnvironment ? PathOf(*console.serverFromEnvironment)
                                                                         : defaultServer;
    // Commands that name their users find them by name; the others need the list.
    const bool wholeList = list->parsed() || find->parsed() || exporting->parsed() || history->parsed();
    users::UsersFolderRefusal refusal = users::UsersFolderRefusal::None;
    const std::optional<Server> server = OpenServer(folder, wholeList ? Listing::Whole : Listing::ByName, &refusal);
    if (!server) {
        // Written without UsageError, since the hint to run --help would not help with a folder
        // that was refused.
        err << UsersFolderRefused(refusal, users::UsersFolder(folder)) << '\n';
        return kUsageOrRefused;
    }
    // A bulk command's waits for held files run side by side: a few seconds in all.
    const users::SharedWaits sharedWaits;
    // Everything this run changes is one change in the journal.
    users::journal::Start(std::string(kProgram) + " " + USERS_ADMIN_VERSION, users::journal::Grouping::WholeRun);
    Io io{out, err, console.terminal};
    {
        // The command's file calls act as the users folder's owner where a
        // root run does, switched to once for all of them.
        const users::platform::IdentityScope acting;
        action(*server, io);
    }
    // Flushed before the test, because a full disk or a closed pipe may show only when buffered
    // output is written out.
    out.flush();
    // Lost output gives a failure even when the command did its work. Changes already saved stay
    // saved, so this exit code does not mean that nothing was changed.
    if (!out.good()) {
        const std::optional<std::string> reason = console.outFailure();
        err << kProgram << ": the output could not be written: " << reason.value_or("the stream refused it") << '\n';
        return kSomethingFailed;
    }
    // One failed user out of many is enough for kSomethingFailed, although the others were
    // handled; the failures are counted as the action goes.
    return io.failures == 0 && findMatched ? kDone : kSomethingFailed;
}

}  // namespace cli
