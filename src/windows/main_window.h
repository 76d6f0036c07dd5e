// The start window: the user list, "Load", "Exit" and "About".
#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "startup.h"

class QComboBox;
class QPushButton;

namespace windows {

class Program;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // The list shows `users` without a copy: they must outlive the window.
    MainWindow(Program& program, const std::vector<users::UserEntry>& users);

    // The position of the chosen entry in the list, if one is chosen.
    [[nodiscard]] std::optional<std::size_t> ChosenIndex() const;
    void ShowFirstTime();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void AskToExit();

    Program& program_;
    QComboBox* combo_ = nullptr;
    QPushButton* load_ = nullptr;
};

}  // namespace windows
