// The account window: one user's account and the three character slots.
#pragma once

#include <QWidget>
#include <array>
#include <functional>

#include "file_watch.h"
#include "program.h"

class QCheckBox;
class QLabel;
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

    // The boxes hold values not yet saved.
    [[nodiscard]] bool HasUnsavedEdits() const;
    // Saves the boxes, then tells `done` whether the save was made.
    void Save(std::function<void(bool saved)> done = {});
    // Closes without asking about unsaved edits: they were dealt with.
    void CloseAsked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct SlotButtons {
        QPushButton* open = nullptr;
        QPushButton* clear = nullptr;
    };

    void FillBoxes();
    void ShowField(std::size_t field);
    [[nodiscard]] users::AccountInfo Boxes() const;
    // The user file may have changed: the boxes not edited follow it.
    void FileChanged();
    // The boxes' field `field` goes back to what it started from, then
    // follows the file as a box not edited does.
    void TakeFileValue(std::size_t field);
    // A read of the file failed (`refresh`), or none did (nullptr): the
    // slots wait while the file is gone or unreadable, and the window says so.
    void ShowFileTrouble(const users::Refresh* refresh);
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
    QLabel* saveStatus_ = nullptr;
    QLabel* fileState_ = nullptr;
    bool fileTrouble_ = false;  // the last read failed: the slots wait
    bool secondLook_ = false;   // the file looked empty, gone or unreadable once
    WindowWork work_;
    FileWatch* watch_ = nullptr;
    bool asked_ = false;  // the close asks nothing more
};

}  // namespace windows
