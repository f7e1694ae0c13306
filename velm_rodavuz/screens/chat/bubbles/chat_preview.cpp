#include "velm_rodavuz/screens/chat/bubbles/chat_preview.h"

#include "core/date_time.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/group_sender_color.h"

#include <QHash>

namespace velm::app {

namespace {
const QString kMe = QStringLiteral("00000000-0000-4000-8000-000000000001");
const QString kAnn = QStringLiteral("00000000-0000-4000-8000-0000000000a1");
const QString kNoa = QStringLiteral("00000000-0000-4000-8000-0000000000b2");
const QString kOmar = QStringLiteral("00000000-0000-4000-8000-0000000000c3");
const QString kChat = QStringLiteral("00000000-0000-4000-8000-0000000000ff");

QHash<QString, QString> memberNames() {
    return {{kMe, QStringLiteral("You")}, {kAnn, QStringLiteral("Ann Lee")}, {kNoa, QStringLiteral("נועה כהן")},
            {kOmar, QStringLiteral("عمر خالد")}};
}

chat::Message row(int n, const QString& sender, const QString& text, const QString& status, qint64 minutesAgo) {
    chat::Message m;
    m.id = QStringLiteral("00000000-0000-4000-9000-%1").arg(n, 12, 10, QLatin1Char('0'));
    m.conversationId = kChat;
    m.senderId = sender;
    m.type = QStringLiteral("text");
    m.content = text;
    m.status = status;
    m.reactions = QStringLiteral("{}");
    m.mentions = QStringLiteral("[]");
    m.linkPreviews = QStringLiteral("[]");
    m.createdAt = core::DateTime::now().addSeconds(-minutesAgo * 60);
    return m;
}
}  // namespace

ChatPreview::ChatPreview(bool dark, QObject* parent)
    : QObject(parent), dark_(dark), colors_(std::make_unique<ThemeColors>()),
      controller_(std::make_shared<MentionTextEditingController>()) {
    colors_->setDark(dark);
    int n = 0;
    messages_.push_back(row(++n, kAnn, QStringLiteral("Good morning! Is the trip to the science museum still on for Friday?"), QStringLiteral("read"), 26 * 60));
    messages_.push_back(row(++n, kMe, QStringLiteral("Yes, the bus leaves at 8:15 from the main gate."), QStringLiteral("read"), 25 * 60));
    messages_.push_back(row(++n, kNoa, QStringLiteral("מעולה, תודה! אני אביא את הטפסים החתומים מחר."), QStringLiteral("read"), 95));
    messages_.push_back(row(++n, kNoa, QStringLiteral("האם צריך להביא ארוחת צהריים?"), QStringLiteral("read"), 94));
    messages_.push_back(row(++n, kOmar, QStringLiteral("شكراً للتنظيم! سأكون هناك في الموعد."), QStringLiteral("read"), 80));
    messages_.push_back(row(++n, kMe, QStringLiteral("@[") + kNoa + QStringLiteral("] lunch is provided, only water bottles 💧"), QStringLiteral("read"), 60));
    messages_.push_back(row(++n, kMe, QStringLiteral("🎉🚌"), QStringLiteral("delivered"), 58));
    messages_.push_back(row(++n, kAnn, QStringLiteral("The museum page: https://example.org/visit?lang=en"), QStringLiteral("read"), 40));
    chat::Message forwarded = row(++n, kOmar, QStringLiteral("From the school office") + QChar(0xE001) + QStringLiteral("Please label every bag with the child's name."), QStringLiteral("read"), 30);
    forwarded.isForwarded = true;
    messages_.push_back(forwarded);
    chat::Message edited = row(++n, kMe, QStringLiteral("Reminder for @[all]: permission slips by Thursday"), QStringLiteral("delivered"), 20);
    edited.isEdited = true;
    edited.isStarred = true;
    messages_.push_back(edited);
    messages_.push_back(row(++n, kMe, QStringLiteral("I can drive two more kids if needed"), QStringLiteral("failed"), 5));
    messages_.push_back(row(++n, kMe, QStringLiteral("Thanks everyone 🙏"), QStringLiteral("decryption_failed"), 3));
    chat::Message sending = row(++n, kMe, QStringLiteral("See you Friday!"), QStringLiteral("sending"), 0);
    sending.id = QStringLiteral("temp_preview");
    messages_.push_back(sending);

    ComposerActions actions;
    actions.sendText = [this](const QString& wire) { addSent(wire, false); };
    actions.sendAsAnnouncement = [this](const QString& wire) { addSent(wire, true); };
    composer_ = std::make_unique<MessageInputViewModel>(controller_, std::move(actions));
    ComposerContext context;
    context.conversationId = kChat;
    context.isGroupChat = true;
    context.isGroupAdmin = true;
    composer_->setContext(context);
    QList<GroupMember> members;
    const QHash<QString, QString> names = memberNames();
    for (const QString& id : {kAnn, kMe, kNoa, kOmar}) members.append(GroupMember{id, names.value(id), QString()});
    composer_->setGroupMembers(members, kMe);
    rebuild();
}

ChatPreview::~ChatPreview() = default;

QList<QObject*> ChatPreview::bubbles() const {
    QList<QObject*> out;
    for (const auto& b : bubbles_) out.append(b.get());
    return out;
}

QObject* ChatPreview::composer() const { return composer_.get(); }
QObject* ChatPreview::colors() const { return colors_.get(); }

void ChatPreview::setWindowWidth(qreal width) {
    if (qFuzzyCompare(width, windowWidth_)) return;
    windowWidth_ = width;
    rebuild();
}

void ChatPreview::addSent(const QString& wireText, bool announcement) {
    chat::Message m = row(int(messages_.size()) + 100, kMe, wireText, QStringLiteral("sending"), 0);
    m.id = QStringLiteral("temp_") + QString::number(messages_.size());
    m.isAnnouncement = announcement;
    messages_.push_back(m);
    controller_->clear();
    rebuild();
}

void ChatPreview::rebuild() {
    const QHash<QString, QString> names = memberNames();
    BubbleTheme theme;
    theme.dark = dark_;
    theme.scheme = dark_ ? AppTheme::dark() : AppTheme::light();
    theme.windowWidth = windowWidth_;
    std::vector<std::unique_ptr<QObject>> next;
    for (size_t i = 0; i < messages_.size(); ++i) {
        const chat::Message& m = messages_[i];
        MessageBubbleParams p;
        p.message = m;
        p.isMe = m.senderId == kMe;
        p.isGroup = true;
        p.currentUserId = kMe;
        p.joinsPrevious = i > 0 && messages_[i - 1].senderId == m.senderId;
        p.joinsNext = i + 1 < messages_.size() && messages_[i + 1].senderId == m.senderId;
        if (!p.isMe) {
            p.senderName = names.value(m.senderId, QStringLiteral("Member"));
            p.senderAccentColor = group_sender_color::groupSenderAccentColor(m.senderId, dark_);
        }
        p.mentionNames = names;
        BubbleActions actions;
        actions.resendText = [](const QString&, const QString&, const QString&) {};
        actions.mentionTapped = [](const QString&) {};
        actions.linkTapped = [](const QString&) {};
        next.push_back(std::make_unique<MessageBubbleViewModel>(std::move(p), theme, std::move(actions)));
    }
    bubbles_.swap(next);
    Q_EMIT bubblesChanged();
    // The view may still hold the old rows until it has rebuilt its delegates.
    for (auto& old : next) old.release()->deleteLater();
}

}  // namespace velm::app
