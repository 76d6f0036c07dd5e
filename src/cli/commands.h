// The commands of users_admin_cli, on a server folder already opened. Each
// writes its output through `io`, and each failure, with its user and
// reason, as one line of standard error, counting it; the rest is still
// done, unless standard output is lost.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "output.h"
#include "server.h"

namespace cli {

// How a command that writes says what it did, and whether it writes.
struct ChangeOptions {
    bool dryRun = false;
    bool json = false;     // a JSON array of the changes on standard output
    bool literal = false;  // the password mask is meant as a password
};

// How a list of names is written: one a line (quoted where a name needs
// it), NUL after each, or JSON.
enum class ListForm { Lines, Nul, Json };

void ListUsers(const Server& server, ListForm form, Io& io);

// One user gives one object in JSON; several, or a list from standard
// input, an array.
void ShowUsers(const Server& server, const std::vector<std::string>& users, bool arrayOfUsers, bool json,
               bool showPassword, Io& io);

// The one value, as it is, on a line of its own.
// `raw`: the value's bytes as they are, else escaped as `show` prints it.
void GetValue(const Server& server, const std::string& user, const Field& field, bool showPassword, bool raw,
              Io& io);

struct FindQuery;
// Whether any user matched (exit 1 when none did, as grep has it). The
// query must make a matcher (FindMatcher::Make); every core searches.
[[nodiscard]] bool FindUsers(const Server& server, const FindQuery& query, ListForm form, Io& io);

// `assignments` are checked already (ParseAssignment).
void SetValues(const Server& server, const std::string& user, const std::vector<Assignment>& assignments,
               const ChangeOptions& options, Io& io);

void SetBan(const Server& server, const std::vector<std::string>& users, bool banned, const ChangeOptions& options,
            Io& io);

void ClearSlot(const Server& server, const std::string& user, users::CharacterSlot slot,
               const std::optional<std::string>& name, const ChangeOptions& options, Io& io);

enum class ExportFormat { Json, Csv };
struct ExportOptions {
    ExportFormat format = ExportFormat::Json;
    bool characters = false;
    bool showPassword = false;
    bool lf = false;  // CSV rows end in LF instead of CRLF
};
void ExportUsers(const Server& server, const ExportOptions& options, Io& io);

struct ChangeRow {
    std::size_t number = 0;  // where it stands in its file, from 1
    std::string user;
    std::string field;
    std::string value;
    bool numberLiteral = false;  // a JSON number: `value` is its text as written
    std::string problem;  // not empty: the row is malformed, and says how
};
// Takes each row as it is read; the row may be moved from.
using RowSink = std::function<void(ChangeRow&)>;
// Whether the rows of a user are wanted; rows of others may be left out.
using WantedUser = std::function<bool(std::string_view user)>;
// Hands every row, from the first, to the sink: the failure of the rows as
// a whole, empty when none. `apply` may read them more than once.
using ReadRows = std::function<std::string(const RowSink&, const WantedUser&)>;
// Each user's changes, from all its rows, as one atomic change, the users
// in the order they first appear; what the file holds already is not
// written again. The rows were read whole once before (their failure is
// the caller's to tell).
// `windowBytes` bounds the changes held at once (counted as their values
// and a few words each); past it the rows are read again for each further
// window of users.
inline constexpr std::size_t kApplyWindowBytes = std::size_t{128} << 20;
void ApplyChanges(const Server& server, const ReadRows& read, const ChangeOptions& options, Io& io,
                  std::size_t windowBytes = kApplyWindowBytes);
void ApplyRows(const Server& server, const std::vector<ChangeRow>& rows, const ChangeOptions& options, Io& io);

// "FIELD=VALUE" as an assignment; nothing, with `why`, when it is none.
[[nodiscard]] std::optional<Assignment> ParseAssignment(const std::string& text, bool literal, std::string* why);
[[nodiscard]] std::optional<Assignment> ParseFieldValue(const std::string& name, const std::string& value, bool literal,
                                                        std::string* why);
// The value as it is stored for the field, nothing (with `why`) when it is
// no value for it.
[[nodiscard]] std::optional<std::string> ValueOf(const Field& field, std::string value, bool literal, std::string* why);

}  // namespace cli
