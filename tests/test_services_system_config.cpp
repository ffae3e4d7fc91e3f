// The system backend's configuration: what is refused, with a message naming
// the entry, and the defaults of what is accepted.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "services/system_config.h"
#include "tests/harness/json_text.h"
#include "tests/harness/temp_folder.h"

namespace {

using zirk::services::detail::LoadSystemConfig;
using zirk::services::detail::ParseSystemConfig;
using zirk::services::detail::SystemConfig;
using zirk::testing::ParseJson;
using zirk::testing::TempFolder;

// Each row pairs a configuration with the whole error text expected, compared for equality, so any
// change of wording in the parser has to be repeated here. The rows also fix how an entry is
// named: by its zero-based position, followed by its path or share name in brackets.
TEST(SystemConfigTest, RefusedWithTheEntryNamed) {
    // One slash and 255 letters make 256 bytes, one more than the limit of 255 that the message
    // states.
    const std::string longPath = "/" + std::string(255, 'a');
    struct Case {
        std::string json;
        std::string message;
    };
    // Every row is well-formed JSON, so the refusal comes from the configuration rules and not
    // from the JSON reader. Two rows show that uniqueness spans the whole configuration: share "x"
    // is refused under /b because /a already lists it, and a share may not reuse the path of its
    // own volume.
    const Case cases[] = {
        {R"([])", "configuration: must be an object"},
        {R"({})", "configuration: \"volumes\" must be an array"},
        {R"({"volumes": [], "extra": 1})", "configuration: unknown key \"extra\""},
        {R"({"volumes": [{"number": 1}]})", "volumes[0]: \"path\" is required"},
        {R"({"volumes": [{"path": "srv/vol1"}]})",
         "volumes[0] (\"srv/vol1\"): the path must be absolute"},
        {R"({"volumes": [{"path": "/srv/../etc"}]})",
         "volumes[0] (\"/srv/../etc\"): the path must not hold empty, . or .. components"},
        {R"({"volumes": [{"path": "/srv//vol"}]})",
         "volumes[0] (\"/srv//vol\"): the path must not hold empty, . or .. components"},
        {R"({"volumes": [{"path": "/srv/vol1/"}]})",
         "volumes[0] (\"/srv/vol1/\"): the path must not end in /"},
        {R"({"volumes": [{"path": ")" + longPath + R"("}]})",
         "volumes[0] (\"" + longPath + "\"): the path is longer than 255 bytes"},
        {R"({"volumes": [{"path": "/a"}, {"path": "/a"}]})",
         "volumes[1] (\"/a\"): duplicate path, also volumes[0] (\"/a\")"},
        {R"({"volumes": [{"path": "/a", "location": 3}]})",
         "volumes[0] (\"/a\"): \"location\" must be an integer from 0 to 2"},
        {R"({"volumes": [{"path": "/a", "number": 1.5}]})",
         "volumes[0] (\"/a\"): \"number\" must be an integer from -2147483648 to 2147483647"},
        {R"({"volumes": [{"path": "/a", "text": "0123456789012345678901234567890123"}]})",
         "volumes[0] (\"/a\"): \"text\" is longer than 31 bytes"},
        {R"({"volumes": [{"path": "/a", "mounted": true}]})",
         "volumes[0]: unknown key \"mounted\""},
        {R"({"volumes": [{"path": "/a", "shares": {}}]})",
         "volumes[0] (\"/a\"): \"shares\" must be an array"},
        {R"({"volumes": [{"path": "/a", "shares": [{"name": "", "path": "/a/x"}]}]})",
         "volumes[0].shares[0] (\"\"): \"name\" must not be empty"},
        {R"({"volumes": [{"path": "/a", "shares": [{"name": "x"}]}]})",
         "volumes[0].shares[0] (\"x\"): \"path\" is required"},
        {R"({"volumes": [{"path": "/a", "shares": [{"name": "x", "path": "/a/x"}]},
                         {"path": "/b", "shares": [{"name": "x", "path": "/b/x"}]}]})",
         "volumes[1].shares[0] (\"x\"): share listed twice, also volumes[0].shares[0] (\"x\")"},
        {R"({"volumes": [{"path": "/a", "shares": [{"name": "x", "path": "/a"}]}]})",
         "volumes[0].shares[0] (\"x\"): duplicate path \"/a\", also volumes[0] (\"/a\")"},
        {R"({"volumes": [{"path": "/a", "shares": [{"name": "x", "path": "a/x"}]}]})",
         "volumes[0].shares[0] (\"x\"): the path must be absolute"},
        {R"({"volumes": [], "event_log": "events.sqlite"})",
         "event_log: the path must be absolute"},
        {R"({"volumes": [], "accounts": {"min_id": 10, "max_id": 5}})",
         "accounts: \"min_id\" is above \"max_id\""},
        {R"({"volumes": [], "accounts": {"min_id": -1}})",
         "accounts: \"min_id\" must be an integer from 0 to 4294967294"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // A new config and error for each row keep one row's message from satisfying the next.
        SystemConfig config;
        std::string error;
        EXPECT_FALSE(ParseSystemConfig(ParseJson(c.json), &config, &error));
        EXPECT_EQ(error, c.message);
    }
}

// The third volume's path "/" is accepted although it ends in a slash, so the rule against a
// trailing slash spares the root.
TEST(SystemConfigTest, DefaultsAndShareOrder) {
    SystemConfig config;
    std::string error;
    ASSERT_TRUE(ParseSystemConfig(ParseJson(R"({"volumes": [
        {"path": "/srv/vol1"},
        {"path": "/srv/vol2", "number": 7, "location": 2, "text": "data",
         "shares": [{"name": "photo", "path": "/srv/vol2/photo"},
                    {"name": "Docs", "path": "/srv/vol2/docs", "description": "Documents"}]},
        {"path": "/", "shares": []}]})"),
                                  &config, &error))
        << error;
    // The size check has to be fatal, because the lines below index into the vector.
    ASSERT_EQ(config.volumes.size(), 3u);
    EXPECT_EQ(config.volumes[0].number, 1);
    EXPECT_EQ(config.volumes[0].text, "volume_1");
    // perShare follows the presence of "shares", not the number of entries: it is false here,
    // where the key is absent, and true for the third volume, whose array is empty.
    EXPECT_FALSE(config.volumes[0].perShare);
    EXPECT_EQ(config.volumes[1].number, 7);
    EXPECT_EQ(config.volumes[1].location, 2);
    EXPECT_EQ(config.volumes[1].text, "data");
    EXPECT_TRUE(config.volumes[1].perShare);
    ASSERT_EQ(config.volumes[1].shares.size(), 2u);
    // Byte order: upper case first.
    EXPECT_EQ(config.volumes[1].shares[0].name, "Docs");
    // The input lists photo before Docs, so this also shows that a description moves with its
    // share when the shares are sorted.
    EXPECT_EQ(config.volumes[1].shares[0].description, "Documents");
    EXPECT_EQ(config.volumes[1].shares[1].description, "");
    // The default text follows the position in the array: index 2 gives volume_3, and the number 7
    // set on the volume before it has no influence.
    EXPECT_EQ(config.volumes[2].text, "volume_3");
    EXPECT_TRUE(config.volumes[2].perShare);
    EXPECT_EQ(config.eventLog, "");
    EXPECT_EQ(config.minId, 1000u);
    EXPECT_EQ(config.maxId, 60000u);
}

// Goes through a real file. A repeated key and a trailing comment are refused as JSON, while the
// third row is valid JSON and fails on the configuration rules.
TEST(SystemConfigTest, FileIsStrictJson) {
    TempFolder folder("system_config");
    struct Case {
        const char* text;
        const char* message;  // a part of it
    };
    const Case cases[] = {
        {R"({"volumes": [], "volumes": []})", "is not JSON"},
        {R"({"volumes": []} // comment)", "is not JSON"},
        {R"({"volumes": [{"path": 1}]})", "volumes[0]: \"path\" must be a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = folder / "system.json";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded. Opening it also truncates, so nothing of the previous row
        // remains.
        std::ofstream(file) << c.text;
        SystemConfig config;
        std::string error;
        EXPECT_FALSE(LoadSystemConfig(file, &config, &error));
        // The message must hold the file's path as well as the reason, hence two searches instead
        // of one comparison.
        EXPECT_NE(error.find(file), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    SystemConfig config;
    std::string error;
    EXPECT_FALSE(LoadSystemConfig(folder / "missing.json", &config, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    std::ofstream(folder / "good.json")
        << R"({"volumes": [{"path": "/v"}], "event_log": "/var/lib/e.sqlite",
               "accounts": {"min_id": 0, "max_id": 99}})";
    // All three values differ from the defaults, and a min_id of 0, the lowest one allowed, must
    // not be mistaken for an absent key and turned into 1000.
    ASSERT_TRUE(LoadSystemConfig(folder / "good.json", &config, &error)) << error;
    EXPECT_EQ(config.eventLog, "/var/lib/e.sqlite");
    EXPECT_EQ(config.minId, 0u);
    EXPECT_EQ(config.maxId, 99u);
}

}  // namespace
