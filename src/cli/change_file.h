// The file of changes `apply` reads: CSV or JSON, as rows of user, field,
// value, or as `export` writes its users.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands.h"

namespace cli {

// CSV after RFC 4180 (records end in CRLF, LF or CR): a first record
// "user,field,value" is a header of rows of three fields; a first record
// "user,FIELD,..." is the header of the export's rows, one user a row and
// one field a column; any other first record is a row of three fields.
// JSON: an array whose items are each a change, an object with "user",
// "field" and "value" (a text or a number), or a user as the export writes
// it, with "user" and "account" and/or "slots". A number's value is its
// literal text.
enum class ChangeFormat { Csv, Json };

// UTF-8, which a file that is not is refused as; or the system's ANSI code
// page (Windows-1252 elsewhere), for a file without the UTF-8 mark, as
// spreadsheet programs save CSV on Windows.
enum class ChangeEncoding { Utf8, Ansi };

// A file of changes that is read from its start each time it is asked, a
// piece at a time: a file of any size costs a few pieces' memory to read,
// and `apply` reads it again rather than keeping its rows.
class ChangeSource {
public:
    // Fills up to `size` bytes, the count filled (0 at the end); nothing,
    // with the reason, when the input cannot be read.
    using Reader = std::function<std::optional<std::size_t>(char* into, std::size_t size, std::string& why)>;
    using Opener = std::function<std::optional<Reader>(std::string& why)>;

    ChangeSource(Opener open, ChangeFormat format, ChangeEncoding encoding = ChangeEncoding::Utf8)
        : open_(std::move(open)), format_(format), encoding_(encoding) {}
    // The file in `format` when given, else in the format of its name.
    [[nodiscard]] static ChangeSource OfFile(const std::filesystem::path& file,
                                             std::optional<ChangeFormat> format = std::nullopt,
                                             ChangeEncoding encoding = ChangeEncoding::Utf8);
    [[nodiscard]] static ChangeSource OfBytes(std::string bytes, ChangeFormat format,
                                              ChangeEncoding encoding = ChangeEncoding::Utf8);

    // Hands every row to `take` in the file's order. The failure of the file
    // as a whole, empty when there is none; on a failure the rows handed
    // over before it are to be dropped.
    // With `wanted`, the rows of a user it does not want may be left out.
    // Three rows in a row that are no changes (malformed, or naming no
    // field) fail the file as no change file, and it is read no further.
    [[nodiscard]] std::string Read(const RowSink& take, const WantedUser& wanted = {}) const;

private:
    Opener open_;
    ChangeFormat format_;
    ChangeEncoding encoding_;
};

// A name ending in ".json" (any case) is JSON, any other CSV.
[[nodiscard]] ChangeFormat FormatOfName(const std::filesystem::path& file);

}  // namespace cli
