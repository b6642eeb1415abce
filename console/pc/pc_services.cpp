#include "console/pc/pc_services.h"

#include "console/pc/line_pc.h"
#include "console/pc/terminal_pc.h"

namespace {

PcServices* installed = nullptr;

// Made on first use and kept to the end of the process: the terminal's restore runs at exit.
PcServices& HostPc() {
  static PcServices* const host =
      TerminalCanShowScreen() ? static_cast<PcServices*>(new TerminalPc) : new LinePc;
  return *host;
}

}  // namespace

PcServices& Pc() {
  return installed != nullptr ? *installed : HostPc();
}

void SetPc(PcServices* services) {
  installed = services;
}
