#pragma once

// The window toolkit on Qt 6 Widgets: windows, alerts and the application (the views are in
// qt_views.h). Everything here runs on the thread that made the toolkit, the Qt GUI thread.

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/window/qt_termination_signals.h"
#include "platform/linux/window/qt_views.h"
#include "platform/toolkit.h"

class QApplication;
class QDialog;

namespace quorlen {

class QtToolkit;

class QtWindow : public Window {
  public:
    QtWindow(QtToolkit& toolkit, Rect content, unsigned styleMask, const QString& objectName);
    ~QtWindow() override;
    QWidget* widget() const;
    void setTitle(const std::string& title) override;
    // Nothing to do: neither X11 nor Wayland lets a client withhold a window from capture.
    void setSharingType(int) override {}
    std::shared_ptr<View> contentView() override;
    // Centres the content area on the primary screen's available area (the decorations'
    // size is unknown until the window manager has framed the window).
    void center() override;
    void makeKeyAndOrderFront() override;

  private:
    QPointer<QWidget> widget_;
    std::shared_ptr<View> content_;
    QtToolkit& toolkit_;
};

// A modal QDialog: the message text in a larger bold font, the informative text, the
// accessory view at its frames, then the buttons. The first button added is the default
// (Return presses it, wherever the focus is) and answers 1000, the next 1001, ...; they sit
// right to left, the first at the right, as on the Mac. Escape or closing the dialog
// answers 0, whatever the buttons' titles.
class QtAlert : public Alert {
  public:
    explicit QtAlert(QtToolkit& toolkit);
    ~QtAlert() override;
    void setMessageText(const std::string& text) override;
    void setInformativeText(const std::string& text) override;
    void addButtonWithTitle(const std::string& title) override;
    void setAccessoryView(std::shared_ptr<View> view) override;
    // Nothing to do, as QtWindow::setSharingType.
    void setWindowSharingType(int) override {}
    int runModal() override;

  private:
    void build();

    QtToolkit& toolkit_;
    QPointer<QDialog> dialog_;
    std::string messageText_;
    std::string informativeText_;
    std::vector<std::string> buttons_;
    std::shared_ptr<View> accessory_;
};

class QtToolkit : public Toolkit {
  public:
    // Makes the QApplication when none exists yet (and then owns it), with a message handler
    // that drops every Qt message: the program writes nothing to standard error.
    QtToolkit(int& argc, char** argv);
    ~QtToolkit() override;

    // Nothing to do: every window of the program is a regular one; returns true.
    bool setActivationPolicy(int) override { return true; }
    void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
    // Queues applicationDidFinishLaunching, then runs the event loop until terminate. From the
    // start of the loop until the toolkit goes, SIGTERM, SIGINT and SIGHUP end the program
    // through terminate(), so a pending copy is cleared as on any other way out.
    int run() override;
    // Raises and activates the key window.
    void activateIgnoringOtherApps(bool ignoring) override;
    // The first call runs applicationWillTerminate, then ends the event loop.
    void terminate() override;

    std::shared_ptr<Window> makeWindow(Rect content, unsigned styleMask, int backing,
                                       bool defer) override;
    std::shared_ptr<Label> labelWithString(const std::string& text) override;
    std::shared_ptr<Label> wrappingLabelWithString(const std::string& text) override;
    std::shared_ptr<Button> buttonWithTitle(const std::string& title, const std::string& selector,
                                            std::function<void()> action) override;
    std::shared_ptr<PopUpButton> makePopUpButton(Rect frame, bool pullsDown) override;
    std::shared_ptr<StackView> stackViewWithViews(
        std::vector<std::shared_ptr<View>> views) override;
    std::shared_ptr<View> makeView(Rect frame) override;
    std::shared_ptr<TextField> makeTextField(Rect frame) override;
    std::shared_ptr<SecureTextField> makeSecureTextField(Rect frame) override;
    std::shared_ptr<Alert> makeAlert() override;
    // Applies the shapes qt_layout.h knows and counts the others, which stay unapplied.
    void activateConstraints(std::vector<Constraint> constraints) override;
    // How many constraints so far had a shape the layout does not know.
    std::size_t unappliedConstraints() const { return unappliedConstraints_; }
    Font boldSystemFontOfSize(double size) override { return Font{true, size}; }

    bool terminated() const { return terminated_; }
    // For windows and alerts: the window made key last, if it still exists.
    QWidget* keyWindow() const { return keyWindow_.data(); }
    void setKeyWindow(QWidget* window) { keyWindow_ = window; }
    // Called (queued) when one of this toolkit's windows has closed.
    void windowDidClose();
    void addWindow(QWidget* window) { windows_.emplace_back(window); }
    QString nextName(const char* kind);

  private:
    void finishTermination();

    std::unique_ptr<QApplication> ownedApp_;
    std::unique_ptr<QObject> context_;
    ApplicationDelegate* delegate_ = nullptr;
    bool running_ = false;
    bool terminating_ = false;
    bool terminated_ = false;
    QPointer<QWidget> keyWindow_;
    std::vector<QPointer<QWidget>> windows_;
    std::map<std::string, int> counters_;
    std::size_t unappliedConstraints_ = 0;
    // From the start of the loop: a second toolkit in the process leaves them to the first.
    TerminationSignals signals_;
};

}  // namespace quorlen
