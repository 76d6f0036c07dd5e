#include <QApplication>

#include "program.h"
#include "startup.h"
#include "window_style.h"

int main(int argc, char* argv[]) {
    const std::filesystem::path folder = users::ProgramFolder();
    // A large users folder is read while the windowing system starts.
    windows::EarlyUserList early(folder);
    QApplication app(argc, argv);
    windows::InstallFontSubstitutes();
    const auto program = windows::StartProgram(folder, std::nullopt, &early);
    if (!program) {
        return 0;
    }
    program->Show();
    return QApplication::exec();
}
