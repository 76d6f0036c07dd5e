// The start window: the user list, "Load", "Exit" and "About".
#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "startup.h"

class QComboBox;
class QCompleter;
class QLabel;
class QLineEdit;
class QPushButton;

namespace windows {

class Program;
class UserIndex;
class UserMatches;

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
    // The search field: the users whose login or e-mail holds its text.
    void AddSearch(const std::vector<users::UserEntry>& users);
    void ShowFound(bool popUp);
    void ChooseFound(int match);

    Program& program_;
    QComboBox* combo_ = nullptr;
    QPushButton* load_ = nullptr;
    UserIndex* index_ = nullptr;
    QLineEdit* find_ = nullptr;
    QLabel* found_ = nullptr;
    UserMatches* matches_ = nullptr;
    QCompleter* completer_ = nullptr;
    bool offerPending_ = false;  // a text was typed whose matches have not been offered yet
};

}  // namespace windows
