/*
 * Keeps the process-wide channel limits in atomics that every new channel reads, and makes server
 * start and stop run the transport hooks only on a change of state.
 */
#include "tether/Comm.h"

#include <atomic>

#include "tether/Exceptions.h"

namespace tether {

namespace {

std::atomic<std::size_t> GMaxStreamSize{DefaultMaxStreamSize};
std::atomic<std::size_t> GMaxConnections{DefaultMaxConnections};

}  // namespace

TTetheringCommLimits CommLimits() { return {GMaxStreamSize.load(), GMaxConnections.load()}; }

void SetCommLimits(const TTetheringCommLimits& ALimits) {
  if (ALimits.MaxStreamSize == 0 || ALimits.MaxConnections == 0)
    throw ETetheringCommException("A channel limit of 0 would refuse every stream or every connection");
  GMaxStreamSize = ALimits.MaxStreamSize;
  GMaxConnections = ALimits.MaxConnections;
}

bool TTetheringCustomServerComm::StartServer() {
  // A failed DoStartServer leaves FActive false, so a later call tries again.
  if (!FActive) FActive = DoStartServer();
  return FActive;
}

void TTetheringCustomServerComm::StopServer() {
  if (!FActive) return;
  DoStopServer();
  FActive = false;
}

}  // namespace tether
