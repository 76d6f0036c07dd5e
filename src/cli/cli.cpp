#include "cli.h"

#include <CLI/CLI.hpp>
#include <functional>

#include "change_file.h"
#include "commands.h"
#include "program_texts.h"

namespace cli {
namespace {

struct Arguments {
    std::string server;
    bool json = false;
    bool showPassword = false;
    std::string user;
    std::string text;
    std::vector<std::string> words;  // FIELD=VALUE..., or USER...
    int slot = 0;
    std::optional<std::string> name;
    std::string format = "json";
    bool characters = false;
    std::string file;
    bool dryRun = false;
};

// A command: what it does once its arguments are checked and the server
// folder is open.
using Action = std::function<void(const Server&, Io&)>;

void AddJson(CLI::App& command, Arguments& args) {
    command.add_flag("--json", args.json, "Write JSON instead of text");
}

void AddShowPassword(CLI::App& command, Arguments& args) {
    command.add_flag("--show-password", args.showPassword, "Show passwords instead of ********");
}

int UsageError(std::ostream& err, const std::string& what) {
    err << what << "\nRun with --help for more information.\n";
    return kUsageOrRefused;
}

}  // namespace

int Run(int argc, const char* const* argv, const std::filesystem::path& defaultServer, std::ostream& out,
        std::ostream& err, bool errIsTerminal) {
    Arguments args;
    CLI::App app{"Lists, shows, finds and changes the users of a game server's Users folder.", "users_admin_cli"};
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--server", args.server, "The server folder that holds Users (default: this program's folder)")
        ->type_name("FOLDER");

    CLI::App* list = app.add_subcommand("list", "List the users, in the windows' order");
    AddJson(*list, args);

    CLI::App* show = app.add_subcommand("show", "Show a user's account and three character slots");
    show->add_option("USER", args.user, "A user list entry, such as ana.ini")->required();
    AddJson(*show, args);
    AddShowPassword(*show, args);

    CLI::App* find = app.add_subcommand(
        "find", "Find users whose entry, Username, Email or a character's Nome holds TEXT (ASCII case ignored)");
    find->add_option("TEXT", args.text, "The text to look for")->required();
    AddJson(*find, args);

    CLI::App* set = app.add_subcommand("set", "Set values of one user's file, all in one atomic change");
    set->add_option("USER", args.user, "A user list entry")->required();
    set->add_option("FIELD=VALUE", args.words,
                    "Username, Password, Email, Group, Ban (0 or 1) or CharN.KEY (N 1 to 3, KEY one of the 26 "
                    "character keys), then = and the value")
        ->required();

    CLI::App* ban = app.add_subcommand("ban", "Ban users");
    ban->add_option("USER", args.words, "User list entries")->required();
    CLI::App* unban = app.add_subcommand("unban", "Lift users' bans");
    unban->add_option("USER", args.words, "User list entries")->required();

    CLI::App* clear = app.add_subcommand("clear", "Clear a character slot, as the account window's \"x\" does");
    clear->add_option("USER", args.user, "A user list entry")->required();
    clear->add_option("SLOT", args.slot, "The slot: 1, 2 or 3")->required()->check(CLI::Range(1, 3));
    clear->add_option("--name", args.name, "Clear only when the slot holds this character");

    CLI::App* exporting = app.add_subcommand("export", "Write every account to standard output");
    exporting->add_option("--format", args.format, "json (default) or csv")->check(CLI::IsMember({"json", "csv"}));
    exporting->add_flag("--characters", args.characters, "Also write every character slot");
    AddShowPassword(*exporting, args);

    CLI::App* apply = app.add_subcommand(
        "apply", "Make the changes of a CSV or JSON file (user, field, value), each user's in one atomic change");
    apply->add_option("FILE", args.file, "The changes; a name ending in .json is read as JSON, any other as CSV")
        ->required();
    apply->add_flag("--dry-run", args.dryRun, "Say what would change and write nothing");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        return code == 0 ? kDone : kUsageOrRefused;
    }

    Action action;
    if (list->parsed()) {
        action = [&](const Server& s, Io& io) { ListUsers(s, args.json, io); };
    } else if (show->parsed()) {
        action = [&](const Server& s, Io& io) { ShowUser(s, args.user, args.json, args.showPassword, io); };
    } else if (find->parsed()) {
        if (args.text.empty()) {
            return UsageError(err, "find: TEXT must not be empty");
        }
        action = [&](const Server& s, Io& io) { FindUsers(s, args.text, args.json, io); };
    } else if (set->parsed()) {
        std::vector<Assignment> assignments;
        for (const std::string& word : args.words) {
            std::string why;
            std::optional<Assignment> assignment = ParseAssignment(word, &why);
            if (!assignment) {
                return UsageError(err, "set: " + why);
            }
            assignments.push_back(std::move(*assignment));
        }
        action = [&, assignments](const Server& s, Io& io) { SetValues(s, args.user, assignments, io); };
    } else if (ban->parsed() || unban->parsed()) {
        const bool banned = ban->parsed();
        action = [&, banned](const Server& s, Io& io) { SetBan(s, args.words, banned, io); };
    } else if (clear->parsed()) {
        action = [&](const Server& s, Io& io) {
            ClearSlot(s, args.user, *users::CharacterSlot::FromNumber(args.slot), args.name, io);
        };
    } else if (exporting->parsed()) {
        const ExportFormat format = args.format == "csv" ? ExportFormat::Csv : ExportFormat::Json;
        action = [&, format](const Server& s, Io& io) {
            ExportUsers(s, format, args.characters, args.showPassword, io);
        };
    } else {
        ChangeFile changes = ReadChangeFile(args.file);
        if (!changes.failure.empty()) {
            return UsageError(err, "apply: " + changes.failure);
        }
        action = [&, rows = std::move(changes.rows)](const Server& s, Io& io) { ApplyRows(s, rows, args.dryRun, io); };
    }

    const std::optional<Server> server =
        OpenServer(args.server.empty() ? defaultServer : std::filesystem::path(args.server));
    if (!server) {
        err << texts::kNoUsersFolder << '\n';
        return kUsageOrRefused;
    }
    Io io{out, err, errIsTerminal};
    action(*server, io);
    out.flush();
    return io.failures == 0 ? kDone : kSomethingFailed;
}

}  // namespace cli
