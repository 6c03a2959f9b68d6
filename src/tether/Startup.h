#pragma once
// The registrations a tethering program makes before anything else: the
// adapter types, the profile protocol, and the application profile with the
// protocol-adapter pairs it may run on. Held for the life of the program;
// destroying it removes the registrations again, in reverse order.

namespace tether {

class TTetheringRegistrations {
 public:
  // Registers adapter "Network", protocol "TCP", adapter "Bluetooth" and
  // profile "APPLICATION" with ("TCP", "Network") and ("TCP", "Bluetooth").
  // A registration that fails undoes the earlier ones and rethrows.
  TTetheringRegistrations();
  ~TTetheringRegistrations();
  TTetheringRegistrations(const TTetheringRegistrations&) = delete;
  TTetheringRegistrations& operator=(const TTetheringRegistrations&) = delete;

 private:
  void Unregister() noexcept;

  int FDone = 0;  // how many registrations stand
};

}  // namespace tether
