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

// Makes the two friends; answers their direct conversation.
inline QString befriend(BackendClient& backend, const BackendUser& a, const BackendUser& b) {
    EXPECT_EQ(rpcAs(backend, a, "send_friend_request_with_intro", {{"p_target", b.id}}).status, 200);
    EXPECT_EQ(rpcAs(backend, b, "accept_friend_request", {{"p_other", a.id}}).status, 200);
    return rpcAs(backend, a, "get_or_create_direct_conversation", {{"user1_id", a.id}, {"user2_id", b.id}}).json.toString();
}

// A call placed from one friend to the other in their direct conversation; answers its id.
inline QString placeCall(BackendClient& backend, const BackendUser& caller, const BackendUser& callee,
                         const QString& conversation) {
    const auto placed = rpcAs(backend, caller, "place_call",
                              {{"p_conversation_id", conversation}, {"p_callee_id", callee.id}, {"p_sdp_offer", "v=0\r\n"}});
    EXPECT_EQ(placed.status, 200) << placed.body.toStdString();
    return placed.json.toString();
}

// Two friends and a call the first placed to the second in their direct conversation.
struct PlacedCall {
    BackendUser caller;
    BackendUser callee;
    QString conversation;
    QString callId;

    PlacedCall(BackendClient& backend, const QString& prefix)
        : caller(backend.signUp(prefix + "A")), callee(backend.signUp(prefix + "B")) {
        conversation = befriend(backend, caller, callee);
        callId = placeCall(backend, caller, callee, conversation);
    }
};

}  // namespace velm::test
