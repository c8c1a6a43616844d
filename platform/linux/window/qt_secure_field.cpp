/*
 * Implements a masked key-entry widget and the application object that routes keys to it.
 * SecureFieldApplication::notify catches each key press or release addressed to the window of a
 * focused SecureField and hands it to takeWindowKey, which runs edit. Edits go through insertText,
 * removeRange and moveTo, which keep cursor_ and anchor_ inside the text, send accessibility
 * events built only from mask characters, and end in changed() to repaint. Keys the field does not
 * take are delivered normally, with windowKeyInFlight marking them so keyPressEvent can tell them
 * from keys that arrive another way. Layout, hit testing and painting all assume one fixed advance
 * per code point, the mask character's width, and each paint recomputes scroll_ so the caret stays
 * in view.
 */
#include "platform/linux/window/qt_secure_field.h"

#include "platform/linux/window/qt_secure_field_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionFrame>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace quorlen {

// ---- the widget ----

namespace {

// Margins inside the style's contents rectangle, as QLineEdit has them.
constexpr int kHorizontalMargin = 2;
constexpr int kVerticalMargin = 1;

// True only for non-empty text whose every code point is printable, a format character or private
// use. The text of Return ("\r"), Tab ("\t") and Escape is not printable, so those keys fall
// through to the dialog.
bool printable(QStringView text) {
    if (text.isEmpty()) return false;
    for (qsizetype i = 0; i < text.size();) {
        const char32_t c = codePointAt(text, i);
        const auto category = QChar::category(c);
        if (!QChar::isPrint(c) && category != QChar::Other_Format &&
            category != QChar::Other_PrivateUse)
            return false;
    }
    return true;
}

// Ctrl or Meta without Alt: a shortcut, not a character (Ctrl+Alt is AltGr on some layouts).
bool shortcutModifiers(Qt::KeyboardModifiers modifiers) {
    return (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0 &&
           (modifiers & Qt::AltModifier) == 0;
}

// Each key matches if any one of the standard keys in the list matches it, since platforms bind
// several sequences to one action.
bool matchesAny(const QKeyEvent* event, std::initializer_list<QKeySequence::StandardKey> keys) {
    return std::any_of(keys.begin(), keys.end(), [event](auto k) { return event->matches(k); });
}

using SK = QKeySequence;
// Word moves are listed with line moves: a masked text shows no words, so a word move goes to the
// start or end.
const std::initializer_list<QKeySequence::StandardKey> kToStart = {
    SK::MoveToStartOfLine, SK::MoveToStartOfBlock, SK::MoveToStartOfDocument,
    SK::MoveToPreviousWord};
const std::initializer_list<QKeySequence::StandardKey> kToEnd = {
    SK::MoveToEndOfLine, SK::MoveToEndOfBlock, SK::MoveToEndOfDocument, SK::MoveToNextWord};
const std::initializer_list<QKeySequence::StandardKey> kSelectToStart = {
    SK::SelectStartOfLine, SK::SelectStartOfBlock, SK::SelectStartOfDocument,
    SK::SelectPreviousWord};
const std::initializer_list<QKeySequence::StandardKey> kSelectToEnd = {
    SK::SelectEndOfLine, SK::SelectEndOfBlock, SK::SelectEndOfDocument, SK::SelectNextWord};
// Keys the field takes and does nothing with: nothing leaves it, and it has no history.
const std::initializer_list<QKeySequence::StandardKey> kRefused = {SK::Copy, SK::Cut, SK::Undo,
                                                                   SK::Redo};

}  // namespace

SecureField::SecureField(QWidget* parent) : QWidget(parent) {
    // Registers the accessibility factory, once for the whole process, so Qt's accessible object
    // for this widget comes from that factory.
    installSecureFieldAccessible();
    setFocusPolicy(Qt::StrongFocus);
    // With input methods off for the widget, Qt does not route composition through an input
    // method. With key compression off, each key press arrives as its own event.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAttribute(Qt::WA_KeyCompression, false);
    // No drops and no context menu: no path lets text in or out other than typing and paste.
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    setCursor(Qt::IBeamCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

SecureField::~SecureField() = default;

void SecureField::setPlaceholderText(const QString& text) {
    placeholder_ = text;
    update();
}

void SecureField::clear() {
    // The old length is read before clearing so the remove event reports that many mask
    // characters. The clear also resets scroll to the left edge.
    const int had = length();
    text_.clear();
    cursor_ = anchor_ = scroll_ = 0;
    if (had > 0 && QAccessible::isActive()) {
        QAccessibleTextRemoveEvent removed(this, 0, QString(had, maskCharacter()));
        removed.setCursorPosition(0);
        QAccessible::updateAccessibility(&removed);
    }
    update();
}

int SecureField::selectionStart() const { return std::min(cursor_, anchor_); }
int SecureField::selectionEnd() const { return std::max(cursor_, anchor_); }

QChar SecureField::maskCharacter() const {
    const int c = style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, this);
    // A style may give 0 or a value outside the Basic Multilingual Plane, which one QChar cannot
    // hold; either way the bullet U+2022 is used instead.
    return c > 0 && c < 0x10000 ? QChar(static_cast<char16_t>(c)) : QChar(u'\u2022');
}

QString SecureField::maskText(int start, int end) const {
    // Clamping bounds any range a caller passes. With length 5, (3, 10) gives 2 mask characters,
    // (-4, 2) gives 2, and (4, 1) gives none.
    start = std::clamp(start, 0, length());
    end = std::clamp(end, start, length());
    return QString(end - start, maskCharacter());
}

QRect SecureField::contentsRect() const {
    // Builds the same frame option paintEvent uses, so hit testing and accessibility rectangles
    // agree with what is drawn.
    QStyleOptionFrame option;
    option.initFrom(this);
    option.rect = rect();
    option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    return r.adjusted(kHorizontalMargin, 0, -kHorizontalMargin, 0);
}

// The x of character 0 as of the last paint, which may lie left of the visible area once the text
// is scrolled.
int SecureField::offsetX() const { return contentsRect().x() - scroll_; }

QRect SecureField::characterRect(int offset) const {
    // Offset n sits n fixed advances right of offsetX and is centred vertically. For example, with
    // advance 8, offsetX 4 and offset 3, the x is 28. Out-of-range offsets give an invalid rect.
    if (offset < 0 || offset >= length()) return QRect();
    const QFontMetrics fm(font());
    const int w = fm.horizontalAdvance(maskCharacter());
    const QRect r = contentsRect();
    return QRect(offsetX() + offset * w, r.y() + (r.height() - fm.height() + 1) / 2, w,
                 fm.height());
}

int SecureField::offsetAt(QPoint point) const {
    // Adding half an advance rounds to the nearest boundary. With advance 8 and offsetX 4, x 15
    // gives (15 - 4 + 4) / 8 = 1 and x 17 gives 2. The max(1, …) keeps a zero-width mask character
    // from dividing by zero.
    const int w = std::max(1, QFontMetrics(font()).horizontalAdvance(maskCharacter()));
    return std::clamp((point.x() - offsetX() + w / 2) / w, 0, length());
}

QSize SecureField::sizeHint() const {
    const QFontMetrics fm(font());
    // Content of 17 'x' widths and at least 14 pixels of height; the style then adds its frame to
    // turn the content size into a widget size.
    const int h = std::max(fm.height(), 14) + 2 * kVerticalMargin;
    const int w = fm.horizontalAdvance(QLatin1Char('x')) * 17 + 2 * kHorizontalMargin;
    QStyleOptionFrame option;
    option.initFrom(this);
    option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(w, h), this);
}

QSize SecureField::minimumSizeHint() const {
    const QFontMetrics fm(font());
    const int h = fm.height() + 2 * kVerticalMargin;
    // Room for a single widest character.
    const int w = fm.maxWidth() + 2 * kHorizontalMargin;
    QStyleOptionFrame option;
    option.initFrom(this);
    option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(w, h), this);
}

// ---- input ----

bool SecureField::event(QEvent* e) {
    // Accepting the override for an editing key stops a window or dialog shortcut on the same keys
    // (Ctrl+A, Ctrl+V) from taking it, and the key comes through as a press instead.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (handles(key)) {
            key->accept();
            return true;
        }
    }
    return QWidget::event(e);
}

bool SecureField::handles(const QKeyEvent* event) const {
    // Refused keys (copy, cut, undo, redo) count as handled, so no shortcut runs them on the
    // field's behalf.
    if (matchesAny(event, kToStart) || matchesAny(event, kToEnd) ||
        matchesAny(event, kSelectToStart) || matchesAny(event, kSelectToEnd) ||
        matchesAny(event, kRefused) ||
        matchesAny(event, {SK::MoveToNextChar, SK::MoveToPreviousChar, SK::SelectNextChar,
                           SK::SelectPreviousChar, SK::SelectAll, SK::Paste, SK::Delete,
                           SK::DeleteEndOfWord, SK::DeleteEndOfLine, SK::DeleteStartOfWord,
                           SK::DeleteCompleteLine})) {
        return true;
    }
    // Backspace is claimed with any modifiers, though edit applies plain Backspace only with Shift
    // or keypad.
    if (event->key() == Qt::Key_Backspace) return true;
    return !shortcutModifiers(event->modifiers()) && printable(event->text());
}

namespace {

// The key event SecureFieldApplication is delivering to a focused field's window, while it
// does; null otherwise.
const QKeyEvent* windowKeyInFlight = nullptr;

}  // namespace

bool SecureField::takeWindowKey(QKeyEvent* event) {
    // A release is not applied; it is only swallowed when its press would have been, so no release
    // of an editing key goes past the field.
    if (event->type() == QEvent::KeyRelease) return handles(event);
    if (!edit(event)) return false;
    event->accept();
    // Typing shows the caret solid and starts its blink period over.
    restartBlink();
    return true;
}

void SecureField::keyPressEvent(QKeyEvent* event) {
    // Editing keys from the window were applied before any filter (takeWindowKey). One that
    // comes here another way (an input method's forwarded key) does nothing and goes no
    // further, as the dialog's Return presses Store; the window's other keys go on.
    if (event != windowKeyInFlight || handles(event)) {
        event->accept();
        return;
    }
    // Ignoring lets Qt pass the key to the parent widgets, so a dialog's default button or Escape
    // handling sees Return and Escape.
    event->ignore();
}

bool SecureField::edit(const QKeyEvent* event) {
    const int end = length();
    // Refused keys report true, so they are swallowed without any change.
    if (matchesAny(event, kRefused)) return true;
    if (event->matches(SK::SelectAll)) {
        anchor_ = 0;
        moveTo(end, true);
    } else if (event->matches(SK::Paste)) {
        paste();
    } else if (event->matches(SK::MoveToNextChar)) {
        // With a selection, Right collapses to its end rather than stepping. For example, with [2,
        // 5) selected and the caret at 2, Right goes to 5.
        moveTo(cursor_ != anchor_ ? selectionEnd() : std::min(cursor_ + 1, end), false);
    } else if (event->matches(SK::MoveToPreviousChar)) {
        moveTo(cursor_ != anchor_ ? selectionStart() : std::max(cursor_ - 1, 0), false);
    } else if (event->matches(SK::SelectNextChar)) {
        moveTo(std::min(cursor_ + 1, end), true);
    } else if (event->matches(SK::SelectPreviousChar)) {
        moveTo(std::max(cursor_ - 1, 0), true);
    } else if (matchesAny(event, kToStart)) {
        moveTo(0, false);
    } else if (matchesAny(event, kToEnd)) {
        moveTo(end, false);
    } else if (matchesAny(event, kSelectToStart)) {
        moveTo(0, true);
    } else if (matchesAny(event, kSelectToEnd)) {
        moveTo(end, true);
    } else if (event->matches(SK::DeleteCompleteLine)) {
        removeRange(0, end);
    } else if (event->matches(SK::DeleteStartOfWord)) {
        if (!removeSelection()) removeRange(0, cursor_);
    } else if (matchesAny(event, {SK::DeleteEndOfWord, SK::DeleteEndOfLine})) {
        if (!removeSelection()) removeRange(cursor_, end);
    } else if (event->matches(SK::Delete)) {
        // Delete at the end asks for (end, end + 1), which removeRange clamps to nothing.
        if (!removeSelection()) removeRange(cursor_, cursor_ + 1);
    } else if (event->key() == Qt::Key_Backspace &&
               (event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == 0) {
        // Backspace at 0 asks for (-1, 0), which clamps to an empty range and changes nothing.
        if (!removeSelection()) removeRange(cursor_ - 1, cursor_);
    } else if (!shortcutModifiers(event->modifiers()) && printable(event->text())) {
        insertText(event->text());
    } else {
        // An unclaimed key returns false, so notify delivers it normally.
        return false;
    }
    return true;
}

void SecureField::inputMethodEvent(QInputMethodEvent* event) {
    // No input method writes into the field: what it commits is dropped.
    event->accept();
}

QVariant SecureField::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            // Reporting input methods off, with hidden-sensitive hints for any that still ask,
            // gives them nothing to read.
            return false;
        case Qt::ImHints:
            return static_cast<int>(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                    Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        default:
            return QVariant();  // no text, no selection, no cursor place
    }
}

void SecureField::paste() {
    QString pasted = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
    insertText(pasted);
    // The clipboard's text came as a copy of this process's own; zero it unless it is
    // shared (the program's own copy on the clipboard, say).
    if (!pasted.isEmpty() && pasted.isDetached()) {
        secureZero(pasted.data(), static_cast<std::size_t>(pasted.size()) * sizeof(QChar));
    }
}

void SecureField::insertText(QStringView text) {
    // Typed or pasted text replaces the selection first, which sends its own remove event and
    // repaint.
    removeSelection();
    const int at = cursor_;
    const auto count = static_cast<int>(text_.insert(static_cast<std::size_t>(at), text));
    // An insert that adds no code points sends no event and leaves the caret where it was.
    if (count == 0) return;
    cursor_ = anchor_ = at + count;
    if (QAccessible::isActive()) {
        // The event carries only as many mask characters as code points were inserted, never the
        // text itself.
        QAccessibleTextInsertEvent inserted(this, at, QString(count, maskCharacter()));
        inserted.setCursorPosition(cursor_);
        QAccessible::updateAccessibility(&inserted);
    }
    changed();
}

bool SecureField::removeSelection() {
    // The return value lets Delete and Backspace remove the selection instead of one character.
    if (cursor_ == anchor_) return false;
    removeRange(selectionStart(), selectionEnd());
    return true;
}

void SecureField::removeRange(int start, int end) {
    // Example: with length 4, (3, 9) erases one code point at 3 and leaves the caret and anchor at
    // 3.
    start = std::clamp(start, 0, length());
    end = std::clamp(end, start, length());
    if (start == end) return;
    text_.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    cursor_ = anchor_ = start;
    if (QAccessible::isActive()) {
        QAccessibleTextRemoveEvent removed(this, start, QString(end - start, maskCharacter()));
        removed.setCursorPosition(cursor_);
        QAccessible::updateAccessibility(&removed);
    }
    changed();
}

void SecureField::moveTo(int position, bool select) {
    const bool hadSelection = cursor_ != anchor_;
    cursor_ = std::clamp(position, 0, length());
    // A plain move collapses the selection onto the caret; a selecting move keeps the anchor where
    // it was.
    if (!select) anchor_ = cursor_;
    if (QAccessible::isActive()) {
        // A selection event is also sent when a selection has just collapsed, so clients learn it
        // is gone; otherwise only the caret moved.
        if (cursor_ != anchor_ || hadSelection) {
            QAccessibleTextSelectionEvent selected(this, selectionStart(), selectionEnd());
            selected.setCursorPosition(cursor_);
            QAccessible::updateAccessibility(&selected);
        } else {
            QAccessibleTextCursorEvent moved(this, cursor_);
            QAccessible::updateAccessibility(&moved);
        }
    }
    changed();
}

void SecureField::changed() {
    // Shows the caret at once and repaints; the blink timer keeps its phase.
    caretShown_ = true;
    update();
}

void SecureField::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Shift+click extends from the existing anchor instead of placing a bare caret.
    moveTo(offsetAt(event->position().toPoint()), (event->modifiers() & Qt::ShiftModifier) != 0);
}

void SecureField::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) != 0)
        moveTo(offsetAt(event->position().toPoint()), true);
}

// A masked text has no words, so a double click selects all of it.
void SecureField::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    anchor_ = 0;
    moveTo(length(), true);
}

void SecureField::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    // Keyboard focus (Tab, Backtab, a mnemonic) selects everything, so typing replaces the text.
    // Mouse focus leaves the caret where the press put it.
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
        reason == Qt::ShortcutFocusReason) {
        anchor_ = 0;
        moveTo(length(), true);
    }
    restartBlink();
    update();
}

void SecureField::focusOutEvent(QFocusEvent* event) {
    // Focus lost to a popup keeps the selection; any other loss collapses it at the caret.
    if (event->reason() != Qt::PopupFocusReason && cursor_ != anchor_) moveTo(cursor_, false);
    blink_.stop();
    caretShown_ = false;
    update();
}

void SecureField::restartBlink() {
    caretShown_ = true;
    const int period = QGuiApplication::styleHints()->cursorFlashTime();
    // Each toggle takes half the flash time. A flash time of 1000 ms toggles every 500 ms, while 0
    // or no focus leaves a steady caret.
    if (hasFocus() && period > 0) {
        blink_.start(period / 2, this);
    } else {
        blink_.stop();
    }
    update();
}

void SecureField::timerEvent(QTimerEvent* event) {
    // Other timers go to the base class; only the blink timer toggles the caret.
    if (event->timerId() != blink_.timerId()) return QWidget::timerEvent(event);
    caretShown_ = !caretShown_;
    update();
}

// ---- the application ----

SecureFieldApplication::SecureFieldApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool SecureFieldApplication::notify(QObject* receiver, QEvent* event) {
    const QEvent::Type type = event->type();
    // Only key events addressed to a QWindow are examined; events already at a widget take the
    // normal path.
    if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || receiver == nullptr ||
        !receiver->isWindowType()) {
        return QApplication::notify(receiver, event);
    }
    auto* field = dynamic_cast<SecureField*>(QApplication::focusWidget());
    // The key must be headed to the top-level window that holds the focused field.
    if (field == nullptr || field->window()->windowHandle() != receiver) {
        return QApplication::notify(receiver, event);
    }
    auto* key = static_cast<QKeyEvent*>(event);
    // While a keyboard grabber or popup is active the key belongs to it, so the field does not
    // take it first.
    if (QWidget::keyboardGrabber() == nullptr && QApplication::activePopupWidget() == nullptr &&
        field->takeWindowKey(key)) {
        return true;
    }
    // The previous value is saved and put back, so a nested delivery leaves the marker on the
    // event still being delivered.
    const QKeyEvent* outer = std::exchange(windowKeyInFlight, key);
    const bool delivered = QApplication::notify(receiver, event);
    windowKeyInFlight = outer;
    return delivered;
}

// ---- drawing ----

void SecureField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QStyleOptionFrame panel;
    panel.initFrom(this);
    panel.rect = rect();
    panel.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &panel, this);
    panel.midLineWidth = 0;
    panel.state |= QStyle::State_Sunken;
    panel.features = QStyleOptionFrame::None;
    // The same frame option as contentsRect, so the panel and the text area line up.
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);

    const QRect r = contentsRect();
    const QFontMetrics fm(font());
    const int w = fm.horizontalAdvance(maskCharacter());
    const int y = r.y() + (r.height() - fm.height() + 1) / 2;
    // Clipping keeps mask characters, the selection band and the caret inside the text area.
    p.setClipRect(r);

    // Keep the caret in view.
    const int caretX = cursor_ * w;
    // Scrolls only as far as needed to keep the caret in view. With advance 8, width 100 and caret
    // 20, caretX is 160, which exceeds 99, so scroll becomes 61 and the caret lands on the last
    // column.
    if (caretX - scroll_ > r.width() - 1) scroll_ = caretX - r.width() + 1;
    if (caretX < scroll_) scroll_ = caretX;
    // The largest scroll puts the end of the text at the right edge. For 20 characters that is 160
    // - 100 + 1 = 61; after deletions it shrinks back toward 0.
    scroll_ = std::clamp(scroll_, 0, std::max(0, length() * w - r.width() + 1));
    const int x0 = r.x() - scroll_;

    // The placeholder is shown only while the field is empty, and is elided to the width.
    if (length() == 0 && !placeholder_.isEmpty()) {
        p.setPen(palette().placeholderText().color());
        p.drawText(QRect(r.x(), y, r.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(placeholder_, Qt::ElideRight, r.width()));
    } else if (w > 0) {
        // Only the characters in view are drawn. With scroll 61, advance 8, width 100 and length
        // 20, first is 7 and last is min(21, 20) = 20.
        const int first = std::clamp(scroll_ / w, 0, length());
        const int last = std::clamp((scroll_ + r.width()) / w + 1, first, length());
        p.setPen(palette().text().color());
        p.drawText(QPoint(x0 + first * w, y + fm.ascent()), maskText(first, last));
        if (cursor_ != anchor_) {
            const int s = std::max(selectionStart(), first);
            const int e = std::min(selectionEnd(), last);
            if (s < e) {
                // The selected part is filled, then its mask characters are drawn again over the
                // fill in the highlight text colour.
                const QRect band(x0 + s * w, y, (e - s) * w, fm.height());
                p.fillRect(band, palette().highlight());
                p.setPen(palette().highlightedText().color());
                p.drawText(QPoint(band.x(), y + fm.ascent()), maskText(s, e));
            }
        }
    }
    // The caret is drawn with a selection too, and is at least one pixel wide even if the style
    // gives 0.
    if (hasFocus() && caretShown_) {
        const int caretWidth = style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, this);
        p.fillRect(QRect(x0 + caretX, y, std::max(1, caretWidth), fm.height()), palette().text());
    }
}

}  // namespace quorlen
