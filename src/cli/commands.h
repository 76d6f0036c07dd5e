// The commands of users_admin_cli, on a server folder already opened. Each
// writes its output to `io.out`, and each failure, with its user and reason,
// as one line of `io.err`, counting it; the rest is still done.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fields.h"
#include "output.h"
#include "server.h"

namespace cli {

void ListUsers(const Server& server, bool json, Io& io);

void ShowUser(const Server& server, const std::string& user, bool json, bool showPassword, Io& io);

// `text` must not be empty.
void FindUsers(const Server& server, const std::string& text, bool json, Io& io);

// `assignments` are checked already (ParseAssignment).
void SetValues(const Server& server, const std::string& user, const std::vector<Assignment>& assignments, Io& io);

void SetBan(const Server& server, const std::vector<std::string>& users, bool banned, Io& io);

void ClearSlot(const Server& server, const std::string& user, users::CharacterSlot slot,
               const std::optional<std::string>& name, Io& io);

enum class ExportFormat { Json, Csv };
void ExportUsers(const Server& server, ExportFormat format, bool characters, bool showPassword, Io& io);

struct ChangeRow {
    std::size_t number = 0;  // where it stands in its file, from 1
    std::string user;
    std::string field;
    std::string value;
    std::string problem;  // not empty: the row is malformed, and says how
};
void ApplyRows(const Server& server, const std::vector<ChangeRow>& rows, bool dryRun, Io& io);

// "FIELD=VALUE" as an assignment; nothing, with `why`, when it is none.
[[nodiscard]] std::optional<Assignment> ParseAssignment(const std::string& text, std::string* why);
[[nodiscard]] std::optional<Assignment> ParseFieldValue(const std::string& name, const std::string& value,
                                                        std::string* why);

}  // namespace cli
