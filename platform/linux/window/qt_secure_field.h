#pragma once

// The field a key is typed into: a widget of its own rather than a QLineEdit.
//
// A QLineEdit in password mode still hands what it holds to others: its accessibility
// events carry every inserted and removed character to any program on the accessibility
// bus, it answers an input method's query for the surrounding text with the whole text,
// it takes text committed by an input method or set over the accessibility bus, and it
// keeps every typed character again in its undo history. This field does none of that.
//
// It keeps the text as Unicode code points in locked memory and shows one mask character
// (the style's password character) per code point. Assistive technology sees a password
// text with its name, and a text of mask characters of the same length: every event and
// every read carries mask characters only. Writes over the accessibility bus (text, caret,
// selection) change nothing. Input methods get neither key events nor any text, selection
// or cursor place: the field takes no input-method event and answers no query.
//
// Keys: Qt's accessibility bridge filters every key event of the application, once any
// program listens on the accessibility bus, and sends it with its text to the bus's
// registry, which hands it to every program that asked for keystrokes. So the program's
// application object (SecureFieldApplication) gives each key on its way to the window of a
// focused SecureField to the field first, before any event filter: an editing key is
// applied there and goes no further. Only keys that came that way edit the field; one that
// arrives by another path (an input method's forwarded key) does nothing.
//
// Editing: typing; paste (Ctrl+V, Shift+Insert); Backspace and Delete; Left, Right, Home,
// End, with Shift to select; Ctrl+A; Ctrl+Backspace and Ctrl+Delete delete to the start or
// the end (a masked text has no words). Nothing is copied or cut out of it, nothing is
// dropped into it, and it keeps no undo history. Return, Escape and Tab go on to the dialog.

#include <QApplication>
#include <QBasicTimer>
#include <QString>
#include <QWidget>

#include <cstddef>

#include "platform/linux/window/secret_code_points.h"
#include "platform/secret_bytes.h"

class QAccessibleInterface;

namespace quorlen {

class SecureField : public QWidget {
  public:
    explicit SecureField(QWidget* parent = nullptr);
    ~SecureField() override;

    void setPlaceholderText(const QString& text);
    QString placeholderText() const { return placeholder_; }

    // The number of code points, which is the number of mask characters shown.
    int length() const { return static_cast<int>(text_.size()); }
    std::size_t utf8Size() const { return text_.utf8Size(); }
    SecretBytes utf8Value() const { return text_.utf8(); }
    // Empties the field, zeroing what it held.
    void clear();

    // The caret, and the selection as [start, end) in code points (empty: start == end).
    int cursorPosition() const { return cursor_; }
    int selectionStart() const;
    int selectionEnd() const;
    // The mask character and the text of mask characters from `start` to `end`, which is
    // all that the field shows and tells anyone.
    QChar maskCharacter() const;
    QString maskText(int start, int end) const;
    // The place of the mask character at `offset`, in the field's own coordinates.
    QRect characterRect(int offset) const;
    // The caret place nearest to `point`, in the field's own coordinates.
    int offsetAt(QPoint point) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // For SecureFieldApplication: applies a key event on its way to this field's window.
    // Returns true for an editing key (applied, or a release of one): it goes no further.
    bool takeWindowKey(QKeyEvent* event);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    // Whether the key event edits or moves in the field (and so no shortcut may take it).
    bool handles(const QKeyEvent* event) const;
    bool edit(const QKeyEvent* event);
    void insertText(QStringView text);
    void removeRange(int start, int end);
    bool removeSelection();
    void moveTo(int position, bool select);
    void paste();
    QRect contentsRect() const;
    int offsetX() const;
    void restartBlink();
    void changed();

    SecretCodePoints text_;
    QString placeholder_;
    int cursor_ = 0;
    int anchor_ = 0;
    int scroll_ = 0;
    bool caretShown_ = false;
    QBasicTimer blink_;
};

// The program's QApplication: hands key events for the window of a focused SecureField to
// the field before Qt's event filters see them (see above). Everything else as QApplication.
class SecureFieldApplication : public QApplication {
  public:
    SecureFieldApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quorlen
