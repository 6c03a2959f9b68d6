#pragma once
// The process-wide registries that turn a type name into a new instance:
// adapters (transports between managers), protocols (transports between
// profiles) and profiles, with the protocol-adapter pairs each profile type
// may run on. Start-up registers, exit unregisters; in between they are only
// read, from any thread. Type names are compared exactly, case included.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tether {

class TTetheringAdapter;
class TTetheringProtocol;
class TTetheringProfile;
class TTetheringManager;

using TTetheringAdapterClass = std::function<std::unique_ptr<TTetheringAdapter>()>;
using TTetheringProtocolClass =
    std::function<std::unique_ptr<TTetheringProtocol>(TTetheringAdapter* adapter, bool asClient)>;
// A profile is a component owned by its owner component, hence the raw pointer.
using TTetheringProfileClass = std::function<TTetheringProfile*(TTetheringManager* owner)>;

struct TProtocolAdapterPair {
  std::string Protocol;
  std::string Adapter;

  bool operator==(const TProtocolAdapterPair&) const = default;
};

class TTetheringAdapters {
 public:
  TTetheringAdapters() = delete;

  // A type that is already present keeps its first class.
  static void RegisterAdapter(TTetheringAdapterClass AnAdapter, const std::string& AType);
  static void UnRegisterAdapter(const std::string& AType);
  // Null when AType is not registered.
  static std::unique_ptr<TTetheringAdapter> GetAdapterInstance(const std::string& AType);
  // In registration order.
  static std::vector<std::string> GetAdapterTypes();
};

class TTetheringProtocols {
 public:
  TTetheringProtocols() = delete;

  // Throws ETetheringException "Duplicates not allowed" for a present type.
  static void RegisterProtocol(TTetheringProtocolClass AProtocol, const std::string& AProtocolType);
  static void UnRegisterProtocol(const std::string& AProtocolType);
  // Null when AProtocolType is not registered; with Started, the new
  // protocol has started communicating when it is returned.
  static std::unique_ptr<TTetheringProtocol> GetProtocolInstance(const std::string& AProtocolType,
                                                                 TTetheringAdapter* AnAdapter, bool AsClient,
                                                                 bool Started);
};

class TTetheringProfiles {
 public:
  TTetheringProfiles() = delete;

  // Throws ETetheringException when AType is already registered.
  static void RegisterProfile(TTetheringProfileClass AProfile, const std::string& AType);
  // Leaves the type's protocol-adapter pairs alone.
  static void UnRegisterProfile(const std::string& AType);
  // Null when AType is not registered.
  static TTetheringProfile* GetProfileInstance(const std::string& AType, TTetheringManager* AOwnerManager);

  // Appends a pair, duplicates included; throws when the profile type has no class.
  static void RegisterProfileProtocolAdapter(const std::string& AProfileType, const std::string& AProtocol,
                                             const std::string& AnAdapter);
  // Removes the first equal pair; a type whose last pair goes has no list.
  static void UnRegisterProfileProtocolAdapter(const std::string& AProfileType, const std::string& AProtocol,
                                               const std::string& AnAdapter);
  // The type's pairs in registration order; throws when the type has no
  // class or no pairs.
  static std::vector<TProtocolAdapterPair> GetProfileProtocolAdapters(const std::string& AProfileType);
};

}  // namespace tether
