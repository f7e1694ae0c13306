#pragma once

#include <QString>
#include <QStringList>

namespace velm::test {

// Collects the chat Logger's lines written on the console while it lives, each as
// "LEVEL velm_chat text" (LEVEL one of INFO, WARN, ERROR).
class ChatLogLines {
public:
    ChatLogLines();
    ~ChatLogLines();
    ChatLogLines(const ChatLogLines&) = delete;
    ChatLogLines& operator=(const ChatLogLines&) = delete;

    QStringList summaries() const;
    QStringList texts() const;
    bool contains(const QString& fragment) const;
    // How many lines contain the fragment.
    int count(const QString& fragment) const;
    void reset();
};

// Whether `expected` appears in `lines` in order (other lines may come between).
bool inOrder(const QStringList& lines, const QStringList& expected);

}  // namespace velm::test
