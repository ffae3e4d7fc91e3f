#include "include/api_table.h"
#include "include/quota.h"

namespace {
const char kQuotaAPI[] = "ZIRK.Core.Quota";
}  // namespace

extern "C" {

// clang-format off
// api        version  method     handler
const APITableRow gTable[] = {
    {kQuotaAPI, 1, "get",     doQuotaGet_v1},
    {kQuotaAPI, 1, "set",     doQuotaSet_v1},
    {kQuotaAPI, 1, "inspect", doQuotaInspect_v1},
};
// clang-format on

const APITableRow* GetAPITable() {
    return gTable;
}

}  // extern "C"
