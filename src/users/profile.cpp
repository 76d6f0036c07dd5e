#include "profile.h"

#include <optional>

#include "platform.h"
#include "reasons.h"
#include "text_codec.h"

namespace users {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

enum class TextMode { Cp1252, Utf8 };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

Span Trim(std::string_view bytes, Span s) {
    while (s.begin < s.end && IsBlank(bytes[s.begin])) {
        ++s.begin;
    }
    while (s.end > s.begin && IsBlank(bytes[s.end - 1])) {
        --s.end;
    }
    return s;
}

std::string_view Text(std::string_view bytes, Span s) { return bytes.substr(s.begin, s.end - s.begin); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

struct Line {
    Span content;          // without the line ending
    std::size_t end = 0;   // after the line ending
    bool terminated = false;
};

// Splits at CRLF, LF or a lone CR.
class LineReader {
public:
    LineReader(std::string_view bytes, std::size_t start) : bytes_(bytes), pos_(start) {}

    bool Next(Line& line) {
        if (pos_ >= bytes_.size()) {
            return false;
        }
        // A plain scan: find_first_of costs a memchr per byte here.
        std::size_t stop = pos_;
        while (stop < bytes_.size() && bytes_[stop] != '\r' && bytes_[stop] != '\n') {
            ++stop;
        }
        line.content = {pos_, stop};
        line.terminated = stop < bytes_.size();
        pos_ = stop;
        if (line.terminated) {
            pos_ += (bytes_[stop] == '\r' && stop + 1 < bytes_.size() && bytes_[stop + 1] == '\n') ? 2 : 1;
        }
        line.end = pos_;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t pos_;
};

enum class LineKind { Blank, Comment, Header, Entry };

struct ParsedLine {
    LineKind kind = LineKind::Blank;
    Span name;              // header name, or entry key
    bool hasEquals = false;
    std::size_t equals = 0;  // position of the '='
};

ParsedLine Parse(std::string_view bytes, const Line& line) {
    ParsedLine parsed;
    const Span trimmed = Trim(bytes, line.content);
    if (trimmed.begin == trimmed.end) {
        return parsed;
    }
    const std::string_view text = Text(bytes, trimmed);
    if (text.front() == '[') {
        const std::size_t close = text.rfind(']');
        if (close != std::string_view::npos) {
            parsed.kind = LineKind::Header;
            parsed.name = Trim(bytes, {trimmed.begin + 1, trimmed.begin + close});
            return parsed;
        }
    } else if (text.front() == ';') {
        parsed.kind = LineKind::Comment;
        return parsed;
    }
    parsed.kind = LineKind::Entry;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        parsed.name = trimmed;
    } else {
        parsed.hasEquals = true;
        parsed.equals = trimmed.begin + eq;
        parsed.name = Trim(bytes, {trimmed.begin, parsed.equals});
    }
    return parsed;
}

// Where a key stands in a file, or where it would go.
struct Location {
    enum class Kind { Entry, SectionOnly, Nothing } kind = Kind::Nothing;
    Line line;           // the entry's line (Entry), or the last line of the section's entries
    ParsedLine parsed;   // the entry (Entry)
};

Location Locate(std::string_view bytes, std::size_t start, std::string_view section, std::string_view key) {
    Location where;
    LineReader reader(bytes, start);
    Line line;
    bool inSection = false;
    while (reader.Next(line)) {
        const ParsedLine parsed = Parse(bytes, line);
        if (parsed.kind == LineKind::Header) {
            if (inSection) {
                break;  // only the first section of a name counts
            }
            if (SameName(Text(bytes, parsed.name), section)) {
                inSection = true;
                where.kind = Location::Kind::SectionOnly;
                where.line = line;
            }
        } else if (inSection && parsed.kind == LineKind::Entry) {
            where.line = line;
            if (SameName(Text(bytes, parsed.name), key)) {
                where.kind = Location::Kind::Entry;
                where.parsed = parsed;
                return where;
            }
        }
    }
    return where;
}

struct FileText {
    TextMode mode = TextMode::Cp1252;
    std::size_t start = 0;  // after the byte-order mark
};

FileText Inspect(std::string_view bytes) {
    if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
        return {TextMode::Utf8, kUtf8Mark.size()};
    }
    return {};
}

std::string Decode(std::string_view bytes, TextMode mode) {
    return mode == TextMode::Utf8 ? SanitiseUtf8(bytes) : DecodeCp1252(bytes);
}

std::string_view ValueOf(std::string_view bytes, const Location& where) {
    Span value = Trim(bytes, {where.parsed.equals + 1, where.line.content.end});
    std::string_view text = Text(bytes, value);
    text = text.substr(0, text.find('\0'));
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

std::string Capped(std::string text) { return std::string(Utf8Prefix(text, kMaxValueLength)); }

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

std::string Quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '"').append(text).append(1, '"');
    return out;
}

// Turns program text into the file's bytes, or says why it cannot be stored.
std::optional<std::string> Encode(std::string_view text, TextMode mode, std::string_view what, std::string* why) {
    const auto refuse = [&](const std::string& problem) -> std::optional<std::string> {
        *why = std::string(what) + " holds " + problem;
        return std::nullopt;
    };
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return refuse("a line break");
    }
    if (text.find('\0') != std::string_view::npos) {
        return refuse("a NUL character");
    }
    if (mode == TextMode::Utf8) {
        if (!IsValidUtf8(text)) {
            return refuse("text that is not valid UTF-8");
        }
        return std::string(text);
    }
    EncodeFailure failure;
    auto encoded = EncodeCp1252(text, &failure);
    if (!encoded) {
        std::string shown;
        AppendUtf8(shown, failure.character);
        return refuse("the character " + Quoted(shown) + " (" + CodePointName(failure.character) +
                      "), which the user file cannot store");
    }
    return encoded;
}

struct EncodedWrite {
    std::string section;
    std::string key;
    std::string value;
};

std::optional<EncodedWrite> EncodeWrite(const IniWrite& write, TextMode mode, std::string* why) {
    EncodedWrite out;
    auto section = Encode(write.section, mode, "the section name " + Quoted(write.section), why);
    if (!section) {
        return std::nullopt;
    }
    auto key = Encode(write.key, mode, "the key name " + Quoted(write.key), why);
    if (!key) {
        return std::nullopt;
    }
    auto value = Encode(write.value, mode, "the value of " + Quoted(write.key), why);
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

std::string Edited(std::string_view bytes, std::size_t start, const EncodedWrite& w) {
    const Location where = Locate(bytes, start, w.section, w.key);
    const std::string_view eol = LineEndingOf(bytes.substr(start));
    std::string out;
    out.reserve(bytes.size() + w.section.size() + w.key.size() + w.value.size() + 8);
    switch (where.kind) {
        case Location::Kind::Entry: {
            std::size_t keep = 0;
            if (where.parsed.hasEquals) {
                keep = where.parsed.equals + 1;
                while (keep < where.line.content.end && IsBlank(bytes[keep])) {
                    ++keep;
                }
                out.append(bytes.substr(0, keep));
            } else {
                out.append(bytes.substr(0, where.parsed.name.end)).append("=");
            }
            out.append(w.value).append(bytes.substr(where.line.content.end));
            return out;
        }
        case Location::Kind::SectionOnly: {
            out.append(bytes.substr(0, where.line.end));
            if (!where.line.terminated) {
                out.append(eol);
            }
            out.append(w.key).append("=").append(w.value).append(eol);
            out.append(bytes.substr(where.line.end));
            return out;
        }
        case Location::Kind::Nothing:
            break;
    }
    out.append(bytes);
    if (bytes.size() > start && bytes.back() != '\n' && bytes.back() != '\r') {
        out.append(eol);
    }
    out.append("[").append(w.section).append("]").append(eol);
    out.append(w.key).append("=").append(w.value).append(eol);
    return out;
}


std::string Describe(platform::Failure failure, bool reading, const std::string& detail) {
    using platform::Failure;
    switch (failure) {
        case Failure::None: return {};
        case Failure::Missing: return "the file does not exist";
        case Failure::FolderMissing: return "the folder of the file does not exist";
        case Failure::NotAFile: return "a folder or another non-file stands where the file should be";
        case Failure::LinkLoop: return "the links leading to the file go round in a circle";
        case Failure::ReadOnly: return "the file is read-only";
        case Failure::AccessDenied:
            return reading ? "you are not allowed to read the file" : "you are not allowed to write the file";
        case Failure::DiskFull: return "there is no room left on the disk";
        case Failure::SizeLimit: return "the file would exceed the file-size limit";
        case Failure::KeptChanging: return "another program kept changing the file while it was being saved";
        case Failure::BackupLeft:
            return "an earlier save was interrupted and left the file's previous content in " + detail +
                   " beside it; check the file, then remove that copy";
        case Failure::Other: break;
    }
    std::string text = reading ? "the file could not be read" : "the file could not be written";
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

// Finds the wanted keys of one section in a single pass over it.
void CollectValues(std::string_view bytes, const FileText& text, std::string_view section,
                   const std::vector<std::string_view>& keys, std::vector<std::string>& values) {
    values.assign(keys.size(), std::string());
    std::vector<std::optional<std::string>> encoded;
    encoded.reserve(keys.size());
    std::string why;
    for (const std::string_view key : keys) {
        encoded.push_back(Encode(key, text.mode, "", &why));
    }
    const auto fileSection = Encode(section, text.mode, "", &why);
    if (!fileSection) {
        return;
    }
    std::vector<bool> decided(keys.size(), false);
    std::size_t left = keys.size();
    LineReader reader(bytes, text.start);
    Line line;
    bool inSection = false;
    while (left > 0 && reader.Next(line)) {
        const ParsedLine parsed = Parse(bytes, line);
        if (parsed.kind == LineKind::Header) {
            if (inSection) {
                break;  // only the first section of a name counts
            }
            inSection = SameName(Text(bytes, parsed.name), *fileSection);
            continue;
        }
        if (!inSection || parsed.kind != LineKind::Entry) {
            continue;
        }
        const std::string_view name = Text(bytes, parsed.name);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (decided[i] || !encoded[i] || !SameName(name, *encoded[i])) {
                continue;
            }
            // The first entry of a key decides, with or without a value.
            decided[i] = true;
            --left;
            if (parsed.hasEquals) {
                Location where;
                where.line = line;
                where.parsed = parsed;
                values[i] = Capped(Decode(ValueOf(bytes, where), text.mode));
            }
        }
    }
}

}  // namespace

std::string ReadFailureReason(platform::Failure failure) { return Describe(failure, true, {}); }

std::string UpdateFailureReason(const platform::UpdateResult& result) {
    return Describe(result.failure, result.whileReading, result.detail);
}

std::string ProfileText::Value(std::string_view section, std::string_view key, std::string_view fallback) const {
    const std::string defaultValue = Capped(std::string(fallback));
    const FileText text = Inspect(bytes_);
    std::string why;
    const auto fileSection = Encode(section, text.mode, "", &why);
    const auto fileKey = Encode(key, text.mode, "", &why);
    if (!fileSection || !fileKey) {
        return defaultValue;
    }
    const Location where = Locate(bytes_, text.start, *fileSection, *fileKey);
    if (where.kind != Location::Kind::Entry || !where.parsed.hasEquals) {
        return defaultValue;
    }
    return Capped(Decode(ValueOf(bytes_, where), text.mode));
}

std::vector<std::string> ProfileText::Values(std::string_view section,
                                             const std::vector<std::string_view>& keys) const {
    std::vector<std::string> values;
    CollectValues(bytes_, Inspect(bytes_), section, keys, values);
    return values;
}

bool ProfileText::HasValue(std::string_view section, std::string_view key) const {
    const FileText text = Inspect(bytes_);
    std::string why;
    const auto fileSection = Encode(section, text.mode, "", &why);
    const auto fileKey = Encode(key, text.mode, "", &why);
    if (!fileSection || !fileKey) {
        return false;
    }
    const Location where = Locate(bytes_, text.start, *fileSection, *fileKey);
    return where.kind == Location::Kind::Entry && where.parsed.hasEquals;
}

std::string ReadIni(std::string_view section, std::string_view key, std::string_view fallback,
                    const std::filesystem::path& file) {
    platform::ReadResult read = platform::ReadWholeFile(file);
    if (read.failure != platform::Failure::None) {
        read.bytes.clear();
    }
    return ProfileText(std::move(read.bytes)).Value(section, key, fallback);
}

Status ApplyWrites(std::string& bytes, const std::vector<IniWrite>& writes) {
    const FileText text = Inspect(bytes);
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
    for (const EncodedWrite& write : encoded) {
        bytes = Edited(bytes, text.start, write);
    }
    return Status::Success();
}

Status WriteIni(std::string_view section, std::string_view key, std::string_view value,
                const std::filesystem::path& file) {
    return WriteIniSequence({IniWrite{section, key, value}}, file);
}

Status WriteIniSequence(const std::vector<IniWrite>& writes, const std::filesystem::path& file) {
    Status refused = Status::Success();
    const platform::UpdateResult result =
        platform::UpdateFile(file, [&](const platform::ReadResult& current) -> std::optional<std::string> {
            std::string bytes = current.bytes;
            refused = ApplyWrites(bytes, writes);
            if (!refused) {
                return std::nullopt;
            }
            return bytes;
        });
    if (!refused) {
        return refused;
    }
    if (result.failure != platform::Failure::None) {
        return Status::Failed(UpdateFailureReason(result));
    }
    return Status::Success();
}

}  // namespace users
