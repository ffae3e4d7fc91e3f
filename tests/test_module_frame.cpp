/*
 * Checks the built quota module from three sides: as an ELF file read byte by byte, as a library
 * opened with dlopen, and through the host's dispatcher. The file check never loads the module;
 * readElf collects its soname and exports into ElfFacts, which the test compares with an exact
 * list. The table check then ties each row to an exported handler, matching kHandlerSymbols to
 * rows by position. The remaining tests use the ModuleTest fixture to look at the dispatcher's
 * rows and at the envelopes that calls produce.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/answer_text.h"
#include "include/api_table.h"
#include "include/quota.h"
#include "tests/harness/module_test.h"

namespace {

using zirk::host::ParseEnvelope;
using zirk::testing::ModuleTest;
using zirk::testing::ParseJson;

// What the module's file says about itself, read from its section headers.
struct ElfFacts {
    // Empty when the headers could be read; the other fields mean something only then, so test
    // this first.
    std::string error;
    std::string soname;
    // Defined symbols of global or weak binding in .dynsym, demangled, with
    // their sizes.
    std::vector<std::pair<std::string, uint64_t>> exported;
};

// A name that does not demangle comes back unchanged, which is how C symbols such as GetAPITable
// keep their plain form. The demangler allocates its result with malloc, hence the free, which
// accepts null too.
std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && plain ? plain : name;
    std::free(plain);
    return text;
}

ElfFacts readElf(const std::string& path) {
    ElfFacts facts;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    // Compares the size with what is left after the offset instead of adding the two, because a
    // sum of 64-bit values from a damaged file could wrap round and pass. In a 100-byte file,
    // offset 90 with size 20 fails, as only 10 bytes remain.
    auto fits = [&](uint64_t offset, uint64_t size) {
        return offset <= file.size() && size <= file.size() - offset;
    };
    // The length test has to come first, since the other two read from the buffer. A file that
    // cannot be opened yields an empty buffer and ends here as well.
    if (!fits(0, sizeof(Elf64_Ehdr)) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64) {
        facts.error = "not a 64-bit ELF file";
        return facts;
    }
    Elf64_Ehdr header;
    // Structures are copied out of the byte buffer, not accessed through a cast pointer, so
    // neither alignment nor aliasing matters.
    std::memcpy(&header, file.data(), sizeof header);
    // The table is copied below as an array of Elf64_Shdr, which is right only if the file's entry
    // size equals the structure's.
    if (header.e_shentsize != sizeof(Elf64_Shdr) ||
        !fits(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr))) {
        facts.error = "bad section headers";
        return facts;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    // Looks up a name by its offset in a string table. An offset past the table, or a table past
    // the file, gives an empty string, and strnlen stops at the table's end if the terminator is
    // missing.
    auto text = [&](const Elf64_Shdr& strings, uint64_t at) -> std::string {
        if (at >= strings.sh_size || !fits(strings.sh_offset, strings.sh_size)) {
            return std::string();
        }
        const char* begin = file.data() + strings.sh_offset + at;
        return std::string(begin, strnlen(begin, strings.sh_size - at));
    };
    // For both section types wanted here, sh_link is the index of the string table that holds
    // their names. Sections whose link or extent is out of range are skipped without setting an
    // error.
    for (const Elf64_Shdr& section : sections) {
        if ((section.sh_type != SHT_DYNSYM && section.sh_type != SHT_DYNAMIC) ||
            section.sh_link >= sections.size() || !fits(section.sh_offset, section.sh_size)) {
            continue;
        }
        const Elf64_Shdr& strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNSYM) {
            for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size;
                 at += sizeof(Elf64_Sym)) {
                Elf64_Sym symbol;
                std::memcpy(&symbol, file.data() + section.sh_offset + at, sizeof symbol);
                const unsigned bind = ELF64_ST_BIND(symbol.st_info);
                const bool global =
                    bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
                // Undefined entries are the module's imports, so they are left out; local symbols
                // are no part of its interface.
                if (global && symbol.st_shndx != SHN_UNDEF) {
                    facts.exported.emplace_back(demangle(text(strings, symbol.st_name).c_str()),
                                                symbol.st_size);
                }
            }
        } else {
            for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size;
                 at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                std::memcpy(&entry, file.data() + section.sh_offset + at, sizeof entry);
                if (entry.d_tag == DT_SONAME) {
                    facts.soname = text(strings, entry.d_un.d_val);
                }
            }
        }
    }
    return facts;
}

// Kept in the row order get, set, inspect, because the table test pairs entry i with row i.
// Mangled names are needed since dlsym knows no others.
const char* const kHandlerSymbols[] = {
    "_Z13doQuotaGet_v1PN4ZIRK10APIRequestEPNS_11APIResponseE",
    "_Z13doQuotaSet_v1PN4ZIRK10APIRequestEPNS_11APIResponseE",
    "_Z17doQuotaInspect_v1PN4ZIRK10APIRequestEPNS_11APIResponseE",
};

TEST(ModuleFileTest, SonameAndExportsExactly) {
    const ElfFacts facts = readElf(ZIRK_MODULE_PATH);
    ASSERT_TRUE(facts.error.empty()) << facts.error;
    EXPECT_EQ(facts.soname, "ZIRK.Core.Quota.so");
    std::set<std::string> names;
    for (const auto& symbol : facts.exported) {
        // The set would swallow a duplicate silently, so the result of each insertion is checked.
        EXPECT_TRUE(names.insert(symbol.first).second) << symbol.first << " exported twice";
        if (symbol.first == "gTable") {
            // The symbol's size fixes the table at three rows exactly, with no room for a closing
            // row.
            EXPECT_EQ(symbol.second, 3 * sizeof(APITableRow));
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{
                         "GetAPITable",
                         "gTable",
                         "doQuotaGet_v1(ZIRK::APIRequest*, ZIRK::APIResponse*)",
                         "doQuotaSet_v1(ZIRK::APIRequest*, ZIRK::APIResponse*)",
                         "doQuotaInspect_v1(ZIRK::APIRequest*, ZIRK::APIResponse*)",
                     }));
}

TEST(ModuleTableTest, ThreeRowsInOrderOnOneName) {
    // RTLD_NOW resolves function references at load, so one that cannot be resolved fails here
    // with a message instead of at a later call.
    void* module = dlopen(ZIRK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    typedef const APITableRow* (*GetTable)();
    GetTable getTable = reinterpret_cast<GetTable>(dlsym(module, "GetAPITable"));
    const void* table = dlsym(module, "gTable");
    ASSERT_NE(getTable, nullptr);
    ASSERT_NE(table, nullptr);

    const APITableRow* rows = getTable();
    EXPECT_EQ(static_cast<const void*>(rows), table);
    // Repeated calls must return the same table, not build a new one.
    EXPECT_EQ(getTable(), rows);
    EXPECT_EQ(getTable(), rows);

    const char* const methods[] = {"get", "set", "inspect"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(methods[i]);
        EXPECT_STREQ(rows[i].api, "ZIRK.Core.Quota");
        // Compares the pointers, not the characters, which the line above has already checked.
        EXPECT_EQ(rows[i].api, rows[0].api) << "rows do not share one API-name string";
        EXPECT_EQ(rows[i].version, 1);
        EXPECT_STREQ(rows[i].method, methods[i]);
        EXPECT_EQ(reinterpret_cast<void*>(rows[i].handler), dlsym(module, kHandlerSymbols[i]));
    }
    dlclose(module);
}

class ModuleFrameTest : public ModuleTest {};

TEST_F(ModuleFrameTest, DispatcherTakesExactlyTheThreeRows) {
    const std::vector<zirk::host::MethodRow>& rows = Module().Rows();
    // Must stop the test on failure: the loop runs over the rows, and a fourth would index past
    // the three names in methods.
    ASSERT_EQ(rows.size(), 3u);
    const char* const methods[] = {"get", "set", "inspect"};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].api, "ZIRK.Core.Quota");
        EXPECT_EQ(rows[i].version, 1);
        EXPECT_EQ(rows[i].method, methods[i]);
    }
}

// Each method answers exactly once, whatever it answers; Call fails the test
// on a broken contract or unreleased records.
TEST_F(ModuleFrameTest, EveryMethodAnswersOnce) {
    LoadScenarioText(R"({
        "users": [{"name": "alice", "uid": 1026, "groups": ["staff"]}],
        "groups": [{"name": "staff", "gid": 100}],
        "volumes": [{"number": 1, "location": 0, "kind": 0, "text": "volume_1",
                     "mount_path": "/volume1", "mounted": true, "quota": true}],
        "shares": [], "user_quotas": [], "group_quotas": []})");
    struct MethodCase {
        const char* method;
        const char* params;
    };
    const MethodCase cases[] = {
        {"get", R"({})"},
        {"get", R"({"name": "alice", "subject_type": "user"})"},
        {"set", R"({})"},
        {"set", R"({"name": "alice", "user_quota": [{"volume": "/volume1", "quota": 10}]})"},
        {"inspect", R"({})"},
        {"inspect", R"({"groups": ["staff"]})"},
    };
    // The cases do not say which requests succeed; the envelope decides which branch is checked.
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const zirk::host::CallOutcome outcome = Call(c.method, std::string(c.params));
        const Json::Value& envelope = outcome.envelope;
        ASSERT_TRUE(envelope["success"].isBool()) << envelope.toStyledString();
        if (envelope["success"].asBool()) {
            // getMemberNames lists keys in sorted order, so this comparison also fails on any
            // extra member.
            EXPECT_EQ(envelope.getMemberNames(), (std::vector<std::string>{"data", "success"}));
        } else {
            EXPECT_EQ(envelope.getMemberNames(), (std::vector<std::string>{"error", "success"}));
            // One of the module's two codes, not one of the dispatcher's own.
            const int code = envelope["error"]["code"].asInt();
            EXPECT_TRUE(code == kQuotaErrorFailed || code == kQuotaErrorRefused)
                << envelope.toStyledString();
        }
    }
}

TEST_F(ModuleFrameTest, UnknownMethodIsTheDispatchersAnswer) {
    // Both sides are parsed JSON, so spacing and member order do not matter, but an added member
    // would fail.
    EXPECT_EQ(ParseEnvelope(
                  Module().Dispatch("ZIRK.Core.Quota", 1, "delete", ParseJson("{}")).envelopeText),
              ParseJson(R"({"success": false, "error": {"code": 103}})"));
}

}  // namespace
