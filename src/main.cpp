#include <QApplication>

#include "platform.h"
#include "program.h"
#include "window_style.h"

int main(int argc, char* argv[]) {
    const std::filesystem::path folder = users::platform::ExecutableFolder();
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
