// Modules whose tables the host must refuse, one per FAKE_* definition.
#include <cstddef>

#include "platform/webapi.h"

namespace {
void handler(ZIRK::APIRequest*, ZIRK::APIResponse* response) {
    response->SetSuccess(1);
}
}  // namespace

// The layout of a table row, declared apart so that a variant may give
// gTable another type.
struct Row {
    const char* api;
    int version;
    const char* method;
    void (*handler)(ZIRK::APIRequest*, ZIRK::APIResponse*);
};

struct PartialTable {
    Row row;
    const char* api;
};

extern "C" {

#if defined(FAKE_NO_TABLE)
// GetAPITable only: the host cannot bound the table.
const Row* GetAPITable() {
    static const Row rows[] = {{"Fake.Bad", 1, "get", handler}};
    return rows;
}
#elif defined(FAKE_PARTIAL_ROW)
// A row and a half.
extern const PartialTable gTable;
const PartialTable gTable = {{"Fake.Bad", 1, "get", handler}, "Fake.Bad"};
const void* GetAPITable() {
    return &gTable;
}
#elif defined(FAKE_OTHER_TABLE)
// GetAPITable hands out a table other than the exported one.
extern const Row gTable[];
const Row gTable[] = {{"Fake.Bad", 1, "get", handler}};
const Row* GetAPITable() {
    static const Row other[] = {{"Fake.Bad", 1, "set", handler}};
    return other;
}
#elif defined(FAKE_NULL_ROW)
extern const Row gTable[];
const Row gTable[] = {{"Fake.Bad", 1, "get", handler}, {"Fake.Bad", 1, nullptr, handler}};
const Row* GetAPITable() {
    return gTable;
}
#elif defined(FAKE_DUPLICATE_ROW)
// Serves a row the good fake module serves too.
extern const Row gTable[];
const Row gTable[] = {{"Fake.API", 1, "echo", handler}};
const Row* GetAPITable() {
    return gTable;
}
#else
#error "define one FAKE_* variant"
#endif

}  // extern "C"
