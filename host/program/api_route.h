// The route of the modules' methods:
//   GET  /api/<API>/<version>/<method>?<fields>
//   POST /api/<API>/<version>/<method>  (a JSON object, or form fields)
// answered with the dispatcher's envelope.
#pragma once

#include <functional>
#include <string>

#include "host/dispatcher.h"
#include "host/program/http_reply.h"

namespace zirk {
namespace program {

// Splits a decoded path of the shape above; false for any other path.
bool ParseApiPath(const std::string& path, std::string* api, int* version, std::string* method);

// The methods that change what the store holds, which the host knows apart
// from the module: they run only on POST, never on GET or HEAD, so that a
// link, an image or a prefetch cannot change a quota.
bool ChangesState(const std::string& api, const std::string& method);

// Collects the parameters (query fields with form fields or a JSON body) and
// dispatches. log gets a line when the call broke the host contract.
Reply AnswerApiCall(const host::Dispatcher& dispatcher, const HttpRequest& request,
                    const std::function<void(const std::string&)>& log);

}  // namespace program
}  // namespace zirk
