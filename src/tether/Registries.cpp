/*
 * Keeps three process-wide registries that map type names to factory functions: one for adapters,
 * one for protocols and one for profiles, the last also holding each profile type's
 * protocol-adapter pairs. Registration rejects an empty factory and takes an exclusive lock.
 * Lookups take a shared lock, copy the factory out and call it unlocked, returning null for an
 * unknown type.
 */
#include "tether/Registries.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Protocol.h"

namespace tether {
namespace {

// Each registry is made on first use and never destroyed, so a part that
// unregisters from a static destructor at exit still finds it. A lock
// guards the maps only: a class is copied out under it and called after
// its release, since making an instance may reach back into a registry.

struct AdapterRegistry {
  std::shared_mutex Lock;
  // A vector keeps registration order, the order the manager creates its adapters in.
  std::vector<std::pair<std::string, TTetheringAdapterClass>> Classes;
};

struct ProtocolRegistry {
  std::shared_mutex Lock;
  std::map<std::string, TTetheringProtocolClass> Classes;
};

struct ProfileRegistry {
  std::shared_mutex Lock;
  std::map<std::string, TTetheringProfileClass> Classes;
  std::map<std::string, std::vector<TProtocolAdapterPair>> Pairs;
};

AdapterRegistry& Adapters() {
  // Initialisation of the local static runs once, even when first calls race; the object itself is
  // never freed.
  static AdapterRegistry& registry = *new AdapterRegistry;
  return registry;
}

ProtocolRegistry& Protocols() {
  static ProtocolRegistry& registry = *new ProtocolRegistry;
  return registry;
}

ProfileRegistry& Profiles() {
  static ProfileRegistry& registry = *new ProfileRegistry;
  return registry;
}

template <typename Class>
void RequireClass(const Class& AClass, std::string_view AKind, const std::string& AType) {
  // An empty class would only fail later, far from the registration at fault.
  if (!AClass) throw ETetheringException(std::string(AKind) + " \"" + AType + "\" registered without a class");
}

// Linear search by exact type text; the end iterator means the type is not registered.
auto FindAdapter(AdapterRegistry& ARegistry, const std::string& AType) {
  return std::find_if(ARegistry.Classes.begin(), ARegistry.Classes.end(),
                      [&AType](const auto& AEntry) { return AEntry.first == AType; });
}

}  // namespace

// --- adapters ----------------------------------------------------------------

void TTetheringAdapters::RegisterAdapter(TTetheringAdapterClass AnAdapter, const std::string& AType) {
  RequireClass(AnAdapter, "Adapter", AType);
  AdapterRegistry& registry = Adapters();
  std::unique_lock lock(registry.Lock);
  // A second registration of a type is ignored and the first factory stays, whereas protocols and
  // profiles throw on duplicates.
  if (FindAdapter(registry, AType) != registry.Classes.end()) return;
  registry.Classes.emplace_back(AType, std::move(AnAdapter));
}

void TTetheringAdapters::UnRegisterAdapter(const std::string& AType) {
  AdapterRegistry& registry = Adapters();
  std::unique_lock lock(registry.Lock);
  const auto entry = FindAdapter(registry, AType);
  // An unknown type is ignored, as in every UnRegister function here.
  if (entry != registry.Classes.end()) registry.Classes.erase(entry);
}

std::unique_ptr<TTetheringAdapter> TTetheringAdapters::GetAdapterInstance(const std::string& AType) {
  TTetheringAdapterClass adapterClass;
  {
    AdapterRegistry& registry = Adapters();
    std::shared_lock lock(registry.Lock);
    const auto entry = FindAdapter(registry, AType);
    if (entry == registry.Classes.end()) return nullptr;
    adapterClass = entry->second;
  }
  // Runs after the lock is released; whatever the factory returns, null included, is passed on.
  return adapterClass();
}

// The types come back in registration order.
std::vector<std::string> TTetheringAdapters::GetAdapterTypes() {
  AdapterRegistry& registry = Adapters();
  std::shared_lock lock(registry.Lock);
  std::vector<std::string> types;
  types.reserve(registry.Classes.size());
  for (const auto& entry : registry.Classes) types.push_back(entry.first);
  return types;
}

// --- protocols ---------------------------------------------------------------

void TTetheringProtocols::RegisterProtocol(TTetheringProtocolClass AProtocol, const std::string& AProtocolType) {
  RequireClass(AProtocol, "Protocol", AProtocolType);
  ProtocolRegistry& registry = Protocols();
  std::unique_lock lock(registry.Lock);
  // try_emplace leaves the existing factory untouched, and the duplicate is reported by throwing.
  if (!registry.Classes.try_emplace(AProtocolType, std::move(AProtocol)).second)
    throw ETetheringException("Duplicates not allowed");
}

void TTetheringProtocols::UnRegisterProtocol(const std::string& AProtocolType) {
  ProtocolRegistry& registry = Protocols();
  std::unique_lock lock(registry.Lock);
  registry.Classes.erase(AProtocolType);
}

std::unique_ptr<TTetheringProtocol> TTetheringProtocols::GetProtocolInstance(const std::string& AProtocolType,
                                                                             TTetheringAdapter* AnAdapter,
                                                                             bool AsClient, bool Started) {
  TTetheringProtocolClass protocolClass;
  {
    ProtocolRegistry& registry = Protocols();
    std::shared_lock lock(registry.Lock);
    const auto entry = registry.Classes.find(AProtocolType);
    if (entry == registry.Classes.end()) return nullptr;
    protocolClass = entry->second;
  }
  // The result is null when the type is unknown or the factory gives null. Started starts only a
  // protocol that exists; passing false lets a caller attach handlers before starting.
  std::unique_ptr<TTetheringProtocol> protocol = protocolClass(AnAdapter, AsClient);
  if (protocol && Started) protocol->StartCommunication();
  return protocol;
}

// --- profiles ----------------------------------------------------------------

void TTetheringProfiles::RegisterProfile(TTetheringProfileClass AProfile, const std::string& AType) {
  RequireClass(AProfile, "Profile", AType);
  ProfileRegistry& registry = Profiles();
  std::unique_lock lock(registry.Lock);
  if (!registry.Classes.try_emplace(AType, std::move(AProfile)).second)
    throw ETetheringException(FormatMessage("Profile \"%s\" is already registered", AType));
}

void TTetheringProfiles::UnRegisterProfile(const std::string& AType) {
  ProfileRegistry& registry = Profiles();
  std::unique_lock lock(registry.Lock);
  // Only the factory is removed. The type's protocol-adapter pairs stay, so a profile registered
  // again under the same type finds them.
  registry.Classes.erase(AType);
}

TTetheringProfile* TTetheringProfiles::GetProfileInstance(const std::string& AType, TTetheringManager* AOwnerManager) {
  TTetheringProfileClass profileClass;
  {
    ProfileRegistry& registry = Profiles();
    std::shared_lock lock(registry.Lock);
    const auto entry = registry.Classes.find(AType);
    if (entry == registry.Classes.end()) return nullptr;
    profileClass = entry->second;
  }
  // The owner manager goes to the factory as is.
  return profileClass(AOwnerManager);
}

void TTetheringProfiles::RegisterProfileProtocolAdapter(const std::string& AProfileType, const std::string& AProtocol,
                                                        const std::string& AnAdapter) {
  ProfileRegistry& registry = Profiles();
  std::unique_lock lock(registry.Lock);
  if (!registry.Classes.contains(AProfileType))
    throw ETetheringException(FormatMessage("Profile \"%s\" is not registered", AProfileType));
  // Pairs are appended without a duplicate check, so a pair registered twice is listed twice and
  // needs two unregistrations.
  registry.Pairs[AProfileType].push_back(TProtocolAdapterPair{AProtocol, AnAdapter});
}

void TTetheringProfiles::UnRegisterProfileProtocolAdapter(const std::string& AProfileType,
                                                          const std::string& AProtocol, const std::string& AnAdapter) {
  ProfileRegistry& registry = Profiles();
  std::unique_lock lock(registry.Lock);
  const auto list = registry.Pairs.find(AProfileType);
  if (list == registry.Pairs.end()) return;
  std::vector<TProtocolAdapterPair>& pairs = list->second;
  const auto pair = std::find(pairs.begin(), pairs.end(), TProtocolAdapterPair{AProtocol, AnAdapter});
  if (pair != pairs.end()) pairs.erase(pair);
  // Removes only the first matching pair. Once the last pair goes, the entry is removed, so
  // GetProfileProtocolAdapters then throws rather than returning an empty list.
  if (pairs.empty()) registry.Pairs.erase(list);
}

// Throws both for an unregistered profile and for one with no pairs; otherwise it returns a copy
// of the list in registration order.
std::vector<TProtocolAdapterPair> TTetheringProfiles::GetProfileProtocolAdapters(const std::string& AProfileType) {
  ProfileRegistry& registry = Profiles();
  std::shared_lock lock(registry.Lock);
  if (!registry.Classes.contains(AProfileType))
    throw ETetheringException(FormatMessage("Profile \"%s\" is not registered", AProfileType));
  const auto list = registry.Pairs.find(AProfileType);
  if (list == registry.Pairs.end())
    throw ETetheringException(FormatMessage("Profile \"%s\" without registered protocol-adapters", AProfileType));
  return list->second;
}

}  // namespace tether
