#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tether/AppProfile.h"
#include "tether/Registries.h"
#include "tether/TCPProtocol.h"

namespace fuzz {

void Fail(const std::string& AWhat) {
  std::fprintf(stderr, "fuzz expectation broken: %s\n", AWhat.c_str());
  std::abort();
}

std::string ReadWireStream(std::string_view AWire, std::size_t AMaxSize) {
  if (AWire.size() < 4) throw tether::ETetheringException("The stream's length is cut short");
  // Each byte is cast to unsigned char first, so a byte such as 0x80 is not sign-extended; bytes
  // 00 00 01 02 give 258.
  const std::uint32_t raw = (std::uint32_t{static_cast<unsigned char>(AWire[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(AWire[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(AWire[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(AWire[3])};
  // Read as signed, 0xFFFFFFFF becomes -1, which selects the take-everything branch.
  const auto count = static_cast<std::int32_t>(raw);
  const std::string_view content = AWire.substr(4);
  if (count < 0) {
    if (content.size() > AMaxSize) throw tether::ETetheringException("The stream is longer than the limit");
    return std::string(content);
  }
  const auto size = static_cast<std::size_t>(count);
  // The limit is checked before the wire length, so a count like 0x7FFFFFFF fails on the limit
  // even when the wire is short.
  if (size > AMaxSize) throw tether::ETetheringException("The stream announces more than the limit");
  if (content.size() < size) throw tether::ETetheringException("The stream ends early");
  // Bytes past the announced count are dropped.
  return std::string(content.substr(0, size));
}

// --- in-memory channels --------------------------------------------------------

bool TMemoryChannel::DoConnect(const std::string&) {
  ++Connects;
  FConnected = true;
  // The greeting is queued again on every connect, so a reconnect sees it again.
  if (!Greeting.empty()) Incoming.push_back(Greeting);
  return true;
}

std::string TMemoryChannel::DoReadData() {
  if (Incoming.empty()) return {};
  std::string piece = std::move(Incoming.front());
  Incoming.pop_front();
  return piece;
}

void TMemoryChannel::DoWriteData(const std::string& AData) {
  Written.push_back(AData);
  // The responder runs after the write is recorded and may queue an answer, which the very next
  // read returns.
  if (Responder) Responder(AData, *this);
}

void TMemoryChannel::DoReadStream(tether::TStream& AStream) {
  // This consumes exactly one piece; an empty queue yields an empty wire, which throws as cut
  // short.
  const std::string content = ReadWireStream(DoReadData(), MaxStreamSize);
  AStream.Write(content.data(), content.size());
  // Truncating at the position keeps no older bytes beyond the new content.
  AStream.SetSize(AStream.Position());
}

void TMemoryChannel::DoWriteStream(tether::TStream& AStream) {
  const auto& bytes = AStream.Bytes();
  Written.emplace_back(bytes.begin(), bytes.end());
  AStream.SetPosition(AStream.Size());
}

void TMemoryServerComm::Serve(const std::shared_ptr<TMemoryChannel>& AConnection) {
  try {
    DoOnConnect(AConnection);
    while (AConnection->Connected() && !AConnection->Incoming.empty()) DoOnExecute(AConnection);
  } catch (const std::exception&) {
    // What a connection thread does with an escaping error: the connection ends.
  }
  // This runs after both a normal end and a caught error, so the disconnect event always fires.
  AConnection->Disconnect();
  DoOnDisconnect(AConnection);
}

// --- the memory adapter ----------------------------------------------------------

namespace {
// This pointer does not own the server; it is set by GetServerPeer and replaced by each later
// call.
TMemoryServerComm* GLastServer = nullptr;
}  // namespace

TMemoryAdapter::TMemoryAdapter() = default;

TMemoryAdapter::~TMemoryAdapter() { ReleaseThreads(); }

std::function<std::unique_ptr<tether::TTetheringCustomComm>()>& TMemoryAdapter::ClientFactory() {
  // One factory per process, shared by every adapter instance.
  static std::function<std::unique_ptr<tether::TTetheringCustomComm>()> factory;
  return factory;
}

TMemoryServerComm* TMemoryAdapter::LastServer() { return GLastServer; }

std::unique_ptr<tether::TTetheringCustomComm> TMemoryAdapter::GetClientPeer(const std::string&) {
  if (ClientFactory()) return ClientFactory()();
  // The fallback channel starts disconnected; it is connected only by DoConnect.
  return std::make_unique<TMemoryChannel>(false);
}

std::unique_ptr<tether::TTetheringCustomServerComm> TMemoryAdapter::GetServerPeer(const std::string&) {
  auto server = std::make_unique<TMemoryServerComm>();
  GLastServer = server.get();
  return server;
}

// The offset is ignored; port 0 gives "2035".
std::string TMemoryAdapter::GetTargetConnection(int Port, int) const { return std::to_string(2035 + Port); }

std::shared_ptr<tether::TTetheringManagerCommunicationThread> TMemoryAdapter::CreateCommunicationThread(
    platform::ManualResetEvent&) {
  // The targets drive communication threads themselves; a manager that
  // starts listening here would be a harness fault.
  throw tether::ETetheringException("The memory adapter does not listen for managers");
}

void RegisterMemoryTransport() {
  // Static initialisation runs the lambda once, so calling this on every input registers nothing
  // twice.
  static const bool registered = [] {
    tether::TTetheringAdapters::RegisterAdapter([] { return std::make_unique<TMemoryAdapter>(); }, "Network");
    tether::TTetheringProtocols::RegisterProtocol(&tether::TTetheringTCPProtocol::CreateInstance, "TCP");
    tether::TTetheringProfiles::RegisterProfile(&tether::TTetheringAppProfile::CreateInstance, "APPLICATION");
    tether::TTetheringProfiles::RegisterProfileProtocolAdapter("APPLICATION", "TCP", "Network");
    return true;
  }();
  (void)registered;
}

}  // namespace fuzz
