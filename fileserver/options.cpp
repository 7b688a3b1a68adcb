// The command line of quillor-server.
#include <cstdlib>
#include <string_view>

#include "fileserver/bindery.h"
#include "fileserver/server.h"
#include "fileserver/state.h"

namespace {

bool parseCount(std::string_view value, long least, long most, int &out)
{
    std::string text(value);
    char *end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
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
           "                      [--broadcast-limit BURST/SECONDS] [--state-dir DIR]\n"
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
           "  --state-dir DIR      keep the missed calls in DIR across restarts (default\n"
           "                       $STATE_DIRECTORY; without either they are kept in memory)\n"
           "  --status             show the stations logged in to the running server (on\n"
           "                       --socket PATH, or the private one with --private)\n"
           "  --relay [SOCKET]     join standard input and output to the server on SOCKET\n"
           "                       (default /run/quillor/server.sock), for stations that\n"
           "                       come through SSH\n"
           "  --version            print the version and end\n";
}

const char *serverVersion() { return "quillor-server 1.0\n"; }

bool parseServerOptions(int argc, char **argv, ServerOptions &options, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        if (arg.starts_with("--") && equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        bool takesValue = arg == "--socket" || arg == "--users" || arg == "--users-file" ||
                          arg == "--idle-exit" || arg == "--login-timeout" ||
                          arg == "--max-per-account" || arg == "--broadcast-limit" ||
                          arg == "--state-dir";
        if (hasValue && !takesValue) {
            error = std::string(arg) + " takes no value";
            return false;
        }
        if (takesValue && !takeValue())
            return false;
        if (arg == "--socket") {
            if (value.empty()) {
                error = "--socket needs a path";
                return false;
            }
            options.socketPath = std::string(value);
        } else if (arg == "--users") {
            if (!splitUserList(value, options.users, error)) {
                error = "not a valid user name: \"" + printable(error) + "\"";
                return false;
            }
        } else if (arg == "--users-file") {
            options.usersFiles.emplace_back(value);
        } else if (arg == "--idle-exit") {
            char *end = nullptr;
            std::string text(value);
            long seconds = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || seconds < 0 || seconds > 86400 * 365) {
                error = "--idle-exit needs a number of seconds";
                return false;
            }
            options.idleExitSeconds = static_cast<int>(seconds);
        } else if (arg == "--login-timeout") {
            if (!parseCount(value, 1, 86400, options.loginTimeoutSeconds)) {
                error = "--login-timeout needs a number of seconds (1 to 86400)";
                return false;
            }
        } else if (arg == "--max-per-account") {
            if (!parseCount(value, 1, 65535, options.maxPerAccount)) {
                error = "--max-per-account needs a number (1 to 65535)";
                return false;
            }
        } else if (arg == "--broadcast-limit") {
            size_t slash = value.find('/');
            bool none = value == "0";
            if (none) {
                options.broadcastBurst = 0;
            } else if (slash == std::string_view::npos ||
                       !parseCount(value.substr(0, slash), 1, 10000, options.broadcastBurst) ||
                       !parseCount(value.substr(slash + 1), 1, 86400, options.broadcastSeconds)) {
                error = "--broadcast-limit needs BURST/SECONDS (5/2, say) or 0";
                return false;
            }
        } else if (arg == "--state-dir") {
            if (value.empty() || value.front() != '/') {
                error = "--state-dir needs an absolute path";
                return false;
            }
            options.stateDir = std::string(value);
        } else if (arg == "--chosen-names") {
            options.chosenNames = true;
        } else if (arg == "--private") {
            options.privateMode = true;
        } else if (arg == "--status") {
            options.status = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            error = "unknown option: " + printable(arg);
            return false;
        }
    }
    return true;
}

