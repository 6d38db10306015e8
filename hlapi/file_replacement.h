#pragma once
// Saving a file so that a crash, a kill or a full disk at any moment leaves either the old file
// or the new one, whole: the new bytes go to a new file beside the target (same folder, so the
// same file system), are flushed and fsynced, and that file is renamed over the target; then the
// folder is fsynced so that the rename itself is kept. Every file KVST writes goes through this.
//
// Only regular files are replaced. A target that exists and is something else (a character
// device such as /dev/full or /dev/null, a pipe such as /dev/stdout piped into a program, a
// FIFO) is written into: the bytes are gathered in a temporary file of the system's temporary
// folder and copied into the target at commit, where a failed write (ENOSPC, EPIPE) fails the
// save with the target and the cause; a socket cannot be opened and fails the same way. A
// folder is refused.
//
// A target that is a symbolic link is replaced where the link leads, so the link stays. Where no
// new file can be made beside the target (a read-only folder), nothing is written: the old file
// stays as it was and the save fails with a message. A target that is itself read-only is left
// alone as well. A new file gets the target's permissions, or 0666 less the umask when there is
// no target yet.
//
// Temporary files are named "<target>.tmp-<16 hex digits>". A save that was killed leaves its
// one behind; a later save of the same target removes, once it has replaced the target, those
// of that pattern that are older than itself and that no running save holds (each save holds a
// lock on its own temporary file until it is done).
//
// Threads: one object belongs to one thread; any number of objects may save at the same time,
// even to one target (each has a temporary file of its own; the last rename wins).
#include <time.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace hlapi {

class FileReplacement {
public:
    // Creates the temporary file beside the target; ok() tells whether that worked.
    explicit FileReplacement(const std::filesystem::path& target);
    // Removes the temporary file unless it was committed.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    bool ok() const { return fd_ >= 0 && error_.empty(); }
    // What went wrong, naming the target and the cause; empty while nothing has.
    const std::string& error() const { return error_; }
    // The file the target is replaced by (the link's destination for a link), or the target
    // written into.
    const std::filesystem::path& targetPath() const { return target_; }
    // The temporary file, for writers that write a file by its name (the workbook writer); it
    // exists, empty, until they replace its content.
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    // The target exists and is not a regular file: it is written into, not replaced.
    bool writesInto() const { return writesInto_; }

    // Appends bytes to the temporary file. False (with error()) when they could not be written.
    bool write(std::string_view bytes);
    // Flushes and fsyncs the temporary file, renames it over the target and fsyncs the folder.
    // False (with error()) when a step failed; the target is then unchanged.
    bool commit();
    // Records a failure of the caller's own writer: commit() then refuses.
    void fail(const std::string& cause);

private:
    void setError(const std::string& step, int code);
    // Opens the target to write into; false (with error()) when it cannot be.
    bool openTarget(const std::filesystem::path& target);
    bool createTemporary(const std::filesystem::path& folder, const std::string& name);
    bool replaceTarget();
    bool copyIntoTarget();
    void removeLeftovers() const;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    int into_ = -1;  // the target opened for writing into (not a regular file), until commit
    bool writesInto_ = false;
    struct timespec started_ {};  // when the temporary file was made
    bool committed_ = false;
    std::string error_;
};

// Replaces the file's content by the bytes as FileReplacement does. False when the old file was
// kept; *error then names the file and the cause.
bool replaceFile(const std::filesystem::path& path, std::string_view bytes, std::string* error = nullptr);

}  // namespace hlapi
