// The About window: fixed information, no input.
#pragma once

#include <QWidget>

namespace windows {

class Program;

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(Program& program);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Program& program_;
};

}  // namespace windows
