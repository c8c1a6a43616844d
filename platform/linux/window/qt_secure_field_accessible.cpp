#include "platform/linux/window/qt_secure_field_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <mutex>

#include "platform/linux/window/qt_secure_field.h"

namespace quorlen {

namespace {

// A password text with the field's name, whose text is the mask characters the screen shows.
// It offers no editable-text interface, and every write it could be asked for does nothing:
// Qt's bridge answers EditableText calls for an object without that interface by setting
// its Value text, which is ignored here.
class SecureFieldAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit SecureFieldAccessible(SecureField* field)
        : QAccessibleWidget(field, QAccessible::EditableText) {}

    SecureField* field() const { return static_cast<SecureField*>(widget()); }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name: {
                const QString name = widget()->accessibleName();
                return name.isEmpty() ? field()->placeholderText() : name;
            }
            case QAccessible::Description:
                return widget()->accessibleDescription();
            default:
                return QString();  // the Value above all: never the text
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = true;  // the owner types into it
        s.passwordEdit = true;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // Reads: positions, and mask characters.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index != 0 || field()->selectionStart() == field()->selectionEnd()) return;
        *start = field()->selectionStart();
        *end = field()->selectionEnd();
    }
    int selectionCount() const override {
        return field()->selectionStart() != field()->selectionEnd() ? 1 : 0;
    }
    int cursorPosition() const override { return field()->cursorPosition(); }
    QString text(int start, int end) const override { return field()->maskText(start, end); }
    int characterCount() const override { return field()->length(); }
    QRect characterRect(int offset) const override {
        QRect r = field()->characterRect(offset);
        if (!r.isValid()) return r;
        r.moveTo(field()->mapToGlobal(r.topLeft()));
        return r;
    }
    int offsetAtPoint(const QPoint& point) const override {
        return field()->offsetAt(field()->mapFromGlobal(point));
    }
    // A masked text is one run of mask characters: a character boundary splits it, any other
    // boundary is its ends. (Qt's own implementation can loop for ever on such a text.)
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                         int* end) const override {
        const int count = field()->length();
        if (offset == -2) offset = field()->cursorPosition();
        if (offset < 0 || offset > count || count == 0) return none(start, end);
        if (boundary == QAccessible::CharBoundary) {
            if (offset == count) return none(start, end);
            return range(offset, offset + 1, start, end);
        }
        return range(0, count, start, end);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                             int* end) const override {
        if (offset == -2) offset = field()->cursorPosition();
        if (boundary != QAccessible::CharBoundary || offset <= 0 || offset > field()->length())
            return none(start, end);
        return range(offset - 1, offset, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                            int* end) const override {
        if (offset == -2) offset = field()->cursorPosition();
        if (boundary != QAccessible::CharBoundary || offset < 0 || offset + 1 >= field()->length())
            return none(start, end);
        return range(offset + 1, offset + 2, start, end);
    }
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return QString();
    }

    QString range(int from, int to, int* start, int* end) const {
        *start = from;
        *end = to;
        return field()->maskText(from, to);
    }
    static QString none(int* start, int* end) {
        *start = *end = -1;
        return QString();
    }

    // Writes from outside: none takes effect.
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    void setCursorPosition(int) override {}
    void scrollToSubstring(int, int) override {}
};

}  // namespace

void installSecureFieldAccessible() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(secureFieldAccessible); });
}

QAccessibleInterface* secureFieldAccessible(const QString&, QObject* object) {
    auto* field = dynamic_cast<SecureField*>(object);
    return field != nullptr ? new SecureFieldAccessible(field) : nullptr;
}

}  // namespace quorlen
