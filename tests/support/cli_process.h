#pragma once
// The built kvst-cli (or another program of the tree) as a process of its own: started in a
// directory (its hlapi_config.json there) with extra environment variables, standard output
// into a file, standard error into a file, onto a pseudo-terminal (so that the program sees a
// terminal) or into a pipe that the test may close while the program runs (a reader that goes
// away), signalled, waited for.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_text.h"

namespace kvst::testing {

struct CliOutcome {
    int status = -1;  // the exit status, or -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

struct CliRun {
    std::filesystem::path dir;  // working directory; stdout.txt and stderr.txt land there
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
    bool terminal = false;                                 // standard error on a pseudo-terminal
    bool errorPipe = false;                // standard error into a pipe, read until closeErrorPipe()
    std::string program = "cli/kvst-cli";  // a program of the build tree, or an absolute path
};

class CliProcess {
public:
    explicit CliProcess(const CliRun& run) : dir_(run.dir) {
        const std::string binary =
            run.program.rfind('/', 0) == 0 ? run.program : std::string(KVST_BINARY_DIR) + "/" + run.program;
        std::vector<std::string> argv = {binary};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        // The environment is made here: between fork and exec only async-signal-safe calls.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const bool replaced = std::any_of(run.env.begin(), run.env.end(), [&](const auto& v) {
                return entry.rfind(v.first + "=", 0) == 0;
            });
            if (!replaced) environment_.push_back(entry);
        }
        for (const auto& [name, value] : run.env) environment_.push_back(name + "=" + value);
        for (auto& e : environment_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        terminal_ = run.terminal;
        const std::string cwd = dir_.string(), o = (dir_ / "stdout.txt").string(),
                          e = (dir_ / "stderr.txt").string();
        int terminal = -1;
        if (run.terminal) {
            winsize size{};
            size.ws_col = 120;
            size.ws_row = 40;
            int follower = -1;
            if (::openpty(&terminal, &follower, nullptr, nullptr, &size) != 0) return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(terminal);
                child(raw, envp_, cwd, o, follower);
            }
            ::close(follower);
            // The terminal is read while the program runs, so that it never blocks on a full buffer.
            reader_ = std::thread([this, terminal] {
                char buf[4096];
                for (;;) {
                    const ssize_t n = ::read(terminal, buf, sizeof buf);
                    if (n <= 0) break;  // EIO once the program has closed its side
                    std::lock_guard lock(mutex_);
                    terminalText_.append(buf, static_cast<size_t>(n));
                }
                ::close(terminal);
            });
            return;
        }
        if (run.errorPipe) {
            int ends[2];
            if (::pipe(ends) != 0) return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(ends[0]);
                child(raw, envp_, cwd, o, ends[1]);
            }
            ::close(ends[1]);
            // Read (and kept) until the test closes the pipe, so that the program never blocks on it.
            reader_ = std::thread([this, fd = ends[0]] {
                char buf[4096];
                while (!closePipe_) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 5) <= 0) continue;
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0) break;
                    std::lock_guard lock(mutex_);
                    terminalText_.append(buf, static_cast<size_t>(n));
                }
                ::close(fd);
            });
            terminal_ = true;  // what was read stands for standard error
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            child(raw, envp_, cwd, o, err);
        }
    }
    ~CliProcess() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Closes the test's end of the error pipe: the program's next writes there fail.
    void closeErrorPipe() {
        closePipe_ = true;
        if (reader_.joinable()) reader_.join();
    }
    // What came through the error pipe so far.
    std::string errorText() {
        std::lock_guard lock(mutex_);
        return terminalText_;
    }
    void signal(int number) const { ::kill(pid_, number); }

    CliOutcome wait() {
        CliOutcome r;
        if (pid_ <= 0) return r;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        if (reader_.joinable()) reader_.join();
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(dir_ / "stdout.txt");
        std::lock_guard lock(mutex_);
        r.err = terminal_ ? terminalText_ : readFile(dir_ / "stderr.txt");
        return r;
    }

private:
    [[noreturn]] static void child(std::vector<char*>& argv, std::vector<char*>& envp, const std::string& cwd,
                                   const std::string& out, int err) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (::isatty(err)) {
            ::setsid();
            ::ioctl(err, TIOCSCTTY, 0);
        }
        ::dup2(o, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    std::filesystem::path dir_;
    std::vector<std::string> environment_;
    std::vector<char*> envp_;
    bool terminal_ = false;
    pid_t pid_ = -1;
    bool waited_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::string terminalText_;
    std::atomic<bool> closePipe_{false};
};

inline CliOutcome runCli(const CliRun& run) {
    CliProcess process(run);
    return process.wait();
}

}  // namespace kvst::testing
