#include "main_window.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QAccessible>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <utility>
#include <vector>

#include "messages.h"
#include "pictures.h"
#include "program.h"
#include "user_index.h"
#include "window_style.h"

namespace windows {
namespace {

// Rows of the list, as half-open ranges [first, second).
using RowRanges = std::vector<std::pair<int, int>>;

// The list's rows: the program's user entries, shown without a copy.
class UserNames final : public QAbstractListModel {
public:
    UserNames(const std::vector<users::UserEntry>& users, QObject* parent) : QAbstractListModel(parent), users_(users) {}

    [[nodiscard]] const std::vector<users::UserEntry>& Users() const { return users_; }

    // While set, only these rows have an index (see UserList::showPopup).
    void LimitTo(const RowRanges* rows) { limit_ = rows; }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(users_.size());
    }

    [[nodiscard]] QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override {
        if (limit_ != nullptr && std::none_of(limit_->begin(), limit_->end(), [row](const std::pair<int, int>& r) {
                return row >= r.first && row < r.second;
            })) {
            return {};
        }
        return QAbstractListModel::index(row, column, parent);
    }

    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || static_cast<std::size_t>(index.row()) >= users_.size() ||
            (role != Qt::DisplayRole && role != Qt::EditRole)) {
            return {};
        }
        return QString::fromStdString(users_[static_cast<std::size_t>(index.row())].name);
    }

    // The flags QComboBox gave its own items, so that the popup and screen
    // readers treat the entries as they did.
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex&) const override {
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemIsDragEnabled |
               Qt::ItemIsDropEnabled;
    }

private:
    const std::vector<users::UserEntry>& users_;
    const RowRanges* limit_ = nullptr;
};

// The drop-down list of users. Opening it costs the rows on screen, not all
// of them.
class UserList final : public QComboBox {
public:
    explicit UserList(QWidget* parent) : QComboBox(parent) {}

    void SetUsers(const std::vector<users::UserEntry>& users) {
        // Every row as high as the first: the popup's layout measures one
        // row instead of each.
        if (auto* list = qobject_cast<QListView*>(view())) {
            list->setUniformItemSizes(true);
        }
        names_ = new UserNames(users, this);
        setModel(names_);
        widestFor_ = QFont();
        widest_.clear();
    }

    // QComboBox sizes its popup by asking every row for its rectangle and
    // measuring every row's text (half a second at 100,000 rows). The popup
    // is never higher than the screen, so the rows that fill a screen from
    // the top and around the current rows give the same height, and the
    // widest names give the same width; the model hides the other rows while
    // the base class measures.
    void showPopup() override {
        const int count = names_ != nullptr ? names_->rowCount() : 0;
        if (count == 0 || QAccessible::isActive()) {
            // A screen reader may walk the rows while the popup opens.
            QComboBox::showPopup();
            return;
        }
        // Also lays out a list whose layout is pending, while every row has
        // its index.
        const int rowHeight = view()->visualRect(names_->index(0, 0)).height();
        if (rowHeight <= 0) {
            QComboBox::showPopup();
            return;
        }
        int screenHeight = 0;
        for (const QScreen* screen : QGuiApplication::screens()) {
            screenHeight = std::max(screenHeight, screen->geometry().height());
        }
        const int screenRows = screenHeight / rowHeight + 2;
        const auto around = [&](int row) {
            return std::pair<int, int>(std::max(0, row - screenRows), std::min(count, row + screenRows + 1));
        };
        // The last row stands for them all when the list lays out its rows.
        RowRanges rows = {{0, std::min(count, screenRows)}, {count - 1, count}};
        for (const int current : {currentIndex(), view()->currentIndex().row()}) {
            if (current >= 0) {
                rows.push_back(around(current));
            }
        }
        for (const int row : WidestRows()) {
            rows.emplace_back(row, row + 1);
        }
        names_->LimitTo(&rows);
        const struct Unlimit {
            UserNames* names;
            ~Unlimit() { names->LimitTo(nullptr); }
        } unlimit{names_};
        QComboBox::showPopup();
    }

private:
    // The rows whose names are widest by the sum of their characters'
    // advances: a table look-up per character, where measuring a name lays
    // out its text. Kerning and shaping move a width by a pixel or two, so a
    // few are kept, and the base class measures those exactly.
    const std::vector<int>& WidestRows() {
        constexpr std::size_t kKept = 8;
        if (!widest_.empty() && widestFor_ == font()) {
            return widest_;
        }
        widestFor_ = font();
        const QFontMetrics metrics = fontMetrics();
        std::vector<int> advance(0x10000, -1);
        const auto advanceOf = [&](char16_t c) {
            int& a = advance[c];
            if (a < 0) {
                a = metrics.horizontalAdvance(QChar(c));
            }
            return a;
        };
        std::vector<std::pair<int, int>> best;  // (width, row), widest first
        const std::vector<users::UserEntry>& users = names_->Users();
        for (std::size_t row = 0; row < users.size(); ++row) {
            const std::string& name = users[row].name;
            int width = 0;
            if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                for (const char c : name) {
                    width += advanceOf(static_cast<char16_t>(c));
                }
            } else {
                for (const QChar c : QString::fromStdString(name)) {
                    width += advanceOf(c.unicode());
                }
            }
            if (best.size() < kKept || width > best.back().first) {
                const auto at =
                    std::find_if(best.begin(), best.end(), [width](const auto& b) { return b.first < width; });
                best.insert(at, {width, static_cast<int>(row)});
                if (best.size() > kKept) {
                    best.pop_back();
                }
            }
        }
        widest_.clear();
        for (const auto& b : best) {
            widest_.push_back(b.second);
        }
        return widest_;
    }

    UserNames* names_ = nullptr;
    QFont widestFor_;
    std::vector<int> widest_;
};

}  // namespace

// The users the search field found, in the list's order: entry, login and
// e-mail on each row.
class UserMatches final : public QAbstractListModel {
public:
    UserMatches(const std::vector<users::UserEntry>& users, const users::AccountSearch& search, QObject* parent)
        : QAbstractListModel(parent), users_(users), search_(search) {}

    void Find(const QString& text) {
        beginResetModel();
        rows_ = search_.Find(text.toStdString());
        endResetModel();
    }
    [[nodiscard]] std::size_t Count() const { return rows_.size(); }
    [[nodiscard]] std::size_t RowOf(int match) const { return rows_[static_cast<std::size_t>(match)]; }
    // Where list row `row` is among the matches; the first match when it is none of them.
    [[nodiscard]] int PositionOf(std::optional<std::size_t> row) const {
        const auto at = row ? std::lower_bound(rows_.begin(), rows_.end(), *row) : rows_.end();
        return at != rows_.end() && *at == *row ? static_cast<int>(at - rows_.begin()) : 0;
    }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) {
            return {};
        }
        const std::size_t row = RowOf(index.row());
        return QStringLiteral("%1: %2, %3")
            .arg(QString::fromStdString(users_[row].name), QString::fromStdString(search_.Login(row)),
                 QString::fromStdString(search_.Email(row)));
    }

private:
    const std::vector<users::UserEntry>& users_;
    const users::AccountSearch& search_;
    std::vector<std::size_t> rows_;
};

MainWindow::MainWindow(Program& program, const std::vector<users::UserEntry>& users)
    : QWidget(nullptr), program_(program) {
    SetUpWindow(this, QStringLiteral("Form1"), QStringLiteral("Marvok -  Administration of Users "), 5250, 1650,
                Frame::Main);
    setWindowIcon(ProgramIcon());

    AddHeading(this, QStringLiteral("Label2"), QStringLiteral("Marvok - Administration of Users Lumora"),
               {240, 120, 4815, 375}, 9.75, HeadingFit::Fixed);
    AddLabel(this, QStringLiteral("Label1"), QStringLiteral("Select the user :"), {120, 720, 1935, 255});

    auto* list = new UserList(this);
    combo_ = list;
    combo_->setObjectName(QStringLiteral("Combo1"));
    combo_->setEditable(false);
    combo_->setToolTip(QStringLiteral("Select the User"));
    combo_->setAccessibleName(AccessibleNameFor(QStringLiteral("Select the user :")));
    list->SetUsers(users);
    combo_->setCurrentIndex(-1);
    Place(combo_, {1440, 720, 2295, 315});
    combo_->raise();

    load_ = AddButton(this, QStringLiteral("Command1"), QStringLiteral("Load"), {120, 1200, 1215, 375},
                      QStringLiteral("Charging Information User"));
    QPushButton* exit = AddButton(this, QStringLiteral("Command2"), QStringLiteral("Exit"), {3960, 1320, 1215, 255},
                                  QStringLiteral("Exit"));
    QPushButton* about = AddButton(this, QStringLiteral("Command3"), QStringLiteral("About"), {3960, 1080, 1215, 255});

    AddSearch(users);

    SetTabChain({load_, combo_, find_, exit, about});

    connect(load_, &QPushButton::clicked, this, [this] { program_.LoadUser(ChosenIndex()); });
    connect(exit, &QPushButton::clicked, this, [this] { AskToExit(); });
    connect(about, &QPushButton::clicked, this, [this] { program_.ShowAbout(); });
}

std::optional<std::size_t> MainWindow::ChosenIndex() const {
    const int index = combo_->currentIndex();
    return index < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(index));
}

void MainWindow::ShowFirstTime() {
    show();
    load_->setFocus(Qt::OtherFocusReason);
    // The files are read once the event loop runs and the window is drawn,
    // never before.
    QTimer::singleShot(0, index_, &UserIndex::Start);
    ShowFound(false);
}

// Beneath the drop-down, in the room between "Load" and "About"; the count
// beside the drop-down, where the window had nothing. The window keeps its size.
void MainWindow::AddSearch(const std::vector<users::UserEntry>& users) {
    index_ = new UserIndex(program_.UsersFolder(), users, this);
    find_ = new QLineEdit(this);
    find_->setObjectName(QStringLiteral("FindUser"));
    find_->setAccessibleName(QStringLiteral("Find a user by login or e-mail"));
    Place(find_, {1440, 1230, 2295, 315});
    found_ = AddLabel(this, QStringLiteral("FoundUsers"), QString(), {3840, 765, 1335, 255});

    matches_ = new UserMatches(users, index_->Search(), this);
    completer_ = new QCompleter(matches_, this);
    completer_->setWidget(find_);
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setMaxVisibleItems(12);
    if (auto* list = qobject_cast<QListView*>(completer_->popup())) {
        list->setUniformItemSizes(true);  // a popup of 100,000 matches measures one row
    }
    connect(completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this,
            [this](const QModelIndex& index) { ChooseFound(index.row()); });
    connect(find_, &QLineEdit::textEdited, this, [this] {
        offerPending_ = true;
        ShowFound(true);
    });
    connect(find_, &QLineEdit::returnPressed, this, [this] {
        if (matches_->Count() > 0) {
            ChooseFound(0);
        }
    });
    // The index grew or followed the server: the matches follow it. Their
    // popup opens by itself only for a text typed while nothing was found
    // yet, never over a choice made or a field left.
    connect(index_, &UserIndex::Changed, this, [this] { ShowFound(offerPending_ && find_->hasFocus()); });
}

void MainWindow::ShowFound(bool popUp) {
    // "1,500": grouped, and the same whatever the system's language.
    QLocale locale = QLocale::c();
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    const QString users = locale.toString(static_cast<qulonglong>(program_.UserCount()));
    const bool complete = index_->Complete();
    const QString reading = QStringLiteral("Still reading the users' files: %1 of %2 read.")
                                .arg(locale.toString(static_cast<qulonglong>(index_->ReadOnce())), users);
    find_->setPlaceholderText(complete ? QStringLiteral("Login or e-mail") : QStringLiteral("Reading the users..."));
    find_->setToolTip(complete ? QStringLiteral("Find a user by login or e-mail (any part of it, case ignored)")
                               : reading);
    QAbstractItemView* popup = completer_->popup();
    const bool shown = popup->isVisible();
    const QModelIndex current = popup->currentIndex();
    const std::optional<std::size_t> currentRow =
        shown && current.isValid() ? std::optional<std::size_t>(matches_->RowOf(current.row())) : std::nullopt;
    matches_->Find(find_->text());
    const QString count = locale.toString(static_cast<qulonglong>(matches_->Count()));
    if (find_->text().isEmpty()) {
        found_->setText(complete ? QString() : QStringLiteral("reading..."));
    } else if (complete) {
        found_->setText(matches_->Count() == 0 ? QStringLiteral("none found") : count + QStringLiteral(" found"));
    } else {
        found_->setText(count + QStringLiteral(" so far..."));
    }
    found_->setToolTip(complete ? found_->text() : reading);
    if (matches_->Count() == 0) {
        popup->hide();
        return;
    }
    if (popUp || shown) {
        offerPending_ = false;
        completer_->complete();
        // The match the administrator had moved to stays current; else the first.
        popup->setCurrentIndex(completer_->completionModel()->index(matches_->PositionOf(currentRow), 0));
    }
}

void MainWindow::ChooseFound(int match) {
    if (match < 0 || static_cast<std::size_t>(match) >= matches_->Count()) {
        return;
    }
    offerPending_ = false;
    completer_->popup()->hide();
    combo_->setCurrentIndex(static_cast<int>(matches_->RowOf(match)));
}

void MainWindow::AskToExit() { program_.AskToExit(this); }

void MainWindow::closeEvent(QCloseEvent* event) {
    if (program_.Ending()) {
        event->accept();
        return;
    }
    event->ignore();
    if (program_.Busy()) {
        return;  // no question over a save that runs; the busy cursor says why
    }
    AskToExit();
}

}  // namespace windows
