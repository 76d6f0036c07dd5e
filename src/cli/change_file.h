// The file of changes `apply` reads: CSV or JSON rows of user, field, value.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"

namespace cli {

struct ChangeFile {
    std::vector<ChangeRow> rows;
    std::string failure;  // not empty: the file as a whole could not be read
};

// A name ending in ".json" (any case) is read as JSON, any other as CSV.
[[nodiscard]] ChangeFile ReadChangeFile(const std::filesystem::path& file);

// CSV after RFC 4180, with an optional header row "user,field,value".
[[nodiscard]] ChangeFile ChangesFromCsv(const std::string& bytes);

// An array of objects with "user", "field" and "value" (a text or a number).
[[nodiscard]] ChangeFile ChangesFromJson(const std::string& bytes);

}  // namespace cli
