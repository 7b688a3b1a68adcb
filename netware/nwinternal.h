// What the IPX driver and the NetWare client say to each other inside this
// library. Not for the application: it sees only netware.h.
#ifndef NETWARE_NWINTERNAL_H
#define NETWARE_NWINTERNAL_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "netware/ipxseal.h"
#include "netware/ipxwire.h"
#include "wire/uniquefd.h"

// The descriptor owner the station shares with the server.
using fsp::UniqueFd;

enum class NWRegistration : uint8_t {
    kRegistered,    // the server now holds the address
    kNotConnected,  // no server at the moment; it is sent at the next login
    kRefused,       // the server answered and would not take it
};

// The station's IPX address, as the IPX driver has bound it. The client
// remembers it and registers it again after every later login, so a station
// stays reachable across a server restart.
NWRegistration NWClientRegisterIPXAddress(const ipxwire::Network &network,
                                          const ipxwire::Node &node);

// Why the last start of the client or the driver failed, in words for the
// user ("cannot connect to /run/quillor/socket: No such file or
// directory"). Each attempt that fails sets it; NWFailureCause reads it.
void NWSetFailureCause(std::string sCause);
// A line NWStartUpNotes gives: said at start-up, and start-up goes on.
void NWAddStartUpNote(const std::string &sNote);
void NWClearStartUpNotes();

// The IPX driver moves the station to a new node (another UDP port of the
// same host), for when the server has refused the old one: another station
// holds it. False when it cannot; node is the new one otherwise.
bool IPXMoveToNewAddress(ipxwire::Node &node);

// Where the IPX driver binds: the settings' ipx-address (QUILLOR_IPX_ADDR
// over the configuration file), HOST[:PORT], or "" to bind
// NWClientStationAddress() on a port of the system's choice: an address
// every other station of the server can send to.
std::string NWClientIpxAddressSetting();
in_addr NWClientStationAddress();

// The station's public key, the one it registers with its address (made
// when first asked for). False when libsodium cannot make one: then the
// station cannot seal, and neither registers nor sends.
bool IPXStationPublicKey(ipxseal::PublicKey &key);
// The file server's word on the public key of the station at node: packets
// to it are sealed, and datagrams from it opened, with the session made from
// that key. A new key for a node ends the session made from the old one.
void IPXLearnPeerKey(const ipxwire::Node &node, const ipxseal::PublicKey &key);

// Datagrams the driver has dropped since it started because they did not
// open, and packets it did not send because it had no key for their node.
struct SealDrops {
    uint64_t noKey = 0;     // from or to a node whose key the server has not given
    uint64_t forged = 0;    // did not open: another key, a changed byte, the plain form
    uint64_t repeated = 0;  // opened before
    uint64_t tooOld = 0;    // from before the window of recent ones
};
SealDrops IPXSealDrops();

#endif
