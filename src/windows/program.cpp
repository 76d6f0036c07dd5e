#include "program.h"

#include <QCoreApplication>

#include "about_window.h"
#include "account_window.h"
#include "character_window.h"
#include "main_window.h"
#include "messages.h"

namespace windows {

Program::Program(std::unique_ptr<users::platform::InstanceLock> lock, std::filesystem::path usersFolder,
                 std::vector<users::UserEntry> users)
    : lock_(std::move(lock)), usersFolder_(std::move(usersFolder)), users_(std::move(users)) {
    main_ = std::make_unique<MainWindow>(*this, users_);
}

Program::~Program() {
    ending_ = true;
    delete account_.data();
    delete character_.data();
    delete about_.data();
}

AccountWindow* Program::accountWindow() const { return account_.data(); }
CharacterWindow* Program::characterWindow() const { return character_.data(); }
AboutWindow* Program::aboutWindow() const { return about_.data(); }

void Program::Show() { main_->ShowFirstTime(); }

void Program::LoadUser(std::optional<std::size_t> chosen) {
    if (!chosen || *chosen >= users_.size()) {
        ShowMessage(SelectUserMessage());
        return;
    }
    if (account_ && account_->Binding().index == *chosen) {
        BringToFront(account_);
        return;
    }
    const users::UserEntry& entry = users_[*chosen];
    auto document = std::make_shared<users::UserDocument>(users::UserFile(usersFolder_, entry), entry.name);
    const users::Status status = document->LoadAccount();
    if (!status) {
        ShowMessage(ReadFailedMessage(QString::fromStdString(entry.name), QString::fromStdString(status.reason)));
        return;
    }
    if (account_) {
        // Another user now: the open windows must not write into that file.
        account_->close();
    }
    account_ = new AccountWindow(*this, UserBinding{std::move(document), QString::fromStdString(entry.name), *chosen});
    account_->Open();
}

void Program::ShowAbout() {
    if (!about_) {
        about_ = new AboutWindow(*this);
    }
    BringToFront(about_);
}

void Program::OpenCharacter(const UserBinding& user, users::CharacterSlot slot, const QString& caption) {
    const users::Status status = user.document->LoadSlot(slot);
    if (!status) {
        ShowMessage(ReadFailedMessage(user.entry, QString::fromStdString(status.reason)));
        return;
    }
    if (!character_) {
        character_ = new CharacterWindow(*this);
    }
    character_->OpenCharacterWindow(user, caption);
}

void Program::CloseCharacter() {
    if (character_) {
        character_->close();
    }
}

void Program::EndAtOnce() {
    ending_ = true;
    for (QWidget* window : {static_cast<QWidget*>(account_.data()), static_cast<QWidget*>(character_.data()),
                            static_cast<QWidget*>(about_.data()), static_cast<QWidget*>(main_.get())}) {
        if (window != nullptr) {
            window->hide();
        }
    }
    QCoreApplication::exit(0);
}

void Program::WindowClosed(QWidget* window) {
    if (window == account_) {
        account_ = nullptr;
    } else if (window == character_) {
        character_ = nullptr;
    } else if (window == about_) {
        about_ = nullptr;
    }
    window->deleteLater();
}

EarlyUserList::EarlyUserList(const std::filesystem::path& programFolder)
    : users_(std::async(std::launch::async, [programFolder] { return users::ListUsers(programFolder); })) {}

std::vector<users::UserEntry> EarlyUserList::Take() { return users_.get(); }

std::unique_ptr<Program> StartProgram(const std::filesystem::path& programFolder,
                                      const std::optional<std::filesystem::path>& lockFolder, EarlyUserList* early) {
    users::UserLister listUsers;
    if (early != nullptr) {
        listUsers = [early] { return early->Take(); };
    }
    users::StartUpResult start = users::StartUp(programFolder, lockFolder, listUsers);
    switch (start.refusal) {
        case users::StartUpRefusal::AnotherCopy:
            ShowMessage(AnotherCopyMessage());
            return nullptr;
        case users::StartUpRefusal::NoInstanceLock:
            ShowMessage(NoInstanceLockMessage(QString::fromStdString(start.reason)));
            return nullptr;
        case users::StartUpRefusal::NoUsersFolder:
            ShowMessage(NoUsersFolderMessage());
            return nullptr;
        case users::StartUpRefusal::None:
            break;
    }
    return std::make_unique<Program>(std::move(start.lock), std::move(start.usersFolder), std::move(start.users));
}

void BringToFront(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace windows
