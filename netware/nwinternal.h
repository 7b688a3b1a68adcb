// What the IPX driver and the NetWare client say to each other inside this
// library. Not for the application: it sees only netware.h.
#ifndef NETWARE_NWINTERNAL_H
#define NETWARE_NWINTERNAL_H

#include <unistd.h>

#include "netware/ipxwire.h"

// Owns one descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { Reset(); }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};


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

#endif
