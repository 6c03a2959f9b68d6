#include "tether/Comm.h"

namespace tether {

bool TTetheringCustomServerComm::StartServer() {
  if (!FActive) FActive = DoStartServer();
  return FActive;
}

void TTetheringCustomServerComm::StopServer() {
  if (!FActive) return;
  DoStopServer();
  FActive = false;
}

}  // namespace tether
