#include <QApplication>

#include "journal.h"
#include "launch.h"
#include "program.h"
#include "window_style.h"

int main(int argc, char* argv[]) {
    // Settled before Qt starts: the server folder, the plugins Qt may load
    // and whether this copy may start at all.
    windows::Launch launch(argc, argv);
    QApplication app(argc, argv);
    if (launch.Refused(argc, argv)) {
        return 1;  // and said why
    }
    // Each save of a window is a change of its own in the journal.
    users::journal::Start("users_admin " USERS_ADMIN_VERSION, users::journal::Grouping::EachSave);
    windows::InstallFontSubstitutes();
    const auto program = windows::StartProgram(launch.ServerFolder(), std::nullopt, launch.EarlyList());
    if (!program) {
        return 1;  // refused to start, and said why
    }
    program->Show();
    return QApplication::exec();
}
