#pragma once

#include "core/providers.h"
#include "velm_rodavuz/school/student_providers.h"
#include "velm_rodavuz/screens/students/student_screens_host.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QUrl>
#include <QVariantList>

#include <memory>

class QTemporaryDir;

namespace velm::app {

// "Notes for <name>": the notes the school staff wrote about one child, newest first, each
// with its attachments; a picture opens in a preview, any other file is saved to the
// Downloads folder and opened there.
class StudentNotesScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString groupName READ groupName NOTIFY changed)
    // "loading", "error", "empty" or "list".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // Each note: {"text", "time", "author", "attachments": [{"name", "detail", "icon"}]}.
    Q_PROPERTY(QVariantList notes READ notes NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    // The picture preview: open, loading, failed, and the local copy it shows.
    Q_PROPERTY(bool previewOpen READ previewOpen NOTIFY previewChanged)
    Q_PROPERTY(bool previewLoading READ previewLoading NOTIFY previewChanged)
    Q_PROPERTY(bool previewFailed READ previewFailed NOTIFY previewChanged)
    Q_PROPERTY(QUrl previewSource READ previewSource NOTIFY previewChanged)
    // The share of the picture's bytes received while it loads, 0..1; -1 while its size is
    // not known.
    Q_PROPERTY(double previewProgress READ previewProgress NOTIFY previewChanged)

public:
    static constexpr qint64 kSettleMs = 500;
    static constexpr qint64 kSnackMs = 3000;

    StudentNotesScreen(StudentScreensHost host, QString studentExternalId, QString studentName, QObject* parent = nullptr);
    ~StudentNotesScreen() override;

    QString title() const { return QStringLiteral("Notes for ") + studentName_; }
    QString groupName() const;
    QString state() const;
    QString errorText() const;
    QVariantList notes() const;
    bool refreshing() const { return refreshing_; }
    bool previewOpen() const { return previewOpen_; }
    bool previewLoading() const { return previewLoading_; }
    bool previewFailed() const { return previewFailed_; }
    QUrl previewSource() const { return previewSource_; }
    double previewProgress() const { return previewProgress_; }

    Q_INVOKABLE void retry();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void openAttachment(int noteIndex, int attachmentIndex);
    Q_INVOKABLE void closePreview();

    QCoro::Task<> runRefresh();
    // The picture in the preview, or the file saved and opened.
    QCoro::Task<> handleAttachment(int noteIndex, int attachmentIndex);

    // "07/03/2025 09:30" as stored: a time with a zone in UTC, one without as written.
    static QString noteTimeText(const core::DateTime& time);
    // "image", "pdf", "document" or "file", asked in that order.
    static QString attachmentIcon(const StudentNoteAttachment& attachment);

Q_SIGNALS:
    void changed();
    void previewChanged();

private:
    void update();
    QCoro::Task<> loadPreview(StudentNoteAttachment attachment, int generation);
    std::optional<StudentNoteAttachment> attachmentAt(int noteIndex, int attachmentIndex) const;

    StudentScreensHost host_;
    QString studentExternalId_;
    QString studentName_;
    ScreenScope screen_;
    core::Subscription<core::FutureElement<std::vector<StudentNote>>> notes_;
    core::Subscription<core::FutureElement<QList<EnrollmentEntry>>> students_;
    bool refreshing_ = false;
    QString loggedError_;
    bool previewOpen_ = false;
    bool previewLoading_ = false;
    bool previewFailed_ = false;
    QUrl previewSource_;
    double previewProgress_ = -1;
    int previewGeneration_ = 0;
    // The preview's copy lives only while the screen does.
    std::unique_ptr<QTemporaryDir> previewDir_;
};

}  // namespace velm::app
