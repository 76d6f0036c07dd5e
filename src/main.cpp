#include <QApplication>

#include "journal.h"
#include "program.h"
#include "startup.h"
#include "window_style.h"

int main(int argc, char* argv[]) {
    const std::filesystem::path folder = users::ProgramFolder();
    // A large users folder is read while the windowing system starts.
    windows::EarlyUserList early(folder);
    QApplication app(argc, argv);
    // Each save of a window is a change of its own in the journal.
    users::journal::Start("users_admin " USERS_ADMIN_VERSION, users::journal::Grouping::EachSave);
    windows::InstallFontSubstitutes();
    const auto program = windows::StartProgram(folder, std::nullopt, &early);
    if (!program) {
        return 1;  // refused to start, and said why
    }
    program->Show();
    return QApplication::exec();
}
