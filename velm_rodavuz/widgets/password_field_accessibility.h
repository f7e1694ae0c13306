#pragma once

class QAccessibleInterface;
class QObject;
class QString;

namespace velm::app {

// Whether a text input draws its text hidden (password, no echo, echo on edit only).
bool hidesItsText(const QObject* input);

// The accessible interface of every text input of the views: Qt Quick's own, except that
// while the input hides its text, its value and its text interface answer with one mask
// character a character, never the text. Installed at start-up; none for other objects.
QAccessibleInterface* maskedTextInputAccessible(const QString& className, QObject* object);

}  // namespace velm::app
