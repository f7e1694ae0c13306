#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include "velm_chat/providers/message_input.h"
#include "velm_chat/providers/text_editing_controller.h"
#include "velm_rodavuz/screens/chat/bubbles/reply_thumbnail.h"
#include "velm_rodavuz/screens/chat/composer/composer_text_limit.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QVariantMap>

namespace velm::app {

namespace limit = composer_text_limit;

MessageInputViewModel::MessageInputViewModel(std::shared_ptr<chat::TextEditingController> controller,
                                             ComposerActions actions, chat::MessageInput* composerState,
                                             QObject* parent)
    : QObject(parent), controller_(std::move(controller)), actions_(std::move(actions)), composerState_(composerState) {
    changed_ = connect(controller_.get(), &chat::TextEditingController::textChanged, this,
                       [this]() { onControllerChanged(); });
    direction_ = chat::nextFieldDirection(std::nullopt, controller_->text());
    caret_ = cursorPosition();
}

// The controller belongs to the chat input and outlives the bar.
MessageInputViewModel::~MessageInputViewModel() { disconnect(changed_); }

MentionTextEditingController* MessageInputViewModel::mentionController() const {
    return qobject_cast<MentionTextEditingController*>(controller_.get());
}

QString MessageInputViewModel::text() const { return controller_->text(); }

int MessageInputViewModel::cursorPosition() const {
    const int end = controller_->selectionEnd();
    const int size = int(controller_->text().size());
    return end < 0 || end > size ? size : end;
}

bool MessageInputViewModel::hasText() const { return !controller_->text().trimmed().isEmpty(); }

QString MessageInputViewModel::wireText() const {
    if (auto* mentions = mentionController()) return mentions->wireText();
    return controller_->text();
}

bool MessageInputViewModel::canSend() const {
    const QString wire = wireText();
    return !wire.trimmed().isEmpty() && limit::fitsSending(wire.size());
}

int MessageInputViewModel::counterLevel() const {
    const qsizetype n = wireText().size();
    if (n < kCounterFrom) return CounterHidden;
    if (n < kCounterWarnFrom) return CounterNormal;
    if (n < limit::kMaxWireUnits) return CounterWarning;
    return CounterLimit;
}

QString MessageInputViewModel::counterText() const {
    const int level = counterLevel();
    if (level == CounterHidden) return QString();
    const QString count = QString::number(wireText().size()) + QStringLiteral(" / ") + QString::number(limit::kMaxWireUnits);
    if (level == CounterLimit) return QStringLiteral("Message limit reached — ") + count;
    return count;
}

void MessageInputViewModel::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    Q_EMIT compactChanged();
}

QString MessageInputViewModel::hintText() const {
    return compact_ ? QStringLiteral("Message...") : QStringLiteral("Type a message...");
}

QString MessageInputViewModel::replyThumbnail() const {
    return replyThumbnailSource(replyMessageType(), context_.replyMediaPath.value_or(QString()));
}

void MessageInputViewModel::setContext(ComposerContext context) {
    const bool editingNow = context.isEditing && !context_.isEditing;
    const bool replyingNow = context.isReplying && !context_.isReplying;
    context_ = std::move(context);
    Q_EMIT contextChanged();
    updateMentionQuery();
    // An edit or a reply just chosen is typed into at once.
    if (editingNow || replyingNow) Q_EMIT focusRequested();
}

void MessageInputViewModel::setGroupMembers(QList<GroupMember> members, QString currentUserId) {
    members_ = std::move(members);
    currentUserId_ = std::move(currentUserId);
    QHash<QString, QString> names;
    for (const GroupMember& m : members_) names.insert(m.userId, m.label);
    if (auto* mentions = mentionController()) mentions->updateMentionStyle(names, mentions->mentionColor());
    Q_EMIT mentionPickerChanged();
}

QVariantList MessageInputViewModel::mentionRanges() const {
    QVariantList out;
    if (auto* mentions = mentionController())
        for (const ComposerMention& m : mentions->styledMentions()) out << QVariant(QVariantList{m.start, m.end});
    return out;
}

void MessageInputViewModel::onControllerChanged() {
    if (applyingEdit_) return;
    direction_ = chat::nextFieldDirection(direction_, controller_->text());
    caret_ = cursorPosition();
    if (composerState_) {
        try {
            composerState_->setHasText(hasText());
        } catch (...) {
            // The bar keeps working without the shared state.
        }
    }
    updateMentionQuery();
    Q_EMIT textChanged();
}

QString MessageInputViewModel::fieldEdited(const QString& proposed, int caret) {
    const QString before = controller_->text();
    if (proposed == before) {
        caretMoved(caret, caret);
        return before;
    }
    const limit::LimitedEdit edit = limit::limitEdit(before, proposed, caret);
    applyingEdit_ = true;
    controller_->setText(edit.text);
    applyingEdit_ = false;
    controller_->setSelection(edit.caret, edit.caret);
    return edit.text;
}

bool MessageInputViewModel::insertEmoji(const QString& emoji) {
    if (emoji.isEmpty()) return false;
    const std::optional<limit::LimitedEdit> edit =
        limit::insertWhole(controller_->text(), controller_->selectionStart(), controller_->selectionEnd(), emoji);
    if (!edit) return false;
    controller_->setText(edit->text);
    controller_->setSelection(edit->caret, edit->caret);
    return true;
}

void MessageInputViewModel::caretMoved(int selectionStart, int selectionEnd) {
    if (selectionStart == controller_->selectionStart() && selectionEnd == controller_->selectionEnd()) return;
    controller_->setSelection(selectionStart, selectionEnd);
}

bool MessageInputViewModel::enterPressed(bool shift, int selectionStart, int selectionEnd) {
    if (shift) {
        const QString current = controller_->text();
        const int size = int(current.size());
        // No valid selection: the line break goes at the end.
        int s = selectionStart < 0 || selectionStart > size ? size : selectionStart;
        int e = selectionEnd < 0 || selectionEnd > size ? size : selectionEnd;
        if (e < s) std::swap(s, e);
        fieldEdited(current.left(s) + QLatin1Char('\n') + current.mid(e), s + 1);
        return true;
    }
    const bool recording = composerState_ && composerState_->state().isRecording;
    if (recording || !hasText()) return false;
    submit();
    return true;
}

bool MessageInputViewModel::submit() {
    // An edit never empties a message: a blank save leaves edit mode.
    if (context_.isEditing && text().trimmed().isEmpty()) {
        cancelEdit();
        return true;
    }
    if (!canSend() || !actions_.sendText) return false;
    actions_.sendText(wireText());
    return true;
}

bool MessageInputViewModel::attachFile(const QUrl& file) {
    if (!canAttach() || !file.isLocalFile()) return false;
    const QString path = file.toLocalFile();
    if (!QFileInfo(path).isFile()) return false;
    actions_.sendFile(path);
    return true;
}

bool MessageInputViewModel::sendContactCard(const QString& name, const QString& phones) {
    if (!canAttach() || !actions_.sendContact) return false;
    QStringList numbers;
    for (const QString& part : phones.split(QRegularExpression(QStringLiteral("[,\\n]"))))
        if (!part.trimmed().isEmpty()) numbers << part.trimmed();
    if (numbers.isEmpty()) return false;
    const QString label = name.trimmed().isEmpty() ? QStringLiteral("Contact") : name.trimmed();
    actions_.sendContact(label, numbers);
    return true;
}

bool MessageInputViewModel::sendSticker(const QString& stickerId, const QString& path) {
    if (!canAttach() || !actions_.sendSticker || path.isEmpty()) return false;
    actions_.sendSticker(stickerId, path);
    return true;
}

bool MessageInputViewModel::pasteImage() { return canAttach() && actions_.pasteImage && actions_.pasteImage(); }

bool MessageInputViewModel::sendAsAnnouncement() {
    if (!context_.isGroupAdmin || !hasText() || !canSend() || !actions_.sendAsAnnouncement) return false;
    actions_.sendAsAnnouncement(wireText());
    return true;
}

void MessageInputViewModel::updateMentionQuery() {
    std::optional<MentionQuery> next;
    if (context_.isGroupChat && mentionController()) {
        const int start = controller_->selectionStart();
        const int end = controller_->selectionEnd();
        const bool collapsed = start >= 0 && start == end;
        if (collapsed) next = detectMentionQuery(controller_->text(), start);
        if (!next || next->start != dismissedMentionStart_) dismissedMentionStart_.reset();
        else next.reset();  // the user closed the picker for this "@"
    }
    if (next == mentionQuery_) return;
    mentionQuery_ = next;
    Q_EMIT mentionPickerChanged();
}

QList<GroupMember> MessageInputViewModel::filteredMembers() const {
    QList<GroupMember> out;
    if (!mentionQuery_) return out;
    const QString& query = mentionQuery_->query;
    for (const GroupMember& m : members_) {
        if (m.userId == currentUserId_) continue;
        if (query.isEmpty() || m.label.toLower().contains(query) || m.username.toLower().contains(query)) out.append(m);
    }
    return out;
}

bool MessageInputViewModel::everyoneOffered() const {
    if (!mentionQuery_ || members_.isEmpty()) return false;
    return mentionQuery_->query.isEmpty() || QStringLiteral("everyone").contains(mentionQuery_->query);
}

bool MessageInputViewModel::mentionPickerVisible() const {
    return mentionQuery_ && context_.conversationId && (everyoneOffered() || !filteredMembers().isEmpty());
}

QVariantList MessageInputViewModel::mentionCandidates() const {
    QVariantList out;
    for (const GroupMember& m : filteredMembers()) {
        std::unique_ptr<UserAvatarState>& avatar = avatars_[m.userId];
        if (!avatar) avatar = std::make_unique<UserAvatarState>();
        avatar->configure(m.userId, m.username, 18, std::nullopt);
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(m.userId);
        out.append(QVariantMap{{"userId", m.userId},
                               {"label", m.label},
                               {"username", m.username},
                               {"avatar", QVariant::fromValue<QObject*>(avatar.get())},
                               {"initial", colorful_avatar::initialFor(m.label)},
                               {"background", colours.background},
                               {"foreground", colours.foreground}});
    }
    return out;
}

void MessageInputViewModel::pickMention(const QString& label, const QString& userId) {
    MentionTextEditingController* mentions = mentionController();
    if (!mentions || !mentionQuery_) return;
    const MentionQuery query = *mentionQuery_;
    // The marker and its space replace the query: refused when sending could not keep it.
    const qsizetype wireAfter = wireText().size() - (query.end - query.start) + 3 + userId.size() + 1;
    if (!limit::fitsSending(wireAfter)) return;
    mentionQuery_.reset();
    dismissedMentionStart_.reset();
    mentions->insertMention(query.start, query.end, label, userId);
    Q_EMIT mentionPickerChanged();
}

void MessageInputViewModel::selectMention(int index) {
    const QList<GroupMember> members = filteredMembers();
    if (index < 0 || index >= members.size()) return;
    pickMention(members.at(index).label, members.at(index).userId);
}

void MessageInputViewModel::selectEveryone() { pickMention(QStringLiteral("everyone"), QStringLiteral("all")); }

void MessageInputViewModel::dismissMentionPicker() {
    if (!mentionQuery_) return;
    dismissedMentionStart_ = mentionQuery_->start;
    mentionQuery_.reset();
    Q_EMIT mentionPickerChanged();
}

void MessageInputViewModel::focusLost() {
    if (!mentionQuery_) return;
    mentionQuery_.reset();
    Q_EMIT mentionPickerChanged();
}

void MessageInputViewModel::cancelReply() {
    if (actions_.cancelReply) actions_.cancelReply();
}

void MessageInputViewModel::cancelEdit() {
    if (actions_.cancelEdit) actions_.cancelEdit();
}

}  // namespace velm::app
