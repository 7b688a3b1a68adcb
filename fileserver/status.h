// What --status asks the running server and how it shows the answer.
#ifndef FILESERVER_STATUS_H
#define FILESERVER_STATUS_H

#include <string>

#include "wire/protocol.h"

// Every station logged in, asked page by page. False, with the cause in
// error, when nothing answers on path, the server there is not to be
// believed (a private one must be this account's own; any other this
// account's, root's or that of the socket directory's owner), or the
// answer is not one.
bool askServerStatus(const std::string &path, bool privateServer, fsp::StatusReply &status,
                     std::string &error);

// A head line, then one line a station: connection number, login name
// (with root: account id and process), login time and IPX address, and the
// call it is in when the server knows. Times are local.
std::string formatServerStatus(const std::string &path, const fsp::StatusReply &status);

#endif
