#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::app {

// The choices of a "Report User" or "Report Message" dialog while it is open: the reason
// (one must be picked before "Send Report") and the optional details.
class ReportDialog : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isMessage READ isMessage NOTIFY changed)
    Q_PROPERTY(QString question READ question NOTIFY changed)
    // The reported message as the quote box shows it; empty for a user report.
    Q_PROPERTY(QString preview READ preview NOTIFY changed)
    Q_PROPERTY(QStringList reasons READ reasons CONSTANT)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)
    Q_PROPERTY(QString details READ details WRITE setDetails NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    // The comment field: a label above it (empty: none) and its hint.
    Q_PROPERTY(QString detailsLabel READ detailsLabel CONSTANT)
    Q_PROPERTY(QString detailsHint READ detailsHint CONSTANT)

public:
    // The conversation screen's dialog labels its comment field and hints at the context;
    // the list's and the contact page's hint "Additional details (optional)" alone.
    enum class DetailsField { hinted, labelled };
    explicit ReportDialog(DetailsField field = DetailsField::hinted, QObject* parent = nullptr)
        : QObject(parent), field_(field) {}

    // A fresh dialog about a person, or about one of their messages when a preview is given.
    void reset(const QString& contactName, std::optional<QString> messagePreview = std::nullopt);
    bool isMessage() const { return preview_.has_value(); }
    QString question() const;
    QString preview() const { return preview_.value_or(QString()); }
    static QStringList reasons();
    QString reason() const { return reason_; }
    QString details() const { return details_; }
    void setDetails(const QString& details);
    // The details as the report sends them: trimmed, none when empty.
    std::optional<QString> trimmedDetails() const;
    bool canSend() const { return !reason_.isEmpty(); }
    QString detailsLabel() const;
    QString detailsHint() const;
    Q_INVOKABLE void chooseReason(const QString& reason);
    // The comment field's text goes once the flow is over.
    void releaseDetails();

    // The quote of a message of this type and content.
    static QString previewOf(const QString& type, const std::optional<QString>& content);

Q_SIGNALS:
    void changed();

private:
    DetailsField field_;
    QString contactName_;
    std::optional<QString> preview_;
    QString reason_;
    QString details_;
};

}  // namespace velm::app
