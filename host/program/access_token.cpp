/*
 * Keeps an access token in a file, draws a new one when there is none, and compares a given token
 * with the expected one. LoadOrCreateToken reads an existing path through readToken, which checks
 * the opened file before its content. Otherwise a fresh token is written beside the path and
 * linked into place. If another process got there first, its token is read and the fresh one
 * dropped.
 */
#include "host/program/access_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/hex_digits.h"

namespace zirk {
namespace program {

namespace {

// 32 random bytes become 64 hex characters, a length isTokenText accepts.
constexpr size_t kTokenBytes = 32;
constexpr size_t kMinTokenChars = 32;
constexpr size_t kMaxTokenChars = 128;

// A token travels in a URL and a cookie, so it is kept to characters that
// need no quoting in either.
bool isTokenText(const std::string& text) {
    if (text.size() < kMinTokenChars || text.size() > kMaxTokenChars) {
        return false;
    }
    for (char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool readToken(const std::string& path, std::string* token, std::string* error) {
    // O_NONBLOCK keeps a FIFO planted at the path from stalling the start.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = systemError("cannot open the token file " + path, errno);
        return false;
    }
    struct stat info;
    std::string text;
    // Asked of the open descriptor, not the path, so the file checked is the one read even if the
    // path is replaced meanwhile.
    bool ok = fstat(fd, &info) == 0;
    if (!ok) {
        *error = systemError("cannot read the token file " + path, errno);
    } else if (!S_ISREG(info.st_mode)) {
        *error = "the token file " + path + " is not a regular file";
        ok = false;
    } else if (info.st_uid != geteuid()) {
        *error = "the token file " + path + " belongs to another user";
        ok = false;
    } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = "the token file " + path + " is open to other users; make it the owner's " +
                 "alone (chmod 600) or remove it to have a new token made";
        ok = false;
    } else {
        // The extra bytes leave room for line ends and let an overlong token show: 129 characters
        // and a newline are read as 130 bytes, trimmed to 129 and refused.
        char buffer[kMaxTokenChars + 8];
        ssize_t got = 0;
        size_t total = 0;
        while (total < sizeof(buffer) &&
               (got = read(fd, buffer + total, sizeof(buffer) - total)) != 0) {
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                *error = systemError("cannot read the token file " + path, errno);
                ok = false;
                break;
            }
            total += static_cast<size_t>(got);
        }
        text.assign(buffer, total);
    }
    close(fd);
    if (!ok) {
        return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (!isTokenText(text)) {
        *error = "the token file " + path + " holds no token (32 to 128 characters of " +
                 "letters, digits and -._~)";
        return false;
    }
    *token = text;
    return true;
}

// A write may take only part of the text, so each round goes on from where the last one stopped.
// On false, errno still holds the reason for the caller.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

bool GenerateToken(std::string* token, std::string* error) {
    unsigned char bytes[kTokenBytes];
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = systemError("cannot draw random bytes", errno);
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    std::string hex;
    for (unsigned char byte : bytes) {
        text::AppendHexByte(byte, &hex);
    }
    std::memset(bytes, 0, sizeof(bytes));
    *token = hex;
    return true;
}

bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created,
                       std::string* error) {
    *created = false;
    struct stat info;
    // lstat sees a symbolic link itself, so a dangling one counts as present, and readToken then
    // refuses it through O_NOFOLLOW.
    if (lstat(path.c_str(), &info) == 0) {
        return readToken(path, token, error);
    }
    if (errno != ENOENT) {
        *error = systemError("cannot reach the token file " + path, errno);
        return false;
    }
    std::string fresh;
    if (!GenerateToken(&fresh, error)) {
        return false;
    }
    // The token is written in full under a name of its own and then linked
    // into place, so no reader ever sees a half-written file and a file that
    // appeared meanwhile (another server starting) is kept, not replaced.
    std::string partial;
    int fd = -1;
    // Only a name already taken leads to another attempt, with a new random suffix of 12 hex
    // characters; any other error ends the search at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        std::string suffix;
        if (!GenerateToken(&suffix, error)) {
            return false;
        }
        partial = path + ".new-" + suffix.substr(0, 12);
        // Mode 0600 gives group and others no access, which readToken insists on at the next
        // start.
        fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            *error = systemError("cannot create the token file " + path, errno);
            return false;
        }
    }
    if (fd < 0) {
        *error = "cannot create the token file " + path;
        return false;
    }
    // Flushed before the final name exists, so that a crash does not leave that name on a file
    // without its token.
    const bool written = writeAll(fd, fresh + "\n") && fsync(fd) == 0;
    // Saved because close and unlink may overwrite errno.
    const int writeError = errno;
    close(fd);
    if (!written) {
        unlink(partial.c_str());
        *error = systemError("cannot write the token file " + path, writeError);
        return false;
    }
    const bool linked = link(partial.c_str(), path.c_str()) == 0;
    const int linkError = errno;
    // The working name goes either way; once linked, the file lives on under path.
    unlink(partial.c_str());
    if (!linked) {
        // Another process made the file after the lstat above, so its token is the one to use, and
        // created stays false.
        if (linkError == EEXIST) {
            return readToken(path, token, error);
        }
        *error = systemError("cannot create the token file " + path, linkError);
        return false;
    }
    *token = fresh;
    *created = true;
    return true;
}

// There is no early return at the first differing byte, so the time taken does not show how many
// leading characters were right. Missing characters of a shorter input count as zero, and the
// length difference noted at the start keeps such a pair unequal. An empty expected token matches
// nothing, not even empty input.
bool TokensEqual(const std::string& given, const std::string& expected) {
    if (expected.empty()) {
        return false;
    }
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ other);
    }
    return difference == 0;
}

}  // namespace program
}  // namespace zirk
