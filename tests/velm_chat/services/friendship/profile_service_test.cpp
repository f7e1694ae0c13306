// The own avatar's upload as the backend sees it, over a fake transport.
#include "velm_chat/services/friendship/profile_service.h"

#include "tests/velm_chat/services/delivery_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class ProfileAvatarUpload : public DeliveryTest {};

// Each own picture is a new object under the storage defaults (no overwrite, no content
// type of its own, an hour's cache), recorded in the profile by its public URL.
TEST_F(ProfileAvatarUpload, TheOwnPictureIsANewObjectUnderTheStorageDefaults) {
    transport->handler = [](const supabase::HttpRequest& r) {
        if (r.url.path().startsWith("/storage/v1/object/avatars/")) return answer(QJsonObject{{"Key", "avatars/x.jpg"}});
        if (r.url.path().endsWith("/rest/v1/profiles")) {
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}},
                                          QJsonDocument(QJsonArray{QJsonObject{{"id", kOwnerA}}}).toJson()};
        }
        return supabase::HttpResponse{404, {}, {}};
    };
    const std::optional<QString> url = run(chat::ProfileService().uploadAndSetAvatar("\xff\xd8jpeg", kOwnerA));
    ASSERT_TRUE(url);
    const supabase::HttpRequest* upload = nullptr;
    for (const auto& r : transport->requests) {
        if (r.url.path().startsWith("/storage/v1/object/avatars/")) upload = &r;
    }
    ASSERT_TRUE(upload);
    EXPECT_TRUE(upload->url.path().startsWith("/storage/v1/object/avatars/" + kOwnerA + "/avatar_"));
    EXPECT_EQ(upload->header("x-upsert"), "false");
    EXPECT_EQ(upload->header("Content-Type"), "application/octet-stream") << "no content type of its own";
    EXPECT_EQ(upload->header("cache-control"), "max-age=3600");
    EXPECT_TRUE(url->endsWith(upload->url.path().mid(QString("/storage/v1/object/").size())));
}

}  // namespace
}  // namespace velm::test
