#include "character.h"

#include <vector>

#include "profile.h"

namespace users {

CharacterRecord LoadCharacter(const UserFile& file, CharacterSlot slot) {
    const std::string section = slot.Section();
    CharacterRecord record;
    for (const CharacterKey& key : kCharacterReadOrder) {
        record.*key.field = ReadIni(section, key.readKey, "", file.Path());
    }
    return record;
}

Status SaveCharacter(const UserFile& file, CharacterSlot slot, const CharacterRecord& record) {
    const std::string section = slot.Section();
    std::vector<IniWrite> writes;
    writes.reserve(kCharacterWriteOrder.size());
    for (const CharacterKey& key : kCharacterWriteOrder) {
        writes.push_back({section, key.writtenKey, record.*key.field});
    }
    return WriteIniSequence(writes, file.Path());
}

Status DeleteCharacter(const UserFile& file, CharacterSlot slot) {
    CharacterRecord cleared;
    for (const CharacterKey& key : kCharacterWriteOrder) {
        (cleared.*key.field).assign(1, '0');
    }
    cleared.Nome.clear();
    return SaveCharacter(file, slot, cleared);
}

}  // namespace users
