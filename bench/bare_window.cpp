// The references for bench/launch: a bare Qt 6 Widgets window of the program's window's size,
// titled so that the bench can see it mapped, and nothing else; with --texts, the same window
// holding what the program's window shows (its texts, the pop-up and the three buttons), laid
// out by Qt alone: what the toolkit itself costs for that content.
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

namespace {

void addTexts(QWidget& window) {
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    auto* heading = new QLabel(QStringLiteral("Your most powerful keys stay on this computer."));
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPixelSize(18);
    heading->setFont(bold);
    column->addWidget(heading);
    auto* explanation = new QLabel(QStringLiteral(
        "Stored in this device\u2019s protected keyring, not Quorlen\u2019s servers. Each copy "
        "requires system authentication. There is no agent access, cloud sync, or recovery on "
        "a replacement device. Keep an independent recovery copy."));
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    column->addWidget(new QComboBox);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    for (const char* title : {"Add a key", "Copy for 20 seconds", "Delete\u2026"}) {
        row->addWidget(new QPushButton(QString::fromUtf8(title)));
    }
    row->addStretch();
    column->addLayout(row);
    auto* warning = new QLabel(QStringLiteral(
        "Copy only when necessary: other apps can read the clipboard. Never paste a master key "
        "into an AI conversation. Give agents separate, restricted keys instead. This preview "
        "still requires independent security review."));
    warning->setWordWrap(true);
    column->addWidget(warning);
    auto* status = new QLabel(QStringLiteral("No keys stored here."));
    status->setWordWrap(true);
    column->addWidget(status);
    column->addStretch();
}

}  // namespace

int main(int argc, char** argv) {
    const bool texts = argc > 1 && std::strcmp(argv[1], "--texts") == 0;
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.setFixedSize(570, 400);
    if (texts) addTexts(window);
    window.show();
    return QApplication::exec();
}
