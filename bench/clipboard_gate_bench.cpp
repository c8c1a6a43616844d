// Times a read of the clipboard by another X client while the program serves a copy, with the
// selection gate deciding each request, against the same process serving a plain copy of the
// same text through the toolkit alone (the gate then lets every request by untouched).
// The reader is a thread with a connection of its own: "focused" reads from a window that
// holds the input focus (served), "unfocused" from a window of a client without it (refused).
//   clipboard_gate_bench ROUNDS READS   (on an X display, platform xcb)
// Prints one line per round and kind: "<kind> <median microseconds per read> <reads served>".
#include <xcb/xcb.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/clipboard/qt_pasteboard.h"
#include "platform/pasteboard.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bench value of a key's size; not a secret.
constexpr std::string_view kText = "bench-clipboard-value-0123456789-abcdefghij";

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    xcb_atom_t value = XCB_ATOM_NONE;
    if (reply != nullptr) value = reply->atom;
    std::free(reply);
    return value;
}

// One X client with a small window of its own, mapped and viewable.
struct Client {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;

    bool open() {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection) != 0) return false;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 4, 4, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection, window);
        xcb_flush(connection);
        while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
            const bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE;
            std::free(event);
            if (exposed) return true;
        }
        return false;
    }
    // Takes the input focus, and returns once the server has done it.
    void focus() {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    ~Client() {
        if (connection != nullptr) xcb_disconnect(connection);
    }
};

// One whole read: the request, the owner's answer and, when served, the text. True when served.
bool readOnce(Client& reader, xcb_atom_t clipboard, xcb_atom_t target, xcb_atom_t property) {
    xcb_convert_selection(reader.connection, reader.window, clipboard, target, property,
                          XCB_CURRENT_TIME);
    xcb_flush(reader.connection);
    xcb_atom_t got = XCB_ATOM_NONE;
    while (xcb_generic_event_t* event = xcb_wait_for_event(reader.connection)) {
        const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        if (notify) got = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
        std::free(event);
        if (notify) break;
    }
    if (got == XCB_ATOM_NONE) return false;
    auto* reply = xcb_get_property_reply(
        reader.connection,
        xcb_get_property(reader.connection, 1, reader.window, property, XCB_ATOM_ANY, 0, 4096),
        nullptr);
    const bool served =
        reply != nullptr && xcb_get_property_value_length(reply) == static_cast<int>(kText.size());
    std::free(reply);
    return served;
}

long medianMicroseconds(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: clipboard_gate_bench ROUNDS READS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int reads = std::atoi(argv[2]);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    quorlen::QtPasteboard pasteboard;

    // Runs `step` on the toolkit's thread and waits for it.
    auto onMain = [&app](const std::function<void()>& step) {
        QMetaObject::invokeMethod(&app, step, Qt::BlockingQueuedConnection);
    };
    int status = 0;
    std::thread bench([&] {
        Client reader;
        Client other;
        if (!reader.open() || !other.open()) {
            status = 1;
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit);
            return;
        }
        const xcb_atom_t clipboard = intern(reader.connection, "CLIPBOARD");
        const xcb_atom_t target = intern(reader.connection, "UTF8_STRING");
        const xcb_atom_t property = intern(reader.connection, "BENCH_READ");
        auto measure = [&](const char* kind, bool focused) {
            (focused ? reader : other).focus();
            std::vector<long> times;
            int served = 0;
            for (int i = 0; i < reads; ++i) {
                const auto start = Clock::now();
                served += readOnce(reader, clipboard, target, property) ? 1 : 0;
                times.push_back(static_cast<long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                        .count()));
            }
            std::printf("%s %ld %d\n", kind, medianMicroseconds(times), served);
            std::fflush(stdout);
        };
        for (int round = 0; round < rounds; ++round) {
            // The toolkit alone serves a plain copy of the same text: the reference.
            onMain([] {
                auto* mime = new QMimeData;
                mime->setText(QString::fromUtf8(kText.data(), static_cast<int>(kText.size())));
                QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
            });
            measure("plain", true);
            // The program's copy, through the gate.
            onMain([&pasteboard] {
                quorlen::PasteboardItem item;
                item.setString(kText, quorlen::NSPasteboardTypeString);
                std::vector<quorlen::PasteboardItem> items;
                items.push_back(std::move(item));
                pasteboard.writeObjects(std::move(items));
            });
            measure("focused", true);
            measure("unfocused", false);
            onMain([&pasteboard] { pasteboard.clearContents(); });
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit);
    });
    app.exec();
    bench.join();
    return status;
}
