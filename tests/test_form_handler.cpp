// Links the module's objects: this executable must not load the module.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

#include "include/quota.h"
#include "tests/harness/module_test.h"

namespace {

using zirk::testing::ParseJson;

struct Exchange {
    ZIRK::APIRequest request{ParseJson(R"({"name": "alice", "user_quota": [{"volume": "/v"}]})")};
    ZIRK::APIResponse response;
};

void expectUntouched(const Exchange& exchange, const Json::Value& params, int answers,
                     const Json::Value& data) {
    EXPECT_EQ(exchange.request.Params(), params);
    EXPECT_EQ(exchange.response.AnswerCount(), answers);
    EXPECT_EQ(exchange.response.Data(), data);
}

TEST(QuotaFormHandlerTest, ActionsHaveNoEffect) {
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "response already answered" : "fresh response");
        Exchange exchange;
        const Json::Value data = ParseJson(R"({"user_quota": []})");
        if (answered) {
            exchange.response.SetSuccess(data);
        }
        const Json::Value params = exchange.request.Params();
        QuotaFormHandler handler(&exchange.request, &exchange.response);
        handler.HandleLoadAction();
        handler.HandleApplyAction();
        // Through the base, as the host's life cycle reaches them.
        ServerFormHandler& base = handler;
        base.HandleLoadAction();
        base.HandleApplyAction();
        EXPECT_EQ(base.Process(), 0);
        expectUntouched(exchange, params, answered ? 1 : 0, answered ? data : Json::Value());
    }
}

TEST(QuotaFormHandlerTest, DestructionLeavesRequestAndResponse) {
    Exchange exchange;
    exchange.response.SetError(kQuotaErrorRefused, Json::Value());
    const Json::Value params = exchange.request.Params();
    { QuotaFormHandler onStack(&exchange.request, &exchange.response); }
    // Destroyed through the base's virtual destructor.
    std::unique_ptr<ServerFormHandler> onHeap(
        new QuotaFormHandler(&exchange.request, &exchange.response));
    onHeap.reset();
    expectUntouched(exchange, params, 1, Json::Value());
    EXPECT_EQ(exchange.response.ErrorCode(), kQuotaErrorRefused);
    EXPECT_FALSE(exchange.response.IsSuccess());
}

// The base is made with no form name. That request and response are the
// object's only state is a static_assert of the module itself.
TEST(QuotaFormHandlerTest, BaseHasNoFormName) {
    Exchange exchange;
    const QuotaFormHandler handler(&exchange.request, &exchange.response);
    EXPECT_EQ(static_cast<const ServerFormHandler&>(handler).FormName(), nullptr);
}

}  // namespace
