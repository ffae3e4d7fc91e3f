// A folder of the test's own under the test's temporary folder. Header
// only, so that the services tests, which link nothing of the harness, can
// use it too.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zirk {
namespace testing {

// A fresh, empty folder, removed with its contents at the end. name goes
// into the folder's name, to tell whose folder is left when a test crashes.
class TempFolder {
  public:
    explicit TempFolder(const std::string& name = "test") {
        std::string pattern = ::testing::TempDir() + "zirk_" + name + "_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "cannot create a folder from " << pattern;
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace testing
}  // namespace zirk
