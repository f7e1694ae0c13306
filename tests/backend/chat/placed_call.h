#pragma once

#include "tests/backend/http/backend_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

namespace velm::test {

inline BackendResponse rpcAs(BackendClient& backend, const BackendUser& user, const QString& name, const QJsonObject& args) {
    return backend.send("POST", "/rest/v1/rpc/" + name, QJsonDocument(args).toJson(QJsonDocument::Compact), {},
                        user.accessToken);
}

// Two friends and a call the first placed to the second in their direct conversation.
struct PlacedCall {
    BackendUser caller;
    BackendUser callee;
    QString conversation;
    QString callId;

    PlacedCall(BackendClient& backend, const QString& prefix)
        : caller(backend.signUp(prefix + "A")), callee(backend.signUp(prefix + "B")) {
        EXPECT_EQ(rpcAs(backend, caller, "send_friend_request_with_intro", {{"p_target", callee.id}}).status, 200);
        EXPECT_EQ(rpcAs(backend, callee, "accept_friend_request", {{"p_other", caller.id}}).status, 200);
        conversation = rpcAs(backend, caller, "get_or_create_direct_conversation",
                             {{"user1_id", caller.id}, {"user2_id", callee.id}})
                           .json.toString();
        const auto placed = rpcAs(backend, caller, "place_call",
                                  {{"p_conversation_id", conversation}, {"p_callee_id", callee.id}, {"p_sdp_offer", "v=0\r\n"}});
        EXPECT_EQ(placed.status, 200) << placed.body.toStdString();
        callId = placed.json.toString();
    }
};

}  // namespace velm::test
