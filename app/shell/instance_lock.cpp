#include "app/shell/instance_lock.h"

#include <QCoreApplication>
#include <QFile>

#include <string>

#include "app/common/ui_prompts.h"
#include "hlapi/clock.h"
#include "hlapi/file_replacement.h"
#include "hlapi/log.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

constexpr double LOCK_WAIT_SECONDS = 1.0;
constexpr double LOCK_POLL_SECONDS = 0.05;

// Through FileReplacement, as every file the application writes: a kill during the write leaves
// the old pid file or the new one, never an empty one.
void writePidFile(const QString& pid_path) {
    std::string failure;
    const std::string pid = std::to_string(QCoreApplication::applicationPid());
    if (!hlapi::replaceFile(QFile::encodeName(pid_path).toStdString(), pid, &failure))
        hlapi::logger().warning(failure);
}

}  // namespace

LockUnavailable::LockUnavailable(const QString& path, const QString& reason)
    : std::runtime_error(("Cannot open the lock file " + path + ": " + reason).toStdString()),
      reason_(reason) {}

InstanceLock::InstanceLock(const QString& path) : path_(path) {}

InstanceLock::~InstanceLock() {
    release();
}

#if defined(_WIN32)

bool InstanceLock::openLockFile() {
    const auto open = [&](DWORD access, DWORD disposition) {
        return CreateFileW(reinterpret_cast<const wchar_t*>(path_.utf16()), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    const DWORD createError = GetLastError();
    // A lock file left in a folder that has become read-only still locks when read.
    if (h == INVALID_HANDLE_VALUE) h = open(GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        openFailure_ = QStringLiteral("system error %1").arg(createError);
        return false;
    }
    handle_ = h;
    return true;
}

bool InstanceLock::tryOnce() {
    if (handle_ == nullptr && !openLockFile()) return false;
    OVERLAPPED overlapped{};
    locked_ = LockFileEx(static_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         1, 0, &overlapped) != 0;
    return locked_;
}

void InstanceLock::release() {
    if (handle_ == nullptr) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    locked_ = false;
}

bool killProcess(qint64 pid) {
    if (pid <= 0 || pid == QCoreApplication::applicationPid()) return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool ended = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return ended;
}

#else

bool InstanceLock::openLockFile() {
    const QByteArray name = QFile::encodeName(path_);
    fd_ = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) return true;
    const int createError = errno;
    // A lock file left in a folder that has become read-only still locks when read: flock needs
    // no write access.
    fd_ = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) return true;
    // No such file: what stopped its creation is the cause to tell.
    openFailure_ = QString::fromLocal8Bit(std::strerror(errno == ENOENT ? createError : errno));
    return false;
}

bool InstanceLock::tryOnce() {
    if (fd_ < 0 && !openLockFile()) return false;
    // flock belongs to the open file description: a second descriptor of the same process is
    // refused like another process, and a process that dies releases the lock with its files.
    locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    return locked_;
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

bool killProcess(qint64 pid) {
    // 0, -1 and negative ids address process groups or every process; 1 is init.
    if (pid <= 1 || pid == QCoreApplication::applicationPid()) return false;
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

#endif

bool InstanceLock::tryLock(double timeoutSeconds) {
    const hlapi::Clock& clock = hlapi::sysclock();
    const double deadline = clock.now() + timeoutSeconds;
    openFailure_.clear();
    while (!tryOnce()) {
        // Waiting would not make the file openable: the caller is told at once.
        if (!openFailure_.isEmpty() || clock.now() >= deadline) return false;
        clock.sleep(LOCK_POLL_SECONDS);
    }
    return true;
}

bool lockfile_window() {
    const QString yes = QStringLiteral("Yes");
    return UiPrompts::choice(
               nullptr, QStringLiteral("Active KVST instance found"),
               QStringLiteral("There may be another instance of KVST currently running. Would you like "
                              "KVST to try close that other instance and start normally?"),
               QStringLiteral("No"), yes) == yes;
}

std::unique_ptr<InstanceLock> acquire_lockfile(const QString& lock_path, const QString& pid_path,
                                               const QStringList& arguments,
                                               const std::function<bool()>& ask) {
    auto lock = std::make_unique<InstanceLock>(lock_path);
    if (lock->tryLock(LOCK_WAIT_SECONDS)) {
        writePidFile(pid_path);
        return lock;
    }
    // Not a lock held elsewhere: there is no other instance to ask about.
    if (!lock->openFailure().isEmpty()) throw LockUnavailable(lock_path, lock->openFailure());
    const bool forced = arguments.contains(QStringLiteral("--forced"));
    if ((forced || ask()) && QFile::exists(pid_path)) {
        QFile file(pid_path);
        if (file.open(QIODevice::ReadOnly)) {
            bool isNumber = false;
            const qint64 pid = QString::fromUtf8(file.readLine()).trimmed().toLongLong(&isNumber);
            // A process that is gone or may not be ended is no reason to give up: the second
            // wait below decides.
            if (isNumber) killProcess(pid);
        }
        if (lock->tryLock(LOCK_WAIT_SECONDS)) {
            writePidFile(pid_path);
            return lock;
        }
    }
    lock->release();
    throw AnotherInstance();
}

void release_lockfile(std::unique_ptr<InstanceLock> lock, const QString& pid_path) {
    if (lock) lock->release();
    QFile::remove(pid_path);
}

void InstanceFail::show() {
    UiPrompts::popup(nullptr, QString::fromUtf8(MESSAGE));
}
