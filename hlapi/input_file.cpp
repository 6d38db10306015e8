#include "hlapi/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hlapi {

std::optional<std::string> readInputFile(const std::string& path, size_t limit, const std::string& kind,
                                         std::string& fault) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fault = path + ": cannot be read (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        fault = path + ": not a regular file";
        return std::nullopt;
    }
    const std::string tooLarge = path + ": larger than " + std::to_string(limit >> 20) + " MiB, not " + kind;
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        fault = tooLarge;
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fault = path + ": cannot be read (" + std::strerror(errno) + ")";
            return std::nullopt;
        }
        if (n == 0) return text;
        // The file may grow while it is read.
        if (text.size() + static_cast<size_t>(n) > limit) {
            fault = tooLarge;
            return std::nullopt;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace hlapi
