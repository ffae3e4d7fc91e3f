// One row of a module's method table, read in place by the host: the field
// order and widths are part of the interface.
#pragma once

#include <cstdint>

namespace ZIRK {
class APIRequest;
class APIResponse;
}  // namespace ZIRK

typedef void (*APIHandler)(ZIRK::APIRequest* request, ZIRK::APIResponse* response);

struct APITableRow {
    const char* api;
    int32_t version;
    const char* method;
    APIHandler handler;
};

extern "C" {
// The module's rows; the host bounds its reading by the exported symbol's size.
extern const APITableRow gTable[];
const APITableRow* GetAPITable();
}
