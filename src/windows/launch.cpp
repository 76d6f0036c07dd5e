#include "launch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <iostream>
#include <string_view>

#include "messages.h"
#include "platform.h"
#include "program_texts.h"

namespace windows {
namespace {

constexpr std::string_view kServerOption = "--server";
constexpr std::string_view kServerAssigned = "--server=";

std::vector<std::string> WordsOf(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    return words;
}

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// As Qt spells the folders of its plugin path.
void AddFolder(QStringList& folders, const QString& folder) {
    const QString canonical = QDir(folder).canonicalPath();
    if (!canonical.isEmpty() && !folders.contains(canonical)) {
        folders.append(canonical);
    }
}

QString OwnFolder() {
    return QDir(QString::fromStdU16String(users::ProgramFolder().u16string())).canonicalPath();
}

// The plugin folders the program may load from: those the administrator's
// own QT_PLUGIN_PATH names, then the system's. On Windows Qt's DLLs are
// beside the program, and so are its plugins: Windows loads the DLLs from
// there whatever Qt does, so that folder is trusted no less. Qt's own
// plugin folder there lies beside the program's folder, outside it.
QStringList AllowedPluginFolders(const QByteArray& variable) {
    QStringList folders;
    for (const QString& entry : QFile::decodeName(variable).split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        AddFolder(folders, entry);
    }
#ifdef _WIN32
    AddFolder(folders, OwnFolder());
#else
    AddFolder(folders, QLibraryInfo::path(QLibraryInfo::PluginsPath));
#endif
    return folders;
}

// Qt also looks for plugins in the executable's folder: it adds the folder
// while QApplication is made, before it loads the platform's plugins, and a
// setLibraryPaths made earlier does not keep it out. Of such a call Qt
// keeps what it added and what it removed from the folders it had found
// until then, so the executable's folder is made one of those first,
// through the variable Qt reads them from, and removed by the call. The
// variable is as it was afterwards. Nothing may have asked Qt for its
// plugin folders before.
QStringList KeepPluginsToTheSystem() {
    const char* const name = "QT_PLUGIN_PATH";
    const bool wasSet = qEnvironmentVariableIsSet(name);
    const QByteArray variable = qgetenv(name);
    const QStringList allowed = AllowedPluginFolders(variable);
    const QString own = OwnFolder();
    if (own.isEmpty() || allowed.contains(own)) {
        QCoreApplication::setLibraryPaths(allowed);  // the administrator asked for it, or it is the system's
        return allowed;
    }
    qputenv(name, QFile::encodeName(own + QDir::listSeparator()) + variable);
    QCoreApplication::setLibraryPaths(allowed);
    if (wasSet) {
        qputenv(name, variable);
    } else {
        qunsetenv(name);
    }
    return allowed;
}

// A refusal to start goes to standard error too, for an administrator who
// started the program from a terminal, a script or a service.
void Refuse(const Message& refusal) {
    std::cerr << "users_admin: " << refusal.text.toStdString() << std::endl;
    ShowMessage(nullptr, refusal);
}

}  // namespace

Arguments ParseArguments(const std::vector<std::string>& words) {
    Arguments arguments;
    const auto take = [&arguments](const std::string& value) {
        arguments.server = value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == kServerOption) {
            if (i + 1 == words.size()) {
                if (arguments.refusal.empty()) {
                    arguments.refusal = texts::kServerFolderMissing;
                }
                break;
            }
            take(words[++i]);
        } else if (word.starts_with(kServerAssigned)) {
            take(word.substr(kServerAssigned.size()));
        } else if (arguments.refusal.empty()) {
            // Before Qt took its own options out this may be one of them:
            // what follows is still looked at.
            arguments.refusal = texts::UnknownArgument(word);
        }
    }
    return arguments;
}

std::filesystem::path ChosenServerFolder(const Arguments& arguments, const std::optional<std::string>& environment,
                                         const std::filesystem::path& programFolder) {
    if (arguments.server) {
        return PathOf(*arguments.server);
    }
    if (environment && !environment->empty()) {
        return PathOf(*environment);
    }
    return programFolder;
}

// Qt's own options are still among the words here: only the folder counts.
Launch::Launch(int argc, char** argv)
    : folder_(ChosenServerFolder(ParseArguments(WordsOf(argc, argv)),
                                 users::platform::EnvironmentValue("USERS_ADMIN_SERVER"), users::ProgramFolder())),
      pluginPaths_(KeepPluginsToTheSystem()) {
    if (users::platform::MayActAsOthers()) {
        changeable_ = users::platform::ChangeableByOthers(users::platform::ExecutableFile());
    }
    if (!changeable_) {
        early_.emplace(folder_);
    }
}

bool Launch::Refused(int argc, char** argv) {
    // Whatever Qt loads from now on comes from there too.
    QCoreApplication::setLibraryPaths(pluginPaths_);
    if (changeable_) {
        const std::u8string changeable = changeable_->u8string();
        Refuse(ChangeableProgramMessage(std::string(changeable.begin(), changeable.end())));
        return true;
    }
    if (const Arguments arguments = ParseArguments(WordsOf(argc, argv)); !arguments.refusal.empty()) {
        Refuse(ArgumentsMessage(arguments.refusal));
        return true;
    }
    return false;
}

}  // namespace windows
