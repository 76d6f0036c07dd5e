// Reading and writing single values of profile (.ini) files, the way the
// game server's platform reads them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace users {

// Longest value a read gives back, in characters.
inline constexpr std::size_t kMaxValueLength = 254;

// The bytes of one profile file as read once: every value taken from it
// comes from the same moment of the file. One key is read with Value, many
// keys of one or more sections with a ProfileQuery.
class ProfileText {
public:
    ProfileText() = default;
    explicit ProfileText(std::string bytes) : owned_(std::move(bytes)), bytes_(owned_), owns_(true) {}
    // Reads bytes held elsewhere, which must outlast it: nothing is copied,
    // so that a large file is held once.
    [[nodiscard]] static ProfileText Over(std::string_view bytes) {
        ProfileText text;
        text.bytes_ = bytes;
        return text;
    }
    ProfileText(const ProfileText& other) { *this = other; }
    ProfileText(ProfileText&& other) noexcept { *this = std::move(other); }
    ProfileText& operator=(const ProfileText& other) {
        if (this != &other) {
            owned_ = other.owned_;
            owns_ = other.owns_;
            bytes_ = owns_ ? std::string_view(owned_) : other.bytes_;
        }
        return *this;
    }
    ProfileText& operator=(ProfileText&& other) noexcept {
        if (this != &other) {
            owned_ = std::move(other.owned_);
            owns_ = other.owns_;
            bytes_ = owns_ ? std::string_view(owned_) : other.bytes_;
            other.bytes_ = {};
        }
        return *this;
    }
    ~ProfileText() = default;

    [[nodiscard]] std::string_view Bytes() const { return bytes_; }

    // The value of `key` in the first section named `section`, as ReadIni
    // gives it, or `fallback`.
    [[nodiscard]] std::string Value(std::string_view section, std::string_view key,
                                    std::string_view fallback = {}) const;

private:
    std::string owned_;
    std::string_view bytes_;
    bool owns_ = false;
};

// Keys of several sections read in one pass over a file: the sections'
// headers found together, then each section's keys. Made once, it reads
// one file after another with its names made ready.
class ProfileQuery {
public:
    struct Section {
        std::string_view name;
        std::vector<std::string_view> keys;  // no two alike but for case
    };
    // The names must outlast the query.
    explicit ProfileQuery(std::vector<Section> sections);
    ProfileQuery(const ProfileQuery&) = delete;
    ProfileQuery& operator=(const ProfileQuery&) = delete;
    ~ProfileQuery();

    // One key as the file holds it (views that last for the call).
    struct Found {
        std::string_view fileKey;               // as the file spells it (raw bytes)
        std::optional<std::string_view> value;  // as Value gives it; none for an entry without "="
        bool cut = false;                       // the file holds more of the value than a read gives
    };
    // Hands `take` every key of the query that the first section of its
    // name holds, by the section's and the key's index. Sections come in the
    // query's order, their keys in the file's.
    using Take = std::function<void(std::size_t section, std::size_t key, const Found& found)>;
    void Read(const ProfileText& text, const Take& take) const;

private:
    struct Prepared;
    std::unique_ptr<const Prepared> prepared_;
};

// The value of `key` in the first section named `section`, or `fallback`.
// Never creates or changes anything; every failure gives `fallback`.
[[nodiscard]] std::string ReadIni(std::string_view section, std::string_view key, std::string_view fallback,
                                  const std::filesystem::path& file);

// Stores `value` under `key` in `section`, changing nothing else in the file,
// so that the next read gives `value` back. The file is replaced atomically
// (and made when missing); on failure it is left exactly as it was.
Status WriteIni(std::string_view section, std::string_view key, std::string_view value,
                const std::filesystem::path& file);

struct IniWrite {
    std::string_view section;
    std::string_view key;
    std::string_view value;
    bool secret = false;  // a refusal shows nothing of the value
};

// Gives in `bytes` the file `from` with the writes applied one after
// another: the bytes that as many WriteIni calls would leave. When one
// cannot be stored, says why and leaves `bytes` as they were. `from` must
// not lie in `bytes`.
[[nodiscard]] Status ApplyWrites(std::string_view from, const std::vector<IniWrite>& writes, std::string& bytes);

// Makes every write, in order, as one atomic change of the file, or none.
Status WriteIniSequence(const std::vector<IniWrite>& writes, const std::filesystem::path& file);

}  // namespace users
