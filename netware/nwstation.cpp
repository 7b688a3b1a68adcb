// The station's record (netware.h): the IPX driver and the client the calls
// act on are the newest station's.
#include "netware/ipxdriver.h"
#include "netware/nwclient.h"

namespace nwclient {
namespace {

ClientState *g_pClient = nullptr;

}  // namespace

ClientState &Client() {
    if (g_pClient == nullptr) {
        // Before any station is made: the process's own, never freed, so
        // that calls made while the program ends still find one.
        static ClientState *pProcessClient = new ClientState;
        return *pProcessClient;
    }
    return *g_pClient;
}

}  // namespace nwclient

NWStation::NWStation()
    : m_pDriver(std::make_unique<ipxdriver::DriverState>()),
      m_pClient(std::make_unique<nwclient::ClientState>()),
      m_pOuterDriver(ipxdriver::UseDriver(m_pDriver.get())), m_pOuter(nwclient::g_pClient) {
    nwclient::g_pClient = m_pClient.get();
}

NWStation::~NWStation() {
    nwclient::StopReconnectTimer();
    nwclient::CloseLink();
    nwclient::LoseWatches();
    ipxdriver::EndDriver(*m_pDriver);
    ipxdriver::UseDriver(m_pOuterDriver);
    nwclient::g_pClient = m_pOuter;
}
