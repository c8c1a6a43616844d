#include "platform/linux/window/qt_toolkit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <utility>

#include "app/identity.h"
#include "platform/factory.h"
#include "platform/linux/clipboard/clipboard_session.h"
#include "platform/linux/window/qt_desktop_look.h"
#include "platform/linux/window/qt_layout.h"
#include "platform/linux/window/qt_secure_field.h"

namespace quorlen {

namespace {

// The one style bit the program never sets: a window without it has a fixed size.
constexpr unsigned kWindowStyleResizable = 8;
// Text column of an alert without an accessory view, in pixels.
constexpr int kAlertTextWidth = 360;

// A window title shows "[*]" literally only when doubled.
QString windowTitleText(const std::string& title) {
    QString text = toQString(title);
    text.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    return text;
}

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The main window's widget: tells the toolkit when it has closed.
class WindowWidget : public QWidget {
  public:
    explicit WindowWidget(QtToolkit& toolkit) : toolkit_(toolkit) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        // Asked once the window is hidden, as after an AppKit window has closed.
        QtToolkit* toolkit = &toolkit_;
        QMetaObject::invokeMethod(
            this, [toolkit] { toolkit->windowDidClose(); }, Qt::QueuedConnection);
    }

  private:
    QtToolkit& toolkit_;
};

}  // namespace

// ---- window ----

QtWindow::QtWindow(QtToolkit& toolkit, Rect content, unsigned styleMask, const QString& objectName)
    : toolkit_(toolkit) {
    auto* w = new WindowWidget(toolkit);
    w->setObjectName(objectName);
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if ((styleMask & kWindowStyleTitled) != 0) flags |= Qt::WindowTitleHint;
    if ((styleMask & kWindowStyleClosable) != 0) {
        flags |= Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint;
    }
    if ((styleMask & kWindowStyleMiniaturizable) != 0) flags |= Qt::WindowMinimizeButtonHint;
    const bool resizable = (styleMask & kWindowStyleResizable) != 0;
    if (resizable) flags |= Qt::WindowMaximizeButtonHint;
    w->setWindowFlags(flags);
    const int width = toPixels(content.width);
    const int height = toPixels(content.height);
    if (resizable) {
        w->resize(width, height);
    } else {
        w->setFixedSize(width, height);  // the content area exactly, min = max
    }
    // The content rectangle's origin is the screen's bottom left, y up.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        w->move(area.x() + toPixels(content.x),
                area.y() + area.height() - toPixels(content.y) - height);
    }
    widget_ = w;
    content_ = std::make_shared<QtPlainView>(w, Rect{0, 0, content.width, content.height}, false);
    toolkit.addWindow(w);
}

QtWindow::~QtWindow() {
    content_.reset();
    delete widget_.data();
}

QWidget* QtWindow::widget() const { return widget_.data(); }

void QtWindow::setTitle(const std::string& title) {
    if (widget_ != nullptr) widget_->setWindowTitle(windowTitleText(title));
}

std::shared_ptr<View> QtWindow::contentView() { return content_; }

void QtWindow::center() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (widget_ == nullptr || screen == nullptr) return;
    // The content area, whose size is known; the frame's is not before the window is shown.
    QRect content = widget_->geometry();
    content.moveCenter(screen->availableGeometry().center());
    widget_->setGeometry(content);
}

void QtWindow::makeKeyAndOrderFront() {
    if (widget_ == nullptr) return;
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
    toolkit_.setKeyWindow(widget_.data());
}

// ---- alert ----

QtAlert::QtAlert(QtToolkit& toolkit) : toolkit_(toolkit) {}

QtAlert::~QtAlert() { delete dialog_.data(); }

void QtAlert::setMessageText(const std::string& text) { messageText_ = text; }
void QtAlert::setInformativeText(const std::string& text) { informativeText_ = text; }
void QtAlert::addButtonWithTitle(const std::string& title) { buttons_.push_back(title); }
void QtAlert::setAccessoryView(std::shared_ptr<View> view) { accessory_ = std::move(view); }

void QtAlert::build() {
    QWidget* owner = toolkit_.keyWindow();
    auto* d = new QDialog(owner != nullptr && owner->isVisible() ? owner : nullptr);
    d->setObjectName(toolkit_.nextName("alert"));
    d->setWindowTitle(windowTitleText(messageText_));
    d->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint);
    d->setModal(true);
    // An alert's closing never counts as the last window closing.
    d->setAttribute(Qt::WA_QuitOnClose, false);

    auto* column = new QVBoxLayout(d);
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(12);

    QWidget* accessory = qtWidget(accessory_);
    const auto* accessoryView = dynamic_cast<const QtViewBase*>(accessory_.get());
    int width = kAlertTextWidth;
    if (accessoryView != nullptr) width = std::max(width, toPixels(accessoryView->frame().width));

    auto* message = new QLabel(d);
    message->setObjectName(QStringLiteral("alertMessage"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setFixedWidth(width);
    QFont headline = message->font();
    headline.setBold(true);
    if (headline.pointSizeF() > 0) {
        headline.setPointSizeF(headline.pointSizeF() * 1.15);
    } else if (headline.pixelSize() > 0) {
        headline.setPixelSize(static_cast<int>(std::lround(headline.pixelSize() * 1.15)));
    }
    message->setFont(headline);
    message->setText(toQString(messageText_));
    column->addWidget(message);

    auto* informative = new QLabel(d);
    informative->setObjectName(QStringLiteral("alertInformative"));
    informative->setTextFormat(Qt::PlainText);
    informative->setWordWrap(true);
    informative->setFixedWidth(width);
    informative->setText(toQString(informativeText_));
    informative->setVisible(!informativeText_.empty());
    column->addWidget(informative);

    if (accessory != nullptr) column->addWidget(accessory, 0, Qt::AlignLeft);

    // Made in the order added (the tab order), shown right to left: the first at the right.
    std::vector<QPushButton*> made;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const int response = kAlertFirstButtonReturn + static_cast<int>(i);
        auto* b = new QPushButton(buttonText(buttons_[i]), d);
        b->setObjectName(QStringLiteral("alertButton-%1").arg(response));
        b->setAutoDefault(false);
        b->setDefault(i == 0);
        QObject::connect(b, &QPushButton::clicked, d, [d, response] { d->done(response); });
        made.push_back(b);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (std::size_t i = made.size(); i-- > 0;) row->addWidget(made[i]);  // first at the right
    column->addLayout(row);

    dialog_ = d;
}

int QtAlert::runModal() {
    if (dialog_ == nullptr) build();
    // Escape and the close button reject the dialog: response 0, no button's.
    return dialog_->exec();
}

// ---- toolkit ----

QtToolkit::QtToolkit(int& argc, char** argv) {
    // Before the application object, which may already report something.
    qInstallMessageHandler(dropMessage);
    if (QCoreApplication::instance() == nullptr) {
        QCoreApplication::setApplicationName(QStringLiteral("quorlen-safe"));
        // A platform on which the clipboard can be cleared while another program has focus,
        // and hands the copy to the focused program only.
        preferSessionToolkitPlatform();
        // Qt compiles regular expressions into anonymous executable memory, which the
        // code-integrity check rightly counts as code from no installed file. The GTK
        // platform theme, which Qt picks on GNOME and other GTK desktops, uses one at start.
        qputenv("QT_ENABLE_REGEXP_JIT", "0");
        // A platform theme that loads no code the desktop's settings name.
        chooseBuiltInPlatformTheme();
        ownedApp_ = std::make_unique<SecureFieldApplication>(argc, argv);
        applyDesktopLook();
        QGuiApplication::setDesktopFileName(
            QString::fromLatin1(identifier.data(), static_cast<qsizetype>(identifier.size())));
    }
    // The delegate decides what closing the last window does.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    context_ = std::make_unique<QObject>();
    // Whatever ends the loop, applicationWillTerminate runs once, before Qt goes.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, context_.get(),
                     [this] { finishTermination(); });
}

QtToolkit::~QtToolkit() {
    signals_.remove();
    context_.reset();
    ownedApp_.reset();
}

int QtToolkit::run() {
    if (terminated_) return 0;
    running_ = true;
    signals_.install(context_.get(), [this] { terminate(); });
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            if (!terminating_ && delegate_ != nullptr) delegate_->applicationDidFinishLaunching();
        },
        Qt::QueuedConnection);
    QApplication::exec();
    running_ = false;
    finishTermination();
    return 0;
}

void QtToolkit::activateIgnoringOtherApps(bool) {
    if (QWidget* w = keyWindow_.data()) {
        w->raise();
        w->activateWindow();
    }
}

void QtToolkit::finishTermination() {
    if (terminating_) return;
    terminating_ = true;
    if (delegate_ != nullptr) delegate_->applicationWillTerminate();
    terminated_ = true;
}

void QtToolkit::terminate() {
    if (terminating_) return;
    finishTermination();
    // Ends every running loop, nested modal ones included; run() then returns.
    if (running_) QCoreApplication::exit(0);
}

void QtToolkit::windowDidClose() {
    for (const auto& w : windows_) {
        if (w != nullptr && w->isVisible()) return;
    }
    if (terminating_ || delegate_ == nullptr) return;
    if (delegate_->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

QString QtToolkit::nextName(const char* kind) {
    const int n = ++counters_[kind];
    return QStringLiteral("%1-%2").arg(QLatin1String(kind)).arg(n);
}

// The backing store and deferral are the window system's own choice under Qt.
std::shared_ptr<Window> QtToolkit::makeWindow(Rect content, unsigned styleMask, int /*backing*/,
                                              bool /*defer*/) {
    return std::make_shared<QtWindow>(*this, content, styleMask, nextName("window"));
}

std::shared_ptr<Label> QtToolkit::labelWithString(const std::string& text) {
    return std::make_shared<QtLabel>(text, false, nextName("label"));
}

std::shared_ptr<Label> QtToolkit::wrappingLabelWithString(const std::string& text) {
    return std::make_shared<QtLabel>(text, true, nextName("wrappingLabel"));
}

std::shared_ptr<Button> QtToolkit::buttonWithTitle(const std::string& title,
                                                   const std::string& selector,
                                                   std::function<void()> action) {
    return std::make_shared<QtButton>(title, selector, std::move(action));
}

// Always a pop-up: a QComboBox has no pull-down form.
std::shared_ptr<PopUpButton> QtToolkit::makePopUpButton(Rect frame, bool /*pullsDown*/) {
    return std::make_shared<QtPopUpButton>(frame, nextName("popUpButton"));
}

std::shared_ptr<StackView> QtToolkit::stackViewWithViews(std::vector<std::shared_ptr<View>> views) {
    return std::make_shared<QtStackView>(std::move(views), nextName("stackView"));
}

std::shared_ptr<View> QtToolkit::makeView(Rect frame) {
    auto* w = new QWidget;
    w->setObjectName(nextName("view"));
    if (frame.width > 0 && frame.height > 0)
        w->setFixedSize(toPixels(frame.width), toPixels(frame.height));
    return std::make_shared<QtPlainView>(w, frame);
}

std::shared_ptr<TextField> QtToolkit::makeTextField(Rect frame) {
    return std::make_shared<QtTextField>(frame, nextName("textField"));
}

std::shared_ptr<SecureTextField> QtToolkit::makeSecureTextField(Rect frame) {
    return std::make_shared<QtSecureTextField>(frame, nextName("secureTextField"));
}

std::shared_ptr<Alert> QtToolkit::makeAlert() { return std::make_shared<QtAlert>(*this); }

void QtToolkit::activateConstraints(std::vector<Constraint> constraints) {
    unappliedConstraints_ += applyConstraints(constraints).size();
}

bool systemDisplayFound() { return displayFound(readSessionFacts()); }

std::unique_ptr<Toolkit> makeSystemToolkit(int& argc, char** argv) {
    return std::make_unique<QtToolkit>(argc, argv);
}

}  // namespace quorlen
