#include "reasons.h"

#include <string>

namespace users {
namespace {

std::string ShortReason(platform::Failure failure, bool reading, std::uint64_t size) {
    using platform::Failure;
    switch (failure) {
        case Failure::None: return {};
        case Failure::Missing: return "the file does not exist";
        case Failure::FolderMissing: return "the folder of the file does not exist";
        case Failure::NotAFile: return "a folder or another non-file stands where the file should be";
        case Failure::LinkLoop: return "the links leading to the file go round in a circle";
        case Failure::Link: return "the user file is a link";
        case Failure::Locked: return "the user file is locked by another program";
        case Failure::NotText: return "the user file is not a text file";
        case Failure::CannotKeep: return "a new file could not keep the owner and attributes of the user file";
        case Failure::Exists: return "another file was made in its place meanwhile";
        case Failure::Unconfirmed: return "saved, but the disk did not confirm it";
        case Failure::ReadOnly: return "the file is read-only";
        case Failure::AccessDenied:
            return reading ? "you are not allowed to read the file" : "you are not allowed to write the file";
        case Failure::DiskFull: return "there is no room left on the disk";
        case Failure::SizeLimit: return "the file would exceed the file-size limit";
        case Failure::KeptChanging: return "another program kept changing the file while it was being saved";
        case Failure::InUse: return "the file is in use by another program";
        case Failure::BadName: return "Windows cannot hold a file of that name";
        case Failure::TooLarge:
            return "the file is too large to be a user file (" + std::to_string((size + (1u << 19)) >> 20) + " MB)";
        case Failure::HardLinked: return "the user file has other names (hard links), which a write would change too";
        case Failure::ForeignOwner: return "the user file belongs to another account than the Users folder";
        case Failure::UnsafeFolder:
            return "the work folder of the Users folder (.users-admin) is a link or other accounts can change it";
        case Failure::Other: break;
    }
    return reading ? "the file could not be read" : "the file could not be written";
}

// The short reason, then the system's own words where it gave some.
std::string Describe(platform::Failure failure, bool reading, const std::string& detail, std::uint64_t size) {
    std::string reason = ShortReason(failure, reading, size);
    if (!detail.empty()) {
        reason += " (" + detail + ")";
    }
    return reason;
}

}  // namespace

std::string ReadFailureReason(const platform::ReadResult& read) {
    return Describe(read.failure, true, read.detail, read.size);
}

std::string UpdateFailureReason(const UpdateResult& result) {
    return Describe(result.failure, result.whileReading, result.detail, result.size);
}

std::string SaveWarning(const Status& status) {
    if (!status.renamed) {
        return status.warning;
    }
    return status.warning.empty() ? std::string(kRenamedNotice) : status.warning + "; " + std::string(kRenamedNotice);
}

Status StatusOf(const UpdateResult& result) {
    if (result.failure == platform::Failure::None) {
        return Status::Success();
    }
    if (result.failure == platform::Failure::Unconfirmed) {
        return Status::Warned(UpdateFailureReason(result));  // the new bytes are in the file
    }
    return Status::Failed(UpdateFailureReason(result));
}

}  // namespace users
