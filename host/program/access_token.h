// The secret that every HTTP request to the server must carry.
#pragma once

#include <string>

namespace zirk {
namespace program {

// 32 random bytes from the kernel, as 64 lower-case hex digits.
bool GenerateToken(std::string* token, std::string* error);

// The token kept in path, or a new one kept there when the file does not
// exist (*created then true). The file is the owner's alone (mode 0600, a
// regular file, not a symbolic link); one that others may read or write is
// refused, as is one whose text is not a token.
bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created,
                       std::string* error);

// Whether given is expected; the time taken depends only on expected's
// length. An empty expected token matches nothing.
bool TokensEqual(const std::string& given, const std::string& expected);

}  // namespace program
}  // namespace zirk
