#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform.h"
#include "text_codec.h"

namespace users::platform {
namespace {

namespace fs = std::filesystem;

Failure FromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return Failure::FolderMissing;
        case EISDIR: return Failure::NotAFile;
        case EACCES:
        case EPERM: return Failure::AccessDenied;
        case EROFS: return Failure::ReadOnly;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return Failure::DiskFull;
        default: return Failure::Other;
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Closes now, so that a failing close can be seen.
    [[nodiscard]] int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Follows a chain of links to the path that is finally written, which may
// not exist yet.
fs::path ResolveLinks(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            return path;
        }
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            return path;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

bool WriteAll(int fd, std::string_view bytes, int* error) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A file nobody may write counts as read-only even for the superuser, who
// would otherwise replace it regardless.
bool IsReadOnly(const fs::path& file, const struct stat& info) {
    return (info.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0;
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& file) {
    ReadResult result;
    // Non-blocking, so that a pipe standing where a file should be is
    // refused rather than waited on.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        result.failure = (errno == ENOENT || errno == ENOTDIR) ? Failure::Missing : FromErrno(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        result.failure = FromErrno(errno);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.failure = Failure::NotAFile;
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == result.bytes.size()) {
            result.bytes.resize(filled + 4096);  // the file grew since fstat
        }
        const ssize_t got = ::read(fd.get(), result.bytes.data() + filled, result.bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.failure = FromErrno(errno);
            result.bytes.clear();
            return result;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    result.bytes.resize(filled);
    return result;
}

Failure ReplaceFileContents(const fs::path& file, std::string_view bytes) {
    const fs::path target = ResolveLinks(file);
    struct stat info {};
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        return FromErrno(errno);
    }
    if (exists && !S_ISREG(info.st_mode)) {
        return Failure::NotAFile;
    }
    if (exists && IsReadOnly(target, info)) {
        return Failure::ReadOnly;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string hidden(1, '.');
    hidden.append(target.filename().native()).append(".XXXXXX");
    std::string temp = (folder / hidden).native();
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return FromErrno(errno);
    }
    int error = 0;
    bool done = WriteAll(fd.get(), bytes, &error);
    if (done) {
        const mode_t mode = exists ? (info.st_mode & 07777) : NewFileMode();
        done = ::fchmod(fd.get(), mode) == 0;
        error = errno;
    }
    if (done && exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
        // Keeps the server's ownership when the superuser edits; refused
        // (and harmless) for anyone else.
        (void)::fchown(fd.get(), info.st_uid, info.st_gid);
    }
    if (done && ::fsync(fd.get()) != 0) {
        done = false;
        error = errno;
    }
    if (fd.close() != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && ::rename(temp.c_str(), target.c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        ::unlink(temp.c_str());
        return FromErrno(error);
    }
    return Failure::None;
}

std::uint32_t FileAttributes(const fs::path& path) {
    constexpr std::uint32_t kNormal = 128;
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return S_ISDIR(info.st_mode) ? kDirectoryAttribute : kNormal;
}

std::vector<FolderItem> ListFolder(const fs::path& folder, std::string_view suffix) {
    std::vector<FolderItem> items;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return items;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() < suffix.size()) {
            continue;
        }
        bool matches = true;
        const std::string_view tail = name.substr(name.size() - suffix.size());
        for (std::size_t i = 0; i < suffix.size() && matches; ++i) {
            const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
            matches = lower(tail[i]) == lower(suffix[i]);
        }
        if (!matches || name == "." || name == "..") {
            continue;
        }
        FolderItem item;
        item.name = fs::path(std::string(name));
        item.hidden = name.front() == '.';
        if (entry->d_type == DT_REG) {
            item.regularFile = true;
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            item.regularFile = ::fstatat(dirFd, entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode);
        }
        items.push_back(std::move(item));
    }
    ::closedir(dir);
    return items;
}

std::string DisplayName(const fs::path& name) {
    const std::string& bytes = name.native();
    return IsValidUtf8(bytes) ? bytes : DecodeCp1252(bytes);
}

fs::path ExecutableFolder() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : exe.parent_path();
}

namespace {

class FlockInstanceLock final : public InstanceLock {
public:
    explicit FlockInstanceLock(int fd) : fd_(fd) {}
    ~FlockInstanceLock() override { ::close(fd_); }

private:
    int fd_;
};

fs::path LockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && fs::path(runtime).is_absolute()) {
        return runtime;
    }
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : temp;
}

}  // namespace

LockResult AcquireInstanceLock(std::string_view name) {
    const fs::path file = LockFolder() / (std::string(name) + "-" + std::to_string(::geteuid()) + ".lock");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // A lock that cannot be made must not keep the administrator out.
        return {LockOutcome::Acquired, nullptr};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return {held ? LockOutcome::HeldElsewhere : LockOutcome::Acquired, nullptr};
    }
    return {LockOutcome::Acquired, std::make_unique<FlockInstanceLock>(fd)};
}

}  // namespace users::platform
