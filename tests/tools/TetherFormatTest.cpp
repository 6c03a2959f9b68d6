// What `tether` prints for managers, profiles and values.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "tether/Format.h"
#include "tether/Stream.h"

namespace tethertool {
namespace {

TEST(TetherFormatTest, ManagerAndProfileLines) {
  const tether::TTetheringManagerInfo manager{"{ID}", "thrngmngr1", "MyPresentation", "127.0.0.1$2020", nullptr};
  // The four text fields are joined by tabs in the order given, and the null last member adds
  // nothing to the line.
  EXPECT_EQ(manager_line(manager), "{ID}\tthrngmngr1\tMyPresentation\t127.0.0.1$2020");
  EXPECT_EQ(manager_json(manager)["connection"], "127.0.0.1$2020");

  tether::TTetheringProfileInfo profile{"{M}", "{P}", "Talk", "Quorvik", "APPLICATION", {}};
  // Two connections show how the list is joined: fields within a connection by commas, connections
  // by semicolons.
  profile.AllowedConnections = {{"TCP", "Network", "127.0.0.1$2035"}, {"TCP", "Bluetooth", "x"}};
  EXPECT_EQ(profile_line(profile), "{P}\tTalk\tQuorvik\tAPPLICATION\tTCP,Network,127.0.0.1$2035;TCP,Bluetooth,x");
  // In JSON the connections stay a list of objects, each with its own "adapter" field, rather than
  // the joined text.
  const auto json = profile_json(profile);
  EXPECT_EQ(json["manager"], "{M}");
  EXPECT_EQ(json["connections"].size(), 2u);
  EXPECT_EQ(json["connections"][1]["adapter"], "Bluetooth");
}

TEST(TetherFormatTest, ValuesAsTextAndJson) {
  struct Case {
    tether::TResourceValue value;
    std::string text;
    nlohmann::json json;
  };
  // One case per kind of value; 1 << 40 is 1099511627776, which is beyond 32 bits, so this case
  // fails if the value is narrowed.
  const Case cases[] = {
      {tether::TResourceValue(std::int32_t{-7}), "-7", -7},
      {tether::TResourceValue(std::int64_t{1} << 40), "1099511627776", std::int64_t{1} << 40},
      {tether::TResourceValue(2.5), "2.5", 2.5},
      {tether::TResourceValue(true), "true", true},
      {tether::TResourceValue(std::string("Slide notes")), "Slide notes", "Slide notes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_text(c.value, tether::TRemoteResourceType::Data), c.text);
    // The expected text labels a failing JSON case, since the JSON value alone may not show which
    // case it was.
    EXPECT_EQ(value_json(c.value, tether::TRemoteResourceType::Data), c.json) << c.text;
  }
  // Five zero bytes: the text and the JSON report only the length, never the content.
  tether::TStream stream(std::vector<std::uint8_t>(5, 0));
  const tether::TResourceValue streamed(&stream);
  EXPECT_EQ(value_text(streamed, tether::TRemoteResourceType::Stream), "(stream of 5 bytes)");
  EXPECT_EQ(value_json(streamed, tether::TRemoteResourceType::Stream), nlohmann::json({{"stream", 5}}));
  EXPECT_EQ(type_name(streamed, tether::TRemoteResourceType::Stream), "Stream");
  EXPECT_EQ(type_name(tether::TResourceValue(true), tether::TRemoteResourceType::Data), "Boolean");
}

TEST(TetherFormatTest, TimeStampsHaveMilliseconds) {
  // 1234567890042 ms since the epoch ends in 042 ms; the regex pins only those milliseconds, so
  // the date and time are not checked in whatever zone the stamp uses.
  const auto stamp = time_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567890042)));
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.042)"))) << stamp;
}

}  // namespace
}  // namespace tethertool
