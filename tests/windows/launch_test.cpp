// The windows' own words on the command line, and the server folder they
// and the environment choose.
#include <QTest>

#include "launch.h"

namespace {

std::vector<std::string> WordsOf(const QStringList& words) {
    std::vector<std::string> out;
    for (const QString& word : words) {
        out.push_back(word.toStdString());
    }
    return out;
}

std::optional<std::string> Optional(const QString& text) {
    return text.isNull() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

const QString kUsage = QStringLiteral(
    "The programme takes --server SERVER_FOLDER (or --server=SERVER_FOLDER), the folder that holds Users, besides "
    "Qt's own options such as -platform.");

QString Unknown(const QString& word) {
    return QStringLiteral("The programme does not know the argument \"") + word + QStringLiteral("\". ") + kUsage;
}

}  // namespace

class LaunchTest : public QObject {
    Q_OBJECT

private slots:
    void arguments_data() {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QString>("server");   // null: none
        QTest::addColumn<QString>("refusal");  // empty: none
        const QString missing = QStringLiteral("--server needs the server folder after it: --server SERVER_FOLDER.");
        QTest::newRow("none") << QStringList{} << QString() << QString();
        QTest::newRow("server then its folder") << QStringList{"--server", "/srv/game"} << "/srv/game" << QString();
        QTest::newRow("server=folder") << QStringList{"--server=/srv/game"} << "/srv/game" << QString();
        QTest::newRow("the last one counts")
            << QStringList{"--server=/srv/a", "--server", "/srv/b"} << "/srv/b" << QString();
        QTest::newRow("empty is none, as on the command line")
            << QStringList{"--server="} << QString() << QString();
        QTest::newRow("the word after it is the folder, whatever it looks like")
            << QStringList{"--server", "-platform"} << "-platform" << QString();
        QTest::newRow("folder beyond ASCII")
            << QStringList{"--server", QStringLiteral("/srv/caf\u00e9")} << QStringLiteral("/srv/caf\u00e9")
            << QString();
        QTest::newRow("no folder after it") << QStringList{"--server"} << QString() << missing;
        QTest::newRow("unknown option") << QStringList{"--bogus"} << QString() << Unknown("--bogus");
        QTest::newRow("one dash is not ours") << QStringList{"-server", "/srv/game"} << QString()
                                              << Unknown("-server");
        QTest::newRow("a folder alone") << QStringList{"/srv/game"} << QString() << Unknown("/srv/game");
        QTest::newRow("empty word") << QStringList{""} << QString() << Unknown("");
        // Before Qt took its own options out, the folder is still found.
        QTest::newRow("unknown first, folder after")
            << QStringList{"-platform", "xcb", "--server", "/srv/game"} << "/srv/game" << Unknown("-platform");
        QTest::newRow("the first refusal counts")
            << QStringList{"--bogus", "--server"} << QString() << Unknown("--bogus");
    }

    void arguments() {
        QFETCH(QStringList, words);
        QFETCH(QString, server);
        QFETCH(QString, refusal);
        const windows::Arguments parsed = windows::ParseArguments(WordsOf(words));
        QCOMPARE(parsed.server ? QString::fromStdString(*parsed.server) : QString(), server);
        QCOMPARE(QString::fromStdString(parsed.refusal), refusal);
    }

    void serverFolder_data() {
        QTest::addColumn<QString>("argument");     // null: no --server
        QTest::addColumn<QString>("environment");  // null: USERS_ADMIN_SERVER not set
        QTest::addColumn<QString>("chosen");
        QTest::newRow("argument over the environment") << "/srv/arg" << "/srv/env" << "/srv/arg";
        QTest::newRow("argument alone") << "/srv/arg" << QString() << "/srv/arg";
        QTest::newRow("environment alone") << QString() << "/srv/env" << "/srv/env";
        QTest::newRow("an empty environment is none") << QString() << "" << "/opt/program";
        QTest::newRow("neither: the program's folder") << QString() << QString() << "/opt/program";
        QTest::newRow("a relative folder stays relative") << "game" << QString() << "game";
    }

    void serverFolder() {
        QFETCH(QString, argument);
        QFETCH(QString, environment);
        QFETCH(QString, chosen);
        windows::Arguments arguments;
        arguments.server = Optional(argument);
        const std::filesystem::path folder =
            windows::ChosenServerFolder(arguments, Optional(environment), std::filesystem::path("/opt/program"));
        QCOMPARE(QString::fromStdString(folder.string()), chosen);
    }
};

QTEST_GUILESS_MAIN(LaunchTest)

#include "launch_test.moc"
