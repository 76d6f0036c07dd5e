#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <system_error>

#include "held_anchors.h"
#include "platform.h"
#include "text_codec.h"

namespace users::platform {
namespace {

namespace fs = std::filesystem;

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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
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


FileVersion VersionOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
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

Fault ErrnoFault(int error) { return {FromErrno(error), std::strerror(error)}; }

}  // namespace

// ---- The account file calls act as.

namespace {

struct ActingState {
    std::mutex guard;
    std::optional<FileIdentity> identity;
};

ActingState& Acting() {
    static ActingState state;
    return state;
}

// Set only while ActAs gave an identity: file calls check it before they
// take the lock.
std::atomic<bool> gActing{false};

// Each thread's own: the file-system identity it has now, and the scopes
// around it.
struct ThreadIdentity {
    int depth = 0;
    IdentityScope::Kind kind = IdentityScope::Acting;
    std::optional<FileIdentity> applied;  // nothing: the process's own
    bool groupsKnown = false;
    std::vector<gid_t> ownGroups;
};

thread_local ThreadIdentity tIdentity;

std::optional<FileIdentity> WantedIdentity() {
    if (!gActing.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    const std::lock_guard hold(Acting().guard);
    return Acting().identity;
}

// The raw calls change the calling thread alone; the C library's wrappers
// of setgroups would change every thread of the process.
void Apply(const std::optional<FileIdentity>& identity) {
    ThreadIdentity& thread = tIdentity;
    if (!thread.groupsKnown) {
        const int count = ::getgroups(0, nullptr);
        thread.ownGroups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count > 0) {
            thread.ownGroups.resize(static_cast<std::size_t>(::getgroups(count, thread.ownGroups.data())));
        }
        thread.groupsKnown = true;
    }
    bool done = false;
    if (identity) {
        const gid_t group = identity->group;
        done = ::syscall(SYS_setgroups, 1, &group) == 0;
        ::syscall(SYS_setfsgid, identity->group);
        ::syscall(SYS_setfsuid, identity->user);
        done = done && static_cast<std::uint32_t>(::syscall(SYS_setfsuid, -1)) == identity->user &&
               static_cast<std::uint32_t>(::syscall(SYS_setfsgid, -1)) == identity->group;
    } else {
        ::syscall(SYS_setfsuid, ::geteuid());
        ::syscall(SYS_setfsgid, ::getegid());
        done = ::syscall(SYS_setgroups, thread.ownGroups.size(), thread.ownGroups.data()) == 0 &&
               static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) == ::geteuid();
    }
    // A file call made with rights it was not meant to have could reach
    // anything: better no call at all.
    if (!done) {
        std::fputs("users_admin: the account for file access could not be set\n", stderr);
        std::abort();
    }
    thread.applied = identity;
}

}  // namespace

bool MayActAsOthers() { return ::geteuid() == 0; }

std::uint32_t OwnAccount() { return static_cast<std::uint32_t>(::geteuid()); }

void ActAs(std::optional<FileIdentity> identity) {
    const std::lock_guard hold(Acting().guard);
    Acting().identity = identity;
    gActing.store(identity.has_value(), std::memory_order_release);
}

IdentityScope::IdentityScope(Kind kind) {
    ThreadIdentity& thread = tIdentity;
    previousKind_ = thread.kind;
    previousDepth_ = thread.depth;
    previous_ = thread.applied;
    // Inside another scope an Acting one changes nothing: the outer scope
    // chose, and Itself wins over Acting.
    const bool chooses = kind == Itself || thread.depth == 0;
    ++thread.depth;
    if (!chooses) {
        return;
    }
    thread.kind = kind;
    const std::optional<FileIdentity> wanted = kind == Itself ? std::nullopt : WantedIdentity();
    if (wanted != thread.applied) {
        Apply(wanted);
        switched_ = true;
    }
}

IdentityScope::~IdentityScope() {
    ThreadIdentity& thread = tIdentity;
    if (switched_) {
        Apply(previous_);
    }
    thread.kind = previousKind_;
    thread.depth = previousDepth_;
}

// ---- Folders held open.

struct HeldAnchor {
    fs::path path;    // as held, without a separator at its end
    std::string key;  // the same, as the lookups compare it
    int fd = -1;
    ~HeldAnchor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

namespace {

AnchorRegistry<HeldAnchor>& TheAnchors() {
    static AnchorRegistry<HeldAnchor> anchors;
    return anchors;
}

// A path's text without separators at its end, "/" kept.
std::string_view Trimmed(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

std::shared_ptr<HeldAnchor> HeldAt(std::string_view folder) { return TheAnchors().Find(folder); }

bool IsBareComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Opens `name` in the folder `dir`, never following a link on the way or
// at its end: openat2 without links where the kernel has it. Names are bare
// (one part, never ".."), so nothing leads out of the folder; resolving
// beneath it would only take the system's lock of mounts at every open,
// which many threads then wait on.
int OpenIn(int dir, const char* name, int flags, mode_t mode = 0) {
#ifdef SYS_openat2
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (int tries = 0;; ++tries) {
            const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
            if (fd >= 0) {
                return static_cast<int>(fd);
            }
            if ((errno == EAGAIN || errno == EINTR) && tries < 64) {
                continue;  // a rename elsewhere in the folder meanwhile: asked again
            }
            if (errno != ENOSYS && errno != EPERM) {
                return -1;
            }
            break;  // no openat2 here (EPERM: a filter of system calls refused it)
        }
        noOpenat2.store(true, std::memory_order_relaxed);
    }
#endif
    return ::openat(dir, name, flags | O_NOFOLLOW, mode);
}

// Folders are held for reaching what is in them, which needs no right to
// read them: a folder its owner may only pass through still serves.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// The folder `fd` leads to, opened again for reading its items or for a flush.
int ReadableFolder(int fd) { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Opens a folder as kFolderFlags does; a link at its name fails with ELOOP
// (O_PATH with O_NOFOLLOW would rather open the link, and O_DIRECTORY then
// tell ENOTDIR).
// A path of several parts is walked as the system walks it, only its last
// part refused as a link: those above it are not the users folder's.
int OpenFolderIn(int dir, const char* name) {
    const int fd = std::strchr(name, '/') != nullptr ? ::openat(dir, name, kFolderFlags) : OpenIn(dir, name, kFolderFlags);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat info {};
        if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            errno = ELOOP;
        } else {
            errno = ENOTDIR;
        }
    }
    return fd;
}

// Where a path's last part is to be found: the folder that holds it, open,
// and its bare name. A held folder is used as it was held; a folder in a
// held folder is opened from it; any other is opened by its path, a link
// at its own name refused.
struct Place {
    int dir = -1;
    std::string name;
    std::shared_ptr<HeldAnchor> held;
    std::optional<FileDescriptor> own;
    int error = 0;  // why the folder could not be opened

    [[nodiscard]] bool ok() const { return error == 0; }
    [[nodiscard]] const char* c_name() const { return name.c_str(); }
};

Place PlaceOf(const fs::path& path) {
    Place place;
    const std::string_view text = Trimmed(path.native());
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) {
        place.dir = AT_FDCWD;
        place.name.assign(text);
    } else {
        place.name.assign(text.substr(slash + 1));
        const std::string_view folder = slash == 0 ? std::string_view("/") : Trimmed(text.substr(0, slash));
        if ((place.held = HeldAt(folder))) {
            place.dir = place.held->fd;
        } else {
            const std::size_t up = folder.rfind('/');
            std::shared_ptr<HeldAnchor> above =
                up == std::string_view::npos || up == 0 ? nullptr : HeldAt(Trimmed(folder.substr(0, up)));
            int fd = -1;
            if (above) {
                const std::string inner(folder.substr(up + 1));
                fd = IsBareComponent(inner) ? OpenFolderIn(above->fd, inner.c_str()) : -1;
                if (!IsBareComponent(inner)) {
                    errno = EINVAL;
                }
            } else {
                fd = OpenFolderIn(AT_FDCWD, std::string(folder).c_str());
            }
            if (fd < 0) {
                place.error = errno;
                return place;
            }
            place.own.emplace(fd);
            place.dir = fd;
        }
    }
    if (!IsBareComponent(place.name)) {
        place.error = place.name.empty() ? ENOENT : EINVAL;
    }
    return place;
}

// The failure of a path whose folder could not be opened: a link at the
// folder's name is a link, whatever the file's own name is.
Failure FolderFailure(int error) {
    switch (error) {
        case ELOOP: return Failure::Link;
        case ENOENT:
        case ENOTDIR: return Failure::FolderMissing;
        case EINVAL: return Failure::BadName;
        default: return FromErrno(error);
    }
}

Fault PlaceFault(const Place& place) {
    const Failure failure = FolderFailure(place.error);
    return {failure, failure == Failure::Link ? std::string() : std::strerror(place.error)};
}

// A missing file, or its folder removed since it was opened.
Failure MissingFailure(const Place& place) {
    struct stat info {};
    const int found = place.dir == AT_FDCWD ? ::stat(".", &info) : ::fstat(place.dir, &info);
    return found == 0 && info.st_nlink > 0
               ? Failure::Missing
               : Failure::FolderMissing;
}

// The refusal of a link at the name, or a loop on the way to it.
Failure LoopFailure(const Place& place) {
    struct stat info {};
    return ::fstatat(place.dir, place.c_name(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)
               ? Failure::Link
               : Failure::LinkLoop;
}

// A folder open for reading its items: a held folder's own descriptor
// copied, any other opened as PlaceOf opens folders, a link at its name
// refused.
int OpenFolder(const fs::path& folder, int* error) {
    if (const std::shared_ptr<HeldAnchor> held = HeldAt(Trimmed(folder.native()))) {
        const int fd = ::fcntl(held->fd, F_DUPFD_CLOEXEC, 0);
        *error = fd < 0 ? errno : 0;
        return fd;
    }
    const Place place = PlaceOf(folder);
    if (!place.ok()) {
        *error = place.error;
        return -1;
    }
    const int fd = OpenFolderIn(place.dir, place.c_name());
    *error = fd < 0 ? errno : 0;
    return fd;
}

// A folder opened for reading its items or for a flush, as OpenFolder
// reaches it.
int OpenReadableFolder(const fs::path& folder, int* error) {
    const std::shared_ptr<HeldAnchor> held = HeldAt(Trimmed(folder.native()));
    const FileDescriptor reached(held ? -1 : OpenFolder(folder, error));
    if (!held && !reached.valid()) {
        return -1;
    }
    const int fd = ReadableFolder(held ? held->fd : reached.get());
    *error = fd < 0 ? errno : 0;
    return fd;
}

}  // namespace

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        Release();
        anchor_ = std::move(other.anchor_);
    }
    return *this;
}

const fs::path& HeldFolder::Path() const {
    static const fs::path none;
    return anchor_ ? anchor_->path : none;
}

FolderFacts HeldFolder::Facts() const {
    FolderFacts facts;
    struct stat info {};
    if (!anchor_ || ::fstat(anchor_->fd, &info) != 0) {
        facts.gone = true;
        return facts;
    }
    facts.owner = info.st_uid;
    facts.group = info.st_gid;
    facts.groupMayWrite = (info.st_mode & S_IWGRP) != 0;
    facts.othersMayWrite = (info.st_mode & S_IWOTH) != 0;
    facts.gone = info.st_nlink == 0;
    return facts;
}

std::int64_t HeldFolder::NamesChangedNs() const {
    struct stat info {};
    if (!anchor_ || ::fstat(anchor_->fd, &info) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

void HeldFolder::Release() {
    if (!anchor_) {
        return;
    }
    TheAnchors().Remove(anchor_);
    anchor_.reset();
}

Fault HoldFolder(const fs::path& folder, HeldFolder& out) {
    out.Release();
    const IdentityScope acting;
    const Place place = PlaceOf(folder);
    if (!place.ok()) {
        return PlaceFault(place);
    }
    const int fd = OpenFolderIn(place.dir, place.c_name());
    if (fd < 0) {
        const int error = errno;
        switch (error) {
            case ELOOP: return {Failure::Link, {}};
            case ENOTDIR: {
                struct stat info {};
                const bool file = ::fstatat(place.dir, place.c_name(), &info, AT_SYMLINK_NOFOLLOW) == 0;
                return {file ? Failure::NotAFile : Failure::FolderMissing, {}};
            }
            default: return ErrnoFault(error);
        }
    }
    auto anchor = std::make_shared<HeldAnchor>();
    anchor->fd = fd;
    anchor->key.assign(Trimmed(folder.native()));
    anchor->path = fs::path(anchor->key);
    TheAnchors().Add(anchor);
    out.anchor_ = std::move(anchor);
    return {};
}

namespace {

// Non-blocking, so that a pipe standing where a file should be is refused
// rather than waited on.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

ReadResult OpenFailed(int error, const Place& place, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    result.bytes.clear();
    if (!place.ok()) {
        const Fault fault = PlaceFault(place);
        result.failure = fault.failure;
        result.detail = fault.detail;
        return result;
    }
    result.failure = error == ENOENT ? MissingFailure(place) : error == ELOOP ? LoopFailure(place) : FromErrno(error);
    result.detail = result.failure == Failure::Link ? std::string() : std::strerror(error);
    return result;
}

// A file that grew past the largest user file while it was read is too
// large, as one that was so before, and told at the size it has now; no
// write's limit was met.
void SetReadFailure(ReadResult& result, int error, int fd) {
    result.failure = error == EFBIG ? Failure::TooLarge : FromErrno(error);
    result.detail = error == EFBIG ? std::string() : std::strerror(error);
    if (error == EFBIG) {
        struct stat now {};
        const std::uint64_t size = ::fstat(fd, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
        result.size = GrownPastLargest(size);
    }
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
        SetReadFailure(result, error, fd.get());
        return result;
    }
    result.size = result.bytes.size();
    return result;
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& file, std::string reuse) {
    const IdentityScope acting;
    const Place place = PlaceOf(file);
    if (!place.ok()) {
        return OpenFailed(0, place, std::move(reuse));
    }
    const FileDescriptor fd(OpenIn(place.dir, place.c_name(), kReadFlags));
    if (!fd.valid()) {
        return OpenFailed(errno, place, std::move(reuse));
    }
    // Its size is asked only of a file that fills the first read: a pipe or
    // a folder refuses the positioned read, and only the system's
    // administrator makes the devices that would not.
    return ReadListed(fd, std::move(reuse));
}

FolderHandle::FolderHandle(fs::path folder) : folder_(std::move(folder) / fs::path()) {
    const IdentityScope acting;
    int error = 0;
    descriptor_ = OpenFolder(folder_, &error);
}

FolderHandle::~FolderHandle() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

ReadResult FolderHandle::ReadFile(const fs::path::string_type& name, std::string reuse) const {
    if (descriptor_ < 0 || !IsBareComponent(name)) {
        return ReadWholeFile(folder_.native() + name, std::move(reuse));
    }
    const IdentityScope acting;
    const FileDescriptor fd(OpenIn(descriptor_, name.c_str(), kReadFlags));
    if (!fd.valid()) {
        const int error = errno;
        Place place;
        place.dir = descriptor_;
        place.name = name;
        return OpenFailed(error, place, std::move(reuse));
    }
    return ReadListed(fd, std::move(reuse));
}

namespace {

// A lease taken to see whether a file has writers is dropped at once; a
// writer opening it in that moment must not end the program with SIGIO.
void IgnoreLeaseBreaks() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGIO, SIG_IGN); });
}

int Fd(const OpenFile& file) { return static_cast<int>(file.Handle()); }

}  // namespace

void PrepareProcess() {
    ::signal(SIGXFSZ, SIG_IGN);
    IgnoreLeaseBreaks();
}

std::uint64_t ProcessNumber() { return static_cast<std::uint64_t>(::getpid()); }

void OpenFile::Close() {
    if (handle_ != kNone) {
        ::close(static_cast<int>(handle_));
        handle_ = kNone;
    }
}

Fault OpenExisting(const fs::path& file, OpenFor purpose, OpenFile& out) {
    out.Close();
    const IdentityScope acting;
    const Place place = PlaceOf(file);
    if (!place.ok()) {
        return PlaceFault(place);
    }
    const int access = purpose == OpenFor::Reading ? O_RDONLY : O_RDWR;
    const int fd = OpenIn(place.dir, place.c_name(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return {MissingFailure(place), std::strerror(error)};
        }
        if (error == ELOOP) {
            const Failure failure = LoopFailure(place);
            return {failure, failure == Failure::Link ? std::string() : std::strerror(error)};
        }
        if (error == EISDIR || error == ENXIO) {
            return {Failure::NotAFile, {}};
        }
        return ErrnoFault(error);
    }
    out = OpenFile(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        out.Close();
        return ErrnoFault(error);
    }
    if (!S_ISREG(info.st_mode)) {
        out.Close();
        return {Failure::NotAFile, {}};
    }
    return {};
}

Fault FactsOf(const OpenFile& file, FileFacts& facts) {
    struct stat info {};
    if (::fstat(Fd(file), &info) != 0) {
        return ErrnoFault(errno);
    }
    facts.version = VersionOf(info);
    facts.regular = S_ISREG(info.st_mode);
    facts.links = static_cast<std::uint32_t>(info.st_nlink);
    facts.readOnly = (info.st_mode & 0222) == 0;
    facts.owner = static_cast<std::uint32_t>(info.st_uid);
    return {};
}

bool NameLeadsTo(const fs::path& name, const OpenFile& file) {
    const IdentityScope acting;
    const Place place = PlaceOf(name);
    struct stat named {};
    struct stat open {};
    return place.ok() && ::fstatat(place.dir, place.c_name(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && ::fstat(Fd(file), &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

Fault ReadOpen(const OpenFile& file, std::string& bytes) {
    struct stat info {};
    if (::fstat(Fd(file), &info) != 0) {
        return ErrnoFault(errno);
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxUserFileBytes) {
        return {Failure::TooLarge, {}};
    }
    int error = 0;
    if (!ReadAll(Fd(file), info, bytes, &error)) {
        return {error == EFBIG ? Failure::TooLarge : FromErrno(error), error == EFBIG ? "" : std::strerror(error)};
    }
    return {};
}

Fault ReadPiece(const OpenFile& file, std::uint64_t offset, std::size_t most, std::string& bytes) {
    GrowForReading(bytes, most);
    ssize_t got = 0;
    do {
        got = ::pread(Fd(file), bytes.data(), most, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int error = errno;
        bytes.clear();
        return ErrnoFault(error);
    }
    bytes.resize(static_cast<std::size_t>(got));
    return {};
}

Fault LockWithin(const OpenFile& file, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(Fd(file), LOCK_EX | LOCK_NB) == 0) {
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return ErrnoFault(errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {Failure::Locked, {}};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

bool TryLock(const OpenFile& file) { return ::flock(Fd(file), LOCK_EX | LOCK_NB) == 0; }

Fault CreateNew(const fs::path& file, std::string_view bytes, OpenFile& out, bool ownerOnly) {
    out.Close();
    const IdentityScope acting;
    const Place place = PlaceOf(file);
    if (!place.ok()) {
        return PlaceFault(place);
    }
    const int fd = OpenIn(place.dir, place.c_name(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0) {
        return ErrnoFault(errno);
    }
    out = OpenFile(fd);
    // Another save's sweep may hold it for the moment it takes to look.
    if (Fault locked = LockWithin(out, kLockWait)) {
        out.Close();
        return locked;
    }
    int error = 0;
    if (!WriteAll(fd, bytes, 0, &error)) {
        out.Close();
        ::unlinkat(place.dir, place.c_name(), 0);
        return ErrnoFault(error);
    }
    return {};
}

namespace {

// Every extended attribute of `from` (an ACL among them) given to `to`.
bool CopyAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
        return errno == ENOTSUP;  // none to copy where the file system has none
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) {
        return false;
    }
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0) {
            return false;
        }
        std::string value(static_cast<std::size_t>(length), '\0');
        const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
        if (got < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

Fault TakeOver(const OpenFile& from, const OpenFile& to) {
    const IdentityScope acting;
    struct stat old {};
    struct stat made {};
    if (::fstat(Fd(from), &old) != 0 || ::fstat(Fd(to), &made) != 0) {
        return ErrnoFault(errno);
    }
    // A new file would belong to us, not to the file's owner.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(Fd(to), old.st_uid, old.st_gid) != 0) {
        return {Failure::CannotKeep, std::strerror(errno)};
    }
    if (::fchmod(Fd(to), old.st_mode & 07777) != 0) {
        return ErrnoFault(errno);
    }
    if (!CopyAttributes(Fd(from), Fd(to))) {
        return {Failure::CannotKeep, std::strerror(errno)};
    }
    return {};
}

Fault Flush(const OpenFile& file) {
    if (::fsync(Fd(file)) != 0) {
        return ErrnoFault(errno);
    }
    return {};
}

Swapped Swap(const fs::path& target, const fs::path& replacement, const fs::path& backup, bool exchange) {
    const IdentityScope acting;
    const Place to = PlaceOf(target);
    const Place from = PlaceOf(replacement);
    const Place aside = PlaceOf(backup);
    for (const Place* place : {&to, &from, &aside}) {
        if (!place->ok()) {
            return {PlaceFault(*place), {}, false};
        }
    }
    if (exchange) {
        if (::renameat2(from.dir, from.c_name(), to.dir, to.c_name(), RENAME_EXCHANGE) == 0) {
            return {{}, replacement, false};
        }
        const int error = errno;
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
            return {ErrnoFault(error), {}, false};
        }
    }
    // A file system that cannot exchange: the old file is linked aside
    // first, so that it can still be looked at and handed back.
    struct stat info {};
    if (::fstatat(to.dir, to.c_name(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return {ErrnoFault(errno), {}, false};
    }
    bool linked = ::linkat(to.dir, to.c_name(), aside.dir, aside.c_name(), 0) == 0;
    if (!linked && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
        return {ErrnoFault(errno), {}, false};
    }
    if (::renameat(from.dir, from.c_name(), to.dir, to.c_name()) != 0) {
        const int error = errno;
        if (linked) {
            ::unlinkat(aside.dir, aside.c_name(), 0);
        }
        return {ErrnoFault(error), {}, false};
    }
    return {{}, linked ? backup : fs::path(), !linked};
}

bool WriteHold::Broken() const {
    // While an open waits, the lease reads as what it is to become.
    if (handle_ == OpenFile::kNone) {
        return false;
    }
    return ::fcntl(static_cast<int>(handle_), F_GETLEASE) != (others_ ? F_WRLCK : F_RDLCK);
}

void WriteHold::Release() {
    if (handle_ != OpenFile::kNone) {
        ::fcntl(static_cast<int>(handle_), F_SETLEASE, F_UNLCK);
        handle_ = OpenFile::kNone;
    }
}

Hold HoldOffWriters(const OpenFile& file, WriteHold& hold) {
    const IdentityScope acting;
    IgnoreLeaseBreaks();
    hold.Release();
    // A read lease is granted only while nobody holds the file open for
    // writing, and an open for writing while it is held waits for it.
    if (::fcntl(Fd(file), F_SETLEASE, F_RDLCK) == 0) {
        hold.handle_ = file.Handle();
        hold.others_ = false;
        return Hold::Held;
    }
    return errno == EAGAIN ? Hold::Writing : Hold::Unheld;
}

bool CanHoldOffOthers() { return true; }

namespace {

// The wait of a caller that tries something again whenever a file is
// closed, shown on inotify, or `wait` has passed. The watch is set on the
// first wait: a close before it is caught by the caller's next try, made
// at once.
// The name of an open file that leads to it whatever its own names do now.
std::string OpenFileName(const OpenFile& file) { return "/proc/self/fd/" + std::to_string(Fd(file)); }

class CloseWatch {
public:
    explicit CloseWatch(std::chrono::milliseconds wait) : deadline_(std::chrono::steady_clock::now() + wait) {}

    // Once tried again: Wait on; Stop, the time is up; Failed, no watch.
    enum class Next { Wait, Stop, Failed };
    [[nodiscard]] Next Wait(const std::string& path, std::uint32_t events) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Next::Stop;
        }
        if (!watch_) {
            watch_.emplace(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
            const bool set = watch_->valid() && ::inotify_add_watch(watch_->get(), path.c_str(), events) >= 0;
            return set ? Next::Wait : Next::Failed;
        }
        pollfd ready{watch_->get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
            char buffer[4096];
            while (::read(watch_->get(), buffer, sizeof buffer) > 0) {
            }
        }
        return Next::Wait;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::optional<FileDescriptor> watch_;
};

}  // namespace

Hold HoldOffOthers(const OpenFile& file, const fs::path&, std::chrono::milliseconds wait, WriteHold& hold) {
    const IdentityScope acting;
    IgnoreLeaseBreaks();
    hold.Release();
    CloseWatch closes(wait);
    for (;;) {
        // A write lease is granted only while no other descriptor of the
        // file is open anywhere; any open of it while held waits for it.
        if (::fcntl(Fd(file), F_SETLEASE, F_WRLCK) == 0) {
            hold.handle_ = file.Handle();
            hold.others_ = true;
            return Hold::Held;
        }
        if (errno != EAGAIN && errno != EBUSY) {
            return Hold::Unheld;
        }
        // Watched through the open file, never its name, which may lead
        // elsewhere by now.
        if (closes.Wait(OpenFileName(file), IN_CLOSE) != CloseWatch::Next::Wait) {
            return Hold::Writing;
        }
    }
}

Writers ReadUnwritten(const OpenFile& file, const fs::path&, std::chrono::milliseconds wait,
                      std::string& bytes) {
    const IdentityScope acting;
    IgnoreLeaseBreaks();
    CloseWatch closes(wait);
    std::string watched;  // named once a writer is waited for
    for (;;) {
        // A read lease is granted only while nobody holds the file open for
        // writing, and an open for writing while it is held breaks it.
        if (::fcntl(Fd(file), F_SETLEASE, F_RDLCK) == 0) {
            const bool read = !ReadOpen(file, bytes);
            const bool broken = ::fcntl(Fd(file), F_GETLEASE) != F_RDLCK;
            ::fcntl(Fd(file), F_SETLEASE, F_UNLCK);
            if (!read) {
                return Writers::CannotTell;
            }
            if (!broken) {
                return Writers::None;
            }
            continue;  // a writer opened it during the read: it is waited for
        }
        if (errno != EAGAIN) {
            return Writers::CannotTell;  // no lease here: not the file's owner, or no local file
        }
        if (watched.empty()) {
            watched = OpenFileName(file);
        }
        switch (closes.Wait(watched, IN_CLOSE_WRITE)) {
            case CloseWatch::Next::Wait: break;
            case CloseWatch::Next::Stop: return Writers::StillWriting;
            case CloseWatch::Next::Failed: return Writers::CannotTell;
        }
    }
}

Fault Overwrite(const OpenFile& file, std::string_view bytes) {
    int error = 0;
    if (!WriteAll(Fd(file), bytes, 0, &error)) {
        return ErrnoFault(error);
    }
    if (::ftruncate(Fd(file), static_cast<off_t>(bytes.size())) != 0 || ::fsync(Fd(file)) != 0) {
        return ErrnoFault(errno);
    }
    return {};
}

Fault PlaceNew(const fs::path& from, const fs::path& to) {
    const IdentityScope acting;
    const Place source = PlaceOf(from);
    const Place target = PlaceOf(to);
    if (!source.ok() || !target.ok()) {
        return PlaceFault(source.ok() ? target : source);
    }
    // A link never replaces: a file made meanwhile by anyone wins.
    if (::linkat(source.dir, source.c_name(), target.dir, target.c_name(), 0) == 0) {
        return {};
    }
    int error = errno;
    if (error == EPERM || error == EOPNOTSUPP) {
        // No links on this file system.
        if (::renameat2(source.dir, source.c_name(), target.dir, target.c_name(), RENAME_NOREPLACE) == 0) {
            return {};
        }
        error = errno;
    }
    if (error == EEXIST) {
        return {Failure::Exists, {}};
    }
    return ErrnoFault(error);
}

Fault FlushFolder(const fs::path& folder) {
    const IdentityScope acting;
    int error = 0;
    const FileDescriptor fd(OpenReadableFolder(folder, &error));
    if (!fd.valid()) {
        return {error == EACCES ? Failure::AccessDenied : FolderFailure(error), std::strerror(error)};
    }
    if (::fsync(fd.get()) != 0) {
        return ErrnoFault(errno);
    }
    return {};
}

void Remove(const fs::path& file) {
    const IdentityScope acting;
    const Place place = PlaceOf(file);
    if (place.ok()) {
        ::unlinkat(place.dir, place.c_name(), 0);
    }
}

Fault MakeWorkFolder(const fs::path& folder, const fs::path&) {
    const IdentityScope acting;
    const Place place = PlaceOf(folder);
    if (!place.ok()) {
        return PlaceFault(place);
    }
    struct stat info {};
    if (::fstatat(place.dir, place.c_name(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISDIR(info.st_mode) ? Fault{} : Fault{S_ISLNK(info.st_mode) ? Failure::Link : Failure::NotAFile, {}};
    }
    struct stat around {};
    if (::fstat(place.dir, &around) != 0 || around.st_nlink == 0) {
        return {Failure::FolderMissing, {}};
    }
    if (::mkdirat(place.dir, place.c_name(), 0700) != 0) {
        return errno == EEXIST ? Fault{} : ErrnoFault(errno);
    }
    // Whoever may write the users folder may use it, nobody else. A member
    // of the folder's group may give that group too; where it could not be
    // given, the group the folder got is none of the users folder's.
    FileDescriptor fd(OpenIn(place.dir, place.c_name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.valid()) {
        const uid_t owner = ::geteuid() == 0 ? around.st_uid : static_cast<uid_t>(-1);
        static_cast<void>(::fchown(fd.get(), owner, around.st_gid));
        struct stat made {};
        const bool sameGroup = ::fstat(fd.get(), &made) == 0 && made.st_gid == around.st_gid;
        static_cast<void>(::fchmod(fd.get(), sameGroup ? (around.st_mode & 0770) | 0700 : 0700));
    }
    // What is kept in it is durable only once its name is.
    const FileDescriptor parent(ReadableFolder(place.dir));
    if (!parent.valid() || ::fsync(parent.get()) != 0) {
        return ErrnoFault(errno);
    }
    return {};
}

// The checks ask with the rights file calls act with (AT_EACCESS: those of
// ActAs's account where it gave one), not with the process's real account.
Fault MayCreateIn(const fs::path& folder) {
    const IdentityScope acting;
    int error = 0;
    const FileDescriptor fd(OpenFolder(folder, &error));
    if (!fd.valid()) {
        return {FolderFailure(error), std::strerror(error)};
    }
    if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return ErrnoFault(errno);
    }
    return {};
}

Fault MayWrite(const fs::path& file) {
    const IdentityScope acting;
    const Place place = PlaceOf(file);
    if (!place.ok()) {
        return PlaceFault(place);
    }
    if (::faccessat(place.dir, place.c_name(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        return ErrnoFault(errno);
    }
    return {};
}

namespace {

// A folder's listing from a descriptor of it, which the listing owns.
DIR* ListingOf(const fs::path& folder) {
    int error = 0;
    const int fd = OpenReadableFolder(folder, &error);
    if (fd < 0) {
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
    }
    return dir;
}

}  // namespace

std::vector<fs::path::string_type> FolderNames(const fs::path& folder) {
    const IdentityScope acting;
    std::vector<fs::path::string_type> names;
    DIR* dir = ListingOf(folder);
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

std::uint32_t FileAttributes(const fs::path& path) {
    constexpr std::uint32_t kNormal = 128;
    if (path.empty()) {
        return 0;
    }
    const IdentityScope acting;
    const Place place = PlaceOf(path);
    struct stat info {};
    if (!place.ok() || ::fstatat(place.dir, place.c_name(), &info, 0) != 0) {
        return 0;
    }
    return S_ISDIR(info.st_mode) ? kDirectoryAttribute : kNormal;
}

std::vector<FolderItem> ListFolder(const fs::path& folder, std::string_view suffix) {
    const IdentityScope acting;
    std::vector<FolderItem> items;
    DIR* dir = ListingOf(folder);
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
        // A link is no user's file, wherever it leads.
        if (entry->d_type == DT_REG) {
            item.regularFile = true;
        } else if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            item.regularFile =
                ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        }
        items.push_back(std::move(item));
    }
    ::closedir(dir);
    return items;
}

std::string DecodeSystemText(std::string_view bytes) { return DecodeCp1252(bytes); }

std::size_t SystemTextPrefix(std::string_view bytes, std::size_t limit) { return std::min(bytes.size(), limit); }

std::optional<std::string> EncodeSystemText(std::string_view utf8, EncodeFailure* failure) {
    return EncodeCp1252(utf8, failure);
}

std::string DisplayName(const fs::path::string_type& name) {
    return IsValidUtf8(name) ? name : DecodeCp1252(name);
}

void UseOwnFileTable() {
#ifdef __linux__
    // Where it is refused, the thread shares the table as before.
    static_cast<void>(::unshare(CLONE_FILES));
#endif
}

unsigned UsableCores() {
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void UseUtf8Console() {}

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
// owned by us and closed to everyone else.
bool IsOwnFolder(const fs::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// The account's home folder as the password database gives it: $HOME is
// the environment's, which may name any folder.
std::optional<fs::path> HomeOf(uid_t uid, std::string* why) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        *why = "the account " + std::to_string(uid) + " has no home folder in the password database";
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

// A home in which no other account can make, rename or remove a folder: its
// owner's (or the superuser's), writable by its owner alone.
bool IsClosedHome(const fs::path& home, uid_t uid, std::string* why) {
    struct stat info {};
    if (::stat(home.c_str(), &info) != 0) {
        *why = Reason("the home folder " + home.string() + " could not be reached", errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || (info.st_uid != uid && info.st_uid != 0) || (info.st_mode & 022) != 0) {
        *why = "the home folder " + home.string() +
               " is no folder, belongs to another account or may be written by others";
        return false;
    }
    return true;
}

// Where the lock lives: the user's runtime folder when it is the user's own
// and private (only the superuser makes the folders of /run/user), else a
// private folder in the user's home. Never a shared folder such as /tmp,
// where another account could make the folder first and keep every copy
// out; and not where the environment says, since two copies must always
// meet at the same place.
std::optional<fs::path> LockFolder(std::string_view name, std::string* why) {
    const uid_t uid = ::geteuid();
    const fs::path runtime = "/run/user/" + std::to_string(uid);
    if (IsOwnFolder(runtime)) {
        return runtime;
    }
    const std::optional<fs::path> home = HomeOf(uid, why);
    if (!home || !IsClosedHome(*home, uid, why)) {
        return std::nullopt;
    }
    const fs::path own = *home / ("." + std::string(name));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = Reason("the folder " + own.string() + " could not be made", errno);
        return std::nullopt;
    }
    if (!IsOwnFolder(own)) {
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

namespace {

int Descriptor(StandardStream stream) {
    switch (stream) {
        case StandardStream::Input: return STDIN_FILENO;
        case StandardStream::Output: return STDOUT_FILENO;
        case StandardStream::Error: break;
    }
    return STDERR_FILENO;
}

}  // namespace

Fault WriteStandard(StandardStream stream, std::string_view bytes) {
    const int fd = Descriptor(stream);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            return {FromErrno(error), std::strerror(error)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Fault ReadStandardInput(std::string& bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            return {FromErrno(error), std::strerror(error)};
        }
        if (n == 0) {
            return {};
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

bool IsTerminal(StandardStream stream) { return ::isatty(Descriptor(stream)) == 1; }

int TerminalColumns(StandardStream stream) {
    winsize size{};
    return ::ioctl(Descriptor(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

namespace {

// A journal made anew takes the access of the user files: the users
// folder's owner (where this process may give it) and group (which a
// member may give too), and its group may read and append only where that
// group may write the users folder and the journal has it. The umask may
// have taken bits away, never added them: set exactly.
Fault GiveJournalAccess(int fd, const fs::path& usersFolder) {
    struct stat users {};
    bool shared = false;
    int error = 0;
    const FileDescriptor folder(OpenFolder(usersFolder, &error));
    if (folder.valid() && ::fstat(folder.get(), &users) == 0) {
        const uid_t owner = ::geteuid() == 0 ? users.st_uid : static_cast<uid_t>(-1);
        static_cast<void>(::fchown(fd, owner, users.st_gid));
        struct stat made {};
        shared = (users.st_mode & S_IWGRP) != 0 && ::fstat(fd, &made) == 0 && made.st_gid == users.st_gid;
    }
    if (::fchmod(fd, shared ? 0660 : 0600) != 0) {
        return ErrnoFault(errno);
    }
    return {};
}

}  // namespace

Fault Append(const fs::path& file, std::string_view bytes, const fs::path& usersFolder, OpenFile& out, bool& made) {
    // The journal is there but for the first change: open it, else make it.
    made = false;
    const IdentityScope acting;
    const Place place = PlaceOf(file);
    if (!place.ok()) {
        return PlaceFault(place);
    }
    int fd = OpenIn(place.dir, place.c_name(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        made = true;
        fd = OpenIn(place.dir, place.c_name(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            made = false;  // made meanwhile by another copy
            fd = OpenIn(place.dir, place.c_name(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
        }
    }
    if (fd < 0) {
        const int error = errno;
        return {error == ELOOP ? Failure::Link : FromErrno(error), std::strerror(error)};
    }
    struct stat facts {};
    Fault fault;
    if (::fstat(fd, &facts) != 0) {
        fault = {FromErrno(errno), std::strerror(errno)};
    } else if (!S_ISREG(facts.st_mode)) {
        fault = {Failure::NotAFile, {}};
    } else if (made) {
        fault = GiveJournalAccess(fd, usersFolder);
    }
    // A line torn by a kill has no end: the new one starts on a line of its own.
    std::string joined;
    char last = '\n';
    if (!fault && facts.st_size > 0 && ::pread(fd, &last, 1, facts.st_size - 1) == 1 && last != '\n') {
        joined.reserve(bytes.size() + 1);
        joined.append(1, '\n').append(bytes);
        bytes = joined;
    }
    while (!fault && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            fault = {FromErrno(error), std::strerror(error)};
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    OpenFile opened(fd);
    if (!fault) {
        out = std::move(opened);
    }
    return fault;
}

std::uint64_t SizeOf(const fs::path& file) {
    const IdentityScope acting;
    const Place place = PlaceOf(file);
    struct stat facts {};
    return place.ok() && ::fstatat(place.dir, place.c_name(), &facts, AT_SYMLINK_NOFOLLOW) == 0
               ? static_cast<std::uint64_t>(facts.st_size)
               : 0;
}

Fault RenameNew(const fs::path& from, const fs::path& to) {
    const IdentityScope acting;
    const Place source = PlaceOf(from);
    const Place target = PlaceOf(to);
    if (!source.ok() || !target.ok()) {
        return PlaceFault(source.ok() ? target : source);
    }
    if (::renameat2(source.dir, source.c_name(), target.dir, target.c_name(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // A file system without that rename: a link never replaces, and the
        // old name goes only while it still leads to the file linked.
        if (::linkat(source.dir, source.c_name(), target.dir, target.c_name(), 0) == 0) {
            struct stat old {};
            struct stat linked {};
            if (::fstatat(source.dir, source.c_name(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                ::fstatat(target.dir, target.c_name(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
                old.st_dev == linked.st_dev && old.st_ino == linked.st_ino) {
                ::unlinkat(source.dir, source.c_name(), 0);
            }
            return {};
        }
        error = errno;
    }
    if (error == EEXIST) {
        return {Failure::Exists, {}};
    }
    return ErrnoFault(error);
}

std::string CurrentUserName() {
    const uid_t uid = ::geteuid();
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

namespace {

// A name shown in UTF-8 is the file's own bytes; one that shows otherwise
// is found by a scan.
bool IsBareUtf8Name(std::string_view utf8Name) {
    return IsBareComponent(utf8Name) && utf8Name.find('\0') == std::string_view::npos && IsValidUtf8(utf8Name);
}

std::optional<FolderItem> ItemOf(const std::string& name, const struct stat& info) {
    return FolderItem{name, S_ISREG(info.st_mode), name.front() == '.'};
}

}  // namespace

std::optional<FolderItem> ItemNamed(const fs::path& folder, std::string_view utf8Name) {
    if (!IsBareUtf8Name(utf8Name)) {
        return std::nullopt;
    }
    const IdentityScope acting;
    const std::string name(utf8Name);
    const Place place = PlaceOf(folder / name);
    struct stat info {};
    if (!place.ok() || ::fstatat(place.dir, place.c_name(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return ItemOf(name, info);
}

std::optional<FolderItem> FolderHandle::Item(std::string_view utf8Name) const {
    if (descriptor_ < 0) {
        return ItemNamed(folder_, utf8Name);
    }
    if (!IsBareUtf8Name(utf8Name)) {
        return std::nullopt;
    }
    const IdentityScope acting;
    struct stat info {};
    const std::string name(utf8Name);
    if (::fstatat(descriptor_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return ItemOf(name, info);
}

fs::path ExecutableFile() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : exe;
}

namespace {

// The accounts whose changes this process trusts as its own.
bool Trusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Whether an item owned by `owner` in the folder `parent` may be renamed,
// removed or replaced by an account this process does not trust: the
// folder's owner may always; its group and everyone else may where they
// may write it, unless it is sticky and the item is a trusted account's.
bool OthersMayReplaceIn(const struct stat& parent, uid_t owner) {
    if (!Trusted(parent.st_uid)) {
        return true;
    }
    if ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return false;
    }
    return (parent.st_mode & S_ISVTX) == 0 || !Trusted(owner);
}

}  // namespace

std::optional<fs::path> ChangeableByOthers(const fs::path& file) {
    std::error_code error;
    // The real path: a link on the way counts by the folders of its target, not by its own.
    fs::path item = fs::canonical(file, error);
    if (error) {
        return file;  // what cannot be looked at is not trusted
    }
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) {
        return item;
    }
    if (!Trusted(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return item;
    }
    // Each folder above: a folder that others may write is told through the
    // item in it that they may replace.
    for (fs::path parent = item.parent_path(); parent != item; item = parent, parent = item.parent_path()) {
        struct stat above {};
        if (::lstat(parent.c_str(), &above) != 0) {
            return parent;
        }
        if (OthersMayReplaceIn(above, info.st_uid)) {
            return item;
        }
        info = above;
    }
    return std::nullopt;
}

}  // namespace users::platform
