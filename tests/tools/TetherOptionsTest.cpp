// The command line of `tether`: what each form means, and the forms refused
// before anything is sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tether/Options.h"

namespace tethertool {
namespace {

using Args = std::vector<std::string>;

// Options may stand before or after the subcommand, as "--opt value" or "--opt=value"; "--" ends
// the options so that "-5 degrees" is taken as an operand, and --help wins over any subcommand.
TEST(TetherOptionsTest, AcceptedCommandLines) {
  struct Case {
    Args args;
    Subcommand command;
    Args operands;
    std::optional<std::string> to;
    std::optional<std::string> manager;
  };
  // The expected To and Manager stay unset when the command line gives neither.
  const Case cases[] = {
      {{"discover"}, Subcommand::Discover, {}, {}, {}},
      {{"profiles", "--to", "Quarterly review"}, Subcommand::Profiles, {}, "Quarterly review", {}},
      {{"--to=Talk", "actions"}, Subcommand::Actions, {}, "Talk", {}},
      {{"resources", "--manager", "{ID}"}, Subcommand::Resources, {}, {}, "{ID}"},
      {{"run", "actNextS", "--to", "Talk"}, Subcommand::Run, {"actNextS"}, "Talk", {}},
      {{"get", "SNumber", "--manager", "{ID}", "--to", "Talk"}, Subcommand::Get, {"SNumber"}, "Talk", "{ID}"},
      {{"watch", "SNumber", "SCount", "--to", "Talk"}, Subcommand::Watch, {"SNumber", "SCount"}, "Talk", {}},
      {{"send-string", "Note", "--to", "Talk", "--", "-5 degrees"}, Subcommand::SendString, {"Note", "-5 degrees"},
       "Talk", {}},
      {{"send-file", "Notes", "notes.txt", "--to", "Talk"}, Subcommand::SendFile, {"Notes", "notes.txt"}, "Talk", {}},
      {{"remote", "--to", "Talk"}, Subcommand::Remote, {}, "Talk", {}},
      {{"run", "--help"}, Subcommand::Help, {}, {}, {}},
      {{"--help"}, Subcommand::Help, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // parse_arguments throws UsageError on a refused line, so reaching the checks means the line
    // was accepted.
    const Options options = parse_arguments(c.args);
    // The first argument names the failing case.
    EXPECT_EQ(options.Command, c.command) << c.args.front();
    EXPECT_EQ(options.Operands, c.operands) << c.args.front();
    EXPECT_EQ(options.To, c.to) << c.args.front();
    EXPECT_EQ(options.Manager, c.manager) << c.args.front();
  }
}

TEST(TetherOptionsTest, SharedOptions) {
  // The --target value is kept whole, exactly as given, semicolon list and all.
  const Options options = parse_arguments({"discover", "--target", "10.0.0.0;192.168.1.7", "--timeout=250", "--json",
                                           "--password-file", "/run/pw"});
  EXPECT_EQ(options.Target, "10.0.0.0;192.168.1.7");
  EXPECT_EQ(options.TimeoutMs, 250u);
  EXPECT_TRUE(options.Json);
  EXPECT_EQ(options.PasswordFile, "/run/pw");

  // Without options the result has no target, a 2000 ms timeout, text output and no password file.
  const Options defaults = parse_arguments({"discover"});
  EXPECT_EQ(defaults.Target, "");
  EXPECT_EQ(defaults.TimeoutMs, 2000u);
  EXPECT_FALSE(defaults.Json);
  EXPECT_FALSE(defaults.PasswordFile);
}

TEST(TetherOptionsTest, RefusedCommandLines) {
  struct Case {
    Args args;
    const char* message;
  };
  // The refused forms are: wrong operand counts, no receiver for the commands that contact one,
  // absent or empty values, a timeout of 0, with a unit or of 600001, a value given to --json, and
  // a password on the command line in either form.
  const Case cases[] = {
      {{}, "a subcommand is needed"},
      {{"jump"}, "unknown subcommand \"jump\""},
      {{"discover", "--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"run", "--to", "Talk"}, "usage: tether run ACTION"},
      {{"run", "a", "b", "--to", "Talk"}, "usage: tether run ACTION"},
      {{"watch", "--to", "Talk"}, "usage: tether watch RESOURCE..."},
      {{"send-string", "Note", "--to", "Talk"}, "usage: tether send-string DESCRIPTION TEXT"},
      {{"discover", "extra"}, "discover takes no operands"},
      {{"run", "actNextS"}, "run needs the receiver: --to NAME or --manager ID"},
      {{"remote"}, "remote needs the receiver"},
      {{"run", "actNextS", "--to"}, "option --to needs a value"},
      {{"run", "actNextS", "--to", ""}, "--to needs a non-empty name"},
      {{"discover", "--timeout", "0"}, "--timeout needs a number of milliseconds"},
      {{"discover", "--timeout", "2s"}, "--timeout needs a number of milliseconds"},
      {{"discover", "--timeout", "600001"}, "--timeout needs a number of milliseconds"},
      {{"discover", "--json=yes"}, "--json takes no value"},
      {{"run", "actNextS", "--to", "Talk", "--password", "secret"}, "never taken from the command line"},
      {{"run", "actNextS", "--to", "Talk", "--password=secret"}, "never taken from the command line"},
  };
  for (const Case& c : cases) {
    // ADD_FAILURE does not stop the test, so the remaining cases still run after one line is
    // wrongly accepted.
    try {
      parse_arguments(c.args);
      ADD_FAILURE() << "accepted: " << (c.args.empty() ? "(nothing)" : c.args.front());
    } catch (const UsageError& error) {
      // Each message only needs to contain the expected text, so it may say more around it.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(TetherOptionsTest, HelpNamesEverySubcommandAndOption) {
  // Each subcommand must appear with its operands and each option with its value name, along with
  // the exit status section.
  const std::string help = usage_text();
  for (const char* word : {"discover", "profiles", "actions", "resources", "run ACTION", "get RESOURCE",
                           "watch RESOURCE...", "send-string DESCRIPTION TEXT", "send-file DESCRIPTION PATH",
                           "remote", "--to NAME", "--manager ID", "--target ADDRS", "--timeout MS",
                           "--password-file PATH", "--json", "Exit status"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tethertool
