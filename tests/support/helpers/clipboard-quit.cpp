// Quits as the program does, with something of its own on the clipboard: the clipboard tier
// runs it beside a clipboard manager that asks for the clipboard when its owner quits
// (xfce4-clipman) and checks that the quit does not wait for it.
//
//   quorlen-clipboard-quit key|empty
//
// "key" quits with a copied key still on the clipboard, "empty" with the empty text the
// program holds after a clipboard manager served a key again. Prints the seconds from the
// quit to the end of the application object.
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/clipboard/qt_pasteboard.h"
#include "platform/pasteboard.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s key|empty\n", argv[0]);
        return 2;
    }
    const bool empty = std::string_view(argv[1]) == "empty";
    std::chrono::steady_clock::time_point quitAt;
    {
        QGuiApplication application(argc, argv);
        quorlen::QtPasteboard pasteboard;
        quorlen::PasteboardItem item;
        item.setString("quit-probe-key", quorlen::NSPasteboardTypeString);
        item.setData({}, quorlen::kConcealedType);
        std::vector<quorlen::PasteboardItem> items;
        items.push_back(std::move(item));
        if (!pasteboard.writeObjects(std::move(items))) return 1;
        if (empty && !pasteboard.holdEmpty()) return 1;
        QTimer::singleShot(500, &application, [&] {
            quitAt = std::chrono::steady_clock::now();
            QCoreApplication::quit();
        });
        QGuiApplication::exec();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - quitAt;
    std::printf("%.3f\n", took.count());
    return 0;
}
