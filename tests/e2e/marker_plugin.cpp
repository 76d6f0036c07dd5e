// A plugin that only tells that it was loaded: loading it appends a line
// to the file USERS_ADMIN_TEST_MARKER names. Its metadata offers it as the
// platform theme "usersadminmarker", which Qt loads while the application
// is made when QT_QPA_PLATFORMTHEME asks for it; it is no theme, so Qt then
// goes on with its own.
#include <unistd.h>

#include <QObject>
#include <QtPlugin>
#include <cstdio>
#include <cstdlib>

namespace {

const bool kToldLoaded = [] {
    if (const char* file = std::getenv("USERS_ADMIN_TEST_MARKER")) {
        if (std::FILE* out = std::fopen(file, "a")) {
            std::fprintf(out, "loaded as uid %ld\n", static_cast<long>(::geteuid()));
            std::fclose(out);
        }
    }
    return true;
}();

}  // namespace

class MarkerPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE "marker_plugin.json")
};

#include "marker_plugin.moc"
