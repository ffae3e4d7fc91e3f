/*
 * Finds the file a request path names below the web folder and reads it whole, together with its
 * content type. The path must consist of plain segments, the extension must be a known one, and
 * the resolved file must lie below the resolved folder. Only then is it opened, checked once more
 * through its descriptor and read up to kMaxWebFileBytes. The caller's strings are changed only on
 * kFound.
 */
#include "host/program/web_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace zirk {
namespace program {

namespace {

bool isPlainSegment(const std::string& segment) {
    // The test for a leading dot rules out "." and ".." along with hidden files. '%' is not among
    // the characters below, so a percent-encoded name is refused, not decoded.
    if (segment.empty() || segment[0] == '.' || segment.size() > 255) {
        return false;
    }
    for (char c : segment) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The relative name of the file a path asks for, or "" when the path is not
// one of plain segments.
std::string relativeName(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return "";
    }
    if (path == "/") {
        return "index.html";
    }
    // "/js/app.js" becomes "js/app.js". An empty segment is not plain, so "/a//b" and "/a/" both
    // give "".
    std::string name;
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string segment =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!isPlainSegment(segment)) {
            return "";
        }
        name += (name.empty() ? "" : "/") + segment;
        if (slash == std::string::npos) {
            return name;
        }
        start = slash + 1;
    }
}

std::string realPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence std::free. A path that
    // cannot be resolved, such as a missing file, gives "".
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

std::string WebContentType(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    // A slash after the last dot means the dot is in a folder's name: "v1.2/readme" has no
    // extension.
    if (dot == std::string::npos || fileName.find('/', dot) != std::string::npos) {
        return "";
    }
    // Compared with case, so "A.PNG" gets no type and is not served.
    const std::string extension = fileName.substr(dot + 1);
    if (extension == "html") {
        return "text/html; charset=utf-8";
    }
    if (extension == "js") {
        return "text/javascript; charset=utf-8";
    }
    if (extension == "css") {
        return "text/css; charset=utf-8";
    }
    if (extension == "svg") {
        return "image/svg+xml";
    }
    if (extension == "png") {
        return "image/png";
    }
    if (extension == "json") {
        return "application/json";
    }
    return "";
}

WebFile ReadWebFile(const std::string& root, const std::string& path, std::string* content,
                    std::string* contentType) {
    const std::string name = relativeName(path);
    const std::string type = WebContentType(name);
    if (name.empty() || type.empty() || root.empty()) {
        return WebFile::kNotFound;
    }
    const std::string realRoot = realPath(root);
    const std::string realFile = realPath(root + "/" + name);
    // Links are resolved by now, so one that leads out of the folder fails here. The added "/"
    // keeps the root /srv/web from matching /srv/web-old/a.js.
    if (realRoot.empty() || realFile.empty() ||
        realFile.compare(0, realRoot.size() + 1, realRoot + "/") != 0) {
        return WebFile::kNotFound;
    }
    // O_NONBLOCK keeps a FIFO in the folder from holding a worker.
    const int fd = open(realFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        // The file can change after realPath: ENOENT means it has gone, ELOOP that a symbolic link
        // took its place. Other errors, such as a lack of permission, count as failures.
        return errno == ENOENT || errno == ELOOP ? WebFile::kNotFound : WebFile::kFailed;
    }
    struct stat info;
    WebFile result = WebFile::kFound;
    std::string text;
    // Asks about the opened file itself, so the type and size belong to what is read even if the
    // name now leads elsewhere.
    if (fstat(fd, &info) != 0) {
        result = WebFile::kFailed;
    } else if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kMaxWebFileBytes) {
        result = WebFile::kNotFound;
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // The limit is tested again because the file may grow after fstat. Too much data is a
            // failure, so a cut-off file is not passed on.
            if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxWebFileBytes) {
                result = WebFile::kFailed;
                break;
            }
            if (got == 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    // The read loop breaks instead of returning, so the descriptor is closed on success and
    // failure alike.
    close(fd);
    if (result == WebFile::kFound) {
        *content = std::move(text);
        *contentType = type;
    }
    return result;
}

}  // namespace program
}  // namespace zirk
