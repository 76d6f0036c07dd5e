#include "character.h"

#include "platform.h"

namespace users {

CharacterRecord CharacterFrom(const ProfileText& text, CharacterSlot slot) {
    std::vector<std::string_view> keys;
    keys.reserve(kCharacterKeys.size());
    for (const CharacterKey& key : kCharacterKeys) {
        keys.push_back(key.readKey);
    }
    std::vector<std::string> values = text.Values(slot.Section(), keys);
    CharacterRecord record;
    for (std::size_t i = 0; i < kCharacterKeys.size(); ++i) {
        record.*kCharacterKeys[i].field = std::move(values[i]);
    }
    return record;
}

CharacterRecord LoadCharacter(const UserFile& file, CharacterSlot slot) {
    platform::ReadResult read = platform::ReadWholeFile(file.Path());
    if (read.failure != platform::Failure::None) {
        read.bytes.clear();
    }
    return CharacterFrom(ProfileText(std::move(read.bytes)), slot);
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

Status SaveCharacter(const UserFile& file, CharacterSlot slot, const CharacterRecord& record) {
    return WriteIniSequence(CharacterWrites(slot, record), file.Path());
}

Status DeleteCharacter(const UserFile& file, CharacterSlot slot) {
    return SaveCharacter(file, slot, ClearedCharacter());
}

}  // namespace users
