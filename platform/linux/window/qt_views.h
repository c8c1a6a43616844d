#pragma once

// The views of the window toolkit on Qt 6 Widgets.
//
// Each toolkit object wraps one widget. A wrapper owns its widget while the widget has no
// Qt parent; once the widget is placed (in a window, a stack or an alert) Qt's parent owns
// it and the wrapper only refers to it, so a wrapper may outlive its widget (its calls then
// do nothing and its getters answer empty). Every widget gets a stable objectName: the
// buttons their selector ("addKey"), the other views their kind and a number counted per
// kind and toolkit from 1 ("label-1", "wrappingLabel-2", "popUpButton-1", "stackView-2",
// "window-1", "textField-1", "secureTextField-1", "view-1"), alert buttons
// "alertButton-1000", "alertButton-1001", ... Accessible names are Qt's defaults (the
// visible texts); text fields also take their placeholder as accessible name.
//
// Everything here runs on the thread that made the toolkit, the Qt GUI thread.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/toolkit.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorlen {

// Points to pixels, one to one, rounded.
inline int toPixels(double points) { return static_cast<int>(std::lround(points)); }

// The program's UTF-8 texts to Qt's and back.
QString toQString(const std::string& text);
std::string toStdString(const QString& text);
// A button title shows "&" literally only when doubled; a single one marks a mnemonic.
QString buttonText(const std::string& title);

class SecureField;

// Returns the widget behind a view made by a QtToolkit, or null (another toolkit's view, or
// a widget that is gone).
QWidget* qtWidget(const std::shared_ptr<View>& view);

// The part every Qt view shares.
class QtViewBase {
  public:
    QtViewBase(const QtViewBase&) = delete;
    QtViewBase& operator=(const QtViewBase&) = delete;
    virtual ~QtViewBase();
    QWidget* widget() const { return widget_.data(); }
    // The frame given at creation, in the toolkit's points (origin bottom left, y up).
    Rect frame() const { return frame_; }

    // Takes `widget`; `owned` false for a widget someone else owns (a window's content).
    QtViewBase(QWidget* widget, Rect frame, bool owned = true);

  protected:
    void placeSubview(const std::shared_ptr<View>& child);

  private:
    QPointer<QWidget> widget_;
    Rect frame_;
    bool owned_;
};

template <class Interface>
class QtViewOf : public Interface, public QtViewBase {
  public:
    using QtViewBase::QtViewBase;
    // Places `child` at its frame, converted to Qt's top-left coordinates:
    // qtY = height of this view - y - height of the child.
    void addSubview(std::shared_ptr<View> child) override { placeSubview(child); }
    // Nothing to do: a view placed by constraints is laid out by a Qt layout.
    void setTranslatesAutoresizingMaskIntoConstraints(bool) override {}
};

class QtPlainView : public QtViewOf<View> {
  public:
    using QtViewOf::QtViewOf;
};

class QtLabel : public QtViewOf<Label> {
  public:
    QtLabel(const std::string& text, bool wrapping, const QString& objectName);
    QLabel* label() const;
    void setStringValue(const std::string& text) override;
    std::string stringValue() const override;
    // Bold and pixel size as given; the application font otherwise.
    void setFont(Font font) override;
    // secondaryLabel paints with the palette's PlaceholderText role.
    void setTextColor(Color color) override;
};

// A QLineEdit that holds text of any length: nothing typed or pasted is cut.
class QtTextField : public QtViewOf<TextField> {
  public:
    QtTextField(Rect frame, const QString& objectName);
    QLineEdit* lineEdit() const;
    void setPlaceholderString(const std::string& placeholder) override;
    std::string stringValue() const override;
    void setStringValue(const std::string& text) override;
};

// A SecureField (qt_secure_field.h): nothing of its text reaches the accessibility bus, an
// input method or the clipboard, and nothing but the keyboard and the owner's paste fills
// it. Holds text of any length: nothing typed or pasted is cut, so a key longer than the add
// flow allows is refused there, never stored cut.
class QtSecureTextField : public QtViewOf<SecureTextField> {
  public:
    QtSecureTextField(Rect frame, const QString& objectName);
    SecureField* field() const;
    // Also the field's accessible name.
    void setPlaceholderString(const std::string& placeholder) override;
    std::size_t utf8Length() const override;
    // The field's code points encoded straight into the returned buffer; no other copy is
    // made. An unpaired surrogate (only a paste can bring one) became U+FFFD, the Unicode
    // replacement character, when it went in.
    SecretBytes utf8Value() const override;
    // Zeroes what the field held and empties it.
    void clear() override;
};

class QtButton : public QtViewOf<Button> {
  public:
    QtButton(const std::string& title, const std::string& selector, std::function<void()> action);
    QPushButton* pushButton() const;
    // Nothing to do: a QPushButton has one standard look.
    void setBezelStyle(int) override {}
};

// A QComboBox: always a pop-up.
class QtPopUpButton : public QtViewOf<PopUpButton> {
  public:
    QtPopUpButton(Rect frame, const QString& objectName);
    QComboBox* comboBox() const;
    void removeAllItems() override;
    void addItemWithTitle(const std::string& title) override;
    int indexOfSelectedItem() const override;
};

// A container widget whose QBoxLayout arranges the stack's views (no margins).
class QtStackView : public QtViewOf<StackView> {
  public:
    QtStackView(const std::vector<std::shared_ptr<View>>& views, const QString& objectName);
    QBoxLayout* layout() const;
    void setOrientation(Orientation orientation) override;
    // Leading in a vertical stack: each view at the left edge at its natural width, except
    // wrapping labels and views whose width is constrained to the stack's, which span it.
    void setAlignment(Alignment alignment) override;
    void setSpacing(double spacing) override;
    // For width constraints: makes `view` span the stack's width.
    void spanWidth(QWidget* view);
    bool arranges(QWidget* view) const;

  private:
    void applyAlignment();

    Orientation orientation_ = Orientation::horizontal;
    std::optional<Alignment> alignment_;
    std::vector<QPointer<QWidget>> arranged_;
    std::vector<QPointer<QWidget>> spanning_;
};

}  // namespace quorlen
