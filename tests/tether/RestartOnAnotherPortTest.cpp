// A manager that stops and starts again may find its old manager port taken
// and bind another one, while a newcomer binds the old one: the receiver
// serving one phone after another does exactly this under load.

#include <gtest/gtest.h>

#include <string>

#include "NetworkHarness.h"
#include "tether/ManagerCommands.h"

namespace tether {
namespace {

using namespace harness;

class RestartOnAnotherPortTest : public NetworkTest {};

constexpr const char* FirstPhoneId = "{00000000-0000-4000-8000-0000000000F1}";
constexpr const char* NextPhoneId = "{00000000-0000-4000-8000-0000000000F2}";

TEST_F(RestartOnAnotherPortTest, ThePeerOnTheOldPortIsServedAndTheOwnConnectionNamesTheNewPort) {
  TTestManager receiver("Receiver", "");
  ASSERT_EQ(receiver.Port(), 2020);
  {
    TRawPeer first(2021);
    first.Send(2020, RequestPairCommand(FirstPhoneId, "First", "First phone", "127.0.0.1$2020"));
    ASSERT_TRUE(receiver.PairedFromLocal.WaitForSize(1));
    // The phone told the receiver its address.
    ASSERT_EQ(receiver.Adapter().AdapterConnectionString(), "127.0.0.1$2020");
    receiver.Manager().SetEnabled(false);
  }

  // The next phone is quicker to the old port than the receiver.
  TRawPeer next(2020);
  receiver.Manager().SetEnabled(true);
  ASSERT_EQ(receiver.Port(), 2021);
  EXPECT_EQ(receiver.Adapter().AdapterConnectionString(), "127.0.0.1$2021");

  next.Send(2021, RequestPairCommand(NextPhoneId, "Next", "Next phone", "127.0.0.1$2021"));
  ASSERT_TRUE(receiver.PairedFromLocal.WaitForSize(2)) << "the next phone's request was taken for the receiver's own";
  EXPECT_EQ(receiver.PairedFromLocal.Items()[1].ManagerIdentifier, NextPhoneId);
  EXPECT_EQ(receiver.PairedFromLocal.Items()[1].ConnectionString, "127.0.0.1$2020");
  EXPECT_TRUE(WaitFor([&] {
    for (const TDatagram& datagram : next.Received.Items())
      if (datagram.Data.starts_with("TetheringPairAccepted|" + receiver.Id())) return true;
    return false;
  }));
}

// A manager that never learnt its address has nothing to correct.
TEST_F(RestartOnAnotherPortTest, AnUnknownOwnConnectionStaysUnknown) {
  TTestManager receiver("Receiver", "");
  receiver.Manager().SetEnabled(false);
  TRawPeer holder(2020);
  receiver.Manager().SetEnabled(true);
  ASSERT_EQ(receiver.Port(), 2021);
  EXPECT_EQ(receiver.Adapter().AdapterConnectionString(), "EMPTYTOKEN");
}

}  // namespace
}  // namespace tether
