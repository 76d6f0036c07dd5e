#include "journaled_update.h"

#include "account.h"
#include "journal.h"
#include "reasons.h"

namespace users {

std::string ValueInFile(const std::optional<std::string>& entry, bool flag) {
    const std::string value = entry.value_or(std::string());
    return flag ? (IsBanned(value) ? "1" : "0") : value;
}

Entries::Entries(std::vector<ProfileQuery::Section> sections)
    : firsts_(FirstsOf(sections)), query_(std::move(sections)) {}

std::vector<std::size_t> Entries::FirstsOf(const std::vector<ProfileQuery::Section>& sections) {
    std::vector<std::size_t> firsts = {0};
    for (const ProfileQuery::Section& section : sections) {
        firsts.push_back(firsts.back() + section.keys.size());
    }
    return firsts;
}

std::vector<std::optional<std::string>> Entries::In(const ProfileText& text) const {
    std::vector<std::optional<std::string>> entries(firsts_.back());
    query_.Read(text, [&](std::size_t s, std::size_t k, const ProfileQuery::Found& found) {
        if (found.value) {
            entries[firsts_[s] + k] = std::string(*found.value);
        }
    });
    return entries;
}

Status JournaledUpdate(const UserFile& file, UpdateSpares& spares, const ValueEdit& edit,
                       const std::function<void(const ProfileText&)>& refresh, UpdateMode mode) {
    Status stopped = Status::Success();
    // Each change is journaled under the file's lock before it is put in
    // place; an edit made again on the server's new bytes is journaled again.
    const bool journaled = mode == UpdateMode::Replace && journal::Started();
    const std::string id = journaled ? journal::ChangeId() : std::string();
    bool recorded = false;
    Status unjournaled = Status::Success();
    const UpdateResult result = UpdateFile(
        file.Path(),
        [&](const platform::ReadResult& current, std::string& bytes) {
            if (current.failure == platform::Failure::Missing) {
                stopped = Status::Failed(std::string(kVanished));
                return false;
            }
            const ProfileText before = ProfileText::Over(current.bytes);
            bool write = false;
            stopped = edit(before, bytes, write);
            if (!stopped) {
                return false;
            }
            // A dry run fails where the real one would: the journal too.
            if (write && mode == UpdateMode::CheckOnly && journal::Started()) {
                stopped = journal::CheckRecordable(file.Path());
                if (!stopped) {
                    return false;
                }
            }
            if (write && journaled) {
                stopped = journal::Record(id, file.Path(), journal::Differences(before, ProfileText::Over(bytes)));
                if (!stopped) {
                    return false;
                }
                recorded = true;
            }
            refresh(write ? ProfileText::Over(bytes) : before);
            return write;
        },
        &spares, mode, [&]() -> platform::Fault {
            if (recorded) {
                if (Status flushed = journal::Flushed(); !flushed) {
                    unjournaled = std::move(flushed);
                    return {platform::Failure::Other, unjournaled.reason};
                }
            }
            return {};
        });
    const Status written = unjournaled ? StatusOf(result) : unjournaled;
    if (recorded && (!written || !stopped)) {
        journal::NotDone(id, file.Path(), (written ? stopped : written).reason);
    }
    if (!written || !stopped) {
        return written ? stopped : written;
    }
    return written;
}

}  // namespace users
