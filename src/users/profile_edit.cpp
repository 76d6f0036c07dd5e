// Writing values into a profile file's bytes: each write made in place in
// the bytes, as the read will find it again, the rest of the file untouched.
#include "profile.h"

#include <algorithm>

#include "file_access.h"
#include "profile_codec.h"
#include "profile_scan.h"
#include "reasons.h"

namespace users {
namespace {

using namespace scan;

// A value the read would trim or unquote goes between double quotes, so
// that it reads back as itself.
bool NeedsQuotes(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    const char first = value.front();
    const char last = value.back();
    return IsBlank(first) || IsBlank(last) || (value.size() >= 2 && (first == '"' || first == '\'') && last == first);
}

struct EncodedWrite {
    std::string section;
    std::string key;
    std::string value;
};

enum class NameKind { Section, Key };

// Why a name written into a line could not be read back as itself, or
// would make the line mean something else (a comment, a header); nothing
// when it is fit.
std::optional<std::string> NameProblem(std::string_view name, NameKind kind) {
    const bool key = kind == NameKind::Key;
    const std::string what = key ? "the key name" : "the section name";
    if (name.empty()) {
        return what + " is empty";
    }
    const std::string quoted = what + " " + Quoted(name);
    if (std::all_of(name.begin(), name.end(), IsBlank)) {
        return quoted + " holds nothing but blanks";
    }
    if (IsBlank(name.front()) || IsBlank(name.back())) {
        return quoted + " begins or ends with a blank, which the read would trim";
    }
    if (!key) {
        if (name.find(']') != std::string_view::npos) {
            return quoted + " holds \"]\", which ends a section name";
        }
        return std::nullopt;
    }
    if (name.find('=') != std::string_view::npos) {
        return quoted + " holds \"=\", which ends a key";
    }
    if (name.front() == ';') {
        return quoted + " begins with \";\", which makes the line a comment";
    }
    if (name.front() == '[') {
        return quoted + " begins with \"[\", which makes the line a section header";
    }
    return std::nullopt;
}

// The file's bytes for a name, or why it cannot stand in the file.
std::optional<std::string> EncodeName(std::string_view name, NameKind kind, TextMode mode, std::string* why) {
    const char* what = kind == NameKind::Key ? "the key name " : "the section name ";
    auto encoded = Encode(name, mode, what + Quoted(name), why);
    if (!encoded) {
        return std::nullopt;
    }
    if (auto problem = NameProblem(name, kind)) {
        *why = std::move(*problem);
        return std::nullopt;
    }
    return encoded;
}

std::optional<EncodedWrite> EncodeWrite(const IniWrite& write, TextMode mode, std::string* why) {
    auto section = EncodeName(write.section, NameKind::Section, mode, why);
    if (!section) {
        return std::nullopt;
    }
    auto key = EncodeName(write.key, NameKind::Key, mode, why);
    if (!key) {
        return std::nullopt;
    }
    auto value = Encode(write.value, mode, "the value of " + Quoted(write.key), why,
                        write.secret ? Shown::Secret : Shown::Yes);
    if (!value) {
        return std::nullopt;
    }
    if (NeedsQuotes(*value)) {
        value = Quoted(*value);
    }
    return EncodedWrite{std::move(*section), std::move(*key), std::move(*value)};
}

std::string_view LineEndingOf(std::string_view bytes) {
    const std::size_t stop = bytes.find_first_of("\r\n");
    if (stop == std::string_view::npos) {
        return "\r\n";
    }
    if (bytes[stop] == '\n') {
        return "\n";
    }
    return (stop + 1 < bytes.size() && bytes[stop + 1] == '\n') ? "\r\n" : "\r";
}

// Where the sections that a run of writes names begin, kept up to date as
// the writes move the bytes, so that a large file is searched once per
// section rather than once per write.
class SectionCache {
public:
    std::optional<Line> Header(std::string_view bytes, std::size_t start, std::string_view section) {
        for (const Known& known : known_) {
            if (SameName(known.name, section)) {
                return known.at ? std::optional<Line>(LineAt(bytes, *known.at)) : std::nullopt;
            }
        }
        std::optional<Line> header = FindSection(bytes, start, section);
        known_.push_back({std::string(section), header ? std::optional<std::size_t>(header->content.begin)
                                                       : std::nullopt});
        return header;
    }

    // The bytes from `at` on moved by `delta`.
    void Moved(std::size_t at, std::ptrdiff_t delta) {
        for (Known& known : known_) {
            if (known.at && *known.at >= at) {
                *known.at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(*known.at) + delta);
            }
        }
    }

    void Added(std::string_view section, std::size_t at) {
        for (Known& known : known_) {
            if (SameName(known.name, section)) {
                known.at = at;
            }
        }
    }

private:
    struct Known {
        std::string name;
        std::optional<std::size_t> at;  // the header line's start; nothing while the section is missing
    };
    std::vector<Known> known_;
};

// Makes one write in place, so that a save of a large file holds no third
// copy of it.
void Edit(std::string& bytes, std::size_t start, const EncodedWrite& w, SectionCache& sections) {
    const std::optional<Line> header = sections.Header(bytes, start, w.section);
    const Location where = header ? LocateIn(bytes, *header, w.key) : Location{};
    const std::string eol(LineEndingOf(std::string_view(bytes).substr(start)));
    switch (where.kind) {
        case Location::Kind::Entry: {
            if (!where.parsed.hasEquals) {
                bytes.insert(where.parsed.name.end, "=" + w.value);
                sections.Moved(where.parsed.name.end, static_cast<std::ptrdiff_t>(w.value.size() + 1));
                return;
            }
            std::size_t keep = where.parsed.equals + 1;
            while (keep < where.line.content.end && IsBlank(bytes[keep])) {
                ++keep;
            }
            const std::size_t old = where.line.content.end - keep;
            bytes.replace(keep, old, w.value);
            sections.Moved(keep + 1, static_cast<std::ptrdiff_t>(w.value.size()) - static_cast<std::ptrdiff_t>(old));
            return;
        }
        case Location::Kind::SectionOnly: {
            std::string added = where.line.terminated ? std::string() : eol;
            added.append(w.key).append("=").append(w.value).append(eol);
            bytes.insert(where.line.end, added);
            sections.Moved(where.line.end, static_cast<std::ptrdiff_t>(added.size()));
            return;
        }
        case Location::Kind::Nothing:
            break;
    }
    if (bytes.size() > start && bytes.back() != '\n' && bytes.back() != '\r') {
        bytes.append(eol);
    }
    sections.Added(w.section, bytes.size());
    bytes.append("[").append(w.section).append("]").append(eol);
    bytes.append(w.key).append("=").append(w.value).append(eol);
}


}  // namespace

Status ApplyWrites(std::string_view from, const std::vector<IniWrite>& writes, std::string& bytes) {
    const FileText text = Inspect(from);
    std::vector<EncodedWrite> encoded;
    encoded.reserve(writes.size());
    std::string why;
    for (const IniWrite& write : writes) {
        auto one = EncodeWrite(write, text.mode, &why);
        if (!one) {
            return Status::Failed(why);
        }
        encoded.push_back(std::move(*one));
    }
    std::size_t growth = 0;
    for (const EncodedWrite& write : encoded) {
        growth += write.section.size() + write.key.size() + write.value.size() + 8;
    }
    // Room first, then the copy: the edits never move the whole file, and a
    // large file is never held a third time.
    bytes.clear();
    bytes.reserve(from.size() + growth);
    bytes.assign(from);
    SectionCache sections;
    for (const EncodedWrite& write : encoded) {
        Edit(bytes, text.start, write, sections);
    }
    return Status::Success();
}

Status WriteIni(std::string_view section, std::string_view key, std::string_view value,
                const std::filesystem::path& file) {
    return WriteIniSequence({IniWrite{section, key, value}}, file);
}

Status WriteIniSequence(const std::vector<IniWrite>& writes, const std::filesystem::path& file) {
    Status refused = Status::Success();
    const UpdateResult result =
        UpdateFile(file, [&](const platform::ReadResult& current, std::string& next) {
            refused = ApplyWrites(current.bytes, writes, next);
            return refused.ok;
        });
    if (!refused) {
        return refused;
    }
    return StatusOf(result);
}

}  // namespace users
