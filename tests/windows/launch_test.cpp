// The windows' own words on the command line, the server folder they and
// the environment choose, and the folders Qt may load plugins from.
#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <cstdio>
#include <cstring>

#include "launch.h"
#include "temp_folder.h"
#include "window_test_support.h"

using window_tests::PathText;

namespace {

// The word that makes this program the child that starts as the windows'
// program does, and prints the plugin folders of Qt, one a line: once the
// application is made (when Qt loads the platform's plugins), then, after
// a line "--", once the program has started.
constexpr char kPluginFoldersChild[] = "plugin-folders";
const QString kMomentsApart = QStringLiteral("--");

int PrintPluginFolders(char* program) {
    int argc = 1;
    char* argv[] = {program, nullptr};
    windows::Launch launch(argc, argv);
    // Qt's own plugins are found without a platform: the plugin folders are
    // settled by what the application object is.
    QCoreApplication app(argc, argv);
    const QStringList made = QCoreApplication::libraryPaths();
    if (launch.Refused(argc, argv)) {
        return 1;
    }
    const QStringList lines = made + QStringList{kMomentsApart} + QCoreApplication::libraryPaths();
    const QByteArray text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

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

QString UnknownRefusal(const QString& word) {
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
        QTest::newRow("unknown option") << QStringList{"--bogus"} << QString() << UnknownRefusal("--bogus");
        QTest::newRow("one dash is not ours") << QStringList{"-server", "/srv/game"} << QString()
                                              << UnknownRefusal("-server");
        QTest::newRow("a folder alone") << QStringList{"/srv/game"} << QString() << UnknownRefusal("/srv/game");
        QTest::newRow("empty word") << QStringList{""} << QString() << UnknownRefusal("");
        // Before Qt took its own options out, the folder is still found.
        QTest::newRow("unknown first, folder after")
            << QStringList{"-platform", "xcb", "--server", "/srv/game"} << "/srv/game" << UnknownRefusal("-platform");
        QTest::newRow("the first refusal counts")
            << QStringList{"--bogus", "--server"} << QString() << UnknownRefusal("--bogus");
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
        QCOMPARE(PathText(folder), chosen);
    }

    // The folders of the administrator's QT_PLUGIN_PATH first, each once;
    // then on Windows the program's own folder, where Qt's DLLs and plugins
    // are, and not Qt's own plugin folder; elsewhere the system's (Qt's own),
    // and not the program's folder. The child is this program: its folder
    // is the program's folder. Folders by name: "first" and "second" made
    // for the test, "missing" never made, "own" the program's, "qt" Qt's.
    void pluginFolders_data() {
        QTest::addColumn<QStringList>("variable");  // the entries of QT_PLUGIN_PATH; none: not set
        QTest::addColumn<QStringList>("allowed");
        const auto row = [](const char* name, const QStringList& variable, const QStringList& onWindows,
                            const QStringList& elsewhere) {
#ifdef _WIN32
            QTest::newRow(name) << variable << onWindows;
            static_cast<void>(elsewhere);
#else
            QTest::newRow(name) << variable << elsewhere;
            static_cast<void>(onWindows);
#endif
        };
        row("no variable", {}, {"own"}, {"qt"});
        row("the administrator's folders first", {"first", "second"}, {"first", "second", "own"},
            {"first", "second", "qt"});
        row("a missing folder and an empty entry are none", {"missing", "", "first"}, {"first", "own"},
            {"first", "qt"});
        row("a folder named twice comes once", {"second", "first", "second"}, {"second", "first", "own"},
            {"second", "first", "qt"});
        row("the program's folder where the administrator names it", {"own", "first"}, {"own", "first"},
            {"own", "first", "qt"});
        row("Qt's folder where the administrator names it", {"qt", "first"}, {"qt", "first", "own"},
            {"qt", "first"});
    }

    void pluginFolders() {
        QFETCH(QStringList, variable);
        QFETCH(QStringList, allowed);
        testing_support::TempFolder temp;
        std::filesystem::create_directory(temp / "first");
        std::filesystem::create_directory(temp / "second");
        const auto folder = [&](const QString& name) {
            if (name == QStringLiteral("own")) {
                return QDir(QCoreApplication::applicationDirPath()).canonicalPath();
            }
            if (name == QStringLiteral("qt")) {
                return QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath)).canonicalPath();
            }
            return name.isEmpty() ? name : PathText(temp / name.toStdString());
        };
        QStringList entries;
        for (const QString& name : variable) {
            entries << folder(name);
        }
        QStringList expected;
        for (const QString& name : allowed) {
            expected << QDir(folder(name)).canonicalPath();
        }
        QVERIFY2(!expected.contains(QString()), "a folder the test counts on is not there");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_PLUGIN_PATH"));
        if (!variable.isEmpty()) {
            environment.insert(QStringLiteral("QT_PLUGIN_PATH"), entries.join(QDir::listSeparator()));
        }
        // A server folder of its own, where the early user list finds nothing.
        environment.insert(QStringLiteral("USERS_ADMIN_SERVER"), PathText(temp.path()));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kPluginFoldersChild)});
        QVERIFY2(child.waitForFinished(60000), "the child did not end");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // Lines end as the child's system ends them.
        const QStringList lines = QString::fromUtf8(child.readAllStandardOutput())
                                      .split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
        const qsizetype apart = lines.indexOf(kMomentsApart);
        QVERIFY2(apart >= 0, qPrintable(lines.join(QLatin1Char(' '))));
        // While the application is made, Qt may add its executable's folder
        // once more after the folders it was given: the same folder, looked
        // in twice.
        QStringList made = lines.mid(0, apart);
        made.removeDuplicates();
        QCOMPARE(made, expected);
        QCOMPARE(lines.mid(apart + 1), expected);
    }
};

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kPluginFoldersChild) == 0) {
        return PrintPluginFolders(argv[0]);
    }
    QCoreApplication app(argc, argv);
    LaunchTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "launch_test.moc"
