// The file of changes `apply` reads: CSV or JSON, as rows of user, field,
// value, or as `export` writes its users.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace cli {

struct ChangeFile {
    std::vector<ChangeRow> rows;
    std::string failure;  // not empty: the file as a whole could not be read
};

enum class ChangeFormat { Csv, Json };

// A name ending in ".json" (any case) is JSON, any other CSV.
[[nodiscard]] ChangeFormat FormatOfName(const std::filesystem::path& file);

// The file in `format` when given, else in the format of its name.
[[nodiscard]] ChangeFile ReadChangeFile(const std::filesystem::path& file,
                                        std::optional<ChangeFormat> format = std::nullopt);

[[nodiscard]] ChangeFile ChangesFrom(const std::string& bytes, ChangeFormat format);

// CSV after RFC 4180 (records end in CRLF, LF or CR). A first record
// "user,field,value" is a header of rows of three fields; a first record
// "user,FIELD,..." is the header of the export's rows, one user a row and
// one field a column; any other first record is a row of three fields.
[[nodiscard]] ChangeFile ChangesFromCsv(const std::string& bytes);

// An array whose items are each a change, an object with "user", "field"
// and "value" (a text or a number), or a user as the export writes it, with
// "user" and "account" and/or "slots". A number's value is its literal text.
[[nodiscard]] ChangeFile ChangesFromJson(const std::string& bytes);

}  // namespace cli
