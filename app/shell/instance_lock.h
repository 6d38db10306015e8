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

// An exclusive lock on a file, held from tryLock to release or destruction. Between processes
// only; the lock file itself may stay on disk, only a held lock counts.
class InstanceLock {
public:
    explicit InstanceLock(const QString& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Waits at most timeoutSeconds (nominal seconds of the library clock) for the lock.
    bool tryLock(double timeoutSeconds);
    void release();
    bool isLocked() const { return locked_; }
    const QString& path() const { return path_; }

private:
    bool tryOnce();

    QString path_;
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
// AnotherInstance when the lock cannot be had.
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
