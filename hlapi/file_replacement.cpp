#include "hlapi/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace hlapi {

namespace fs = std::filesystem;

namespace {

constexpr const char* TEMPORARY_INFIX = ".tmp-";
constexpr size_t SUFFIX_DIGITS = 16;

// Where a name leads: a link is followed to the file it names (at most 40 links deep).
fs::path linkTarget(fs::path path) {
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(path, ec); ++hops) {
        fs::path next = fs::read_symlink(path, ec);
        if (ec) break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

std::string randomSuffix() {
    thread_local std::mt19937_64 random(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));
    char text[SUFFIX_DIGITS + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
    return text;
}

// The system's temporary folder ($TMPDIR, else /tmp).
fs::path temporaryFolder() {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : folder;
}

fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// name is prefix followed by exactly the digits randomSuffix() makes.
bool isTemporaryOf(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + SUFFIX_DIGITS || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
            std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Writes all bytes to fd; false with errno set when the target refuses them. A reader that went
// away (EPIPE) must fail the save, not end the process: SIGPIPE is held back for this thread
// while writing, and one it raised is taken off again.
bool writeAll(int fd, const char* bytes, size_t size) {
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    bool ok = true;
    int code = 0;
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            code = n < 0 ? errno : EIO;
            break;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    if (!ok && code == EPIPE && !alreadyPending) {
        const struct timespec none {};
        while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = code;
    return ok;
}

}  // namespace

FileReplacement::FileReplacement(const fs::path& target) : target_(target) {
    // stat follows links as the system does, also the /proc links behind /dev/stdout.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        setError("it is a folder", EISDIR);
        return;
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device, pipe or FIFO is no file to replace: renaming over it would destroy it.
        if (openTarget(target))
            createTemporary(temporaryFolder(), "kvst-" + target.filename().string() + TEMPORARY_INFIX);
        return;
    }
    target_ = linkTarget(target);
    // A file made read-only is not to be replaced, although its folder would let a new one in.
    if (exists && ::access(target_.c_str(), W_OK) != 0) {
        setError("it is read-only", errno);
        return;
    }
    if (!createTemporary(folderOf(target_), target_.filename().string() + TEMPORARY_INFIX)) return;
    if (exists) ::fchmod(fd_, existing.st_mode & 07777);
}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (into_ >= 0) ::close(into_);
    if ((!committed_ || writesInto()) && !temporary_.empty()) ::unlink(temporary_.c_str());
}

bool FileReplacement::openTarget(const fs::path& target) {
    // Without O_NONBLOCK a FIFO without a reader would hold the save for ever; the descriptor is
    // made blocking again once open.
    into_ = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (into_ < 0) {
        setError("cannot open it for writing", errno);
        return false;
    }
    writesInto_ = true;
    const int flags = ::fcntl(into_, F_GETFL);
    if (flags >= 0) ::fcntl(into_, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool FileReplacement::createTemporary(const fs::path& folder, const std::string& name) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = folder / (name + randomSuffix());
        fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, writesInto() ? 0600 : 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int code = errno;
        temporary_.clear();
        setError("cannot create a new file in " + folder.string(), code);
        return false;
    }
    // Held until the save is done: a later save then knows this file is no leftover.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    struct stat made {};
    if (::fstat(fd_, &made) == 0) started_ = made.st_mtim;
    return true;
}

void FileReplacement::setError(const std::string& step, int code) {
    if (!error_.empty()) return;  // the first cause is the one that matters
    error_ = "Cannot save " + target_.string() + ": " + step;
    if (code != 0) error_ += std::string(" (") + std::strerror(code) + ")";
}

void FileReplacement::fail(const std::string& cause) {
    if (error_.empty()) error_ = "Cannot save " + target_.string() + ": " + cause;
}

bool FileReplacement::write(std::string_view bytes) {
    if (!ok()) return false;
    if (!writeAll(fd_, bytes.data(), bytes.size())) {
        setError("cannot write " + temporary_.string(), errno);
        return false;
    }
    return true;
}

bool FileReplacement::commit() {
    if (!ok() || committed_) return false;
    if (writesInto() ? !copyIntoTarget() : !replaceTarget()) return false;
    committed_ = true;
    if (!writesInto()) removeLeftovers();
    return true;
}

bool FileReplacement::replaceTarget() {
    // By name: a writer of its own (the workbook writer) may have written the file through
    // another descriptor. Ours stays open, holding the lock, until the rename is done.
    const int file = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = file >= 0 && ::fsync(file) == 0 && ::fsync(fd_) == 0;
    const int code = errno;
    if (file >= 0) ::close(file);
    if (!synced) {
        setError("cannot flush " + temporary_.string() + " to disk", code);
        return false;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        setError("cannot rename " + temporary_.string() + " to it", errno);
        return false;
    }
    ::close(fd_);
    fd_ = -1;
    // The rename is in the folder: without this a power cut may still bring back the old file.
    const int folder = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool FileReplacement::copyIntoTarget() {
    // By name, as above; read from the start whatever wrote it.
    const int file = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        setError("cannot read " + temporary_.string(), errno);
        return false;
    }
    char chunk[65536];
    bool copied = true;
    for (;;) {
        const ssize_t n = ::read(file, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            setError("cannot read " + temporary_.string(), errno);
            copied = false;
        }
        if (n <= 0) break;
        if (!writeAll(into_, chunk, static_cast<size_t>(n))) {
            setError("cannot write to it", errno);
            copied = false;
            break;
        }
    }
    ::close(file);
    const int closed = ::close(into_);
    into_ = -1;
    if (copied && closed != 0) {
        setError("cannot write to it", errno);
        copied = false;
    }
    return copied;
}

void FileReplacement::removeLeftovers() const {
    const fs::path folder = folderOf(target_);
    const std::string prefix = target_.filename().string() + TEMPORARY_INFIX;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!isTemporaryOf(name, prefix)) continue;
        const fs::path path = folder / name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !earlier(info.st_mtim, started_))
            continue;
        const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (file < 0) continue;
        // A save still running holds its file; one that was killed holds nothing.
        if (::flock(file, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
        ::close(file);
    }
    ::closedir(listing);
}

bool replaceFile(const fs::path& path, std::string_view bytes, std::string* error) {
    FileReplacement file(path);
    const bool saved = file.write(bytes) && file.commit();
    if (!saved && error) *error = file.error();
    return saved;
}

}  // namespace hlapi
