// Reading values from a profile file's bytes, the way the game server's
// platform reads them: the first section of a name, the first entry of a key.
#include "profile.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "file_access.h"
#include "platform.h"
#include "profile_codec.h"
#include "profile_scan.h"

namespace users {
namespace {

using namespace scan;

// Where the first section named `section` holds `key` with a value (an
// entry with "="), or nothing.
std::optional<Location> EntryWithValue(const ProfileText& profile, std::string_view section, std::string_view key) {
    const FileText text = Inspect(profile.Bytes());
    std::string sectionStore;
    std::string keyStore;
    const auto fileSection = Spelled(section, text.mode, sectionStore);
    const auto fileKey = Spelled(key, text.mode, keyStore);
    if (!fileSection || !fileKey) {
        return std::nullopt;
    }
    const std::optional<Line> header = FindSection(profile.Bytes(), text.start, *fileSection);
    if (!header) {
        return std::nullopt;
    }
    Location where = LocateIn(profile.Bytes(), *header, *fileKey);
    if (where.kind != Location::Kind::Entry || !where.parsed.hasEquals) {
        return std::nullopt;
    }
    return where;
}

// Hands `take` the first entry of each key not yet decided in the section
// that `header` begins, until every key is decided or the section ends, with
// its stored bytes (no value for an entry without "="). `names` are the keys
// as the file spells them, `tables` made from them.
template <typename Take>
void ScanSection(std::string_view bytes, const Line& header, std::span<const std::string_view> names,
                 std::span<char> decided, std::size_t left, const KeyTables& tables, Take&& take) {
    const std::size_t count = names.size();
    std::size_t next = 0;  // the key after the last one found: a slot's keys mostly come in order
    LineScan scan(bytes, header.end);
    Line line;
    while (left > 0 && scan.Next(tables.filter, line)) {
        const ParsedLine parsed = Parse(bytes, line);
        if (parsed.kind == LineKind::Header) {
            return;  // only the first section of a name counts
        }
        if (parsed.kind != LineKind::Entry) {
            continue;
        }
        const std::string_view name = Text(bytes, parsed.name);
        const std::optional<std::size_t> i = decided[next] == 0 && SameName(name, names[next])
                                                 ? std::optional<std::size_t>(next)
                                                 : tables.index.Find(name, names, decided);
        if (!i) {
            continue;
        }
        // The first entry of a key decides, with or without a value.
        decided[*i] = 1;
        --left;
        next = *i + 1 == count ? 0 : *i + 1;
        take(*i, name, parsed.hasEquals ? std::optional<std::string_view>(RawValue(bytes, parsed, line)) : std::nullopt);
    }
}

}  // namespace

std::string ProfileText::Value(std::string_view section, std::string_view key, std::string_view fallback) const {
    const std::optional<Location> where = EntryWithValue(*this, section, key);
    return where ? ValueText(ValueOf(bytes_, *where), Inspect(bytes_).mode) : Capped(std::string(fallback));
}

// The query's names as one kind of file spells them.
struct ProfileQuery::Prepared {
    struct SectionSpelling {
        std::vector<std::string_view> keys;  // empty views for keys the file cannot hold
        std::vector<char> unspellable;
        std::size_t spellable = 0;
        std::optional<KeyTables> tables;
    };
    struct Spelling {
        std::deque<std::string> store;  // names that differ from the query's; never moves
        std::vector<SectionSpelling> sections;
        std::vector<std::string_view> findable;  // the sections the file can hold,
        std::vector<std::size_t> findableIndex;  // and their places in the query
    };
    std::array<Spelling, 2> modes;  // by TextMode

    explicit Prepared(const std::vector<Section>& query) {
        for (const TextMode mode : {TextMode::Cp1252, TextMode::Utf8}) {
            Spelling& spelling = modes[static_cast<std::size_t>(mode)];
            const auto keep = [&](std::string encoded) -> std::string_view {
                return spelling.store.emplace_back(std::move(encoded));
            };
            for (std::size_t s = 0; s < query.size(); ++s) {
                SectionSpelling& section = spelling.sections.emplace_back();
                for (const std::string_view key : query[s].keys) {
                    const std::optional<std::string_view> name = SpelledWith(key, mode, keep);
                    section.keys.push_back(name.value_or(std::string_view()));
                    section.unspellable.push_back(name ? 0 : 1);
                    section.spellable += name ? 1 : 0;
                }
                section.tables.emplace(section.keys, section.unspellable);
                const std::optional<std::string_view> name = SpelledWith(query[s].name, mode, keep);
                if (name && section.spellable > 0) {
                    spelling.findable.push_back(*name);
                    spelling.findableIndex.push_back(s);
                }
            }
        }
    }
};

ProfileQuery::ProfileQuery(std::vector<Section> sections) : prepared_(std::make_unique<const Prepared>(sections)) {}

ProfileQuery::~ProfileQuery() = default;

void ProfileQuery::Read(const ProfileText& text, const Take& take) const {
    const std::string_view bytes = text.Bytes();
    const FileText file = Inspect(bytes);
    const Prepared::Spelling& spelling = prepared_->modes[static_cast<std::size_t>(file.mode)];
    const std::size_t count = spelling.findable.size();
    Scratch<std::optional<Line>, 8> found(count);
    users::FindSections(bytes, file.start, spelling.findable, found.span());
    for (std::size_t f = 0; f < count; ++f) {
        if (!found[f]) {
            continue;
        }
        const std::size_t s = spelling.findableIndex[f];
        const Prepared::SectionSpelling& section = spelling.sections[s];
        Scratch<char, 32> decided(section.keys.size());
        std::copy(section.unspellable.begin(), section.unspellable.end(), decided.data());
        ScanSection(bytes, *found[f], section.keys, decided.span(), section.spellable, *section.tables,
                    [&](std::size_t k, std::string_view fileKey, std::optional<std::string_view> raw) {
                        if (!raw) {
                            take(s, k, {fileKey, std::nullopt, false});
                            return;
                        }
                        const bool cut = LongerThanRead(*raw, file.mode);
                        TakeValue(*raw, file.mode, [&](std::string_view value) { take(s, k, {fileKey, value, cut}); });
                    });
    }
}

std::string ReadIni(std::string_view section, std::string_view key, std::string_view fallback,
                    const std::filesystem::path& file) {
    platform::ReadResult read = ReadUserFile(file);
    if (read.failure != platform::Failure::None) {
        read.bytes.clear();
    }
    return ProfileText(std::move(read.bytes)).Value(section, key, fallback);
}

}  // namespace users
