// The services' unit of work, for the dispatcher of the programs and tests
// that run the module on the services stand-in.
#pragma once

#include "host/unit_of_work.h"

namespace zirk {
namespace host {

// One for the whole process: the services' units are per thread.
UnitOfWork* ServicesUnitOfWork();

}  // namespace host
}  // namespace zirk
