/*
 * Mirrors a text controller into current_ and hands that string to the draft service, from a timer
 * set by unpaused typing and once more from the destructor. Pausing stops the mirroring, so
 * current_ can differ from the field until the keeper resumes.
 */
#include "velm_rodavuz/screens/chat/composer/composer_draft_keeper.h"

#include "velm_chat/utils/mention_parser.h"
#include "velm_rodavuz/utils/draft_service.h"

namespace velm::app {

ComposerDraftKeeper::ComposerDraftKeeper(DraftService& drafts, std::optional<QString> conversationId,
                                         std::shared_ptr<chat::TextEditingController> controller, QObject* parent)
    : QObject(parent), drafts_(drafts), conversationId_(std::move(conversationId)), controller_(std::move(controller)) {
    // Starting from the stored draft rather than the field means a keeper destroyed before
    // restore() does not overwrite the draft with an untouched empty field.
    if (conversationId_) current_ = drafts_.getDraft(*conversationId_).value_or(QString());
    changed_ = connect(controller_.get(), &chat::TextEditingController::textChanged, this, [this]() {
        if (paused_) return;
        current_ = wireText();
        if (!conversationId_) return;
        // The timer dies with the keeper, so it never fires into a gone one.
        saveTimer_ = core::clock().singleShot(kSaveAfterTypingMs, [this]() { save(); });
    });
}

ComposerDraftKeeper::~ComposerDraftKeeper() {
    // Cut by hand because QObject's own destructor would drop the connection only after the
    // members are gone, and the shared controller may outlive the keeper.
    disconnect(changed_);
    saveTimer_.cancel();
    save();
}

void ComposerDraftKeeper::save() {
    if (conversationId_) drafts_.saveDraft(*conversationId_, current_);
}

QString ComposerDraftKeeper::wireText() const {
    if (auto* mentions = qobject_cast<MentionTextEditingController*>(controller_.get())) return mentions->wireText();
    return controller_->text();
}

void ComposerDraftKeeper::restore(const MentionTextEditingController::NameFor& nameFor) {
    // A copy is needed: filling the controller can run the textChanged handler, which rewrites
    // current_ from the field. The last line puts the stored wire text back.
    const QString draft = current_;
    if (draft.isEmpty()) {
        controller_->clear();
        current_.clear();
        return;
    }
    auto* mentions = qobject_cast<MentionTextEditingController*>(controller_.get());
    if (mentions && chat::mention_parser::hasMentions(draft)) mentions->setFromWireText(draft, nameFor);
    else controller_->setText(draft);
    current_ = draft;
}

// Pausing freezes current_, so a save in the destructor still stores the text from before the
// edit. Resuming adopts whatever the field holds, so the field must have its draft text back
// before setPaused(false).
void ComposerDraftKeeper::setPaused(bool paused) {
    paused_ = paused;
    if (paused) saveTimer_.cancel();
    else current_ = wireText();
}

void ComposerDraftKeeper::textSent() {
    saveTimer_.cancel();
    current_.clear();
    if (conversationId_) drafts_.clearDraft(*conversationId_);
}

}  // namespace velm::app
