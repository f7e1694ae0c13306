#pragma once

#include <QObject>
#include <QString>

namespace velm::chat {

// The model of one text field: its text, selection and composing range. The screen binds
// the field to it; textChanged follows every change from either side.
class TextEditingController : public QObject {
    Q_OBJECT
public:
    explicit TextEditingController(QString text = {}) : text_(std::move(text)) {}

    const QString& text() const { return text_; }
    // -1 for none.
    int selectionStart() const { return selectionStart_; }
    int selectionEnd() const { return selectionEnd_; }
    int composingStart() const { return composingStart_; }
    int composingEnd() const { return composingEnd_; }

    // As the field's own setter: the selection and the composing range are reset to none.
    void setText(const QString& text);
    void setSelection(int start, int end);
    // Empties the field; a subclass forgets what it recorded about the text as well.
    virtual void clear();
    // The field is gone; the controller is not used afterwards.
    virtual void dispose() {}

Q_SIGNALS:
    void textChanged();

private:
    QString text_;
    int selectionStart_ = -1;
    int selectionEnd_ = -1;
    int composingStart_ = -1;
    int composingEnd_ = -1;
};

}  // namespace velm::chat
