#include "hlapi/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace hlapi {

namespace fs = std::filesystem;

namespace {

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
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
    return text;
}

fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

FileReplacement::FileReplacement(const fs::path& target) : target_(linkTarget(target)) {
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        setError("it is a folder", EISDIR);
        return;
    }
    // A file made read-only is not to be replaced, although its folder would let a new one in.
    if (exists && ::access(target_.c_str(), W_OK) != 0) {
        setError("it is read-only", errno);
        return;
    }
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = target_;
        temporary_ += ".tmp-" + randomSuffix();
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int code = errno;
        temporary_.clear();
        setError("cannot create a new file in " + folderOf(target_).string(), code);
        return;
    }
    if (exists) ::fchmod(fd_, existing.st_mode & 07777);
}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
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
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            setError("cannot write " + temporary_.string(), n < 0 ? errno : EIO);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool FileReplacement::commit() {
    if (!ok() || committed_) return false;
    const int written = ::close(fd_);
    fd_ = -1;
    if (written != 0) {
        setError("cannot write " + temporary_.string(), errno);
        return false;
    }
    // By name: a writer of its own (the workbook writer) may have written the file through
    // another descriptor.
    const int file = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = file >= 0 && ::fsync(file) == 0;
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
    committed_ = true;
    // The rename is in the folder: without this a power cut may still bring back the old file.
    const int folder = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool replaceFile(const fs::path& path, std::string_view bytes, std::string* error) {
    FileReplacement file(path);
    const bool saved = file.write(bytes) && file.commit();
    if (!saved && error) *error = file.error();
    return saved;
}

}  // namespace hlapi
