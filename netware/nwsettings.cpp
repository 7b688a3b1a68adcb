// The settings that name a station's server: the configuration file and
// the environment over it, and the ssh:// form of a server's address.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "netware/nwlink.h"

namespace {

constexpr std::size_t kMaxConfigSize = 65536;
constexpr std::string_view kNotAServer =
    "server is neither an absolute socket path nor ssh://[USER@]HOST[:PORT][/SOCKET]";

// The result is a view into the caller's text, valid only as long as that text. Stripping '\r'
// lets files with CR LF line ends parse like the others.
std::string_view Trim(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t\r");
    // All-blank text must leave here: substr with npos as its start would throw.
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A comment runs from a '#' at the start of the line or after a blank.
std::string_view WithoutComment(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A '#' inside a word stays: "/run/a#b" is kept whole, while "/run/a #b" is cut to "/run/a
        // ", whose trailing blank the caller trims.
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

void Complain(NWSettings &settings, std::string_view source, std::size_t lineNumber,
              const std::string &what) {
    settings.problems.push_back(std::string(source) + ":" + std::to_string(lineNumber) + ": " +
                                what);
}

// The parsed target is thrown away; only the verdict counts, and the setting itself stays a
// string.
bool IsServerValue(std::string_view value) {
    if (NWIsSshUrl(value)) {
        NWSshTarget target;
        return NWParseSshUrl(value, target);
    }
    return !value.empty() && value.front() == '/';
}

// What ssh and the far shell both take as one word that is neither an
// option nor anything the shell would expand.
bool IsPlainWord(std::string_view text, std::string_view extra) {
    if (text.empty() || text.front() == '-') {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

bool IsPort(std::string_view text) {
    // At most five digits keeps the number at 99999 or less, so strtoul cannot overflow; the range
    // test below then rejects 0 and 65536 up.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // A string_view need not end in a null, which strtoul relies on, hence the copy.
    unsigned long port = std::strtoul(std::string(text).c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

}  // namespace

void NWParseConfig(std::string_view text, std::string_view source, NWSettings &settings) {
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        ++lineNumber;
        line = Trim(WithoutComment(line));
        if (line.empty()) {
            continue;
        }
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            Complain(settings, source, lineNumber, "not a line of the form key = value");
            continue;
        }
        std::string_view key = Trim(line.substr(0, equals));
        std::string_view value = Trim(line.substr(equals + 1));
        if (key == "server") {
            if (!IsServerValue(value)) {
                Complain(settings, source, lineNumber, std::string(kNotAServer));
                settings.fatal = settings.problems.back();
                continue;
            }
            settings.server = std::string(value);
            settings.bServerFromFile = true;
        } else if (key == "ipx-address") {
            if (value.empty()) {
                Complain(settings, source, lineNumber, "ipx-address needs HOST[:PORT]");
                continue;
            }
            settings.ipxAddress = std::string(value);
        } else if (key == "calls") {
            if (value != "on" && value != "off") {
                Complain(settings, source, lineNumber, "calls is on or off");
                continue;
            }
            settings.bCallsOff = value == "off";
        } else {
            Complain(settings, source, lineNumber, "unknown key \"" + std::string(key) + "\"");
        }
    }
}

NWSettings NWLoadSettings() {
    NWSettings settings;
    const char *pPath = std::getenv("QUILLOR_CONFIG");
    const bool bNamed = pPath != nullptr && *pPath != '\0';
    std::string path = bNamed ? pPath : kNWConfigPath;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        if (errno != ENOENT || bNamed) {
            settings.problems.push_back((bNamed ? "QUILLOR_CONFIG names " : "") + path + ": " +
                                        std::strerror(errno));
            settings.fatal = settings.problems.back();
        }
    } else {
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                settings.problems.push_back(path + ": " + std::strerror(errno));
                settings.fatal = settings.problems.back();
                break;
            }
            if (n == 0 || text.size() + static_cast<std::size_t>(n) > kMaxConfigSize) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        NWParseConfig(text, path, settings);
    }
    const char *pServer = std::getenv("QUILLOR_SERVER");
    if (pServer != nullptr && *pServer != '\0') {
        settings.server = pServer;
        settings.bServerFromFile = false;
        // The environment names the server: a bad line in the file does not
        // stand in its way, but a bad value of its own does.
        if (settings.fatal.ends_with(kNotAServer)) {
            settings.fatal.clear();
        }
        if (!IsServerValue(settings.server)) {
            settings.problems.push_back("QUILLOR_SERVER " + std::string(kNotAServer.substr(7)) +
                                        ": " + settings.server);
            settings.fatal = settings.problems.back();
        }
    }
    const char *pIpx = std::getenv("QUILLOR_IPX_ADDR");
    if (pIpx != nullptr && *pIpx != '\0') {
        settings.ipxAddress = pIpx;
    }
    return settings;
}

bool NWIsSshUrl(std::string_view server) { return server.starts_with("ssh://"); }

bool NWParseSshUrl(std::string_view url, NWSshTarget &target) {
    target = NWSshTarget();
    if (!NWIsSshUrl(url)) {
        return false;
    }
    std::string_view rest = url.substr(6);
    // The socket is cut off first, so an '@' or ':' in it is never taken for part of the
    // authority.
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view socket = rest.substr(slash);
        // The socket keeps its leading slash, and a bare "/" after the host is refused.
        if (socket.size() < 2 || !IsPlainWord(socket.substr(1), "._-/+")) {
            return false;
        }
        target.socket = std::string(socket);
    }
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        if (!IsPlainWord(user, "._-")) {
            return false;
        }
        target.user = std::string(user);
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // Brackets set an IPv6 address apart from the port: "[::1]:22" gives host "::1" and port "22".
    if (authority.starts_with("[")) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':' || !IsPort(after.substr(1))) {
                return false;
            }
            target.port = std::string(after.substr(1));
        }
        // '%' is allowed for a zone, as in "fe80::1%eth0".
        if (!IsPlainWord(host, ":.%")) {
            return false;
        }
    } else {
        // An IPv6 address without brackets fails here: in "::1" the text after the first colon is
        // ":1", which is no port.
        std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            if (!IsPort(authority.substr(colon + 1))) {
                return false;
            }
            target.port = std::string(authority.substr(colon + 1));
            host = authority.substr(0, colon);
        }
        if (!IsPlainWord(host, ".-_")) {
            return false;
        }
    }
    target.host = std::string(host);
    return true;
}

std::vector<std::string> NWSshArguments(const NWSshTarget &target) {
    std::vector<std::string> args = {
        "ssh", "-T",
        "-x",  "-a",
        "-o",  "BatchMode=yes",
        "-o",  "ServerAliveInterval=5",
        "-o",  "ServerAliveCountMax=3",
        "-o",  "ConnectTimeout=10",
        "-o",  "ClearAllForwardings=yes",
        "-o",  "ControlMaster=no",
        "-o",  "RemoteCommand=none",
        "-o",  "PermitLocalCommand=no",
        "-o",  "LogLevel=ERROR",
    };
    if (!target.port.empty()) {
        args.insert(args.end(), {"-p", target.port});
    }
    if (!target.user.empty()) {
        args.insert(args.end(), {"-l", target.user});
    }
    args.insert(args.end(), {"--", target.host, "quillor-server", "--relay"});
    if (!target.socket.empty()) {
        args.push_back(target.socket);
    }
    return args;
}
