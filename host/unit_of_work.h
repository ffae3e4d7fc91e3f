// The services' side of a call that changes state. The dispatcher opens a
// unit before the handler of such a call runs and finishes it after the
// handler returns, on the thread that runs the handler: what the handler
// changed is kept only when Commit succeeds.
#pragma once

#include <string>

namespace zirk {
namespace host {

class UnitOfWork {
  public:
    virtual ~UnitOfWork() = default;
    // False, with the reason, when no unit can be opened; the handler then
    // does not run.
    virtual bool Begin(std::string* error) = 0;
    // Keeps every change of the unit, or none of them and returns false
    // with the reason.
    virtual bool Commit(std::string* error) = 0;
    // Drops every change of the unit.
    virtual void Rollback() = 0;

    // Around a reader's call: one view of the state for the whole call,
    // which holds back no writer. By default nothing.
    virtual void BeginRead() {}
    virtual void EndRead() {}
};

}  // namespace host
}  // namespace zirk
