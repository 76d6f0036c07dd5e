// The account window: one user's account and the three character slots.
#pragma once

#include <QWidget>
#include <array>

#include "program.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace windows {

class AccountWindow : public QWidget {
    Q_OBJECT
public:
    AccountWindow(Program& program, UserBinding user);

    [[nodiscard]] const UserBinding& Binding() const { return user_; }

    // Puts the account its document loaded into the controls and shows the window.
    void Open();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct SlotButtons {
        QPushButton* open = nullptr;
        QPushButton* clear = nullptr;
    };

    void FillBoxes();
    void Save();
    void ClearSlot(users::CharacterSlot slot);
    void ShowCleared(users::CharacterSlot slot, const QString& caption, const users::ClearOutcome& outcome);
    void ShowSlot(users::CharacterSlot slot);
    void ShowSlotEmpty(users::CharacterSlot slot);
    // The end of a save or clear: a close that waited for it is done now.
    void FinishWork();

    Program& program_;
    UserBinding user_;
    QLineEdit* login_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* group_ = nullptr;
    QCheckBox* ban_ = nullptr;
    std::array<SlotButtons, 3> slots_;
    WindowWork work_;
};

}  // namespace windows
