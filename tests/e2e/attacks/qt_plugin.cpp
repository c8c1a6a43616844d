// A Qt generic plugin ("quorlen-marker") that leaves a marker file the moment it is loaded.
// Qt reads the metadata moc writes before it loads a plugin, so this is a real one.
//   moc qt_plugin.cpp -o qt_plugin.moc && c++ -shared -fPIC ... qt_plugin.cpp
// The marker's path comes from QUORLEN_ATTACK_MARKER.
#include <QtGui/QGenericPlugin>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void loaded() {
    if (const char* marker = getenv("QUORLEN_ATTACK_MARKER")) {
        int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) close(fd);
    }
}

class MarkerPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "qt_plugin.json")

  public:
    QObject* create(const QString&, const QString&) override { return nullptr; }
};

#include "qt_plugin.moc"
