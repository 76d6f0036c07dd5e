// A profile file's text: the bytes of a name or a value in the kind of file
// at hand (the system's code page, or UTF-8 after its mark), and what a read
// gives back of stored bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "profile.h"
#include "profile_scan.h"

namespace users::scan {

// Program text (UTF-8) from the file's bytes.
[[nodiscard]] std::string Decode(std::string_view bytes, TextMode mode);

// At most the characters a read gives back.
[[nodiscard]] std::string Capped(std::string text);

[[nodiscard]] std::string Quoted(std::string_view text);

enum class Shown { Yes, Secret };

// Turns program text into the file's bytes, or says why it cannot be stored
// (`what` names the text); a secret text's reason quotes nothing of it.
[[nodiscard]] std::optional<std::string> Encode(std::string_view text, TextMode mode, std::string_view what,
                                                std::string* why, Shown shown = Shown::Yes);

// A name to look up as the file spells it: plain ASCII (every name the tool
// uses) is the same in either kind of file and is taken as it is; anything
// else is encoded and handed to `keep`, which gives back the kept bytes.
// Nothing when the file cannot hold it.
template <typename Keep>
std::optional<std::string_view> SpelledWith(std::string_view name, TextMode mode, Keep&& keep) {
    if (IsPlainAscii(name)) {
        return name;
    }
    std::string why;
    auto encoded = Encode(name, mode, "", &why);
    if (!encoded) {
        return std::nullopt;
    }
    return keep(std::move(*encoded));
}

// As SpelledWith, kept in `store`.
[[nodiscard]] std::optional<std::string_view> Spelled(std::string_view name, TextMode mode, std::string& store);

// Whether every byte is below 0x80, eight at a time.
inline bool IsSevenBit(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ull) != 0) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) {
            return false;
        }
    }
    return true;
}

// What the read gives for an entry's stored bytes, handed to `take` as a
// view that lasts for the call.
template <typename Take>
void TakeValue(std::string_view raw, TextMode mode, Take&& take) {
    if (IsSevenBit(raw)) {
        take(raw.substr(0, kMaxValueLength));  // one byte, one character, in either kind of file
        return;
    }
    // The profile functions count a code page's bytes, UTF-8's characters.
    const std::string text = mode == TextMode::Utf8
                                 ? Capped(Decode(raw, mode))
                                 : Decode(raw.substr(0, platform::SystemTextPrefix(raw, kMaxValueLength)), mode);
    take(std::string_view(text));
}

// Whether the stored bytes hold more than TakeValue gives of them.
[[nodiscard]] bool LongerThanRead(std::string_view raw, TextMode mode);

// What TakeValue gives, as a string.
[[nodiscard]] std::string ValueText(std::string_view raw, TextMode mode);

}  // namespace users::scan
