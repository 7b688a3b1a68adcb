// The record of one PC (pc.h): the calls act on the newest machine alive.
#include "pc/pcinternal.h"
#include "pc/terminal.h"

namespace pcimpl {
namespace {

MachineState *g_pMachine = nullptr;

}  // namespace

MachineState::MachineState() : pTerminal(std::make_unique<TerminalState>()) {}

MachineState::~MachineState() = default;

MachineState &Machine()
{
    if (g_pMachine == nullptr) {
        // Before any machine is made: the process's own, never freed, so
        // that calls made while the program ends still find one.
        static MachineState *pProcessMachine = new MachineState;
        return *pProcessMachine;
    }
    return *g_pMachine;
}

}  // namespace pcimpl

PCMachine::PCMachine()
    : m_pState(std::make_unique<pcimpl::MachineState>()), m_pOuter(pcimpl::g_pMachine)
{
    pcimpl::g_pMachine = m_pState.get();
}

// The terminal this machine took is given back before its record goes.
PCMachine::~PCMachine()
{
    pcimpl::TerminalGiveBack();
    pcimpl::g_pMachine = m_pOuter;
}
