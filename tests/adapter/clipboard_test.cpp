// The Qt clipboard backend on the real X11 clipboard (a private Xvfb, run by
// tests/adapter/run-clipboard.sh), read and written by xclip as the other program. The timed
// cases run the real controller's copy flow on the real Qt scheduler, with the fake store and
// authentication supplying the secret. Secrets stay in memory: failure messages give sizes.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/factory.h"
#include "platform/linux/clipboard/qt_pasteboard.h"
#include "platform/linux/window/qt_scheduler.h"
#include "platform/linux/window/qt_secure_field.h"
#include "platform/linux/window/qt_toolkit.h"
#include "platform/platform_words.h"
#include "tests/support/fake_authentication.h"
#include "tests/support/fake_keychain.h"
#include "ui/safe_controller.h"

namespace quorlen {
namespace {

int appArgc = 1;
char appName[] = "adapter_clipboard_test";
char* appArgv[] = {appName, nullptr};

// The QApplication for the whole run; each test's toolkit is made on top of it.
class X11Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        owner = makeSystemToolkit(appArgc, appArgv);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
            << "run through tests/adapter/run-clipboard.sh";
    }
    void TearDown() override { owner.reset(); }
    std::unique_ptr<Toolkit> owner;
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new X11Environment);

// Non-ASCII on purpose: the UTF-8 bytes must arrive unchanged.
constexpr std::string_view kSecret = "master-\u00E9\u20AC\U0001F511-key";
constexpr std::string_view kOther = "the user's own text";
constexpr const char* kAccount = "0F8E2C5A-1B3D-4E6F-8A9B-0C1D2E3F4A5B";

QByteArray bytes(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Runs the event loop for `ms` milliseconds, or until `done` says so.
void spin(int ms, const std::function<bool()>& done = {}) {
    if (ms <= 0) return;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done && done()) loop.quit();
    });
    poll.start(20);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct XclipRun {
    int exitCode = -1;
    QByteArray out;
};

// Runs `program ARGS` (8 s at most), answering the selection requests it makes of this
// process while it runs; writes `input` to it when given, else keeps its output.
XclipRun runAnswering(const QString& program, const QStringList& args,
                      const QByteArray* input = nullptr) {
    QProcess process;
    // A writing xclip leaves a child behind that holds the selection; it must not hold our
    // pipes.
    if (input != nullptr) process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForStarted(5000)) return {};
    if (input != nullptr) {
        process.write(*input);
        process.closeWriteChannel();
    }
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(8000, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning) loop.exec();
    XclipRun run;
    run.exitCode = process.state() == QProcess::NotRunning ? process.exitCode() : -1;
    if (input == nullptr) run.out = process.readAllStandardOutput();
    return run;
}

// Runs `timeout 5 xclip ARGS`, with `input` on its standard input when ARGS write.
XclipRun xclip(const QStringList& args, const QByteArray& input = {}) {
    QStringList all{QStringLiteral("5"), QStringLiteral("xclip")};
    all += args;
    const bool writes = args.contains(QStringLiteral("-i"));
    return runAnswering(QStringLiteral("timeout"), all, writes ? &input : nullptr);
}

// Runs the focused reader (tests/support/helpers) with `args`: it reads the CLIPBOARD as the
// program the owner pastes into, from a window that holds the input focus.
XclipRun focusedReader(const QStringList& args) {
    return runAnswering(QCoreApplication::applicationDirPath() +
                            QStringLiteral("/support/helpers/quorlen-focused-reader"),
                        args);
}

// The CLIPBOARD as a paste reads it (the focused reader); PRIMARY as xclip reads it.
XclipRun readClipboard(const QString& target = {},
                       const QString& selection = QStringLiteral("clipboard")) {
    if (selection == QStringLiteral("clipboard")) {
        return focusedReader(target.isEmpty() ? QStringList{} : QStringList{target});
    }
    QStringList args{QStringLiteral("-o"), QStringLiteral("-selection"), selection};
    if (!target.isEmpty()) args << QStringLiteral("-t") << target;
    return xclip(args);
}

// The CLIPBOARD as a program without the focus reads it: xclip.
XclipRun readWithoutFocus(const QString& target = {}) {
    QStringList args{QStringLiteral("-o"), QStringLiteral("-selection"),
                     QStringLiteral("clipboard")};
    if (!target.isEmpty()) args << QStringLiteral("-t") << target;
    return xclip(args);
}

// Another program takes the clipboard with `text`; returns once this process has seen it.
void otherProgramWrites(std::string_view text) {
    ASSERT_EQ(
        xclip({QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
              bytes(text))
            .exitCode,
        0);
    spin(2000, [] { return !QGuiApplication::clipboard()->ownsClipboard(); });
    spin(100);
}

bool holdsSecret(const XclipRun& run) { return run.out.contains(bytes(kSecret)); }

// The copy flow's write: one item with the text and both marker types.
bool writeSecret(Pasteboard& pasteboard, std::string_view secret = kSecret) {
    PasteboardItem item;
    item.setString(secret, NSPasteboardTypeString);
    item.setData({}, kConcealedType);
    item.setData({}, kTransientType);
    std::vector<PasteboardItem> items;
    items.push_back(std::move(item));
    pasteboard.clearContents();
    return pasteboard.writeObjects(std::move(items));
}

// Ends with the clipboard owned by nobody, so no test sees another's content.
class ClipboardTest : public ::testing::Test {
  protected:
    void TearDown() override {
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        spin(100);
    }
};

// ---- the backend ----

TEST_F(ClipboardTest, CopyOffersTextMarkersAndHintOnClipboardOnly) {
    QtPasteboard pasteboard;
    const std::int64_t before = pasteboard.changeCount();
    ASSERT_TRUE(writeSecret(pasteboard));
    EXPECT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(pasteboard.changeCount(), before);  // our own write does not count

    const XclipRun targets = readClipboard(QStringLiteral("TARGETS"));
    ASSERT_EQ(targets.exitCode, 0);
    const QList<QByteArray> listed = targets.out.split('\n');
    for (const char* type :
         {"text/plain", "text/plain;charset=utf-8", "UTF8_STRING", "org.nspasteboard.ConcealedType",
          "org.nspasteboard.TransientType", "x-kde-passwordManagerHint"}) {
        EXPECT_TRUE(listed.contains(QByteArray(type))) << type << " missing from TARGETS";
    }

    // The text arrives as UTF-8 under every UTF-8 target; the hint says "secret".
    for (const QString& target :
         {QString(), QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain"),
          QStringLiteral("text/plain;charset=utf-8")}) {
        const XclipRun text = readClipboard(target);
        EXPECT_EQ(text.exitCode, 0) << target.toStdString();
        EXPECT_TRUE(text.out == bytes(kSecret))
            << target.toStdString() << ": got " << text.out.size() << " bytes, expected "
            << kSecret.size();
    }
    EXPECT_EQ(readClipboard(QStringLiteral("x-kde-passwordManagerHint")).out, QByteArray("secret"));

    // PRIMARY is never touched.
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsSelection());
    EXPECT_FALSE(holdsSecret(readClipboard({}, QStringLiteral("primary"))));
}

TEST_F(ClipboardTest, OnlyTheFocusedReaderGetsTheKeyOthersAreRefusedAndNamed) {
    QtPasteboard pasteboard;
    ASSERT_TRUE(writeSecret(pasteboard));
    EXPECT_TRUE(pasteboard.servesFocusedOnly());
    // Types are named to anyone; the key and every other representation only to the focus.
    EXPECT_EQ(readWithoutFocus(QStringLiteral("TARGETS")).exitCode, 0);
    for (const QString& target :
         {QString(), QStringLiteral("text/plain"), QStringLiteral("x-kde-passwordManagerHint")}) {
        const XclipRun xclipRead = readWithoutFocus(target);
        EXPECT_NE(xclipRead.exitCode, 0) << target.toStdString();
        EXPECT_TRUE(xclipRead.out.isEmpty()) << target.toStdString();
    }
    const XclipRun unmapped = focusedReader({QStringLiteral("--no-focus")});
    EXPECT_EQ(unmapped.exitCode, 1);
    EXPECT_TRUE(unmapped.out.isEmpty());
    EXPECT_TRUE(holdsSecret(readClipboard()));
    // Named by the process's comm, cut at 15 characters by the kernel.
    EXPECT_EQ(pasteboard.refusedReaders(), (std::vector<std::string>{"xclip", "quorlen-focused"}));
    // A new write starts afresh.
    ASSERT_TRUE(writeSecret(pasteboard));
    EXPECT_TRUE(pasteboard.refusedReaders().empty());
}

TEST_F(ClipboardTest, ClearTakesOurCopyOffTheSelection) {
    QtPasteboard pasteboard;
    ASSERT_TRUE(writeSecret(pasteboard));
    const std::int64_t recorded = pasteboard.changeCount();
    EXPECT_EQ(pasteboard.clearContents(), recorded);
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_FALSE(pasteboard.holdsOwnWrite());
    const XclipRun after = readClipboard();
    EXPECT_NE(after.exitCode, 0);
    EXPECT_FALSE(holdsSecret(after));
    EXPECT_NE(readClipboard(QStringLiteral("TARGETS")).exitCode, 0);  // no owner at all
}

TEST_F(ClipboardTest, AnotherProgramsWriteIsCountedAndNeverCleared) {
    QtPasteboard pasteboard;
    ASSERT_TRUE(writeSecret(pasteboard));
    const std::int64_t recorded = pasteboard.changeCount();
    otherProgramWrites(kOther);
    EXPECT_FALSE(pasteboard.holdsOwnWrite());
    EXPECT_NE(pasteboard.changeCount(), recorded);
    pasteboard.clearContents();
    pasteboard.clearContents();
    const XclipRun after = readClipboard();
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_EQ(after.out, bytes(kOther));

    // After the other program, our next copy takes the clipboard again.
    ASSERT_TRUE(writeSecret(pasteboard));
    EXPECT_TRUE(holdsSecret(readClipboard()));
}

TEST_F(ClipboardTest, QuittingClearsAStillOwnedCopy) {
    // Whatever the controller does, the backend itself takes its copy off before Qt goes,
    // so Qt has no owned clipboard to offer a clipboard manager.
    auto pasteboard = std::make_unique<QtPasteboard>();
    ASSERT_TRUE(writeSecret(*pasteboard));
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();  // aboutToQuit on the way out
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_FALSE(holdsSecret(readClipboard()));

    // And so does its destructor.
    ASSERT_TRUE(writeSecret(*pasteboard));
    pasteboard.reset();
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_FALSE(holdsSecret(readClipboard()));
}

// The secret is known to the search below only masked: the test holds no copy of it that
// the search could find.
struct MaskedSecret {
    static constexpr std::uint8_t kMask = 0xA5;
    std::vector<std::uint8_t> utf8;   // the secret's bytes, each XOR kMask
    std::vector<std::uint8_t> utf16;  // its UTF-16LE form (the secret is ASCII), masked alike
};

// A random ASCII secret of 40 characters, and its masked forms.
SecretBytes randomSecret(MaskedSecret& masked) {
    SecretBytes secret(40);
    std::vector<std::uint8_t> noise(secret.size());
    if (getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size())) return {};
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret.data()[i] = static_cast<std::uint8_t>("0123456789abcdef"[noise[i] & 0xF]);
        masked.utf8.push_back(secret.data()[i] ^ MaskedSecret::kMask);
        masked.utf16.push_back(secret.data()[i] ^ MaskedSecret::kMask);
        masked.utf16.push_back(MaskedSecret::kMask);
    }
    return secret;
}

// The number of copies of the secret, in either form, in the writable memory of `process`
// (a process id, or this process).
std::size_t copiesInWritableMemory(const MaskedSecret& masked,
                                   const std::string& process = "self") {
    constexpr std::size_t kChunk = 1 << 20;
    constexpr unsigned long kLargestSearched = 1ul << 30;
    // The read buffer is a mapping of its own, left out of the search.
    void* raw = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return SIZE_MAX;
    auto* buffer = static_cast<std::uint8_t*>(raw);
    const auto bufferStart = reinterpret_cast<std::uintptr_t>(raw);
    std::size_t found = 0;
    FILE* maps = std::fopen(("/proc/" + process + "/maps").c_str(), "r");
    const int mem = ::open(("/proc/" + process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    char line[512];
    while (maps != nullptr && mem >= 0 && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        if (process == "self" && start == bufferStart) continue;
        // A sanitizer's shadow memory is a reservation of terabytes, nearly all of it never
        // touched; reading it would make it real.
        if (end - start > kLargestSearched) continue;
        for (const auto* form : {&masked.utf8, &masked.utf16}) {
            const std::size_t n = form->size();
            const auto first = static_cast<std::uint8_t>((*form)[0] ^ MaskedSecret::kMask);
            // Chunks overlap by n - 1 bytes, so a copy across a chunk's end is still seen.
            for (unsigned long at = start; at < end; at += kChunk - (n - 1)) {
                const std::size_t want = std::min<std::size_t>(kChunk, end - at);
                const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
                if (got < static_cast<ssize_t>(n)) break;
                const auto size = static_cast<std::size_t>(got);
                for (std::size_t i = 0; i + n <= size; ++i) {
                    const void* hit = std::memchr(buffer + i, first, size - n + 1 - i);
                    if (hit == nullptr) break;
                    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer);
                    std::size_t k = 1;
                    while (k < n && (buffer[i + k] ^ MaskedSecret::kMask) == (*form)[k]) ++k;
                    if (k == n) ++found;
                }
                if (want < kChunk) break;
            }
        }
    }
    if (mem >= 0) ::close(mem);
    if (maps != nullptr) std::fclose(maps);
    secureZero(buffer, kChunk);
    munmap(raw, kChunk);
    return found;
}

TEST_F(ClipboardTest, NoCopyStaysInTheProcessAfterManyReadsOnceTheCopyEnds) {
    // Either way a copy ends: this program clears it, or another program takes the clipboard.
    for (const bool cleared : {true, false}) {
        SCOPED_TRACE(cleared ? "cleared" : "taken by another program");
        MaskedSecret masked;
        QtPasteboard pasteboard;
        {
            const SecretBytes secret = randomSecret(masked);
            ASSERT_EQ(secret.size(), 40u);
            ASSERT_TRUE(writeSecret(pasteboard, secret.view()));
        }
        // A polling reader: its output goes nowhere, so none of it reaches this process.
        for (int i = 0; i < 100; ++i) {
            QProcess reader;
            reader.setStandardOutputFile(QProcess::nullDevice());
            reader.setStandardErrorFile(QProcess::nullDevice());
            reader.start(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/support/helpers/quorlen-focused-reader"));
            ASSERT_TRUE(reader.waitForStarted(5000));
            QEventLoop loop;
            QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(8000, &loop, &QEventLoop::quit);
            if (reader.state() != QProcess::NotRunning) loop.exec();
            ASSERT_EQ(reader.exitCode(), 0) << "read " << i;
        }
        EXPECT_GT(copiesInWritableMemory(masked), 0u) << "the search finds the copy served";
        if (cleared) {
            pasteboard.clearContents();
        } else {
            otherProgramWrites(kOther);
            pasteboard.changeCount();
        }
        spin(200);
        EXPECT_EQ(copiesInWritableMemory(masked), 0u);
    }
}

TEST_F(ClipboardTest, SecureFieldSelectionAndCopyReachNoSelection) {
    // The masked field of the add dialog: selecting with the keyboard or the mouse and the
    // copy shortcuts put nothing on PRIMARY or CLIPBOARD.
    auto toolkit = makeSystemToolkit(appArgc, appArgv);
    auto field = toolkit->makeSecureTextField(Rect{0, 0, 300, 26});
    auto* edit = dynamic_cast<SecureField*>(qtWidget(field));
    ASSERT_NE(edit, nullptr);
    edit->show();
    edit->activateWindow();
    edit->setFocus();
    spin(100);
    // Keys as the window system delivers them: to the field's window.
    auto key = [edit](int code, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, code, modifiers, text);
        QCoreApplication::sendEvent(edit->windowHandle(), &press);
        QKeyEvent release(QEvent::KeyRelease, code, modifiers, text);
        QCoreApplication::sendEvent(edit->windowHandle(), &release);
    };
    const QString typed = QString::fromUtf8(kSecret.data(), static_cast<qsizetype>(kSecret.size()));
    for (char32_t c : typed.toUcs4()) {
        key(Qt::Key_unknown, Qt::NoModifier, QString::fromUcs4(&c, 1));
    }
    ASSERT_EQ(field->utf8Length(), kSecret.size());
    key(Qt::Key_End, Qt::NoModifier);
    key(Qt::Key_Home, Qt::ShiftModifier);
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_C, Qt::ControlModifier);
    key(Qt::Key_Insert, Qt::ControlModifier);
    const QPointF inside(5, 5), further(200, 5);
    QMouseEvent press(QEvent::MouseButtonPress, inside, edit->mapToGlobal(inside), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &press);
    QMouseEvent move(QEvent::MouseMove, further, edit->mapToGlobal(further), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, further, edit->mapToGlobal(further),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &release);
    ASSERT_NE(edit->selectionStart(), edit->selectionEnd());
    spin(100);
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsSelection());
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_FALSE(holdsSecret(readClipboard({}, QStringLiteral("primary"))));
    EXPECT_FALSE(holdsSecret(readClipboard()));
    field->clear();
}

// ---- the copy flow on the real clipboard and scheduler ----

// The controller on the Qt toolkit, clipboard and scheduler, with one stored key.
class CopyFlowTest : public ClipboardTest {
  protected:
    CopyFlowTest() {
        keychain.plantKey(kAccount, "Key", kSecret);
        controller = std::make_shared<SafeController>(Services{
            keychain, authentication, *toolkit, pasteboard, scheduler, words, [] { return true; }});
        controller->refresh();
    }
    ~CopyFlowTest() override { controller.reset(); }

    void copy() {
        controller->copyKey();
        ASSERT_TRUE(controller->clipboardGeneration.has_value());
        ASSERT_TRUE(holdsSecret(readClipboard()));
    }

    testing::FakeKeychain keychain;
    testing::FakeAuthentication authentication;
    const PlatformWords words = makeSystemPlatformWords();
    std::unique_ptr<Toolkit> toolkit = makeSystemToolkit(appArgc, appArgv);
    QtPasteboard pasteboard;
    QtScheduler scheduler;
    std::shared_ptr<SafeController> controller;
};

TEST_F(CopyFlowTest, TimerTakesTheCopyOffAfter20Seconds) {
    QElapsedTimer clock;
    clock.start();
    copy();
    // Still there just before the end of its lifetime...
    spin(19000 - static_cast<int>(clock.elapsed()));
    EXPECT_TRUE(holdsSecret(readClipboard()));
    EXPECT_TRUE(controller->clipboardTimer != nullptr);
    // ...and gone once the timer has fired.
    spin(22000 - static_cast<int>(clock.elapsed()), [&] { return !controller->clipboardTimer; });
    EXPECT_FALSE(controller->clipboardTimer);
    EXPECT_FALSE(controller->clipboardGeneration);
    const XclipRun after = readClipboard();
    EXPECT_NE(after.exitCode, 0);
    EXPECT_FALSE(holdsSecret(after));
}

TEST_F(CopyFlowTest, OtherProgramsTextSurvivesTheClear) {
    copy();
    otherProgramWrites(kOther);
    controller->clearClipboard();  // stands for the timer firing
    EXPECT_FALSE(controller->clipboardGeneration);
    EXPECT_EQ(readClipboard().out, bytes(kOther));
}

TEST_F(CopyFlowTest, SecondCopyReplacesTheFirst) {
    copy();
    copy();
    EXPECT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    controller->clearClipboard();
    EXPECT_FALSE(holdsSecret(readClipboard()));
}

// ---- clipboard managers: each asks for every copy and keeps what it is given ----

// One of Debian 12's clipboard managers, as the bed runs it.
struct ManagerCase {
    const char* name;       // its program, and the name the status line gives it
    const char* arguments;  // separated by spaces; SESSION stands for a session name of its own
    const char* history;    // the folder of its home where it keeps its history
    const char* processes;  // the programs of its bed, helpers included, separated by spaces
    bool historyInMemory = false;      // written only when it ends; read through its command line
    const char* configFile = nullptr;  // of its home, written before it starts
    const char* config = nullptr;
};

const ManagerCase kManagers[] = {
    // History saved, and "restore empty" on: when the clipboard loses its owner it takes it
    // and serves its last item again.
    {"parcellite", "-n", ".local/share/parcellite", "parcellite", false,
     ".config/parcellite/parcelliterc",
     "[rc]\nuse_copy=true\nuse_primary=false\nsave_history=true\nrestore_empty=true\n"},
    // Keeps its history in zeitgeist, which the session bus starts for it.
    {"diodon", "", ".local/share/zeitgeist", "diodon zeitgeist-daemon zeitgeist-fts"},
    // Its settings come from xfconfd, which the session bus starts for it.
    {"xfce4-clipman", "", ".cache/xfce4/clipman", "xfce4-clipman xfconfd"},
    {"copyq", "-s SESSION", ".config", "copyq", true},
};

// Test failures name the case.
void PrintTo(const ManagerCase& manager, std::ostream* out) { *out << manager.name; }

// `text` as a program keeps it: UTF-8 (GTK) and UTF-16LE (Qt).
std::vector<QByteArray> textForms(std::string_view text) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QByteArray utf16;
    for (const QChar unit : decoded) {
        utf16.append(static_cast<char>(unit.unicode() & 0xFF));
        utf16.append(static_cast<char>(unit.unicode() >> 8));
    }
    return {bytes(text), utf16};
}

// What a search of the bed's memory found.
struct MemorySearch {
    std::size_t copies = 0;
    QStringList programs;   // the programs searched
    std::string byProgram;  // "diodon 0; zeitgeist-daemon 0; ": counts, for messages
};

// A manager in a home of its own, on a session bus of its own whose environment carries that
// home, so the helpers the bus starts for it keep their data there too. Every process of the
// bed has the home in its environment: that is how the searches and the end find them.
class ManagerTest : public CopyFlowTest, public ::testing::WithParamInterface<ManagerCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromUtf8(manager().name)).isEmpty())
            << manager().name << " (tests/support/deps.sh)";
        ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("runtime")));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (manager().configFile != nullptr) {
            const QString path = home.filePath(QString::fromUtf8(manager().configFile));
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
            QFile config(path);
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write(manager().config);
        }
        env = bedEnvironment();
        bus.setProcessEnvironment(env);
        bus.setStandardErrorFile(QProcess::nullDevice());
        bus.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"),
             QStringLiteral("--print-address=1"),
             QStringLiteral("--address=") + env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))});
        ASSERT_TRUE(bus.waitForReadyRead(5000)) << "the session bus did not start";
        running.setProcessEnvironment(env);
        running.setStandardOutputFile(QProcess::nullDevice());
        running.setStandardErrorFile(QProcess::nullDevice());
        ASSERT_TRUE(startReady()) << manager().name << " took no other program's text";
        // And the memory search sees where it keeps it.
        const MemorySearch seen = searchMemory(taken_);
        ASSERT_GT(seen.copies, 0u) << seen.byProgram;
    }
    void TearDown() override {
        stopBed();
        CopyFlowTest::TearDown();
    }

    static const ManagerCase& manager() { return GetParam(); }

    // The bed's environment: its home and folders, the display, its bus; nothing else of this
    // process's.
    QProcessEnvironment bedEnvironment() const {
        const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
        QProcessEnvironment bed;
        for (const QString& name :
             {QStringLiteral("PATH"), QStringLiteral("DISPLAY"), QStringLiteral("XAUTHORITY")}) {
            bed.insert(name, own.value(name));
        }
        bed.insert(QStringLiteral("HOME"), home.path());
        bed.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        bed.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
        bed.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral(".local/state")));
        bed.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
        bed.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        bed.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + home.filePath(QStringLiteral("bus")));
        bed.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        bed.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        bed.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));  // no accessibility bus
        return bed;
    }

    // Starts the manager and waits until it has taken another program's text into its
    // history. CopyQ's clipboard monitor is a process of its own, which reads the clipboard
    // once when it starts (and announces that before anyone listens) and from then on takes
    // a text only when it differs from the last one it saw: a text written before the
    // monitor runs goes unseen, and so would every later write of that same text. Each
    // attempt therefore writes a text of its own until one is taken. A manager that has
    // taken none in about 20 s is started again (CopyQ under a new session name); false when
    // none took anything.
    bool startReady() {
        for (int start = 0; start < 3; ++start) {
            session = QStringLiteral("quorlen%1-%2")
                          .arg(QCoreApplication::applicationPid())
                          .arg(++starts_);
            QStringList arguments =
                QString::fromUtf8(manager().arguments).split(' ', Qt::SkipEmptyParts);
            arguments.replaceInStrings(QStringLiteral("SESSION"), session);
            running.start(QString::fromUtf8(manager().name), arguments);
            if (!running.waitForStarted(5000)) return false;
            if (manager().historyInMemory) {
                spin(15000, [this] { return copyq({QStringLiteral("size")}).has_value(); });
            }
            for (int attempt = 0; attempt < 7; ++attempt) {
                const std::string text = ordinaryText();
                otherProgramWrites(text);
                spin(3000, [this, &text] { return took(text); });
                if (took(text)) {
                    taken_ = text;
                    return true;
                }
            }
            stopManager();
        }
        return false;
    }
    // A text another program copies, each one new.
    std::string ordinaryText() { return "an ordinary copy " + std::to_string(++written_); }

    // Ends the manager as its user would; it writes its history on the way out.
    void stopManager() {
        if (running.state() == QProcess::NotRunning) return;
        if (manager().historyInMemory) {
            copyq({QStringLiteral("exit")});
        } else {
            running.terminate();
        }
        if (!running.waitForFinished(5000)) {
            running.kill();
            running.waitForFinished(3000);
        }
    }
    // Ends every process of the bed, the bus and the helpers it started included.
    void stopBed() {
        stopManager();
        for (int round = 0; round < 50; ++round) {
            const auto left = bedProcesses();
            if (left.empty()) break;
            for (const auto& process : left) ::kill(process.first, round < 30 ? SIGTERM : SIGKILL);
            spin(100);
        }
        bus.waitForFinished(3000);
    }

    // The bed's processes, by id and program: those with its home in their environment.
    std::vector<std::pair<pid_t, QString>> bedProcesses() const {
        const QByteArray mark = "HOME=" + home.path().toUtf8();
        std::vector<std::pair<pid_t, QString>> found;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isProcess = false;
            const pid_t pid = entry.toInt(&isProcess);
            if (!isProcess || pid == QCoreApplication::applicationPid()) continue;
            QFile variables(QStringLiteral("/proc/%1/environ").arg(entry));
            if (!variables.open(QIODevice::ReadOnly)) continue;
            if (!variables.readAll().split('\0').contains(mark)) continue;
            found.emplace_back(
                pid, QFileInfo(QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget())
                         .fileName());
        }
        return found;
    }
    // Copies of `text` in the writable memory of the bed's processes; compared, never shown.
    MemorySearch searchMemory(std::string_view text) const {
        MaskedSecret masked;
        const std::vector<QByteArray> forms = textForms(text);
        auto mask = [](char c) {
            return static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ MaskedSecret::kMask);
        };
        for (const char c : forms[0]) masked.utf8.push_back(mask(c));
        for (const char c : forms[1]) masked.utf16.push_back(mask(c));
        MemorySearch search;
        for (const auto& [pid, program] : bedProcesses()) {
            const std::size_t copies = copiesInWritableMemory(masked, std::to_string(pid));
            search.copies += copies;
            search.programs << program;
            search.byProgram += program.toStdString() + " " + std::to_string(copies) + "; ";
        }
        return search;
    }
    // The files of `folder` (of the home) that hold `text`; compared, never shown.
    QStringList filesHolding(const char* folder, std::string_view text) const {
        const std::vector<QByteArray> forms = textForms(text);
        QStringList found;
        // Regular files only: parcellite keeps FIFOs in its folder, and opening one waits.
        QDirIterator files(home.filePath(QString::fromUtf8(folder)),
                           QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) continue;
            QByteArray content = file.readAll();
            if (content.contains(forms[0]) || content.contains(forms[1])) {
                found << QDir(home.path()).relativeFilePath(file.fileName());
            }
            content.fill('\0');
        }
        return found;
    }
    // Neither the bed's memory nor any file of its home holds the key.
    MemorySearch expectNothingKept(const char* when) const {
        SCOPED_TRACE(when);
        MemorySearch memory = searchMemory(kSecret);
        EXPECT_EQ(memory.copies, 0u) << "copies of the key: " << memory.byProgram;
        const QStringList files = filesHolding(".", kSecret);
        EXPECT_TRUE(files.isEmpty()) << "files holding the key: " << files.join(", ").toStdString();
        return memory;
    }
    // Whether the manager has taken `text` into its history.
    bool took(std::string_view text) {
        if (manager().historyInMemory) return itemIs(0, text);
        return !filesHolding(manager().history, text).isEmpty();
    }

    // The program quits within the copy's lifetime, once the manager has asked again.
    void quitHoldingACopy() {
        toolkit->setDelegate(controller.get());
        bool copied = false;
        QTimer::singleShot(200, qApp, [&] {
            controller->copyKey();
            copied = holdsSecret(readClipboard());
            spin(3000);
            toolkit->terminate();
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(15000);
        EXPECT_EQ(toolkit->run(), 0) << "the event loop did not end";
        EXPECT_TRUE(copied);
        EXPECT_FALSE(controller->clipboardGeneration);
    }

    // Runs `copyq -s SESSION ARGS`; its output, or nothing when it failed.
    std::optional<QByteArray> copyq(QStringList args) {
        QProcess client;
        client.setProcessEnvironment(env);
        client.setStandardErrorFile(QProcess::nullDevice());
        args.prepend(session);
        args.prepend(QStringLiteral("-s"));
        client.start(QStringLiteral("copyq"), args);
        QEventLoop loop;
        QObject::connect(&client, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        if (client.state() != QProcess::NotRunning) loop.exec();
        if (client.state() != QProcess::NotRunning) {
            client.kill();
            client.waitForFinished(3000);
            return std::nullopt;
        }
        if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0) {
            return std::nullopt;
        }
        return client.readAllStandardOutput();
    }
    // Whether CopyQ's history item `row` is `text`; compared, never shown.
    bool itemIs(int row, std::string_view text) {
        auto item = copyq({QStringLiteral("read"), QString::number(row)});
        if (!item) return false;
        const bool same = *item == bytes(text);
        item->fill('\0');
        return same;
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    QProcess bus;
    QProcess running;  // the manager
    QString session;
    std::string taken_;  // the text the manager took when it was ready
    int starts_ = 0;
    int written_ = 0;
};

TEST_P(ManagerTest, GetsNothingKeepsNothingAndIsNamed) {
    copy();
    // It has asked by now (parcellite twice a second), and was refused.
    spin(3000);
    const MemorySearch during = expectNothingKept("during the copy");
    for (const QString& program : QString::fromUtf8(manager().processes).split(' ')) {
        EXPECT_TRUE(during.programs.contains(program)) << program.toStdString() << " not searched";
    }
    EXPECT_TRUE(holdsSecret(readClipboard())) << "the owner's paste still gets the key";

    controller->clearClipboard();  // stands for the timer firing
    EXPECT_EQ(
        controller->status->stringValue(),
        "1 other program asked for the key and was refused (" + std::string(manager().name) + ").");
    // Nothing of the key to put back: parcellite and diodon serve their own last item.
    spin(2000);
    EXPECT_FALSE(holdsSecret(readClipboard()));
    EXPECT_FALSE(controller->clipboardFingerprint.has_value());  // no watch where none is needed
    expectNothingKept("after the clear");
    // It still takes copies: given the key, it would have kept it.
    const std::string later = ordinaryText();
    otherProgramWrites(later);
    spin(10000, [this, &later] { return took(later); });
    EXPECT_TRUE(took(later)) << "the manager stopped taking copies";

    quitHoldingACopy();
    spin(2000);
    EXPECT_FALSE(holdsSecret(readClipboard()));
    expectNothingKept("after the program quit");

    stopManager();
    EXPECT_FALSE(filesHolding(manager().history, later).isEmpty())
        << "its history files hold no text at all";
    expectNothingKept("after the manager ended");
}

INSTANTIATE_TEST_SUITE_P(Debian, ManagerTest, ::testing::ValuesIn(kManagers), [](const auto& test) {
    std::string name = test.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// Ending the program within the copy's lifetime, by terminate() or by a signal: the delegate
// runs inside the loop, the copy is gone from the X selection, and Qt owns no clipboard
// left to hand to a clipboard manager.
struct EndCase {
    const char* name;
    int signal;  // 0: terminate()
};

class EndTest : public CopyFlowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, EndingWithinTheLifetimeClears) {
    const int signal = GetParam().signal;
    if (signal != 0) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN) GTEST_SKIP() << "signal ignored by the caller";
    }
    toolkit->setDelegate(controller.get());
    bool copied = false;
    bool ranLaunch = false;
    // After the launch (the window and the list), a copy, then the end.
    QTimer::singleShot(200, qApp, [&] {
        ranLaunch = controller->window != nullptr;
        controller->copyKey();
        copied = holdsSecret(readClipboard());
        if (signal != 0) {
            ::raise(signal);
        } else {
            toolkit->terminate();
        }
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the event loop did not end";
        QCoreApplication::exit(1);
    });
    watchdog.start(10000);
    EXPECT_EQ(toolkit->run(), 0);
    watchdog.stop();
    EXPECT_TRUE(ranLaunch);
    EXPECT_TRUE(copied);
    EXPECT_FALSE(controller->clipboardGeneration);  // applicationWillTerminate ran
    EXPECT_FALSE(controller->clipboardTimer);
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_FALSE(holdsSecret(readClipboard()));
}

INSTANTIATE_TEST_SUITE_P(Ways, EndTest,
                         ::testing::Values(EndCase{"Terminate", 0}, EndCase{"SIGTERM", SIGTERM},
                                           EndCase{"SIGINT", SIGINT}, EndCase{"SIGHUP", SIGHUP}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorlen
