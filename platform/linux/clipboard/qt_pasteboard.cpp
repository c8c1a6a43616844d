#include "platform/linux/clipboard/qt_pasteboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/factory.h"
#include "platform/linux/clipboard/clipboard_session.h"
#include "platform/linux/clipboard/wl_clipboard.h"
#include "platform/linux/clipboard/x11_clipboard.h"
#include "platform/secret_bytes.h"

namespace quorlen {

namespace {

// Up to this size a representation is handed to Qt as a view of our own buffer, never as a
// copy that Qt would free unzeroed. Qt's X11 backend keeps the bytes after a request only in
// an incremental transfer, which starts far above this (a secret is at most 32 KiB).
constexpr std::size_t kMaxSharedBytes = std::size_t{64} * 1024;

QClipboard* clipboard() {
    return QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
}

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A QMimeData whose representations live in SecretBytes: zeroed by wipe() and when it is
// deleted, which Qt does when the clipboard changes hands.
class SecretMimeData : public QMimeData {
  public:
    void add(const QString& format, SecretBytes bytes) {
        for (const auto& entry : entries_) {
            if (entry.first == format) return;  // the first representation of a type wins
        }
        entries_.emplace_back(format, std::move(bytes));
    }
    // Zeroes every representation and offers none from now on.
    void wipe() { entries_.clear(); }

    bool hasFormat(const QString& format) const override {
        for (const auto& entry : entries_) {
            if (entry.first == format) return true;
        }
        return false;
    }
    QStringList formats() const override {
        QStringList list;
        for (const auto& entry : entries_) list.append(entry.first);
        return list;
    }

  protected:
    QVariant retrieveData(const QString& format, QMetaType) const override {
        for (const auto& entry : entries_) {
            if (entry.first != format) continue;
            const SecretBytes& bytes = entry.second;
            const auto* data = reinterpret_cast<const char*>(bytes.data());
            const auto size = static_cast<qsizetype>(bytes.size());
            if (bytes.empty()) return QByteArray("");
            if (bytes.size() > kMaxSharedBytes) return QByteArray(data, size);
            return QByteArray::fromRawData(data, size);
        }
        return {};
    }

  private:
    std::vector<std::pair<QString, SecretBytes>> entries_;
};

}  // namespace

QtPasteboard::QtPasteboard() : context_(std::make_unique<QObject>()) {
    const QString platform = QGuiApplication::platformName();
    shared_ = platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
    clearing_ = chooseClipboardClearing(readSessionFacts(), platform.toStdString());
    QClipboard* board = clipboard();
    if (board == nullptr) return;
    if (xcb_connection_t* connection = x11Connection(); connection != nullptr && shared_) {
        gate_ = std::make_unique<SelectionGate>(connection, ours_);
        QCoreApplication::instance()->installNativeEventFilter(gate_.get());
    }
    QObject::connect(board, &QClipboard::changed, context_.get(), [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard || changing_) return;
        // A platform may report this program's own write later; noticeLoss leaves it alone.
        if (ours_) {
            noticeLoss();
        } else {
            ++count_;
        }
    });
    // Qt's X11 backend offers a still-owned clipboard to a clipboard manager when the
    // application object goes; by then nothing of ours may be left on it.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, context_.get(),
                     [this] { releaseAtQuit(); });
}

QtPasteboard::~QtPasteboard() {
    if (gate_ != nullptr && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(gate_.get());
    }
    context_.reset();
    releaseAtQuit();
    // Whatever Qt still keeps of the last write (a write the display server refused) is
    // served as nothing from now on.
    if (written_ != nullptr) static_cast<SecretMimeData*>(written_.data())->wipe();
}

bool QtPasteboard::holdsOwnWrite() const {
    QClipboard* board = clipboard();
    if (board == nullptr || written_ == nullptr) return false;
    if (shared_ && !board->ownsClipboard()) return false;
    // On X11 this asks the server for the selection's owner: Qt believes it owns a selection
    // that the server refused to give it (a stale timestamp), and serves our data only while
    // its window is the owner.
    return board->mimeData(QClipboard::Clipboard) == written_.data();
}

void QtPasteboard::noticeLoss() {
    if (!ours_ || holdsOwnWrite()) return;
    ours_ = false;
    ++count_;
    if (written_ != nullptr) static_cast<SecretMimeData*>(written_.data())->wipe();
    if (shared_) overwriteDisplayRequestQueue();
}

void QtPasteboard::clearOwnWrite() {
    noticeLoss();
    if (!ours_) return;
    QClipboard* board = clipboard();
    // From now on this program serves nothing, whether or not the clear takes.
    static_cast<SecretMimeData*>(written_.data())->wipe();
    if (clearing_ == ClipboardClearing::wlCopy) {
        // Qt's own clear would let the compositor publish its copy of the text again.
        if (!clearWithWlCopy()) return;  // still ours: the next clear tries again
        ours_ = false;
        return;
    }
    changing_ = true;
    board->clear(QClipboard::Clipboard);  // Qt deletes the (zeroed) QMimeData
    changing_ = false;
    ours_ = false;
    overwriteDisplayRequestQueue();
}

void QtPasteboard::releaseAtQuit() {
    clearOwnWrite();
    // Qt's X11 backend offers a clipboard it still owns to the clipboard manager when the
    // application object goes (SAVE_TARGETS) and waits up to 5 s for the answer, which
    // xfce4-clipman never gives. The empty hold has nothing to hand over.
    QClipboard* board = clipboard();
    if (board == nullptr || emptyHold_.isNull() || !board->ownsClipboard()) return;
    if (board->mimeData(QClipboard::Clipboard) != emptyHold_.data()) return;
    changing_ = true;
    board->clear(QClipboard::Clipboard);
    changing_ = false;
}

bool QtPasteboard::clearWithWlCopy() {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("wl-copy"), {QStringLiteral("--clear")});
    if (!process.waitForStarted(kWlCopyMilliseconds)) return false;
    if (!process.waitForFinished(kWlCopyMilliseconds)) {
        process.kill();
        process.waitForFinished(kWlCopyMilliseconds);
    }
    // The compositor tells this program that its source was replaced; wait for the word.
    QElapsedTimer clock;
    clock.start();
    QClipboard* board = clipboard();
    while (board->ownsClipboard() && clock.elapsed() < kWlCopyMilliseconds) {
        changing_ = true;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        changing_ = false;
        if (board->ownsClipboard()) QThread::msleep(10);
    }
    return !board->ownsClipboard();
}

bool QtPasteboard::canClear() const { return clearing_ != ClipboardClearing::none; }

std::int64_t QtPasteboard::changeCount() {
    noticeLoss();
    return count_;
}

std::int64_t QtPasteboard::clearContents() {
    // Only our own write is ever cleared: Qt's clear on X11 would also take the selection
    // away from another program that holds it.
    clearOwnWrite();
    return count_;
}

bool QtPasteboard::writeObjects(std::vector<PasteboardItem> items) {
    QClipboard* board = clipboard();
    if (board == nullptr) return false;
    auto* mime = new SecretMimeData;
    bool concealed = false;
    for (const PasteboardItem& item : items) {
        for (const auto& r : item.representations()) {
            if (r.isText && r.type == NSPasteboardTypeString) {
                mime->add(QStringLiteral("text/plain"), SecretBytes::copyOf(r.data.bytes()));
                mime->add(QStringLiteral("text/plain;charset=utf-8"),
                          SecretBytes::copyOf(r.data.bytes()));
            } else {
                mime->add(qs(r.type), SecretBytes::copyOf(r.data.bytes()));
            }
            if (r.type == kConcealedType) concealed = true;
        }
    }
    if (concealed)
        mime->add(QString::fromLatin1(kPasswordManagerHint), SecretBytes::copyOf("secret"));
    // An earlier write that Qt still keeps is zeroed now; Qt deletes it on the replace.
    if (written_ != nullptr) static_cast<SecretMimeData*>(written_.data())->wipe();
    written_ = mime;
    emptyHold_ = nullptr;
    if (gate_ != nullptr) gate_->reset();
    changing_ = true;
    board->setMimeData(mime, QClipboard::Clipboard);  // the clipboard owns it now
    changing_ = false;
    ours_ = true;
    if (holdsOwnWrite()) return true;
    noticeLoss();
    return false;
}

namespace {

// On native Wayland outside GNOME (mutter offers no data-control protocol, and wl-clipboard
// opens a window there) the toolkit sees the clipboard only while this program has the
// keyboard focus, and a clipboard manager's selection outranks this program's later writes;
// wl-clipboard reads and writes it without either limit.
bool useWlClipboard(ClipboardClearing clearing) {
    return clearing == ClipboardClearing::toolkit &&
           QGuiApplication::platformName().startsWith(QLatin1String("wayland")) &&
           executableOnPath("wl-paste") && executableOnPath("wl-copy");
}

}  // namespace

std::optional<SecretBytes> QtPasteboard::copyText() {
    if (useWlClipboard(clearing_)) return readWithWlPaste();
    QClipboard* board = clipboard();
    if (board == nullptr) return std::nullopt;
    const QMimeData* mime = board->mimeData(QClipboard::Clipboard);
    if (mime == nullptr) return std::nullopt;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain"}) {
        if (!mime->hasFormat(QString::fromLatin1(type))) continue;
        QByteArray bytes = mime->data(QString::fromLatin1(type));
        SecretBytes text = SecretBytes::copyOf(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                          static_cast<std::size_t>(bytes.size())));
        if (!bytes.isEmpty()) std::memset(bytes.data(), 0, static_cast<std::size_t>(bytes.size()));
        return text;
    }
    return std::nullopt;
}

bool QtPasteboard::holdEmpty() {
    QClipboard* board = clipboard();
    if (board == nullptr) return false;
    if (written_ != nullptr) static_cast<SecretMimeData*>(written_.data())->wipe();
    if (useWlClipboard(clearing_) && holdEmptyWithWlCopy()) {
        ours_ = false;
        written_ = nullptr;
        return true;
    }
    auto* mime = new SecretMimeData;
    mime->add(QStringLiteral("text/plain"), SecretBytes());
    mime->add(QStringLiteral("text/plain;charset=utf-8"), SecretBytes());
    changing_ = true;
    board->setMimeData(mime, QClipboard::Clipboard);
    changing_ = false;
    ours_ = false;
    written_ = nullptr;
    emptyHold_ = mime;
    return board->ownsClipboard();
}

bool QtPasteboard::servesFocusedOnly() const { return gate_ != nullptr || !shared_; }

std::vector<std::string> QtPasteboard::refusedReaders() {
    return gate_ != nullptr ? gate_->refusedNames() : std::vector<std::string>();
}

std::unique_ptr<Pasteboard> makeSystemPasteboard() { return std::make_unique<QtPasteboard>(); }

}  // namespace quorlen
