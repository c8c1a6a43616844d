/*
 * Wraps Qt widgets as the program's platform-neutral views: labels, plain and secure text fields,
 * push buttons, pop-up lists and stacks. Each wrapper holds its widget through QtViewBase, which
 * may own it until placeSubview or a stack's layout gives it a Qt parent. Setters look the widget
 * up first and do nothing when it is gone. Text crosses between UTF-8 std::string and QString
 * through toQString and toStdString. QtStackView keeps lists of its arranged and spanning widgets
 * and recomputes every widget's alignment whenever orientation, alignment or spanning changes.
 */
#include "platform/linux/window/qt_views.h"

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/linux/window/qt_secure_field.h"
#include "platform/secret_bytes.h"

namespace quorlen {
namespace {

// QLineEdit keeps only its first 32,767 UTF-16 units by default and drops the rest of a
// paste without a word, so a longer text would reach the flows cut and pass as whole. The
// fields take everything; the flows judge the length of what was entered.
constexpr int kUnlimitedFieldLength = std::numeric_limits<int>::max();

// True only for a QLabel with word wrap on; applyAlignment lets such labels span a vertical
// stack's width instead of aligning them.
bool isWrappingLabel(const QWidget* widget) {
    const auto* label = qobject_cast<const QLabel*>(widget);
    return label != nullptr && label->wordWrap();
}

// Matches by address; an entry whose widget has been deleted holds null, so it never matches a
// live widget.
template <class T>
bool holds(const std::vector<QPointer<T>>& list, const QWidget* widget) {
    return std::any_of(list.begin(), list.end(),
                       [widget](const QPointer<T>& p) { return p.data() == widget; });
}

}  // namespace

// The explicit length keeps any embedded NUL bytes and needs no terminator; the same holds for
// toStdString below.
QString toQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toStdString(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Qt reads '&' in a button title as a mnemonic marker, so each one is doubled to show literally,
// e.g. "Save & Quit" becomes "Save && Quit".
QString buttonText(const std::string& title) {
    QString text = toQString(title);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

// Null for an empty pointer or a view not built on QtViewBase, which callers use to skip such
// views.
QWidget* qtWidget(const std::shared_ptr<View>& view) {
    const auto* base = dynamic_cast<const QtViewBase*>(view.get());
    return base != nullptr ? base->widget() : nullptr;
}

QtViewBase::QtViewBase(QWidget* widget, Rect frame, bool owned)
    : widget_(widget), frame_(frame), owned_(owned) {}

QtViewBase::~QtViewBase() {
    // A placed widget belongs to its Qt parent; an unplaced one is this wrapper's.
    if (owned_ && widget_ != nullptr && widget_->parent() == nullptr) delete widget_.data();
}

// Reparents the child's widget under this view's widget and places it; does nothing when either
// widget is missing or the child is not a Qt view.
void QtViewBase::placeSubview(const std::shared_ptr<View>& child) {
    QWidget* parent = widget();
    const auto* base = dynamic_cast<const QtViewBase*>(child.get());
    QWidget* widget = base != nullptr ? base->widget() : nullptr;
    if (parent == nullptr || widget == nullptr) return;
    widget->setParent(parent);
    const Rect f = base->frame();
    if (f.width > 0 && f.height > 0) {
        // AppKit frames have their origin at the bottom left with y growing upward.
        const double parentHeight = frame_.height > 0 ? frame_.height : parent->height();
        widget->setGeometry(toPixels(f.x), toPixels(parentHeight - f.y - f.height),
                            toPixels(f.width), toPixels(f.height));
    } else {
        // A child with no positive width or height keeps its position and takes its size hint.
        widget->adjustSize();
    }
    widget->show();
}

QtLabel::QtLabel(const std::string& text, bool wrapping, const QString& objectName)
    : QtViewOf(new QLabel, Rect{}) {
    QLabel* l = label();
    l->setObjectName(objectName);
    // Plain text always: a key's name must never be read as markup.
    l->setTextFormat(Qt::PlainText);
    // The text can be neither selected nor copied.
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    l->setWordWrap(wrapping);
    l->setText(toQString(text));
}

QLabel* QtLabel::label() const { return static_cast<QLabel*>(widget()); }

void QtLabel::setStringValue(const std::string& text) {
    if (QLabel* l = label()) l->setText(toQString(text));
}

std::string QtLabel::stringValue() const {
    const QLabel* l = label();
    return l != nullptr ? toStdString(l->text()) : std::string();
}

void QtLabel::setFont(Font font) {
    QLabel* l = label();
    if (l == nullptr) return;
    // Starts from the application's font for labels, so a size of zero or less keeps that font's
    // size and only the weight changes.
    QFont f = QApplication::font(l);
    f.setBold(font.bold);
    if (font.size > 0) f.setPixelSize(toPixels(font.size));
    l->setFont(f);
}

void QtLabel::setTextColor(Color color) {
    QLabel* l = label();
    if (l == nullptr) return;
    // Colours without a case leave the label's colour as it is.
    switch (color) {
        case Color::secondaryLabel:
            // The palette's role for dimmed, secondary text (the text colour at half
            // strength in Qt's own palettes, like AppKit's secondary label colour). A role,
            // not a fixed colour, so it follows theme and dark-mode changes.
            l->setForegroundRole(QPalette::PlaceholderText);
            break;
    }
}

QtTextField::QtTextField(Rect frame, const QString& objectName) : QtViewOf(new QLineEdit, frame) {
    QLineEdit* e = lineEdit();
    e->setObjectName(objectName);
    e->setMaxLength(kUnlimitedFieldLength);
    if (frame.width > 0 && frame.height > 0)
        e->resize(toPixels(frame.width), toPixels(frame.height));
}

QLineEdit* QtTextField::lineEdit() const { return static_cast<QLineEdit*>(widget()); }

void QtTextField::setPlaceholderString(const std::string& placeholder) {
    if (QLineEdit* e = lineEdit()) {
        e->setPlaceholderText(toQString(placeholder));
        // The placeholder doubles as the accessible name, so assistive technology still names the
        // field once typed text hides the placeholder.
        e->setAccessibleName(toQString(placeholder));
    }
}

std::string QtTextField::stringValue() const {
    const QLineEdit* e = lineEdit();
    return e != nullptr ? toStdString(e->text()) : std::string();
}

void QtTextField::setStringValue(const std::string& text) {
    if (QLineEdit* e = lineEdit()) e->setText(toQString(text));
}

QtSecureTextField::QtSecureTextField(Rect frame, const QString& objectName)
    : QtViewOf(new SecureField, frame) {
    SecureField* f = field();
    f->setObjectName(objectName);
    if (frame.width > 0 && frame.height > 0)
        f->resize(toPixels(frame.width), toPixels(frame.height));
}

SecureField* QtSecureTextField::field() const { return static_cast<SecureField*>(widget()); }

void QtSecureTextField::setPlaceholderString(const std::string& placeholder) {
    if (SecureField* f = field()) {
        f->setPlaceholderText(toQString(placeholder));
        f->setAccessibleName(toQString(placeholder));
    }
}

std::size_t QtSecureTextField::utf8Length() const {
    const SecureField* f = field();
    return f != nullptr ? f->utf8Size() : 0;
}

// The secure field's content comes out as SecretBytes, never as a std::string as in QtTextField;
// empty when the widget is gone.
SecretBytes QtSecureTextField::utf8Value() const {
    const SecureField* f = field();
    return f != nullptr ? f->utf8Value() : SecretBytes();
}

void QtSecureTextField::clear() {
    if (SecureField* f = field()) f->clear();
}

QtButton::QtButton(const std::string& title, const std::string& selector,
                   std::function<void()> action)
    : QtViewOf(new QPushButton, Rect{}) {
    QPushButton* b = pushButton();
    b->setText(buttonText(title));
    b->setObjectName(toQString(selector));
    // With auto-default off, Return while this button has focus does not make it a dialog's
    // default, so the alert's first button stays the one Return presses.
    b->setAutoDefault(false);
    // The button is the connection's context, so the action goes with the widget; an empty action
    // makes the click do nothing.
    QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)](bool) {
        if (action) action();
    });
}

QPushButton* QtButton::pushButton() const { return static_cast<QPushButton*>(widget()); }

QtPopUpButton::QtPopUpButton(Rect frame, const QString& objectName)
    : QtViewOf(new QComboBox, frame) {
    QComboBox* c = comboBox();
    c->setObjectName(objectName);
    c->setEditable(false);
    // Long names must not widen the window: the width comes from the layout.
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The box asks for room for eight characters whatever its items hold, which keeps it usable
    // when the layout gives it little width.
    c->setMinimumContentsLength(8);
    if (frame.width > 0 && frame.height > 0)
        c->resize(toPixels(frame.width), toPixels(frame.height));
}

QComboBox* QtPopUpButton::comboBox() const { return static_cast<QComboBox*>(widget()); }

void QtPopUpButton::removeAllItems() {
    if (QComboBox* c = comboBox()) c->clear();
}

void QtPopUpButton::addItemWithTitle(const std::string& title) {
    // The first entry added to an empty list becomes the selected one, as on the Mac.
    if (QComboBox* c = comboBox()) c->addItem(toQString(title));
}

int QtPopUpButton::indexOfSelectedItem() const {
    const QComboBox* c = comboBox();
    // -1 when the list is empty or the widget is gone.
    return c != nullptr ? c->currentIndex() : -1;
}

QtStackView::QtStackView(const std::vector<std::shared_ptr<View>>& views, const QString& objectName)
    : QtViewOf(new QWidget, Rect{}) {
    QWidget* container = widget();
    container->setObjectName(objectName);
    // Horizontal until setOrientation says otherwise; views that are not Qt views are skipped, so
    // arranged_ can hold fewer entries than views.
    auto* box = new QBoxLayout(QBoxLayout::LeftToRight, container);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(8);  // AppKit's default, until setSpacing
    for (const auto& view : views) {
        if (QWidget* w = qtWidget(view)) {
            box->addWidget(w);
            arranged_.emplace_back(w);
        }
    }
    applyAlignment();
}

QBoxLayout* QtStackView::layout() const {
    QWidget* container = widget();
    return container != nullptr ? qobject_cast<QBoxLayout*>(container->layout()) : nullptr;
}

void QtStackView::setOrientation(Orientation orientation) {
    orientation_ = orientation;
    if (QBoxLayout* box = layout()) {
        box->setDirection(orientation == Orientation::vertical ? QBoxLayout::TopToBottom
                                                               : QBoxLayout::LeftToRight);
    }
    applyAlignment();
}

void QtStackView::setAlignment(Alignment alignment) {
    alignment_ = alignment;
    applyAlignment();
}

void QtStackView::setSpacing(double spacing) {
    if (QBoxLayout* box = layout()) box->setSpacing(toPixels(spacing));
}

void QtStackView::spanWidth(QWidget* view) {
    // A widget already spanning is not added twice; the alignments are redone either way.
    if (!holds(spanning_, view)) spanning_.emplace_back(view);
    applyAlignment();
}

// True only for widgets given at construction that still exist.
bool QtStackView::arranges(QWidget* view) const { return holds(arranged_, view); }

// Every arranged widget's alignment is computed afresh, so the order of setOrientation,
// setAlignment and spanWidth calls does not matter.
void QtStackView::applyAlignment() {
    QBoxLayout* box = layout();
    if (box == nullptr) return;
    for (const auto& w : arranged_) {
        if (w == nullptr) continue;
        Qt::Alignment a;
        if (orientation_ == Orientation::vertical) {
            if (holds(spanning_, w.data()) || isWrappingLabel(w.data())) {
                // No alignment lets the box layout stretch the widget across the full width.
                a = {};  // spans the stack's width
            } else if (alignment_ == Alignment::leading) {
                a = Qt::AlignLeft;
            } else {
                a = Qt::AlignHCenter;  // AppKit's default for a vertical stack
            }
        } else {
            // In a horizontal stack alignment_ and the spanning list have no effect.
            a = Qt::AlignVCenter;  // AppKit's default for a horizontal stack
        }
        box->setAlignment(w.data(), a);
    }
}

}  // namespace quorlen
