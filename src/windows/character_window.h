// The character window: the 26 values of one slot.
#pragma once

#include <QWidget>
#include <array>
#include <optional>

#include "program.h"

class QLabel;
class QLineEdit;

namespace windows {

class CharacterWindow : public QWidget {
    Q_OBJECT
public:
    explicit CharacterWindow(Program& program);

    // Shows the slot that `user`'s document just loaded; `caption` is the
    // slot button's caption, the character's name.
    void OpenCharacterWindow(const UserBinding& user, const QString& caption);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Save();
    void FillBoxes();

    Program& program_;
    std::optional<UserBinding> user_;
    QLabel* heading_ = nullptr;
    QLabel* shownSection_ = nullptr;  // "T": the section of the slot shown
    std::array<QLineEdit*, 26> boxes_{};  // in the order the slot is read
    WindowWork save_;
};

}  // namespace windows
