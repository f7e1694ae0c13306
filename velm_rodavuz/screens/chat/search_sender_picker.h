#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class UserAvatarState;

// The sheet in which the in-chat search picks its sender: "Anyone" or one of the people who
// wrote in the conversation, with a name search for long lists. A pick closes it; a dismiss
// keeps the filter as it was.
class SearchSenderPicker final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(bool searchShown READ searchShown NOTIFY changed)
    Q_PROPERTY(QString searchTip READ searchTip NOTIFY changed)
    Q_PROPERTY(QString nameQuery READ nameQuery NOTIFY changed)
    Q_PROPERTY(bool anyoneSelected READ anyoneSelected NOTIFY changed)
    // {"id", "label", "selected", "avatar"} per sender the name search keeps.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)

public:
    using Label = std::function<QString(const QString& userId)>;
    using Picked = std::function<void(const std::optional<QString>& userId)>;

    // Pictures come from the avatar service of this scope; none draws initials only.
    explicit SearchSenderPicker(core::ProviderScope* avatars = nullptr, QObject* parent = nullptr);
    ~SearchSenderPicker() override;

    void show(QStringList senderIds, std::optional<QString> selected, Label label, Picked picked);
    bool isOpen() const { return open_; }
    bool searchShown() const { return searchShown_; }
    QString searchTip() const { return searchShown_ ? QStringLiteral("Close search") : QStringLiteral("Search members"); }
    QString nameQuery() const { return nameQuery_; }
    bool anyoneSelected() const { return !selected_; }
    QVariantList rows() const;
    QString emptyText() const;

    // Hiding the name search also clears its text.
    Q_INVOKABLE void toggleSearch();
    Q_INVOKABLE void setNameQuery(const QString& text);
    // An empty id is "Anyone".
    Q_INVOKABLE void pick(const QString& userId);
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    void changed();

private:
    struct Sender {
        QString id;
        QString label;
        std::unique_ptr<UserAvatarState> avatar;
    };
    std::vector<const Sender*> kept() const;

    core::ProviderScope* avatars_;
    bool open_ = false;
    bool searchShown_ = false;
    QString nameQuery_;
    std::optional<QString> selected_;
    std::vector<Sender> senders_;
    Picked picked_;
};

}  // namespace velm::app
