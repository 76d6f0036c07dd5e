#include "profile_reading.h"

#include "file_access.h"
#include "platform.h"
#include "reasons.h"

namespace users {
namespace {

// Hands what was read to `use`, and its memory back to `spare`.
Status UseRead(platform::ReadResult read, std::string& spare, const std::function<void(const ProfileText&)>& use) {
    Status status = Status::Success();
    if (read.failure != platform::Failure::None) {
        status = Status::Failed(ReadFailureReason(read));
    } else {
        use(ProfileText::Over(read.bytes));
        if (!read.warning.empty()) {
            status = Status::Warned(std::move(read.warning));
        }
    }
    spare = std::move(read.bytes);
    return status;
}

}  // namespace

Status ReadProfile(const UserFile& file, std::string& spare, const std::function<void(const ProfileText&)>& use,
                   bool* gone) {
    platform::ReadResult read = ReadUserFile(file.Path(), std::move(spare));
    if (gone != nullptr) {
        *gone = read.failure == platform::Failure::Missing;
    }
    return UseRead(std::move(read), spare, use);
}

UserFolderReader::UserFolderReader(const std::filesystem::path& usersFolder)
    : folder_(std::make_unique<platform::FolderHandle>(usersFolder)) {}

UserFolderReader::~UserFolderReader() = default;

std::optional<UserEntry> UserFolderReader::Named(std::string_view name) const {
    return UserShownAs(folder_->Item(name), name);
}

Status UserFolderReader::Read(const UserEntry& entry, std::string& spare,
                              const std::function<void(const ProfileText&)>& use) const {
    return UseRead(ReadListedFile(*folder_, entry.file, std::move(spare)), spare, use);
}

}  // namespace users
