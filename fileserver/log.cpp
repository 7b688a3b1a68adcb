// The server's log: one line each, bytes from stations escaped, and the
// names of requests and completion codes it shows. Lines go through the log
// sink, which never makes the loop wait for the log's reader.
#include <cstdarg>
#include <cstdio>

#include "fileserver/logsink.h"
#include "fileserver/state.h"

void logLine(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Whatever reached the line from outside (a path, an option) shows its
    // control bytes written out; what printable() made has none left.
    const std::string full = "quillor-server: " + withoutControls(line);
    logSinkPut(full.c_str());
}

std::string withoutControls(std::string_view text)
{
    std::string shown;
    for (char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

std::string printable(std::string_view text)
{
    std::string shown;
    for (char byte : text) {
        // Without the cast a byte such as 0xC3 could be negative and print as ffffffc3.
        const unsigned char c = static_cast<unsigned char>(byte);
        // The backslash is escaped too, as \x5c, so a station sending the four characters \x0a
        // cannot pass them off as an escaped newline.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

std::string describe(const Server &server, const Client &client)
{
    char text[128];
    // objectIndex is read only for a nonzero connection number; before login the peer's
    // credentials identify the station.
    if (client.connection != 0)
        std::snprintf(text, sizeof text, "connection %u (%s)", client.connection,
                      printable(server.bindery.objects[client.objectIndex].name).c_str());
    else
        std::snprintf(text, sizeof text, "station pid %ld uid %ld", static_cast<long>(client.pid),
                      static_cast<long>(client.uid));
    return text;
}

const char *requestName(uint8_t kind)
{
    switch (kind) {
    case fsp::kLogin: return "LOGIN";
    case fsp::kPing: return "PING";
    case fsp::kScanUsers: return "SCAN USERS";
    case fsp::kGetObjectConnectionNumbers: return "GET OBJECT CONNECTION NUMBERS";
    case fsp::kGetConnectionNumber: return "GET CONNECTION NUMBER";
    case fsp::kGetConnectionInformation: return "GET CONNECTION INFORMATION";
    case fsp::kSendBroadcast: return "SEND BROADCAST";
    case fsp::kRegisterIpxAddress: return "REGISTER IPX ADDRESS";
    case fsp::kGetInetAddr: return "GET INET ADDR";
    case fsp::kWatchConnection: return "WATCH CONNECTION";
    case fsp::kStatus: return "STATUS";
    case fsp::kHoldOnDrop: return "HOLD ON DROP";
    case fsp::kLogout: return "LOGOUT";
    case fsp::kSetCalls: return "SET CALLS";
    case fsp::kGetCalls: return "GET CALLS";
    case fsp::kScanPresence: return "SCAN PRESENCE";
    case fsp::kUserState: return "USER STATE";
    case fsp::kGetMissedCalls: return "GET MISSED CALLS";
    case fsp::kClearMissedCalls: return "CLEAR MISSED CALLS";
    }
    return "unknown request";
}

const char *codeText(uint8_t code)
{
    switch (code) {
    case fsp::kAddressInUse: return "address in use";
    case fsp::kBadName: return "not a valid name";
    case fsp::kNotAllowed: return "not allowed";
    case fsp::kAlreadyLoggedIn: return "already logged in";
    case fsp::kNotLoggedIn: return "not logged in";
    case fsp::kNoAccount: return "no usable account name";
    case fsp::kServerFull: return "no connection free";
    case fsp::kUnknownRequest: return "unknown request";
    case fsp::kNoSuchObject: return "no such object";
    case fsp::kNoSuchConnection: return "no such connection";
    case fsp::kNoAddress: return "no address registered";
    }
    // Codes without a case end here, so the result is never null.
    return "failure";
}
