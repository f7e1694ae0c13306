#include "velm_rodavuz/screens/chat/bubbles/document_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_view_model.h"

namespace velm::app {

MediaItemInputs MessageBubbleViewModel::mediaInputs(const chat::Message& m) const {
    MediaItemInputs in;
    in.message = m;
    in.isMe = params_.isMe;
    in.timeLabel = timeLabel_;
    in.foreground = colors_.foreground;
    in.background = colors_.background;
    in.timeColor = timeColor();
    in.seenColor = seenDotColor(theme_.presetName);
    in.dark = theme_.dark;
    in.windowWidth = theme_.windowWidth;
    in.reencryptInPlace = actions_.reencryptInPlace;
    in.snackBars = snackBars_;
    in.openFile = actions_.openFile;
    in.searchTerm = params_.searchQuery;
    if (auto caption = params_.storedCaptions.constFind(m.id); caption != params_.storedCaptions.constEnd())
        in.storedCaption = *caption;
    in.viewOnceConsumed = m.id == params_.message.id && params_.isViewOnceConsumed;
    in.viewOnceConsumedBy = actions_.viewOnceConsumed;
    if (actions_.forwardImage)
        in.forwardImage = [forward = actions_.forwardImage, m](const QString& path) { forward(m, path); };
    in.openGallery = actions_.openGallery;
    in.dialogs = actions_.dialogs;
    if (actions_.forwardMessage) in.forwardMessage = [forward = actions_.forwardMessage, m]() { forward(m); };
    return in;
}

QObject* MessageBubbleViewModel::makeAudioOrDocumentBubble() {
    MediaItemInputs in = mediaInputs(params_.message);
    if (kind_ == BubbleKind::voice) return new VoiceBubbleViewModel(std::move(in), this);
    return new DocumentBubbleViewModel(std::move(in), this);
}

}  // namespace velm::app
