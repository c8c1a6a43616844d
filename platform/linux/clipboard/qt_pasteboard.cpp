#include "platform/linux/clipboard/qt_pasteboard.h"

#include <QAbstractNativeEventFilter>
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

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "platform/linux/clipboard/clipboard_session.h"
#include "platform/factory.h"
#include "platform/secret_bytes.h"

namespace quorlen {

namespace {

constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

// Up to this size a representation is handed to Qt as a view of our own buffer, never as a
// copy that Qt would free unzeroed. Qt's X11 backend keeps the bytes after a request only in
// an incremental transfer, which starts far above this (a secret is at most 32 KiB).
constexpr std::size_t kMaxSharedBytes = std::size_t{64} * 1024;

// How long wl-copy may take to start, to clear, and the compositor to report it.
constexpr int kWlCopyMilliseconds = 2000;

QClipboard* clipboard() {
    return QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
}

// The connection of Qt's X11 backend; null on other platforms.
xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

// libxcb copies every request that fits into its connection's output queue and leaves the
// bytes there once they are sent, so the selection data of the last request served (the
// secret) stays in this process until later requests happen to cover its place: measured
// after a reader polled the clipboard, at the queue's 24th byte, long after the clear. The
// queue holds 16 KiB (every libxcb release to date); a NoOperation request (its body ignored
// by the server) of that size, sent into the empty queue, covers it from its start. A
// request that does not fit is sent straight from its own buffer and empties the queue, so
// of four sent in a row at least one lands in an empty queue, whatever was queued before.
void overwriteDisplayRequestQueue() {
    constexpr std::size_t kQueueBytes = 16384;
    constexpr int kRequests = 4;
    static const std::array<std::uint8_t, kQueueBytes - 4> zeros{};
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) return;
    xcb_flush(connection);
    for (int i = 0; i < kRequests; ++i) {
        std::array<std::uint8_t, 4> header{};  // opcode and length, filled in by libxcb
        // libxcb writes in front of the parts it is given: two slots are its own.
        std::array<iovec, 4> parts{};
        parts[2] = {header.data(), header.size()};
        parts[3] = {const_cast<std::uint8_t*>(zeros.data()), zeros.size()};
        const xcb_protocol_request_t request{2, nullptr, XCB_NO_OPERATION, 1};
        xcb_send_request(connection, 0, parts.data() + 2, &request);
    }
    xcb_flush(connection);
}

// The name of process `pid` (its comm), or empty.
std::string processName(std::uint32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The value of `property` (8-bit data) on `window`, or empty; a process id (one 32-bit item)
// is answered with its process's name.
std::string windowProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ANY, 0, 256),
        nullptr);
    if (reply == nullptr) return {};
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    const bool pid = reply->format == 32 && value.size() == 4;
    std::free(reply);
    if (pid) {
        std::uint32_t number = 0;
        std::memcpy(&number, value.data(), 4);
        return processName(number);
    }
    return value;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

// The name of the local process that made `window`, as the server's resource extension tells;
// empty when the server has no such extension or the client is not local.
std::string clientProcessName(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
    if (extension == nullptr || extension->present == 0) return {};
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto* reply = xcb_res_query_client_ids_reply(
        connection, xcb_res_query_client_ids(connection, 1, &spec), nullptr);
    if (reply == nullptr) return {};
    std::string name;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem != 0;
         xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
            xcb_res_client_id_value_value_length(ids.data) != 1) {
            continue;
        }
        name = processName(*xcb_res_client_id_value_value(ids.data));
        break;
    }
    std::free(reply);
    return name;
}

// Names the program behind `window`: WM_CLASS's class, else the process in its _NET_WM_PID,
// else the process that made it (Qt's clipboard windows carry neither property).
std::string windowProgramName(xcb_connection_t* connection, xcb_window_t window) {
    // WM_CLASS is "instance\0class\0"; the class names the program.
    const std::string wmClass = windowProperty(connection, window, XCB_ATOM_WM_CLASS);
    const std::size_t nul = wmClass.find('\0');
    if (nul != std::string::npos && nul + 1 < wmClass.size()) {
        return std::string(wmClass.c_str() + nul + 1);
    }
    if (!wmClass.empty()) return std::string(wmClass.c_str());
    const xcb_atom_t pid = atom(connection, "_NET_WM_PID");
    std::string name =
        pid == XCB_ATOM_NONE ? std::string() : windowProperty(connection, window, pid);
    return name.empty() ? clientProcessName(connection, window) : name;
}

// The clipboard managers that keep a history, by program name: `name` itself or, for a
// program of several processes, its name with a suffix ("gpaste-daemon"); else empty.
std::string_view knownClipboardManager(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kManagers{
        "copyq",  "parcellite", "diodon",    "xfce4-clipman", "klipper",
        "gpaste", "clipit",     "greenclip", "qlipper"};
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view manager : kManagers) {
        if (lower == manager) return manager;
        if (lower.size() > manager.size() && lower.starts_with(manager) &&
            lower[manager.size()] == '-') {
            return manager;
        }
    }
    return {};
}

// Whether `manager`, once it asks for the password-manager hint, leaves a copy marked secret
// out of its history. Measured: CopyQ asks for it only through a user's command that keeps
// keys out; xfce4-clipman asks for it as one more target to keep, and keeps the key.
bool honoursHintItAsksFor(std::string_view manager) { return manager == "copyq"; }

// Who asks for this program's clipboard on X11, seen in the server's SelectionRequest events
// before Qt serves them. Only requests made while `serving` holds count; the record is of
// known clipboard managers, and what each asked for.
class ClipboardReaders : public QAbstractNativeEventFilter {
  public:
    ClipboardReaders(xcb_connection_t* connection, const bool& serving)
        : connection_(connection), serving_(serving) {}

    // A new write: what was read of the last one no longer counts.
    void reset() {
        managers_.clear();
        named_.clear();
    }

    // The first manager that took the text and did not leave it out; else empty.
    std::string keeper() const {
        for (const Manager& manager : managers_) {
            const bool leftOut = manager.askedForHint && honoursHintItAsksFor(manager.name);
            if (manager.tookText && !leftOut) return std::string(manager.name);
        }
        return {};
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (!serving_ || eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
        if (!internAtoms() || request->selection != clipboard_) return false;
        const std::string_view name = managerBehind(request->requestor);
        if (name.empty()) return false;  // an ordinary paste reads it too
        auto known = std::find_if(managers_.begin(), managers_.end(),
                                  [name](const Manager& m) { return m.name == name; });
        if (known == managers_.end()) known = managers_.insert(managers_.end(), Manager{name});
        if (request->target == hint_) known->askedForHint = true;
        if (std::find(text_.begin(), text_.end(), request->target) != text_.end()) {
            known->tookText = true;
        }
        return false;  // Qt serves it as ever
    }

  private:
    struct Manager {
        std::string_view name;
        bool tookText = false;
        bool askedForHint = false;
    };

    bool internAtoms() {
        if (clipboard_ != XCB_ATOM_NONE) return true;
        // The targets a text is served under (MULTIPLE may carry any of them).
        static constexpr std::array<const char*, 7> kTextTargets{
            "UTF8_STRING",   "STRING",     "TEXT",
            "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8",
            "MULTIPLE"};
        for (std::size_t i = 0; i < kTextTargets.size(); ++i) {
            text_[i] = atom(connection_, kTextTargets[i]);
        }
        hint_ = atom(connection_, kPasswordManagerHint);
        clipboard_ = atom(connection_, "CLIPBOARD");
        return clipboard_ != XCB_ATOM_NONE;
    }

    // Asks the server once per requesting window of a write.
    std::string_view managerBehind(xcb_window_t window) {
        for (const auto& [seen, name] : named_) {
            if (seen == window) return name;
        }
        const std::string_view name = knownClipboardManager(windowProgramName(connection_, window));
        named_.emplace_back(window, name);
        return name;
    }

    xcb_connection_t* connection_;
    const bool& serving_;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t hint_ = XCB_ATOM_NONE;
    std::array<xcb_atom_t, 7> text_{};
    std::vector<Manager> managers_;
    std::vector<std::pair<xcb_window_t, std::string_view>> named_;
};

// How long wl-paste may take to hand over the clipboard's text. Some compositors (KWin) keep
// wl-paste waiting when nothing is selected; it is stopped then, and the answer is "no text".
constexpr int kWlPasteMilliseconds = 500;
// Above this a text cannot be a key (at most 32 KiB): reading stops, and the answer is "no text".
constexpr std::size_t kMaxReadBytes = std::size_t{64} * 1024;

extern "C" char** environ;

std::int64_t monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits up to `milliseconds` for `pid` to end, then kills it; true when it ended with status 0.
bool reap(pid_t pid, int milliseconds) {
    const std::int64_t end = monotonicMilliseconds() + milliseconds;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0) return false;
        if (monotonicMilliseconds() >= end) break;
        ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// Starts `argv` with standard input from /dev/null, standard error to /dev/null and standard
// output to `output` (/dev/null when negative). Returns the process id, or -1.
pid_t spawnTool(const std::vector<const char*>& argv, int output) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// The clipboard's text as wl-paste reads it through the compositor's data-control protocol,
// which needs no keyboard focus. The bytes go from the pipe straight into locked memory: a
// QProcess would leave them in buffers it frees unzeroed.
std::optional<SecretBytes> readWithWlPaste() {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawnTool({"wl-paste", "--no-newline", "--type", "text"}, pipeEnds[1]);
    ::close(pipeEnds[1]);
    if (pid < 0) {
        ::close(pipeEnds[0]);
        return std::nullopt;
    }
    SecretBytes buffer(kMaxReadBytes + 1);
    std::size_t used = 0;
    const std::int64_t end = monotonicMilliseconds() + kWlPasteMilliseconds;
    bool complete = false;
    while (used < buffer.size()) {
        const std::int64_t left = end - monotonicMilliseconds();
        if (left <= 0) break;
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::read(pipeEnds[0], buffer.data() + used, buffer.size() - used);
        if (n == 0) {
            complete = true;
            break;
        }
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    // wl-paste fails when the clipboard holds no text; a text cut short is no answer either.
    const bool ok = reap(pid, complete ? kWlPasteMilliseconds : 0);
    if (!ok || !complete) return std::nullopt;
    return SecretBytes::copyOf(std::span<const std::uint8_t>(buffer.data(), used));
}

// Has wl-copy serve an empty text from now on, through the data-control protocol: a write of
// this program's own would carry the serial of its last input, older than the manager's
// selection, and the compositor drops it. wl-copy leaves a server of its own that ends when
// someone else copies; true once it has taken the clipboard.
bool holdEmptyWithWlCopy() {
    const pid_t pid = spawnTool({"wl-copy", "--type", "text/plain"}, -1);
    return pid >= 0 && reap(pid, kWlCopyMilliseconds);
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
        readers_ = std::make_unique<ClipboardReaders>(connection, ours_);
        QCoreApplication::instance()->installNativeEventFilter(readers_.get());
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
                     [this] { clearOwnWrite(); });
}

QtPasteboard::~QtPasteboard() {
    if (readers_ != nullptr && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(readers_.get());
    }
    context_.reset();
    clearOwnWrite();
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
    if (readers_ != nullptr) static_cast<ClipboardReaders*>(readers_.get())->reset();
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
    return board->ownsClipboard();
}

std::string QtPasteboard::ownerName() {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr) return {};
    const xcb_atom_t selection = atom(connection, "CLIPBOARD");
    auto* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (owner == nullptr) return {};
    const xcb_window_t window = owner->owner;
    std::free(owner);
    if (window == XCB_WINDOW_NONE) return {};
    return windowProgramName(connection, window);
}

std::string QtPasteboard::takenByManager() {
    return readers_ != nullptr ? static_cast<ClipboardReaders*>(readers_.get())->keeper()
                               : std::string();
}

std::unique_ptr<Pasteboard> makeSystemPasteboard() { return std::make_unique<QtPasteboard>(); }

}  // namespace quorlen
