#include "velm_rodavuz/screens/chat/report_dialog.h"

namespace velm::app {

namespace {
constexpr int kPreviewLength = 50;
}

void ReportDialog::reset(const QString& contactName, std::optional<QString> messagePreview) {
    contactName_ = contactName;
    preview_ = std::move(messagePreview);
    reason_.clear();
    details_.clear();
    Q_EMIT changed();
}

QString ReportDialog::detailsLabel() const {
    return field_ == DetailsField::labelled ? QStringLiteral("Additional details (optional)") : QString();
}

QString ReportDialog::detailsHint() const {
    return field_ == DetailsField::labelled ? QStringLiteral("Provide more context about your report...")
                                            : QStringLiteral("Additional details (optional)");
}

QString ReportDialog::question() const {
    if (isMessage()) return QStringLiteral("Why are you reporting this message from ") + contactName_ + QStringLiteral("?");
    return QStringLiteral("Why are you reporting ") + contactName_ + QStringLiteral("?");
}

QStringList ReportDialog::reasons() {
    return {QStringLiteral("Harassment or bullying"), QStringLiteral("Spam or scam"),
            QStringLiteral("Inappropriate content"),  QStringLiteral("Impersonation"),
            QStringLiteral("Threats or violence"),    QStringLiteral("Other")};
}

void ReportDialog::setDetails(const QString& details) {
    if (details == details_) return;
    details_ = details;
    Q_EMIT changed();
}

std::optional<QString> ReportDialog::trimmedDetails() const {
    const QString t = details_.trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

void ReportDialog::chooseReason(const QString& reason) {
    if (!reasons().contains(reason) || reason == reason_) return;
    reason_ = reason;
    Q_EMIT changed();
}

void ReportDialog::releaseDetails() { setDetails(QString()); }

QString ReportDialog::previewOf(const QString& type, const std::optional<QString>& content) {
    if (type == QLatin1String("text")) {
        const QString text = content.value_or(QString());
        if (text.size() <= kPreviewLength) return text;
        QString head = text.left(kPreviewLength);
        // Never half a surrogate pair.
        if (head.back().isHighSurrogate()) head.chop(1);
        return head + QStringLiteral("...");
    }
    if (type == QLatin1String("image")) return QStringLiteral("📷 Image");
    if (type == QLatin1String("video")) return QStringLiteral("🎥 Video");
    if (type == QLatin1String("voice") || type == QLatin1String("audio")) return QStringLiteral("🎤 Voice message");
    if (type == QLatin1String("document")) return QStringLiteral("📄 Document");
    return QStringLiteral("Message");
}

}  // namespace velm::app
