// The character window: the 26 values of one slot.
#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <optional>

#include "file_watch.h"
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

    // The user whose slot is shown; only once one is.
    [[nodiscard]] const UserBinding& Binding() const { return *user_; }
    // The name of the character shown, as the file held it.
    [[nodiscard]] QString Shown() const;

    // The boxes hold values not yet saved, which a save could still store.
    [[nodiscard]] bool HasUnsavedEdits() const;
    // Saves the boxes, then tells `done` whether the save was made.
    void Save(std::function<void(bool saved)> done = {});
    // Closes without asking about unsaved edits: they were dealt with.
    void CloseAsked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Why the slot no longer holds the character shown.
    struct Loss {
        bool gone = false;    // the user file no longer exists
        // Else what the slot holds now, empty for none; the name shown when
        // a character of that name was put there since.
        std::string nowName;
        friend bool operator==(const Loss&, const Loss&) = default;
    };

    void FillBoxes();
    void ShowField(std::size_t field);
    [[nodiscard]] users::CharacterRecord Boxes() const;
    // The user file may have changed: the boxes not edited follow it, as
    // long as the slot holds the character shown.
    void FileChanged();
    // The window shows the loss on itself; its box waits until the window
    // is next used, so that it takes no keys meant for another window.
    void NoteLoss();
    void ShowTaken(const users::Refresh& refresh);
    void ShowLoss();
    [[nodiscard]] QString Section() const;
    // The box `field` goes back to what it started from, then follows the
    // file as a box not edited does.
    void TakeFileValue(std::size_t field);

    Program& program_;
    std::optional<UserBinding> user_;
    QLabel* heading_ = nullptr;
    QLabel* shownSection_ = nullptr;  // "T": the section of the slot shown
    QLabel* lossNotice_ = nullptr;    // shown once the slot no longer holds the character
    QString caption_;                 // the slot button's caption it opened with
    QLabel* saveStatus_ = nullptr;
    std::array<QLineEdit*, 26> boxes_{};  // in the order the slot is read
    WindowWork save_;
    FileWatch* watch_ = nullptr;
    // Set once the slot was seen holding another character, or none, or the
    // file gone: the window saves nothing into it until it is opened again.
    // A character of the same name put there later, or a file put back, is
    // not the character it opened with.
    std::optional<Loss> lost_;
    std::optional<Loss> suspect_;  // seen once; said when a second read agrees
    bool lossUnseen_ = false;      // its box is still owed
    bool asked_ = false;           // the close asks nothing more
};

}  // namespace windows
