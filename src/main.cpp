#include <QApplication>

#include "platform.h"
#include "program.h"
#include "window_style.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    windows::InstallFontSubstitutes();
    const auto program = windows::StartProgram(users::platform::ExecutableFolder());
    if (!program) {
        return 0;
    }
    program->Show();
    return QApplication::exec();
}
