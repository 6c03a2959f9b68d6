/*
 * Makes the start-up registrations in a fixed order and counts each one that succeeds in FDone. On
 * failure or destruction they are removed in reverse order, so only the registrations this object
 * made are undone.
 */
#include "tether/Startup.h"

#include <memory>

#include "tether/Adapter.h"
#include "tether/AppProfile.h"
#include "tether/NetworkAdapter.h"
#include "tether/Registries.h"
#include "tether/TCPProtocol.h"

namespace tether {

namespace {

// The registries match these names exactly, case included; the profile and its pairs refer to
// these same strings.
constexpr const char* NetworkAdapterType = "Network";
constexpr const char* BluetoothAdapterType = "Bluetooth";
constexpr const char* TCPProtocolType = "TCP";
constexpr const char* ApplicationProfileType = "APPLICATION";

// This platform has no Bluetooth transport: the type is known, so that
// profiles may name it, but a manager never gets an adapter for it.
std::unique_ptr<TTetheringAdapter> CreateBluetoothAdapter() { return nullptr; }

}  // namespace

TTetheringRegistrations::TTetheringRegistrations() {
  try {
    TTetheringAdapters::RegisterAdapter(&TTetheringNetworkAdapter::CreateInstance, NetworkAdapterType);
    ++FDone;
    TTetheringProtocols::RegisterProtocol(&TTetheringTCPProtocol::CreateInstance, TCPProtocolType);
    ++FDone;
    // An adapter type that is already present keeps its first class without throwing, unlike the
    // protocol and profile registrations.
    TTetheringAdapters::RegisterAdapter(&CreateBluetoothAdapter, BluetoothAdapterType);
    ++FDone;
    TTetheringProfiles::RegisterProfile(&TTetheringAppProfile::CreateInstance, ApplicationProfileType);
    ++FDone;
    TTetheringProfiles::RegisterProfileProtocolAdapter(ApplicationProfileType, TCPProtocolType, NetworkAdapterType);
    ++FDone;
    TTetheringProfiles::RegisterProfileProtocolAdapter(ApplicationProfileType, TCPProtocolType, BluetoothAdapterType);
    ++FDone;
  } catch (...) {
    // Example: if "APPLICATION" is already registered, RegisterProfile throws with FDone at 3, so
    // Bluetooth, TCP and Network are removed and the other registrant's profile stays.
    Unregister();
    throw;
  }
}

TTetheringRegistrations::~TTetheringRegistrations() { Unregister(); }

void TTetheringRegistrations::Unregister() noexcept {
  if (FDone >= 6)
    TTetheringProfiles::UnRegisterProfileProtocolAdapter(ApplicationProfileType, TCPProtocolType, BluetoothAdapterType);
  if (FDone >= 5)
    TTetheringProfiles::UnRegisterProfileProtocolAdapter(ApplicationProfileType, TCPProtocolType, NetworkAdapterType);
  if (FDone >= 4) TTetheringProfiles::UnRegisterProfile(ApplicationProfileType);
  if (FDone >= 3) TTetheringAdapters::UnRegisterAdapter(BluetoothAdapterType);
  if (FDone >= 2) TTetheringProtocols::UnRegisterProtocol(TCPProtocolType);
  if (FDone >= 1) TTetheringAdapters::UnRegisterAdapter(NetworkAdapterType);
  // Resetting the count makes a second call do nothing.
  FDone = 0;
}

}  // namespace tether
