#pragma once
// The single-instance lock: one running application per user data directory.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

// The lock could not be had.
class AnotherInstance : public std::runtime_error {
public:
    AnotherInstance()
        : std::runtime_error("Another instance of this application currently holds the lock.") {}
};

// The lock file can be neither created nor opened: the data folder cannot be written (read-only,
// missing rights, not a folder). No instance can hold a lock there, and none can write the
// folder's files either; reason says why (the system's error text).
class LockUnavailable : public std::runtime_error {
public:
    LockUnavailable(const QString& path, const QString& reason);
    const QString& reason() const { return reason_; }

private:
    QString reason_;
};

// An exclusive lock on a file, held from tryLock to release or destruction. Between processes
// only; the lock file itself may stay on disk, only a held lock counts.
class InstanceLock {
public:
    explicit InstanceLock(const QString& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Waits at most timeoutSeconds (nominal seconds of the library clock) for the lock. A lock
    // file that cannot be opened ends the wait at once: openFailure() then says why.
    bool tryLock(double timeoutSeconds);
    // Why the lock file could not be opened (created, or opened for reading when it exists);
    // empty when it was opened, or not tried yet.
    const QString& openFailure() const { return openFailure_; }
    void release();
    bool isLocked() const { return locked_; }
    const QString& path() const { return path_; }

private:
    // Opens (creating it when it can) the lock file; false, with openFailure_ set, when it cannot.
    bool openLockFile();
    bool tryOnce();

    QString path_;
    QString openFailure_;
    bool locked_ = false;
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Ends the process with this id; false when there is none or it may not be ended. Ids that
// would address more than one process, and the own id, are refused.
bool killProcess(qint64 pid);

// The question whether to close the other instance; true when the user chose "Yes".
bool lockfile_window();

// Takes the lock on lock_path and writes the own process id into pid_path. When the lock is
// held elsewhere after 1 s, and "--forced" is among arguments or ask() says yes, and pid_path
// exists, the process named there is killed and the lock is tried once more. Throws
// AnotherInstance when the lock is held elsewhere, LockUnavailable (without asking anything) when
// the lock file cannot be opened at all.
std::unique_ptr<InstanceLock> acquire_lockfile(const QString& lock_path, const QString& pid_path,
                                               const QStringList& arguments,
                                               const std::function<bool()>& ask = lockfile_window);

// Releases the lock and deletes the pid file.
void release_lockfile(std::unique_ptr<InstanceLock> lock, const QString& pid_path);

// Tells the user that another instance runs.
class InstanceFail {
public:
    static constexpr const char* MESSAGE = "Another instance of KVST is already running.";
    void show();
};
