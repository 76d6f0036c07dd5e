#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform.h"
#include "replace_hook.h"
#include "text_codec.h"

namespace users::platform {
namespace {

namespace fs = std::filesystem;

// How often an update is redone when the file keeps changing under it, and
// how often a lock may turn out to be on a file that another copy of this
// tool has just replaced (which is only waiting in line).
constexpr int kAttempts = 8;
constexpr int kRelocks = 100000;

Failure FromErrno(int error) {
    switch (error) {
        case ENOENT: return Failure::Missing;
        case ENOTDIR: return Failure::FolderMissing;
        case EISDIR:
        case ENXIO: return Failure::NotAFile;
        case ELOOP: return Failure::LinkLoop;
        case EACCES:
        case EPERM: return Failure::AccessDenied;
        case ENOSPC:
        case EDQUOT: return Failure::DiskFull;
        case EFBIG: return Failure::SizeLimit;
        default: return Failure::Other;
    }
}

UpdateResult Failed(int error, bool whileReading = false) {
    return {FromErrno(error), whileReading, std::strerror(error)};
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
// not exist yet. A loop is left for open() to report.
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

fs::path FolderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// A missing file, or a missing folder around it.
Failure MissingFailure(const fs::path& file) {
    struct stat info {};
    return ::stat(FolderOf(file).c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? Failure::Missing
                                                                               : Failure::FolderMissing;
}

FileVersion VersionOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool StillTheSame(const fs::path& file, const FileVersion& version) {
    struct stat now {};
    return ::stat(file.c_str(), &now) == 0 && VersionOf(now) == version;
}

// Makes room for `size` bytes that are about to be read over, without
// filling them first.
void GrowForReading(std::string& bytes, std::size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
#else
    bytes.resize(size);
#endif
}

// Reads an open file on, after the bytes already read, to its end, with
// room for `room` bytes first; a short read is the end.
bool ReadOn(int fd, std::size_t room, std::string& bytes, int* error) {
    std::size_t filled = bytes.size();
    for (;;) {
        GrowForReading(bytes, room);
        const ssize_t got = ::pread(fd, bytes.data() + filled, room - filled, static_cast<off_t>(filled));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            bytes.clear();
            return false;
        }
        filled += static_cast<std::size_t>(got);
        if (got == 0 || filled < room) {
            break;
        }
        room += std::max<std::size_t>(4096, room / 2);  // the file grew since its size was taken
        if (room > kMaxUserFileBytes + 1) {
            *error = EFBIG;
            bytes.clear();
            return false;
        }
    }
    bytes.resize(filled);
    return true;
}

// Reads an open regular file to its end: one read when it still has the
// size fstat gave (the spare byte tells that it did not grow).
bool ReadAll(int fd, const struct stat& info, std::string& bytes, int* error) {
    bytes.clear();
    return ReadOn(fd, static_cast<std::size_t>(info.st_size) + 1, bytes, error);
}

bool WriteAll(int fd, std::string_view bytes, off_t offset, int* error) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return true;
}

bool SyncFolder(const fs::path& folder, int* error) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

// The hidden helper files of one user file: short enough to stand beside
// any name the folder can hold, and the same for every writer of that file,
// so that whoever holds the file's lock finds what a killed writer left.
fs::path HelperName(const fs::path& file, std::string_view suffix) {
    std::uint64_t hash = 14695981039346656037ull;
    const fs::path bare = file.filename();
    for (const unsigned char c : bare.native()) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".~users-admin-";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += kHex[(hash >> shift) & 0xF];
    }
    name.append(suffix);
    return FolderOf(file) / name;
}

// Writes a new file with `bytes` and flushes it; nothing is left on failure.
bool WriteNewFile(const fs::path& path, std::string_view bytes, mode_t mode, int* error) {
    ::unlink(path.c_str());  // left by a writer that was killed
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        *error = errno;
        return false;
    }
    bool done = WriteAll(fd.get(), bytes, 0, error);
    if (done && ::fsync(fd.get()) != 0) {
        *error = errno;
        done = false;
    }
    if (fd.close() != 0 && done) {
        *error = errno;
        done = false;
    }
    if (!done) {
        ::unlink(path.c_str());
    }
    return done;
}

struct Step {
    bool again = false;   // the file changed: redo the update
    bool relock = false;  // the lock was on a file replaced meanwhile
    UpdateResult result;
};

constexpr Step Again() { return {true, false, {}}; }
constexpr Step Relock() { return {false, true, {}}; }
Step Done() { return {}; }
Step Stop(UpdateResult result) { return {false, false, std::move(result)}; }
Step StopErrno(int error) { return Stop(Failed(error)); }

// Overwrites the file itself, for when a new file could not take its place:
// its old bytes wait in a flushed backup until the new ones are flushed.
Step WriteInPlace(const fs::path& target, const ReadResult& current, std::string_view bytes) {
    int error = 0;
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out.valid()) {
        return StopErrno(errno);
    }
    const fs::path backup = HelperName(target, ".bak");
    const ReadResult left = ReadWholeFile(backup);
    if (left.failure == Failure::None) {
        if (left.bytes != current.bytes) {
            // The file may be half-written: only its administrator can tell.
            return Stop({Failure::BackupLeft, false, backup.filename().string()});
        }
        ::unlink(backup.c_str());
    } else if (left.failure != Failure::Missing) {
        return Stop({left.failure, false, left.detail});
    }
    const fs::path folder = FolderOf(target);
    if (!WriteNewFile(backup, current.bytes, 0600, &error) || !SyncFolder(folder, &error)) {
        ::unlink(backup.c_str());
        return StopErrno(error);
    }
    RunBeforeReplaceHook();
    if (!StillTheSame(target, current.version)) {
        ::unlink(backup.c_str());
        return Again();
    }
    bool done = WriteAll(out.get(), bytes, 0, &error) &&
                ::ftruncate(out.get(), static_cast<off_t>(bytes.size())) == 0;
    if (done && ::fsync(out.get()) != 0) {
        done = false;
    }
    if (!done) {
        error = error != 0 ? error : errno;
        int ignored = 0;
        // Put the old bytes back; the backup stays if even that fails.
        if (WriteAll(out.get(), current.bytes, 0, &ignored) &&
            ::ftruncate(out.get(), static_cast<off_t>(current.bytes.size())) == 0 && ::fsync(out.get()) == 0) {
            ::unlink(backup.c_str());
        }
        return StopErrno(error);
    }
    ::unlink(backup.c_str());
    if (!SyncFolder(folder, &error)) {
        return StopErrno(error);
    }
    return Done();
}

// Puts `bytes` in the place of the locked, regular file `target`.
Step Replace(const fs::path& target, const struct stat& info, const ReadResult& current, std::string_view bytes) {
    if (info.st_nlink > 1) {
        return WriteInPlace(target, current, bytes);  // a new file would split the links
    }
    int error = 0;
    const fs::path temp = HelperName(target, ".tmp");
    ::unlink(temp.c_str());  // left by a writer that was killed
    FileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) {
        return StopErrno(errno);
    }
    struct stat made {};
    if (::fstat(out.get(), &made) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return StopErrno(error);
    }
    if ((made.st_uid != info.st_uid || made.st_gid != info.st_gid) &&
        ::fchown(out.get(), info.st_uid, info.st_gid) != 0) {
        // A new file would belong to us, not to the file's owner.
        ::unlink(temp.c_str());
        return WriteInPlace(target, current, bytes);
    }
    bool done = WriteAll(out.get(), bytes, 0, &error);
    if (done && ::fchmod(out.get(), info.st_mode & 07777) != 0) {
        error = errno;
        done = false;
    }
    if (done && ::fsync(out.get()) != 0) {
        error = errno;
        done = false;
    }
    if (out.close() != 0 && done) {
        error = errno;
        done = false;
    }
    if (!done) {
        ::unlink(temp.c_str());
        return StopErrno(error);
    }
    RunBeforeReplaceHook();
    if (!StillTheSame(target, current.version)) {
        ::unlink(temp.c_str());
        return Again();
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return StopErrno(error);
    }
    if (!SyncFolder(FolderOf(target), &error)) {
        return StopErrno(error);
    }
    return Done();
}

// A file that does not exist yet: made only if nobody makes it first.
// The end of an update that only checks: the new file, or the backup, is
// made in the file's folder, which must let us.
Step CheckedOnly(const fs::path& folder) {
    return ::access(folder.c_str(), W_OK | X_OK) != 0 ? StopErrno(errno) : Done();
}

Step CreateFile(const fs::path& target, const Editor& editor, std::string& next, UpdateMode mode) {
    const fs::path folder = FolderOf(target);
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = errno;
        return Stop({error == ENOENT ? Failure::FolderMissing : FromErrno(error), true, std::strerror(error)});
    }
    if (::flock(dir.get(), LOCK_EX) != 0) {
        return StopErrno(errno);
    }
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        return Relock();
    }
    next.clear();
    if (!editor(ReadResult{Failure::Missing, {}, {}, 0}, next)) {
        return Done();
    }
    if (mode == UpdateMode::CheckOnly) {
        return CheckedOnly(folder);
    }
    int error = 0;
    const fs::path temp = HelperName(target, ".new");
    if (!WriteNewFile(temp, next, 0666, &error)) {
        return StopErrno(error);
    }
    RunBeforeReplaceHook();
    // link() never replaces: a file made meanwhile by anyone wins.
    if (::link(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        if (error == EPERM || error == EOPNOTSUPP) {
            // No links on this file system: the check above is all there is.
            error = ::lstat(target.c_str(), &info) == 0 ? EEXIST
                                                        : (::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno);
        }
        if (error != 0) {
            ::unlink(temp.c_str());
            return error == EEXIST ? Again() : StopErrno(error);
        }
    } else {
        ::unlink(temp.c_str());
    }
    if (!SyncFolder(folder, &error)) {
        return StopErrno(error);
    }
    return Done();
}

// Gives the bytes read back to the spares, however the try ends.
class Lent {
public:
    Lent(std::string& home, ReadResult& read) : home_(home), read_(read) { read_.bytes = std::move(home_); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { home_ = std::move(read_.bytes); }

private:
    std::string& home_;
    ReadResult& read_;
};

// One try at an update; Again when the file changed under it.
Step TryUpdate(const fs::path& file, const Editor& editor, UpdateSpares& spares, UpdateMode mode) {
    const fs::path target = ResolveLinks(file);
    FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT && MissingFailure(target) == Failure::Missing) {
            return CreateFile(target, editor, spares.next, mode);
        }
        return Stop({error == ENOENT ? Failure::FolderMissing : FromErrno(error), true, std::strerror(error)});
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return Stop(Failed(errno, true));
    }
    if (!S_ISREG(info.st_mode)) {
        return Stop({Failure::NotAFile, true, {}});
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxUserFileBytes) {
        return Stop({Failure::TooLarge, true, {}, static_cast<std::uint64_t>(info.st_size)});
    }
    if (::flock(fd.get(), LOCK_EX) != 0) {
        return StopErrno(errno);
    }
    // The lock is on what was opened: it must still be what the name shows.
    if (::fstat(fd.get(), &info) != 0 || !StillTheSame(target, VersionOf(info))) {
        return Relock();
    }
    ReadResult current;
    const Lent lent(spares.current, current);
    current.version = VersionOf(info);
    current.size = static_cast<std::uint64_t>(info.st_size);
    int error = 0;
    if (!ReadAll(fd.get(), info, current.bytes, &error)) {
        return Stop(Failed(error, true));
    }
    if (current.bytes.size() != static_cast<std::size_t>(info.st_size)) {
        return Again();
    }
    spares.next.clear();
    if (!editor(current, spares.next)) {
        return Done();
    }
    if ((info.st_mode & 0222) == 0) {
        return Stop({Failure::ReadOnly, false, {}});
    }
    if (::access(target.c_str(), W_OK) != 0) {
        return StopErrno(errno);
    }
    if (mode == UpdateMode::CheckOnly) {
        return CheckedOnly(FolderOf(target));
    }
    return Replace(target, info, current, spares.next);
}

}  // namespace

namespace {

// Non-blocking, so that a pipe standing where a file should be is refused
// rather than waited on.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

ReadResult OpenFailed(int error, const fs::path& file, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    result.bytes.clear();
    result.failure = error == ENOENT ? MissingFailure(file) : FromErrno(error);
    result.detail = std::strerror(error);
    return result;
}

// Where the file's size must be known before reading on: what is no file,
// or too large, is refused.
bool Refused(const FileDescriptor& fd, ReadResult& result, struct stat& info) {
    if (::fstat(fd.get(), &info) != 0) {
        result.failure = FromErrno(errno);
        result.detail = std::strerror(errno);
        return true;
    }
    if (!S_ISREG(info.st_mode)) {
        result.failure = Failure::NotAFile;
        return true;
    }
    result.size = static_cast<std::uint64_t>(info.st_size);
    if (result.size > kMaxUserFileBytes) {
        result.failure = Failure::TooLarge;
        return true;
    }
    return false;
}

ReadResult ReadOpened(const FileDescriptor& fd, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    result.bytes.clear();
    struct stat info {};
    if (Refused(fd, result, info)) {
        return result;
    }
    int error = 0;
    if (!ReadAll(fd.get(), info, result.bytes, &error)) {
        result.failure = FromErrno(error);
        result.detail = std::strerror(error);
        return result;
    }
    result.version = VersionOf(info);
    return result;
}

// Most user files fit in the first read.
constexpr std::size_t kFirstRead = 64 * 1024;

// A file its folder's listing found regular, read first and asked its size
// only when it fills the first read: a short read of a regular file is its
// end, and pipes and folders refuse the positioned read. (A device node,
// which only the system's administrator can make, is refused only when it
// fills the first read.)
ReadResult ReadListed(const FileDescriptor& fd, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    const std::size_t room = std::max(result.bytes.capacity(), kFirstRead);
    result.bytes.clear();
    GrowForReading(result.bytes, room);
    ssize_t got = 0;
    do {
        got = ::pread(fd.get(), result.bytes.data(), room, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int error = errno;
        result.bytes.clear();
        result.failure = error == ESPIPE || error == EISDIR ? Failure::NotAFile : FromErrno(error);
        result.detail = result.failure == Failure::NotAFile ? std::string() : std::strerror(error);
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(got));
    result.size = result.bytes.size();
    if (result.bytes.size() < room) {
        return result;
    }
    struct stat info {};
    int error = 0;
    if (Refused(fd, result, info)) {
        result.bytes.clear();
        return result;
    }
    if (!ReadOn(fd.get(), std::max(room + 1, static_cast<std::size_t>(info.st_size) + 1), result.bytes, &error)) {
        result.failure = FromErrno(error);
        result.detail = std::strerror(error);
        return result;
    }
    result.size = result.bytes.size();
    return result;
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& file, std::string reuse) {
    const FileDescriptor fd(::open(file.c_str(), kReadFlags));
    if (!fd.valid()) {
        return OpenFailed(errno, file, std::move(reuse));
    }
    return ReadOpened(fd, std::move(reuse));
}

FolderHandle::FolderHandle(fs::path folder) : folder_(std::move(folder) / fs::path()) {
    descriptor_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FolderHandle::~FolderHandle() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

ReadResult FolderHandle::ReadFile(const fs::path::string_type& name, std::string reuse) const {
    if (descriptor_ < 0) {
        return ReadWholeFile(folder_.native() + name, std::move(reuse));
    }
    const FileDescriptor fd(::openat(descriptor_, name.c_str(), kReadFlags));
    if (!fd.valid()) {
        const int error = errno;
        return OpenFailed(error, folder_.native() + name, std::move(reuse));
    }
    return ReadListed(fd, std::move(reuse));
}

UpdateResult UpdateFile(const fs::path& file, const Editor& editor, UpdateSpares* spares, UpdateMode mode) {
    UpdateSpares own;
    UpdateSpares& use = spares != nullptr ? *spares : own;
    int attempts = 0;
    int relocks = 0;
    for (;;) {
        Step step = TryUpdate(file, editor, use, mode);
        if (step.again) {
            if (++attempts == kAttempts) {
                break;
            }
        } else if (step.relock) {
            if (++relocks == kRelocks) {
                break;
            }
        } else {
            return std::move(step.result);
        }
    }
    return {Failure::KeptChanging, false, {}};
}

void PrepareProcess() { ::signal(SIGXFSZ, SIG_IGN); }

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
        if (!EndsWithAsciiNoCase(name, suffix) || name == "." || name == "..") {
            continue;
        }
        FolderItem item;
        item.name.assign(name);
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

std::string DecodeSystemText(std::string_view bytes) { return DecodeCp1252(bytes); }

std::optional<std::string> EncodeSystemText(std::string_view utf8, EncodeFailure* failure) {
    return EncodeCp1252(utf8, failure);
}

std::string DisplayName(const fs::path::string_type& name) {
    return IsValidUtf8(name) ? name : DecodeCp1252(name);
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

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A folder that only this account can reach: a real folder, not a link,
// owned by us and, where `privateOnly`, closed to everyone else.
bool IsOwnFolder(const fs::path& folder, bool privateOnly) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (!privateOnly || (info.st_mode & 077) == 0);
}

// Where the lock lives: the user's runtime folder, or a private folder of
// the user's under /tmp. The environment is not asked: two copies must
// always meet at the same place.
std::optional<fs::path> LockFolder(std::string_view name, std::string* why) {
    const std::string uid = std::to_string(::geteuid());
    const fs::path runtime = "/run/user/" + uid;
    if (IsOwnFolder(runtime, false)) {
        return runtime;
    }
    const fs::path own = "/tmp/" + std::string(name) + "-" + uid;
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = Reason("the folder " + own.string() + " could not be made", errno);
        return std::nullopt;
    }
    if (!IsOwnFolder(own, true)) {
        *why = "the folder " + own.string() + " is a link, belongs to another account or is open to others";
        return std::nullopt;
    }
    return own;
}

}  // namespace

LockResult AcquireInstanceLock(std::string_view name, const std::optional<fs::path>& folder) {
    std::string why;
    const std::optional<fs::path> place = folder ? folder : LockFolder(name, &why);
    if (!place) {
        return {LockOutcome::Unavailable, nullptr, why};
    }
    const fs::path file = *place / (std::string(name) + "-" + std::to_string(::geteuid()) + ".lock");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return {LockOutcome::Unavailable, nullptr, Reason("the lock file " + file.string() + " could not be opened", errno)};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return {LockOutcome::HeldElsewhere, nullptr, {}};
        }
        return {LockOutcome::Unavailable, nullptr, Reason("the lock file " + file.string() + " could not be locked", error)};
    }
    return {LockOutcome::Acquired, std::make_unique<FlockInstanceLock>(fd), {}};
}

}  // namespace users::platform
