#include "profile_codec.h"

namespace users::scan {

std::string Decode(std::string_view bytes, TextMode mode) {
    if (IsPlainAscii(bytes)) {
        return std::string(bytes);
    }
    return mode == TextMode::Utf8 ? SanitiseUtf8(bytes) : platform::DecodeSystemText(bytes);
}

std::string Capped(std::string text) {
    if (text.size() <= kMaxValueLength) {
        return text;  // no more bytes, so no more characters
    }
    return std::string(Utf8Prefix(text, kMaxValueLength));
}

std::string Quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '"').append(text).append(1, '"');
    return out;
}

std::optional<std::string> Encode(std::string_view text, TextMode mode, std::string_view what, std::string* why,
                                  Shown shown) {
    if (IsPlainAscii(text)) {
        return std::string(text);  // the same bytes in either kind of file
    }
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
    auto encoded = platform::EncodeSystemText(text, &failure);
    if (!encoded && shown == Shown::Secret) {
        return refuse("a character that the user file cannot store");
    }
    if (!encoded) {
        std::string character;
        AppendUtf8(character, failure.character);
        return refuse("the character " + Quoted(character) + " (" + CodePointName(failure.character) +
                      "), which the user file cannot store");
    }
    return encoded;
}

std::optional<std::string_view> Spelled(std::string_view name, TextMode mode, std::string& store) {
    return SpelledWith(name, mode, [&](std::string encoded) {
        store = std::move(encoded);
        return std::string_view(store);
    });
}

bool LongerThanRead(std::string_view raw, TextMode mode) {
    if (raw.size() <= kMaxValueLength) {
        return false;  // no more bytes, so no more characters
    }
    if (IsSevenBit(raw)) {
        return true;
    }
    if (mode == TextMode::Utf8) {
        const std::string text = Decode(raw, mode);
        return Utf8Prefix(text, kMaxValueLength).size() < text.size();
    }
    return platform::SystemTextPrefix(raw, kMaxValueLength) < raw.size();
}

std::string ValueText(std::string_view raw, TextMode mode) {
    std::string out;
    TakeValue(raw, mode, [&](std::string_view value) { out.assign(value); });
    return out;
}

}  // namespace users::scan
