#pragma once

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

struct PeopleSectionsHost;

// Gives the shell the group details page ("GroupInfoScreen": {"conversationId",
// "groupName"}), a chat's starred messages ("StarredMessagesScreen": {"conversationId",
// "title"}) and the full-screen avatar page ("AvatarFullScreenPage": {"imageSource",
// "title", "heroTag", "placeholderInitial", and the picture's owner: "userId" or
// "conversationId"; without one a network picture is not fetched).
void defineGroupInfoSection(core::ProviderScope& scope, const PeopleSectionsHost& host);

}  // namespace velm::app
