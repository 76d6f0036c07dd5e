#include "character.h"

namespace users {

void CharacterInto(const ProfileText& text, CharacterSlot slot, CharacterRecord& record,
                   CharacterMarks* marks) {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> all;
        for (const CharacterKey& key : kCharacterKeys) {
            all.push_back(key.readKey);
        }
        return all;
    }();
    for (const CharacterKey& key : kCharacterKeys) {
        (record.*key.field).clear();
    }
    if (marks == nullptr) {
        text.Visit(slot.Section(), keys,
                   [&](std::size_t i, std::string_view value) { (record.*kCharacterKeys[i].field).assign(value); });
        return;
    }
    *marks = {};
    text.VisitStored(slot.Section(), keys, [&](std::size_t i, std::string_view value, bool cut) {
        (record.*kCharacterKeys[i].field).assign(value);
        marks->present.set(i);
        marks->cut.set(i, cut);
    });
}

std::vector<IniWrite> CharacterWrites(CharacterSlot slot, const CharacterRecord& record) {
    std::vector<IniWrite> writes;
    writes.reserve(kCharacterWriteOrder.size());
    for (const std::size_t index : kCharacterWriteOrder) {
        const CharacterKey& key = kCharacterKeys[index];
        writes.push_back({slot.Section(), key.writtenKey, record.*key.field});
    }
    return writes;
}

CharacterRecord ClearedCharacter() {
    CharacterRecord cleared;
    for (const CharacterKey& key : kCharacterKeys) {
        (cleared.*key.field).assign(1, '0');
    }
    cleared.Nome.clear();
    return cleared;
}

}  // namespace users
