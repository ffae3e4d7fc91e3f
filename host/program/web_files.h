// The files of the web page that the server hands out next to the API: only
// regular files inside one folder, of a few known kinds.
#pragma once

#include <string>

namespace zirk {
namespace program {

// A file larger than this is not handed out.
constexpr size_t kMaxWebFileBytes = 8 * 1024 * 1024;

// The content type of a file the page may consist of, by its extension; ""
// for every other kind of file.
std::string WebContentType(const std::string& fileName);

enum class WebFile {
    kFound,
    kNotFound,  // no such file, or one that is not handed out
    kFailed,    // the file is there but cannot be read
};

// The file that an HTTP path ("/" is "/index.html") names inside root. The
// path's segments are plain names (letters, digits, "-", "_", "."), none
// hidden (leading "."), so neither ".." nor a dot file is reachable; a
// symbolic link is followed only when it ends inside root.
WebFile ReadWebFile(const std::string& root, const std::string& path, std::string* content,
                    std::string* contentType);

}  // namespace program
}  // namespace zirk
