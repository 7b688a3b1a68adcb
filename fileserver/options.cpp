// The command line of quillor-server, and the administrator's file of
// settings under it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/bindery.h"
#include "fileserver/server.h"
#include "fileserver/state.h"

namespace {

// Takes a decimal number from least to most, both included, and writes out only on success, so a
// refused value leaves the option as it was. A number too big for long comes back from strtol
// clamped to its limit and then fails the range check, so errno need not be read. With 1 to 86400,
// "90" gives 90, while "90s" and "0" give false.
bool parseCount(std::string_view value, long least, long most, int &out)
{
    // strtol reads up to a terminator, and a view cut out of "5/2" has none at its end, hence the
    // copy.
    std::string text(value);
    char *end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    // Empty text is tested by itself: strtol leaves end on the terminator there, just as it does
    // after a complete number.
    if (text.empty() || *end != '\0' || number < least || number > most)
        return false;
    out = static_cast<int>(number);
    return true;
}

}  // namespace

const char *serverUsage()
{
    return "usage: quillor-server [--socket PATH] [--users NAME[,NAME...]] [--users-file FILE]\n"
           "                      [--chosen-names] [--private] [--idle-exit SECONDS]\n"
           "                      [--login-timeout SECONDS] [--max-per-account N]\n"
           "                      [--broadcast-limit BURST/SECONDS]\n"
           "                      [--users-group GROUP[,GROUP...]] [--users-refresh SECONDS]\n"
           "                      [--state-dir DIR] [--config FILE]\n"
           "       quillor-server --status [--socket PATH | --private]\n"
           "       quillor-server --relay [SOCKET]\n"
           "       quillor-server --help | --version\n"
           "  --socket PATH        listen on PATH (default /run/quillor/server.sock, or the\n"
           "                       private socket with --private)\n"
           "  --users NAMES        user objects to create, comma-separated\n"
           "  --users-file FILE    user objects to create, one name a line\n"
           "  --chosen-names       stations may log in under a name of their choice\n"
           "                       (tests and demos only, never on a shared host)\n"
           "  --private            this account's own server: private socket, chosen\n"
           "                       names, ends a minute after its last station has gone\n"
           "  --idle-exit SECONDS  end SECONDS after the last station has gone\n"
           "  --login-timeout SECONDS\n"
           "                       close a connection not logged in after SECONDS (10)\n"
           "  --max-per-account N  connections one account may hold (32; root and the\n"
           "                       server's own account are not limited)\n"
           "  --broadcast-limit BURST/SECONDS\n"
           "                       messages one account may send one station: BURST,\n"
           "                       then one every SECONDS (5/2; 0 for no limit)\n"
           "  --users-group GROUPS list the members of these groups too (comma-separated),\n"
           "                       read by name, without enumerating the directory\n"
           "  --users-refresh SECONDS\n"
           "                       read the list of users again this often (60)\n"
           "  --state-dir DIR      keep what the server keeps across restarts (the users\n"
           "                       that have logged in, the missed calls) in DIR\n"
           "                       ($STATE_DIRECTORY)\n"
           "  --config FILE        read the settings of FILE (default\n"
           "                       /etc/quillor/quillor-server.conf, where it exists)\n"
           "  --status             show the stations logged in to the running server (on\n"
           "                       --socket PATH, or the private one with --private)\n"
           "  --relay [SOCKET]     join standard input and output to the server on SOCKET\n"
           "                       (default /run/quillor/server.sock), for stations that\n"
           "                       come through SSH\n"
           "  --version            print the version and end\n";
}

const char *serverVersion() { return "quillor-server 1.0\n"; }

namespace {

// One setting: "--name" and its value, from the command line or a line of
// the configuration file.
struct Setting {
    std::string name;
    std::string value;
    bool hasValue = false;
    std::string where;  // "FILE:LINE: " for a line of the file
};

bool takesValue(std::string_view name)
{
    for (const char *one :
         {"--socket", "--users", "--users-file", "--users-group", "--idle-exit", "--login-timeout",
          "--max-per-account", "--broadcast-limit", "--users-refresh", "--state-dir", "--config"})
        if (name == one)
            return true;
    return false;
}

// What an administrator sets in the file: the settings of a shared server.
bool allowedInFile(std::string_view name)
{
    for (const char *one :
         {"--users", "--users-file", "--users-group", "--users-refresh", "--state-dir",
          "--login-timeout", "--max-per-account", "--broadcast-limit"})
        if (name == one)
            return true;
    return false;
}

bool isListSetting(std::string_view name)
{
    return name == "--users" || name == "--users-file" || name == "--users-group";
}

std::string_view trimmedText(std::string_view text)
{
    const char *blanks = " \t\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Group names as the account database spells them: no blanks, no control
// bytes, no colon (the field separator of /etc/group).
bool splitGroups(std::string_view list, std::vector<std::string> &groups, std::string &error)
{
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string_view group =
            trimmedText(list.substr(at, comma == std::string_view::npos ? comma : comma - at));
        bool good = !group.empty() && group.size() <= 256;
        for (char c : group)
            good = good && static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != ':';
        if (!good) {
            error = "not a valid group name: \"" + printable(group) + "\"";
            return false;
        }
        groups.emplace_back(group);
        if (comma == std::string_view::npos)
            return true;
        at = comma + 1;
    }
}

// Whether an option was one of a group's, and if so whether its value held.
enum class Applied { kNotMine, kDone, kBad };

Applied applyWhereSetting(std::string_view arg, std::string_view value, ServerOptions &options,
                          std::string &error)
{
    if (arg == "--socket") {
        if (value.empty()) {
            error = "--socket needs a path";
            return Applied::kBad;
        }
        options.socketPath = std::string(value);
    } else if (arg == "--state-dir") {
        if (value.empty()) {
            error = "--state-dir needs a directory";
            return Applied::kBad;
        }
        options.stateDir = std::string(value);
    } else if (arg == "--config") {
        options.configPath = std::string(value);
    } else {
        return Applied::kNotMine;
    }
    return Applied::kDone;
}

Applied applyUsersSetting(std::string_view arg, std::string_view value, ServerOptions &options,
                          std::string &error)
{
    if (arg == "--users") {
        if (!splitUserList(value, options.users, error)) {
            error = "not a valid user name: \"" + printable(error) + "\"";
            return Applied::kBad;
        }
    } else if (arg == "--users-file") {
        options.usersFiles.emplace_back(value);
    } else if (arg == "--users-group") {
        if (!splitGroups(value, options.usersGroups, error))
            return Applied::kBad;
    } else if (arg == "--users-refresh") {
        if (!parseCount(value, 1, 86400, options.usersRefreshSeconds)) {
            error = "--users-refresh needs a number of seconds (1 to 86400)";
            return Applied::kBad;
        }
    } else {
        return Applied::kNotMine;
    }
    return Applied::kDone;
}

Applied applyLimitSetting(std::string_view arg, std::string_view value, ServerOptions &options,
                          std::string &error)
{
    if (arg == "--idle-exit") {
        char *end = nullptr;
        std::string text(value);
        long seconds = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || seconds < 0 || seconds > 86400 * 365) {
            error = "--idle-exit needs a number of seconds";
            return Applied::kBad;
        }
        options.idleExitSeconds = static_cast<int>(seconds);
    } else if (arg == "--login-timeout") {
        if (!parseCount(value, 1, 86400, options.loginTimeoutSeconds)) {
            error = "--login-timeout needs a number of seconds (1 to 86400)";
            return Applied::kBad;
        }
    } else if (arg == "--max-per-account") {
        if (!parseCount(value, 1, 65535, options.maxPerAccount)) {
            error = "--max-per-account needs a number (1 to 65535)";
            return Applied::kBad;
        }
    } else if (arg == "--broadcast-limit") {
        size_t slash = value.find('/');
        if (value == "0") {
            options.broadcastBurst = 0;
        } else if (slash == std::string_view::npos ||
                   !parseCount(value.substr(0, slash), 1, 10000, options.broadcastBurst) ||
                   !parseCount(value.substr(slash + 1), 1, 86400, options.broadcastSeconds)) {
            error = "--broadcast-limit needs BURST/SECONDS (5/2, say) or 0";
            return Applied::kBad;
        }
    } else {
        return Applied::kNotMine;
    }
    return Applied::kDone;
}

Applied applyFlag(std::string_view arg, ServerOptions &options)
{
    if (arg == "--chosen-names")
        options.chosenNames = true;
    else if (arg == "--private")
        options.privateMode = true;
    else if (arg == "--status")
        options.status = true;
    else if (arg == "--help" || arg == "-h")
        options.help = true;
    else if (arg == "--version")
        options.version = true;
    else
        return Applied::kNotMine;
    return Applied::kDone;
}

bool applySetting(const Setting &setting, ServerOptions &options, std::string &error)
{
    const std::string_view arg = setting.name;
    const std::string_view value = setting.value;
    if (setting.hasValue && !takesValue(arg)) {
        error = std::string(arg) + " takes no value";
        return false;
    }
    Applied applied = applyWhereSetting(arg, value, options, error);
    if (applied == Applied::kNotMine)
        applied = applyUsersSetting(arg, value, options, error);
    if (applied == Applied::kNotMine)
        applied = applyLimitSetting(arg, value, options, error);
    if (applied == Applied::kNotMine)
        applied = applyFlag(arg, options);
    if (applied == Applied::kNotMine)
        error = "unknown option: " + printable(arg);
    return applied == Applied::kDone;
}

bool readCommandLine(int argc, char **argv, std::vector<Setting> &settings, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        Setting setting;
        std::string_view arg = argv[i];
        size_t equals = arg.find('=');
        if (arg.starts_with("--") && equals != std::string_view::npos) {
            setting.value = std::string(arg.substr(equals + 1));
            arg = arg.substr(0, equals);
            setting.hasValue = true;
        }
        setting.name = std::string(arg);
        if (!setting.hasValue && takesValue(arg)) {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            setting.value = argv[++i];
            setting.hasValue = true;
        }
        settings.push_back(std::move(setting));
    }
    return true;
}

// "key = value" lines; "#" starts a comment line; blank lines are ignored.
// A file that is not there is no settings (unless it was named); one that
// cannot be read, or holds a line that does not read, is an error.
bool readConfigFile(const std::string &path, bool named, std::vector<Setting> &settings,
                    std::string &error)
{
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        if (errno == ENOENT && !named)
            return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    char *buffer = nullptr;
    size_t capacity = 0;
    unsigned lineNumber = 0;
    bool good = true;
    ssize_t length;
    while (good && (length = ::getline(&buffer, &capacity, file)) >= 0) {
        ++lineNumber;
        std::string_view line(buffer, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        line = trimmedText(line);
        if (line.empty() || line.front() == '#')
            continue;
        Setting setting;
        setting.where = path + ":" + std::to_string(lineNumber) + ": ";
        size_t equals = line.find('=');
        std::string_view key = trimmedText(line.substr(0, equals));
        if (equals == std::string_view::npos) {
            error = setting.where + "not a \"key = value\" line";
            good = false;
        } else if (!allowedInFile("--" + std::string(key))) {
            error = setting.where + "unknown setting \"" + printable(key) + "\"";
            good = false;
        } else {
            setting.name = "--" + std::string(key);
            setting.value = std::string(trimmedText(line.substr(equals + 1)));
            setting.hasValue = true;
            settings.push_back(std::move(setting));
        }
    }
    if (good && std::ferror(file)) {
        error = path + ": read error";
        good = false;
    }
    std::free(buffer);
    std::fclose(file);
    return good;
}

}  // namespace

bool parseServerOptions(int argc, char **argv, ServerOptions &options, std::string &error)
{
    std::vector<Setting> command;
    if (!readCommandLine(argc, argv, command, error))
        return false;
    ServerOptions given;
    for (const Setting &setting : command)
        if (!applySetting(setting, given, error))
            return false;
    // Only a shared server takes the administrator's settings.
    bool shared = !given.privateMode && !given.status && !given.help && !given.version;
    std::vector<Setting> fromFile;
    if (shared || !given.configPath.empty()) {
        bool named = !given.configPath.empty();
        if (!readConfigFile(named ? given.configPath : kServerConfigPath, named, fromFile, error))
            return false;
    }
    for (const Setting &setting : fromFile) {
        if (!applySetting(setting, options, error)) {
            error = setting.where + error;
            return false;
        }
    }
    // The command line overrides the file; a list it gives replaces the
    // file's.
    std::vector<std::string> replaced;
    for (const Setting &setting : command) {
        if (isListSetting(setting.name) &&
            std::find(replaced.begin(), replaced.end(), setting.name) == replaced.end()) {
            replaced.push_back(setting.name);
            if (setting.name == "--users")
                options.users.clear();
            else if (setting.name == "--users-file")
                options.usersFiles.clear();
            else
                options.usersGroups.clear();
        }
        applySetting(setting, options, error);  // it applied once already
    }
    if (options.stateDir.empty() && shared) {
        // systemd's StateDirectory=: one path, or several separated by colons.
        const char *fromSystemd = std::getenv("STATE_DIRECTORY");
        if (fromSystemd != nullptr && *fromSystemd != '\0') {
            std::string_view dirs = fromSystemd;
            options.stateDir = std::string(dirs.substr(0, dirs.find(':')));
        }
    }
    return true;
}
