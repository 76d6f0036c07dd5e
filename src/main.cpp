#include <QApplication>

#include "program.h"
#include "startup.h"
#include "window_style.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    windows::InstallFontSubstitutes();
    const auto program = windows::StartProgram(users::ProgramFolder());
    if (!program) {
        return 0;
    }
    program->Show();
    return QApplication::exec();
}
