/*
 * Turns the command-line words after the program name into an Options value and throws UsageError
 * for anything it cannot accept. A single pass takes the first non-option word as the subcommand
 * and later ones as operands. Options may appear anywhere, as "--name value" or "--name=value".
 * After the pass, help outranks everything else. The subcommand's row in the shape table then
 * checks the operand count and whether a receiver was named. usage_text returns the fixed help
 * text for the same subcommands and options.
 */
#include "tether/Options.h"

#include <charconv>
#include <string_view>

namespace tethertool {

namespace {

// Upper bound for --timeout: 600000 ms is ten minutes.
constexpr std::uint32_t MaxTimeoutMs = 600000;

// One row per subcommand. Each row holds the word typed, the enum value stored, the allowed
// operand count range, the operand names shown in the usage message, and whether --to or --manager
// is required.
struct SubcommandShape {
  std::string_view Name;
  Subcommand Command;
  std::size_t MinOperands;
  std::size_t MaxOperands;
  std::string_view Operands;  // for messages
  bool NeedsReceiver;
};

// Lookup compares every row's name, so the order of rows does not matter. watch accepts from 1 to
// 64 resources, and discover is the only row that needs no receiver.
constexpr SubcommandShape Subcommands[] = {
    {"discover", Subcommand::Discover, 0, 0, "", false},
    {"profiles", Subcommand::Profiles, 0, 0, "", true},
    {"actions", Subcommand::Actions, 0, 0, "", true},
    {"resources", Subcommand::Resources, 0, 0, "", true},
    {"run", Subcommand::Run, 1, 1, "ACTION", true},
    {"get", Subcommand::Get, 1, 1, "RESOURCE", true},
    {"watch", Subcommand::Watch, 1, 64, "RESOURCE...", true},
    {"send-string", Subcommand::SendString, 2, 2, "DESCRIPTION TEXT", true},
    {"send-file", Subcommand::SendFile, 2, 2, "DESCRIPTION PATH", true},
    {"remote", Subcommand::Remote, 0, 0, "", true},
};

// Accepts only a whole decimal number from 1 to MaxTimeoutMs. "2000" passes. "2s" throws because
// ptr stops at 's'. "-1" throws because from_chars rejects a sign for an unsigned type. "", "0"
// and "600001" also throw.
std::uint32_t parse_timeout(const std::string& text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value == 0 || value > MaxTimeoutMs)
    throw UsageError("--timeout needs a number of milliseconds from 1 to " + std::to_string(MaxTimeoutMs) +
                     ", not \"" + text + "\"");
  return value;
}

}  // namespace

Options parse_arguments(const std::vector<std::string>& args) {
  Options options;
  const SubcommandShape* chosen = nullptr;
  bool help = false;
  bool operands_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A word counts as positional after "--", when it does not start with "-", or when it is a
    // lone "-". A positional word that begins with "-" therefore has to come after "--".
    if (operands_only || !arg.starts_with("-") || arg == "-") {
      // The first positional word must be a subcommand name. Every positional word after it is an
      // operand.
      if (!chosen) {
        for (const auto& candidate : Subcommands)
          if (candidate.Name == arg) chosen = &candidate;
        if (!chosen) throw UsageError("unknown subcommand \"" + std::string(arg) + "\"");
        options.Command = chosen->Command;
      } else {
        options.Operands.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    std::optional<std::string> inline_value;
    // Only long options are split at "=". "--timeout=500" becomes arg "--timeout" with value
    // "500". "-h=x" stays whole and is rejected as unknown.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    // Uses the inline value if there is one. Otherwise it takes the next word and advances i, so
    // the loop does not read that word again. The next word is taken even when it starts with "-",
    // so "--to --json" sets the name to "--json".
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError("option " + std::string(arg) + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--json") {
      if (inline_value) throw UsageError("option --json takes no value");
      options.Json = true;
    } else if (arg == "--to") {
      options.To = value();
      // Checked after the value is stored. "--to=" gives an empty inline value and throws here.
      if (options.To->empty()) throw UsageError("--to needs a non-empty name");
    } else if (arg == "--manager") {
      options.Manager = value();
      if (options.Manager->empty()) throw UsageError("--manager needs a manager identifier");
    } else if (arg == "--target") {
      options.Target = value();
    } else if (arg == "--timeout") {
      options.TimeoutMs = parse_timeout(value());
    } else if (arg == "--password-file") {
      options.PasswordFile = value();
    } else if (arg == "--password" || arg == "-p") {
      // Rejected in every form, including "--password=x", so no password ever reaches Options from
      // the command line.
      throw UsageError("the password is read from a file (--password-file PATH) or asked on the terminal, "
                       "never taken from the command line");
    } else {
      throw UsageError("unknown option \"" + std::string(arg) + "\"");
    }
  }
  // Help takes precedence. "tether run --help" returns Help with its operands cleared even though
  // run's operand is missing. With neither help nor a subcommand, parsing fails.
  if (help || !chosen) {
    if (!help) throw UsageError("a subcommand is needed");
    options.Command = Subcommand::Help;
    options.Operands.clear();
    return options;
  }
  const std::string name(chosen->Name);
  // With no operand, "run" fails with "usage: tether run ACTION --to NAME". When MaxOperands is 0,
  // the count can only be too large, so front() has at least one operand to name.
  if (options.Operands.size() < chosen->MinOperands || options.Operands.size() > chosen->MaxOperands) {
    if (chosen->MaxOperands == 0)
      throw UsageError(name + " takes no operands, not \"" + options.Operands.front() + "\"");
    throw UsageError("usage: tether " + name + " " + std::string(chosen->Operands) + " --to NAME");
  }
  if (chosen->NeedsReceiver && !options.To && !options.Manager)
    throw UsageError(name + " needs the receiver: --to NAME or --manager ID");
  return options;
}

// A raw string literal has static storage duration, so the returned pointer stays valid for the
// whole program.
const char* usage_text() {
  return R"(Usage: tether SUBCOMMAND [OPERAND]... [OPTION]...
Drive a tethering receiver (such as pointhop-receiverd) from this computer,
playing the phone's part: find it, pair with it, and use what it shares.

Subcommands:
  discover                 list the managers that answer, one a line:
                           identifier, name, text and connection
  profiles                 list the receiver's profiles
  actions                  list the actions the receiver's profile shares
  resources                list the resources it shares
  run ACTION               run a shared action (for instance actNextS)
  get RESOURCE             print a resource's value (for instance SNumber)
  watch RESOURCE...        print every new value, with a time stamp, until
                           interrupted (Ctrl-C)
  send-string DESCRIPTION TEXT
                           send a text to the receiver's profile
  send-file DESCRIPTION PATH
                           send a file's content as a stream
  remote                   an interactive remote on this terminal:
                           Right, Space, PageDown  next slide
                           Left, PageUp            previous slide
                           Home / End              first / last slide
                           s, F5                   start the show
                           Esc, q                  end the show and leave
                           Ctrl-C, Ctrl-D          leave, the show goes on
                           It shows "Slide i / N" as the receiver reports it.

Options:
  --to NAME                the receiver whose profile text or manager text
                           is NAME; receivers are paired with in turn until
                           one has a profile NAME (use --manager to pair
                           with one only)
  --manager ID             the receiver whose manager identifier is ID
  --target ADDRS           discover at these addresses (";" between them;
                           a.b.c.0 stands for the 254 hosts of a.b.c.*)
                           instead of broadcasting
  --timeout MS             how long discovery listens for answers
                           (default 2000)
  --password-file PATH     the receiver's password, read from PATH (one
                           trailing line break is not part of it). Without
                           it the password is asked on the terminal when
                           the receiver wants one. There is no option to
                           give it on the command line: other users can
                           read a program's command line.
  --json                   print JSON for scripts
  --help                   show this text

Exit status: 0 on success; 1 when no receiver answered, it refused (a wrong
password, an unknown action) or the connection failed, with a one-line reason
on standard error; 2 for a bad command line.
)";
}

}  // namespace tethertool
