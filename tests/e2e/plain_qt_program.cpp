// A Qt program with none of the windows' start-up: it loads the plugins and
// reads the qt.conf that Qt finds by itself, and ends once its application
// is made. It shows that what a test plants would be loaded.
#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    return 0;
}
