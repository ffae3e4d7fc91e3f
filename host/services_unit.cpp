/*
 * Forwards each step of a unit of work to the services' store control; the adapter itself holds no
 * state.
 */
#include "host/services_unit.h"

#include "services/store_control.h"

namespace zirk {
namespace host {

namespace {

class ServicesUnit : public UnitOfWork {
  public:
    bool Begin(std::string* error) override { return services::BeginUnit(error); }
    bool Commit(std::string* error) override { return services::CommitUnit(error); }
    void Rollback() override { services::RollbackUnit(); }
    void BeginRead() override { services::BeginReading(); }
    void EndRead() override { services::EndReading(); }
};

}  // namespace

UnitOfWork* ServicesUnitOfWork() {
    // Built on the first call; callers borrow the pointer and must not delete it.
    static ServicesUnit unit;
    return &unit;
}

}  // namespace host
}  // namespace zirk
