// The brisvane-pack command line: subcommands, options, help texts and exit codes.
#include "pack/pack_cli.h"

#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "base/relative_path.h"
#include "common/result.h"
#include "intake/package_check.h"
#include "pack/feed_writer.h"
#include "pack/interrupt.h"
#include "pack/key_generation.h"
#include "pack/pack_report_json.h"
#include "pack/package_builder.h"
#include "pack/package_verifier.h"
#include "pack/progress_meter.h"
#include "pack/signing_key.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

// run_pack_cli sends this text to standard output when help is asked for, and to standard error
// with the usage exit code when there is no command at all. A new command needs a line here, a
// branch under "help" and a dispatch line in run_pack_cli.
constexpr std::string_view MAIN_HELP =
    "Usage: brisvane-pack <command> [options]\n"
    "\n"
    "Builds and checks update packages for the Brisvane update agent.\n"
    "\n"
    "Commands:\n"
    "  build    write an update package (ZIP with update-info.json, and a .sha256 sidecar)\n"
    "           from a folder, and with --sign its .minisig signature\n"
    "  verify   check a package exactly as the update agent will\n"
    "  keygen   make a key pair for signing packages\n"
    "  feed     write the signed release feed of a folder of published packages\n"
    "  help     show the help of a command\n"
    "\n"
    "Run \"brisvane-pack <command> --help\" for the options of a command.\n";

// The ranges and defaults named here are plain text, so they have to follow the code by hand:
// check_level holds the deflate and bzip2 limits and asks the zstd library for its upper one. The
// JSON layout described at the end is also what the verify help refers to, so a change to it
// affects both texts.
constexpr std::string_view BUILD_HELP =
    "Usage: brisvane-pack build FOLDER --output PACKAGE.zip [--base OLD | --previous OLD] [options]\n"
    "\n"
    "Packs FOLDER, the complete new content of the app root, into PACKAGE.zip with its\n"
    "manifest update-info.json, and writes PACKAGE.zip.sha256 beside it. Manifest values that\n"
    "are not given come from FOLDER/app-product.json, which the package must carry naming the\n"
    "same product, channel and version. Nothing is written unless every check passes.\n"
    "\n"
    "Manifest:\n"
    "  --product TEXT           product identifier\n"
    "  --channel TEXT           release channel\n"
    "  --arch TEXT              architecture (default: app-product.json's, else x64)\n"
    "  --version TEXT           version of the packaged app\n"
    "  --build-id N             build number; breaks ties between equal versions\n"
    "  --created-at TEXT        creation time (default: now, or SOURCE_DATE_EPOCH when set,\n"
    "                           in ISO 8601 UTC such as 2024-05-01T12:00:00Z)\n"
    "  --no-created-at          leave createdAt out\n"
    "  --min-updater-version N  lowest agent revision that may install it (default 1)\n"
    "  --payload-root PATH      folder of the payload below update-info.json (default .)\n"
    "  --entry-exe PATH         the app's entry executable\n"
    "  --launcher-exe PATH      the launcher shortcuts start; its name must never change\n"
    "  --updater-exe PATH       the update agent\n"
    "  --preserve PATH          keep this path of the app root (repeatable)\n"
    "  --delete PATH            remove this path from the app root (repeatable)\n"
    "  --previous OLD           an earlier release, its folder or its full package: its\n"
    "                           files that FOLDER lacks are removed from the app root\n"
    "                           (added to the delete list), and the package must suit an\n"
    "                           app installed from it (repeatable)\n"
    "\n"
    "Package:\n"
    "  -o, --output FILE        the package to write (required)\n"
    "  --method NAME            store, deflate, bzip2 or zstd (default zstd)\n"
    "  --level N                compression level: deflate 0-9 (default 6), bzip2 1-9\n"
    "                           (default 9), zstd 1-22 (default 3)\n"
    "  --zip-folder PATH        put update-info.json and the payload under this folder\n"
    "  --keep-times             store the files' modification times; by default every entry\n"
    "                           is dated 1980-01-01 00:00 so equal input gives equal bytes\n"
    "  -q, --quiet              no progress bar\n"
    "  --json                   print the result as one JSON object instead of the summary\n"
    "  -h, --help               show this help\n"
    "\n"
    "Delta:\n"
    "  --base OLD               write a delta package against the previous release OLD, its\n"
    "                           folder or its full package: files that did not change are\n"
    "                           taken from the installed app, changed ones are patched\n"
    "                           where the patch is smaller than the compressed file, and\n"
    "                           its files that FOLDER lacks are removed as with --previous\n"
    "  --base-build-id N        the build of a base folder (default: none); a base package\n"
    "                           gives its own buildId\n"
    "\n"
    "Signing:\n"
    "  --sign SECRET_KEY        also write PACKAGE.zip.minisig, the package's minisign\n"
    "                           signature by this secret key (from \"brisvane-pack keygen\"\n"
    "                           or minisign); its password is asked before the build starts\n"
    "  --password-env NAME      take the secret key's password from the environment\n"
    "                           variable NAME instead of the terminal\n"
    "  --trusted-comment TEXT   the signature's trusted comment (default, as minisign:\n"
    "                           \"timestamp:SECONDS<tab>file:NAME<tab>hashed\", dated by\n"
    "                           createdAt, else by SOURCE_DATE_EPOCH or now)\n"
    "\n"
    "With --json, standard output holds one JSON object and a line feed: \"{\", then one\n"
    "\"key\": value per line indented two spaces, each line but the last ending in \",\",\n"
    "then \"}\". The keys, in this order: package, sidecar (paths), product, channel, arch,\n"
    "version (text), buildId (number or null), createdAt (text or null), fileCount,\n"
    "payloadBytes, packageBytes (numbers), packageSha256 (64 lower-case hex digits),\n"
    "signature (path) and signatureKeyId (16 upper-case hex digits), both null without --sign,\n"
    "delete (an array of the paths the update removes, in path-key order, one per line\n"
    "indented two spaces more, its \"]\" on a line of its own; [] when there are none),\n"
    "and delta: null for a full package, else an object of baseVersion (text), baseBuildId\n"
    "(number or null), patchFolder (text), unchanged, unchangedBytes, patched, patchedBytes,\n"
    "patchBytes, whole and wholeBytes (numbers; bytes are the files' own sizes, patchBytes the\n"
    "patches' size in the package), its keys indented two spaces more and its \"}\" on a\n"
    "line of its own.\n"
    "A failure writes {\"error\": MESSAGE} in the same layout instead, MESSAGE being what\n"
    "standard error shows after \"brisvane-pack: \" or \"brisvane-pack build: \". Texts are\n"
    "UTF-8 with \", \\ and control characters escaped; on Windows each line feed is written\n"
    "as CR LF. Progress and messages still go to standard error.\n";

// The JSON part builds on the description in BUILD_HELP and adds the keys that verify alone
// reports. The wording on what a delta check leaves out matches the "base" line that run_verify
// prints, so the two should change together.
constexpr std::string_view VERIFY_HELP =
    "Usage: brisvane-pack verify PACKAGE.zip [--app-dir DIR] [--public-key FILE]\n"
    "\n"
    "Checks PACKAGE.zip with the update agent's own code and in its order: the manifest,\n"
    "the manifest's rules (against DIR/app-product.json with --app-dir, else on their own),\n"
    "the .sha256 sidecar when there is one and the .minisig signature under trusted keys,\n"
    "a full extraction into a temporary folder with every file's size and SHA-256 proved,\n"
    "and the app-product.json the package installs. Prints a summary, or the agent's own\n"
    "message for the first fault.\n"
    "\n"
    "A delta package is checked with --app-dir as the agent checks it: its base version\n"
    "against DIR/app-product.json, every installed file it builds on by its SHA-256, then\n"
    "the extraction rebuilds its files from DIR and proves them all. The installed build\n"
    "(the agent's installed-build.json) is not read, so the base build is not checked.\n"
    "Without --app-dir, every entry of a delta is read and proved, but its patches and the\n"
    "files it takes unchanged need the base and are not checked.\n"
    "\n"
    "The trusted keys are those of --public-key FILE, else, with --app-dir, those of\n"
    "DIR/brisvane-update.pub when it is there: then, as for the agent, the package must\n"
    "carry a signature by one of them. Without either the signature is not checked.\n"
    "\n"
    "  --app-dir DIR      validate against the installed app root DIR\n"
    "  --public-key FILE  check the signature against the minisign public keys in FILE\n"
    "  -q, --quiet        no progress bar\n"
    "  --json             print the result as one JSON object instead of the summary\n"
    "  -h, --help         show this help\n"
    "\n"
    "With --json, standard output holds one JSON object and a line feed, laid out as\n"
    "\"brisvane-pack build --help\" describes, with the keys of build read back from the\n"
    "package (sidecar is null when there is none, signature and signatureKeyId when no\n"
    "trusted keys were given; those that are named matched), then\n"
    "manifestEntry (text), entries (an object of each compression method to its number of\n"
    "entries, its keys indented two spaces more and its \"}\" on a line of its own), and\n"
    "appDir and installedVersion (text, or null without --app-dir). A failure writes\n"
    "{\"error\": MESSAGE} instead, MESSAGE being what standard error shows after\n"
    "\"brisvane-pack: \" or \"brisvane-pack verify: \".\n";

// This text offers no --json, and run_keygen's table has no such rule either, so keygen answers
// --json as an unknown option.
constexpr std::string_view KEYGEN_HELP =
    "Usage: brisvane-pack keygen --public-key FILE --secret-key FILE [options]\n"
    "\n"
    "Makes a minisign key pair for signing packages. The public key goes into the app root\n"
    "as brisvane-update.pub: from then on the agent installs only packages signed with the\n"
    "secret key (\"brisvane-pack build ... --sign SECRET_KEY\"). The secret key is encrypted\n"
    "with a password, asked twice at the terminal unless --password-env or --no-password is\n"
    "given. Files that exist are replaced only with --force.\n"
    "\n"
    "  --public-key FILE    where to write the public key (required)\n"
    "  --secret-key FILE    where to write the secret key (required); on Linux only its\n"
    "                       owner may read it\n"
    "  --password-env NAME  take the password from the environment variable NAME\n"
    "  --no-password        store the secret key unencrypted (as minisign -W does)\n"
    "  --force              replace files that already exist\n"
    "  -h, --help           show this help\n";

// The limit of --expires-days is written out here, while run_feed compares with
// MAX_FEED_EXPIRY_DAYS; a new limit has to be entered in both places.
constexpr std::string_view FEED_HELP =
    "Usage: brisvane-pack feed FOLDER --base-url URL -o FEED.json [options]\n"
    "\n"
    "Writes the release feed of the packages in FOLDER (each *.zip with its .sha256 sidecar\n"
    "and, when signed, its .minisig), as served below URL: one channel's releases, newest\n"
    "first, each with its full package and its deltas. See docs/feed.md.\n"
    "\n"
    "  --base-url URL           where FOLDER is served (required)\n"
    "  -o, --output FEED.json   the feed (required)\n"
    "  --sign SECRET_KEY        sign the feed into FEED.json.minisig; every package must then be\n"
    "                           signed by the same key\n"
    "  --password-env NAME      take the secret key's password from the environment variable NAME\n"
    "  --channel NAME           the channel to list, when FOLDER holds several\n"
    "  --sequence N             the feed's sequence (default: one more than the feed at -o, else\n"
    "                           the time); must be higher than that feed's\n"
    "  --expires-days D         days until the feed expires (default 30, at most 3650)\n"
    "  --rollout VERSION=P      offer VERSION to P percent of installations (default 100)\n"
    "  --notes VERSION=FILE     the release notes of VERSION, from a UTF-8 text file\n"
    "  --json                   print one JSON object describing what was written\n"
    "  -h, --help               show this help\n"
    "\n"
    "The time counted from is SOURCE_DATE_EPOCH when set, else now: the same packages, options,\n"
    "earlier feed and SOURCE_DATE_EPOCH give the same bytes.\n";

// A mistake in the command line itself, as opposed to an Error from the work. The message carries
// no program or command name, because usage_failure puts "brisvane-pack COMMAND: " before it and
// the JSON report wants the bare text.
struct UsageError {
  std::string message;
};

// One option of a subcommand: its names, whether it takes a value, and what it does.
struct OptionRule {
  // Compared with the whole argument up to any "=", so abbreviations are not recognised. Messages
  // quote this long name even when the short one was typed.
  std::string_view name;        // "--output"
  std::string_view short_name;  // "-o", or empty
  // When false, an inline value such as "--json=1" is refused and apply receives an empty view.
  bool takes_value;
  // Runs once for each time the option appears, in command line order: a rule that assigns keeps
  // the last value, one that appends collects them all. The view points into the argument vector,
  // so a value to be kept is copied. A returned error becomes the command's mistake unless an
  // earlier one was noted.
  std::function<std::optional<UsageError>(std::string_view)> apply;
};

// --sign KEY and --password-env NAME, as the commands that sign take them.
struct SigningOptions {
  // Unset means that nothing is signed; load then yields an empty optional, and the commands
  // refuse options that make sense only with a key.
  std::optional<std::filesystem::path> secret_key;
  PasswordSource password;

  // The rules capture this object by pointer, so it must stay at the same address and outlive the
  // option table. run_build and run_feed keep both as locals and declare this object first, which
  // makes the table go away before it.
  void add_to(std::vector<OptionRule>& options) {
    options.push_back({"--sign", "", true, [this](std::string_view v) -> std::optional<UsageError> {
                         secret_key = path_from_text(v);
                         return std::nullopt;
                       }});
    options.push_back({"--password-env", "", true, [this](std::string_view v) -> std::optional<UsageError> {
                         password.env_name = std::string(v);
                         return std::nullopt;
                       }});
  }

  // The key of --sign, its password asked now; nothing without --sign.
  Result<std::optional<KeyPair>> load() const {
    // An empty optional inside a successful Result means "no signing", which the caller must tell
    // apart from a failed Result, such as a key that cannot be loaded. No password is asked on
    // this path.
    if (!secret_key) return std::optional<KeyPair>();
    ASSIGN_OR_RETURN(KeyPair key, load_signing_key(*secret_key, password));
    return std::optional<KeyPair>(std::move(key));
  }
};

// What parse_options leaves for the command to judge. The option values themselves are not here:
// the rules' apply functions have already stored them in the command's request.
struct ParsedCommand {
  // Arguments that are not options, in the order given. How many are allowed is up to the command:
  // build, verify and feed take one through single_positional, keygen takes none.
  std::vector<std::string> positionals;
  bool help = false;
  // The first mistake. The arguments after it are still applied, so that a --json anywhere on
  // the line decides the form of the usage error too.
  std::optional<UsageError> mistake;
};

// Walks the arguments once from left to right and hands each option to its rule. Nothing stops the
// walk: a mistake is noted and the next argument is read. The rules write into objects of the
// caller, so after a mistake the request may be half filled and must not be used, which is why the
// commands look at the mistake first.
ParsedCommand parse_options(const std::vector<std::string>& args, const std::vector<OptionRule>& options) {
  ParsedCommand parsed;
  // Keeps the first mistake and drops later ones, which may merely follow from it. For example,
  // after "--bogus" and "--level x" the user reads "unknown option --bogus".
  auto note = [&parsed](UsageError error) {
    if (!parsed.mistake) parsed.mistake = std::move(error);
  };
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as positionals, since neither names an option. After
    // "--" everything does, so "build -- -old" packs a folder called "-old".
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      parsed.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Handled before the table lookup, so the rules need not list it. It is recognised in option
    // position alone: in "--output --help" the second word is taken as the value of --output.
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so the value may hold further ones: "--rollout=1.2.0=50" becomes
    // the name "--rollout" and the value "1.2.0=50". Short options are not split, so "-o=x.zip" is
    // looked up as it stands and is unknown.
    if (const auto equals = name.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // An empty short name marks a rule without one, hence the test before the comparison.
    const auto option = std::find_if(options.begin(), options.end(), [&](const OptionRule& s) {
      return s.name == name || (!s.short_name.empty() && s.short_name == name);
    });
    if (option == options.end()) {
      note(UsageError{"unknown option " + std::string(name)});
      continue;
    }
    std::string_view value;
    if (option->takes_value) {
      // An inline value wins and leaves the next argument alone. It may be empty: "--arch=" passes
      // an empty text to the rule, which differs from not giving --arch.
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, even one that begins with "-", and moves
        // the index on so that the loop does not read it again as an option or a positional.
        value = args[++i];
      } else {
        note(UsageError{std::string(option->name) + " needs a value"});
        continue;
      }
    } else if (inline_value) {
      note(UsageError{std::string(option->name) + " takes no value"});
      continue;
    }
    // A value that the rule rejects is noted like any other mistake, which makes it a usage error
    // that ends the command before any file is read or written.
    if (auto error = option->apply(value)) note(std::move(*error));
  }
  return parsed;
}

// Accepts decimal digits that fill the whole text and fit T. std::from_chars skips no blanks and
// takes no "+", and a "-" is valid for signed types alone. The result is empty on success, so a
// caller that tests it for truth is testing for failure.
template <typename T>
std::optional<UsageError> parse_number(std::string_view option, std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  T value{};
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The stop position catches trailing text: for "1x" the conversion succeeds with 1 but stops
  // before the "x", so the value is refused. With --min-updater-version, a 32-bit unsigned number,
  // the message then names the range 0 to 4294967295.
  if (text.empty() || error != std::errc() || stop != end) {
    return UsageError{"invalid value for " + std::string(option) + ": " + std::string(text) +
                      " (expected a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                      std::to_string(std::numeric_limits<T>::max()) + ")"};
  }
  // Written on success alone, so a rejected value leaves the caller's variable as it was.
  out = value;
  return std::nullopt;
}

// Names are matched exactly, in lower case. "stored" is accepted beside the "store" of the help
// text. An unknown name gives nothing, and the --method rule turns that into a message listing the
// choices.
std::optional<ZipMethod> parse_method(std::string_view name) {
  if (name == "store" || name == "stored") return ZipMethod::Stored;
  if (name == "deflate") return ZipMethod::Deflate;
  if (name == "bzip2") return ZipMethod::Bzip2;
  if (name == "zstd") return ZipMethod::Zstd;
  return std::nullopt;
}

// Called after the whole command line is parsed, because --level may stand before the --method
// that decides its range. Without --level there is nothing to check. With deflate, 9 passes and 12
// gives "--level 12 is out of range for this method (0 to 9)".
std::optional<UsageError> check_level(ZipMethod method, std::optional<int> level) {
  if (!level) return std::nullopt;
  int low = 0;
  int high = 0;
  switch (method) {
    case ZipMethod::Stored:
      // Stored entries are not compressed, so any level is refused, even 0.
      return UsageError{"--level does not apply to --method store"};
    case ZipMethod::Deflate:
      low = 0;
      high = 9;
      break;
    case ZipMethod::Bzip2:
      low = 1;
      high = 9;
      break;
    case ZipMethod::Zstd:
      low = 1;
      // The upper limit comes from the linked zstd library, so it follows the library in use. The
      // lower one is 1, which shuts out the negative levels that zstd itself knows.
      high = ZSTD_maxCLevel();
      break;
  }
  if (*level < low || *level > high) {
    return UsageError{"--level " + std::to_string(*level) + " is out of range for this method (" +
                      std::to_string(low) + " to " + std::to_string(high) + ")"};
  }
  return std::nullopt;
}

// Joins the counts in the map's key order, so the line does not depend on the order of the
// package's entries: 3 deflate and 12 zstd entries read "deflate 3, zstd 12". An empty map gives
// an empty text.
std::string method_list(const std::map<std::string, std::size_t>& methods) {
  std::string text;
  for (const auto& [name, count] : methods) {
    if (!text.empty()) text += ", ";
    text += name + " " + std::to_string(count);
  }
  return text;
}

// The summary's lines of the delete list: the first path after "delete", each further one
// below it, or "delete    nothing".
std::string delete_lines(const UpdateManifest& m) {
  if (m.delete_paths.empty()) return "  delete    nothing\n";
  std::string text;
  // The text is still empty for the first path alone, which picks the label; later paths get
  // twelve spaces, the width of "  delete    ", so that they line up below it.
  for (const std::string& path : m.delete_paths) text += (text.empty() ? "  delete    " : "            ") + path + "\n";
  return text;
}

// A build number of 0 is a real number and prints as "0"; "none" stands for a manifest without
// one.
std::string build_text(const UpdateManifest& m) {
  return m.build_id ? std::to_string(*m.build_id) : std::string("none");
}

// Where a command's results go: the human summary, or with --json one JSON object.
struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;

  // The object and the line feed that ends it.
  void write_json(const std::string& object) const { out << object << "\n"; }
};

// Reports a wrong command line and returns the exit code for it. The message goes to standard
// error in either form; with --json the same message, without prefix or hint, also goes to
// standard output as an object, so a script reading that stream gets an object on failure too.
int usage_failure(const Output& output, std::string_view command, const UsageError& error) {
  output.err << "brisvane-pack " << command << ": " << error.message << "\n"
             << "Run \"brisvane-pack " << command << " --help\" for usage.\n";
  if (output.json) output.write_json(error_report_json(error.message));
  return PACK_EXIT_USAGE;
}

// The one positional argument a subcommand takes, or the usage error naming what is missing.
std::expected<std::string, UsageError> single_positional(const ParsedCommand& parsed,
                                                        std::string_view what, std::string_view missing) {
  // The caller supplies this whole message, while the one for too many arguments is built from the
  // short name: two folders given to build yield "expected one FOLDER, got 2".
  if (parsed.positionals.empty()) return std::unexpected(UsageError{std::string(missing)});
  if (parsed.positionals.size() != 1) {
    return std::unexpected(UsageError{"expected one " + std::string(what) + ", got " +
                                      std::to_string(parsed.positionals.size())});
  }
  return parsed.positionals.front();
}

// Reports an error from the work itself, after the command line was accepted. Unlike usage_failure
// it names no command and gives no hint at the help.
int failure(const Output& output, const Error& error) {
  output.err << "brisvane-pack: " << error.message << "\n";
  if (output.json) output.write_json(error_report_json(error.message));
  // The exit code depends on whether an interrupt was requested, not on the error's text, so a
  // script can tell a stopped run from a failed one. Any error that arrives after the request
  // counts as interrupted.
  return interrupt_requested() ? PACK_EXIT_INTERRUPTED : PACK_EXIT_FAILED;
}

// Works in fixed stages: parse into the request, check what needs several options together, load
// the signing key, build, then report. Everything up to the key is a usage error with its own exit
// code; from the key on, errors go through failure.
int run_build(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool show_progress) {
  Output output{out, err};
  BuildRequest request;
  // Refers to the fields inside the request, so what the rules store through it reaches
  // build_package without a copying step.
  ManifestFields& f = request.fields;
  bool quiet = false;
  // Records that the option was given, whatever its value, so a missing --output can be told from
  // a path that happens to be empty. have_base does the same for --base.
  bool have_output = false;
  bool have_base = false;
  SigningOptions signing;
  // Makes the apply function of an option that stores its text unchanged. The returned lambda
  // keeps a reference to the field itself, which lies in the request and outlives the option
  // table. The field stays unset when the option is absent, so the builder can tell "not given"
  // from an empty value.
  auto text = [](std::optional<std::string>& field) {
    return [&field](std::string_view v) -> std::optional<UsageError> {
      field = std::string(v);
      return std::nullopt;
    };
  };
  std::vector<OptionRule> options = {
      {"--product", "", true, text(f.product)},
      {"--channel", "", true, text(f.channel)},
      {"--arch", "", true, text(f.arch)},
      {"--version", "", true, text(f.version)},
      {"--build-id", "", true,
       [&](std::string_view v) {
         std::uint64_t n = 0;
         auto error = parse_number("--build-id", v, n);
         // The field is set when the number is valid and otherwise stays unset; n would be 0 after
         // an error and must not pass for a given build number.
         if (!error) f.build_id = n;
         return error;
       }},
      {"--created-at", "", true, text(f.created_at)},
      {"--no-created-at", "", false,
       [&](std::string_view) -> std::optional<UsageError> {
         f.omit_created_at = true;
         return std::nullopt;
       }},
      {"--min-updater-version", "", true,
       [&](std::string_view v) {
         std::uint32_t n = 0;
         auto error = parse_number("--min-updater-version", v, n);
         if (!error) f.min_updater_version = n;
         return error;
       }},
      {"--payload-root", "", true, text(f.payload_root)},
      {"--entry-exe", "", true, text(f.entry_exe)},
      {"--launcher-exe", "", true, text(f.launcher_exe)},
      {"--updater-exe", "", true, text(f.updater_exe)},
      {"--preserve", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         // Repeated options add up in command line order, here and for --delete and --previous,
         // whereas most other options keep the last value.
         f.preserve.emplace_back(v);
         return std::nullopt;
       }},
      {"--delete", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         f.delete_paths.emplace_back(v);
         return std::nullopt;
       }},
      {"--output", "-o", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.output = path_from_text(v);
         have_output = true;
         return std::nullopt;
       }},
      {"--method", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         auto method = parse_method(v);
         if (!method) {
           return UsageError{"unknown --method " + std::string(v) + " (use store, deflate, bzip2 or zstd)"};
         }
         request.method = *method;
         return std::nullopt;
       }},
      {"--level", "", true,
       [&](std::string_view v) {
         int n = 0;
         auto error = parse_number("--level", v, n);
         // Stored without a range check, since the method may not be known yet; check_level judges
         // it after parsing.
         if (!error) request.level = n;
         return error;
       }},
      {"--zip-folder", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.zip_folder = std::string(v);
         return std::nullopt;
       }},
      {"--keep-times", "", false,
       [&](std::string_view) -> std::optional<UsageError> {
         request.keep_file_times = true;
         return std::nullopt;
       }},
      {"--quiet", "-q", false,
       [&](std::string_view) -> std::optional<UsageError> {
         quiet = true;
         return std::nullopt;
       }},
      {"--json", "", false,
       [&](std::string_view) -> std::optional<UsageError> {
         output.json = true;
         return std::nullopt;
       }},
      {"--base", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         // --base and --base-build-id fill two parts of one object and may come in either order,
         // so whichever is first creates it. As a result, request.base being set does not prove
         // that --base was given; have_base does.
         if (!request.base) request.base.emplace();
         request.base->path = path_from_text(v);
         have_base = true;
         return std::nullopt;
       }},
      {"--previous", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.previous.push_back(path_from_text(v));
         return std::nullopt;
       }},
      {"--base-build-id", "", true,
       [&](std::string_view v) {
         std::uint64_t n = 0;
         auto error = parse_number("--base-build-id", v, n);
         if (!error) {
           if (!request.base) request.base.emplace();
           request.base->build_id = n;
         }
         return error;
       }},
      {"--trusted-comment", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         // The comment is checked while parsing, so an unfit one is a usage error and is reported
         // before a password is asked.
         if (Status fits = check_trusted_comment(v); !fits) return UsageError{fits.error().message};
         request.trusted_comment = std::string(v);
         return std::nullopt;
       }},
  };
  // Has to come before parse_options, which knows no options but those in the table; without it
  // --sign and --password-env would be unknown.
  signing.add_to(options);
  const ParsedCommand parsed = parse_options(args, options);
  // A mistake goes before the help: "build --bogus --help" reports the unknown option. The help in
  // turn goes before the checks for missing arguments, so "build --help" works without a folder.
  if (parsed.mistake) return usage_failure(output, "build", *parsed.mistake);
  if (parsed.help) {
    out << BUILD_HELP;
    return PACK_EXIT_OK;
  }
  auto folder = single_positional(parsed, "FOLDER", "missing the FOLDER to pack");
  if (!folder) return usage_failure(output, "build", folder.error());
  if (!have_output) return usage_failure(output, "build", UsageError{"missing --output PACKAGE.zip"});
  if (auto error = check_level(request.method, request.level)) return usage_failure(output, "build", *error);
  // Catches the object that --base-build-id created by itself. It has to precede the next check,
  // which would otherwise take that object for a real base and complain about --previous.
  if (request.base && !have_base) return usage_failure(output, "build", UsageError{"--base-build-id needs --base"});
  if (request.base && !request.previous.empty()) {
    return usage_failure(output, "build", UsageError{std::string(BASE_AND_PREVIOUS)});
  }
  // Both options act on a signature alone, so without a key they would silently do nothing; the
  // command is refused instead. When both are given without --sign, the message names
  // --password-env, the first in the list.
  for (const auto& [given, name] : {std::pair{signing.password.env_name.has_value(), "--password-env"},
                                    std::pair{request.trusted_comment.has_value(), "--trusted-comment"}}) {
    if (given && !signing.secret_key) {
      return usage_failure(output, "build", UsageError{std::string(name) + " needs --sign"});
    }
  }
  request.source = path_from_text(*folder);
  // The password is asked before the build, which may take long, so a wrong one fails at once.
  auto key = signing.load();
  if (!key) return failure(output, key.error());
  // Moves the key pair, or the empty optional of an unsigned build, out of the Result; key must
  // not be read after this.
  request.signing_key = std::move(*key);

  ProgressMeter progress(err, show_progress && !quiet);
  auto built = build_package(request, progress);
  // The meter writes to the same stream as the error messages, so it is ended before the result is
  // looked at, on failure as well as on success.
  progress.finish();
  if (!built) return failure(output, built.error());
  if (output.json) {
    output.write_json(build_report_json(*built));
    return PACK_EXIT_OK;
  }
  const UpdateManifest& m = built->manifest;
  out << "built " << path_to_text(built->package) << "\n"
      << "  product   " << m.product << ", channel " << m.channel << ", arch " << m.arch << "\n"
      << "  version   " << m.version << ", build " << build_text(m) << "\n"
      << "  files     " << m.files.size() << " (" << built->payload_bytes << " bytes)\n"
      << "  package   " << built->package_size << " bytes, sha256 " << built->package_sha256 << "\n"
      << "  sidecar   " << path_to_text(built->sidecar) << "\n"
      << delete_lines(m);
  // Present for a delta package. The three counts sort its files by how they travel: taken from
  // the installed app, patched, or stored whole. For patched files, the first size is that of the
  // files and the second that of their patches.
  if (built->delta) {
    const DeltaSummary& d = *built->delta;
    out << "  base      " << d.base.version << ", build "
        << (d.base.build_id ? std::to_string(*d.base.build_id) : std::string("none")) << "\n"
        << "  delta     unchanged " << d.unchanged << " (" << d.unchanged_bytes << " bytes), patched " << d.patched
        << " (" << d.patched_bytes << " bytes in " << d.patch_bytes << " bytes of patches), whole " << d.whole << " ("
        << d.whole_bytes << " bytes)\n";
  }
  if (built->signature) {
    // The key id is read on the strength of the signature path being set, so build_package has to
    // fill both or neither.
    out << "  signature " << path_to_text(*built->signature) << ", key " << key_id_text(*built->signing_key_id) << "\n";
  }
  return PACK_EXIT_OK;
}

// Follows the same stages as run_build but has no signing options and no checks across options, so
// the request goes to verify_package as parsed. A package that does not pass comes back as an
// error and ends in failure.
int run_verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool show_progress) {
  Output output{out, err};
  VerifyRequest request;
  bool quiet = false;
  const std::vector<OptionRule> options = {
      {"--app-dir", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.app_dir = path_from_text(v);
         return std::nullopt;
       }},
      {"--public-key", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.public_key = path_from_text(v);
         return std::nullopt;
       }},
      {"--quiet", "-q", false,
       [&](std::string_view) -> std::optional<UsageError> {
         quiet = true;
         return std::nullopt;
       }},
      {"--json", "", false,
       [&](std::string_view) -> std::optional<UsageError> {
         output.json = true;
         return std::nullopt;
       }},
  };
  const ParsedCommand parsed = parse_options(args, options);
  if (parsed.mistake) return usage_failure(output, "verify", *parsed.mistake);
  if (parsed.help) {
    out << VERIFY_HELP;
    return PACK_EXIT_OK;
  }
  auto package = single_positional(parsed, "PACKAGE.zip", "missing the PACKAGE.zip to check");
  if (!package) return usage_failure(output, "verify", package.error());
  request.package = path_from_text(*package);
  // The object reports the package's digest; the text summary does not, and skips the read.
  request.digest_package = output.json;

  ProgressMeter progress(err, show_progress && !quiet);
  auto verified = verify_package(request, progress);
  // As in run_build, the meter ends before anything else is written to its stream.
  progress.finish();
  if (!verified) return failure(output, verified.error());
  if (output.json) {
    output.write_json(verify_report_json(request, *verified));
    return PACK_EXIT_OK;
  }
  const UpdateManifest& m = verified->manifest;
  out << "ok " << path_to_text(request.package) << "\n"
      << "  product   " << m.product << ", channel " << m.channel << ", arch " << m.arch << "\n"
      << "  version   " << m.version << ", build " << build_text(m) << ", created "
      << m.created_at.value_or("not given") << "\n"
      << "  files     " << m.files.size() << " (" << verified->payload_bytes << " bytes)\n"
      << "  entries   " << method_list(verified->methods) << "\n"
      << "  manifest  " << relative_path_text(verified->manifest_entry) << "\n"
      << "  sidecar   " << (verified->sidecar ? "matches" : "absent") << "\n"
      << "  signature "
      << (verified->signing_key_id ? "matches key " + key_id_text(*verified->signing_key_id)
                                   : std::string("not checked (no trusted keys)"))
      << "\n"
      << delete_lines(m);
  // The manifest names a base for a delta package. files_rebuilt decides the wording, so that a
  // delta verified without an app root does not read as fully proved.
  if (m.base) {
    out << "  base      " << m.base->version << ", build "
        << (m.base->build_id ? std::to_string(*m.base->build_id) : std::string("none")) << "; "
        << (verified->files_rebuilt ? "the files it takes from the app root were proved; its build is not checked"
                                    : "its patches and unchanged files are checked only with --app-dir")
        << "\n";
  }
  if (verified->installed) {
    // Reads app_dir without a test of its own, relying on verify_package to set installed solely
    // when an app root was given.
    out << "  app root  " << path_to_text(*request.app_dir) << ": " << verified->installed->version << " -> "
        << m.version << "\n";
  }
  return PACK_EXIT_OK;
}

// Has no progress meter and no --json, so the Output's flag stays false and errors appear on
// standard error alone. Both key paths are required; there are no default locations.
int run_keygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const PasswordHardness& hardness) {
  Output output{out, err};
  KeygenRequest request;
  bool have_public = false;
  bool have_secret = false;
  // Set before parsing because it belongs to the command and not to an option: the password here
  // is being chosen, not checked against an existing key, and at the terminal it is asked twice.
  request.password.new_password = true;
  const std::vector<OptionRule> options = {
      {"--public-key", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.public_key = path_from_text(v);
         have_public = true;
         return std::nullopt;
       }},
      {"--secret-key", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.secret_key = path_from_text(v);
         have_secret = true;
         return std::nullopt;
       }},
      {"--password-env", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.password.env_name = std::string(v);
         return std::nullopt;
       }},
      {"--no-password", "", false,
       [&](std::string_view) -> std::optional<UsageError> {
         request.no_password = true;
         return std::nullopt;
       }},
      {"--force", "", false,
       [&](std::string_view) -> std::optional<UsageError> {
         request.force = true;
         return std::nullopt;
       }},
  };
  const ParsedCommand parsed = parse_options(args, options);
  if (parsed.mistake) return usage_failure(output, "keygen", *parsed.mistake);
  if (parsed.help) {
    out << KEYGEN_HELP;
    return PACK_EXIT_OK;
  }
  // Both files are named by options, so a stray path is refused rather than guessed to be one of
  // them. The first such argument is quoted.
  if (!parsed.positionals.empty()) {
    return usage_failure(output, "keygen", UsageError{"unexpected argument " + parsed.positionals.front()});
  }
  if (!have_public) return usage_failure(output, "keygen", UsageError{"missing --public-key FILE"});
  if (!have_secret) return usage_failure(output, "keygen", UsageError{"missing --secret-key FILE"});
  // One option asks for an unencrypted key and the other names a password to encrypt it with.
  // Neither is given precedence, so that a key is not stored in a form the user did not expect.
  if (request.no_password && request.password.env_name) {
    return usage_failure(output, "keygen", UsageError{"--no-password and --password-env exclude each other"});
  }

  auto made = generate_keys(request, hardness);
  if (!made) return failure(output, made.error());
  const std::string secret = path_to_text(request.secret_key);
  out << "key id      " << key_id_text(made->public_key.id) << "\n"
      << "public key  " << path_to_text(request.public_key) << "\n"
      << "secret key  " << secret << (made->encrypted ? " (encrypted)" : " (not encrypted)") << "\n"
      << "Put the public key into the app root as " << TRUSTED_KEYS_FILE_NAME << ": the agent then installs\n"
      << "only packages signed with this key. Keep the secret key secret; sign with\n"
      << "brisvane-pack build ... --sign " << secret << "\n";
  return PACK_EXIT_OK;
}

// "VERSION=VALUE" of --rollout and --notes.
std::optional<std::pair<std::string, std::string>> split_assignment(std::string_view text) {
  // Splits at the first "=", so a file name may contain more of them: "1.2.0=notes=a.txt" gives
  // "1.2.0" and "notes=a.txt". A text without "=", or with nothing before or after it, gives no
  // pair, so both halves are non-empty when there is one.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) return std::nullopt;
  return std::pair{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

// Parses and checks, fixes the time, loads the key and then writes the feed. It takes no progress
// setting and has no --quiet. Rules about the packages themselves, which need the folder to be
// read, are left to write_release_feed.
int run_feed(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Output output{out, err};
  FeedRequest request;
  bool have_url = false;
  bool have_output = false;
  SigningOptions signing;
  std::vector<OptionRule> options = {
      {"--base-url", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         // A plain prefix test in lower case; the rest of the URL is not looked at here.
         if (!v.starts_with("https://") && !v.starts_with("http://")) {
           return UsageError{"--base-url must begin with https:// or http://"};
         }
         request.base_url = std::string(v);
         have_url = true;
         return std::nullopt;
       }},
      {"--output", "-o", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.output = path_from_text(v);
         have_output = true;
         return std::nullopt;
       }},
      {"--channel", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         request.channel = std::string(v);
         return std::nullopt;
       }},
      {"--sequence", "", true,
       [&](std::string_view v) {
         std::uint64_t n = 0;
         auto error = parse_number("--sequence", v, n);
         if (!error) request.sequence = n;
         return error;
       }},
      {"--expires-days", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         std::uint64_t n = 0;
         // Two checks with two messages: text that is no number gets the one from parse_number,
         // while a number such as 0 gets the permitted range of days.
         if (auto error = parse_number("--expires-days", v, n)) return error;
         if (n == 0 || n > MAX_FEED_EXPIRY_DAYS) {
           return UsageError{"--expires-days must be 1 to " + std::to_string(MAX_FEED_EXPIRY_DAYS)};
         }
         request.expiry_days = n;
         return std::nullopt;
       }},
      {"--rollout", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         auto parts = split_assignment(v);
         std::uint32_t percent = 0;
         // The order matters: parts is read after it is known to exist, and percent after it was
         // parsed. "1.2.0=25" stores 25 and "1.2.0=0" is valid too, while "1.2.0=x" and
         // "1.2.0=101" are refused with one common message that replaces parse_number's own.
         if (!parts || parse_number("--rollout", parts->second, percent) || percent > FULL_ROLLOUT_PERCENT) {
           return UsageError{"--rollout takes VERSION=PERCENT with a percentage of 0 to 100, not " + std::string(v)};
         }
         // Assigning through the key means that a version given twice keeps its last percentage;
         // the notes below behave the same way.
         request.rollouts[parts->first] = percent;
         return std::nullopt;
       }},
      {"--notes", "", true,
       [&](std::string_view v) -> std::optional<UsageError> {
         auto parts = split_assignment(v);
         if (!parts) return UsageError{"--notes takes VERSION=FILE, not " + std::string(v)};
         request.notes[parts->first] = path_from_text(parts->second);
         return std::nullopt;
       }},
      {"--json", "", false,
       [&](std::string_view) -> std::optional<UsageError> {
         output.json = true;
         return std::nullopt;
       }},
  };
  signing.add_to(options);
  const ParsedCommand parsed = parse_options(args, options);
  if (parsed.mistake) return usage_failure(output, "feed", *parsed.mistake);
  if (parsed.help) {
    out << FEED_HELP;
    return PACK_EXIT_OK;
  }
  auto folder = single_positional(parsed, "FOLDER", "missing the FOLDER of packages");
  if (!folder) return usage_failure(output, "feed", folder.error());
  if (!have_url) return usage_failure(output, "feed", UsageError{"missing --base-url URL"});
  if (!have_output) return usage_failure(output, "feed", UsageError{"missing --output FEED.json"});
  // A password without a key to open would have no effect, so it is refused, as in run_build.
  if (signing.password.env_name && !signing.secret_key) {
    return usage_failure(output, "feed", UsageError{"--password-env needs --sign"});
  }
  request.folder = path_from_text(*folder);
  // The time is taken once, so that one value serves the whole feed, and before the key is loaded,
  // so that a time that cannot be determined fails without a password being asked.
  auto now = build_time_seconds();
  if (!now) return failure(output, now.error());
  request.now_seconds = *now;
  auto key = signing.load();
  if (!key) return failure(output, key.error());
  request.signing_key = std::move(*key);
  auto written = write_release_feed(request);
  if (!written) return failure(output, written.error());
  if (output.json) {
    output.write_json(feed_report_json(*written));
    return PACK_EXIT_OK;
  }
  const ReleaseFeed& feed = written->feed;
  out << "wrote " << path_to_text(written->output) << "\n"
      << "  product   " << feed.product << ", channel " << feed.channel << ", arch " << feed.arch << "\n"
      << "  sequence  " << feed.sequence << ", expires " << format_iso8601_utc(feed.expires_at) << "\n"
      << "  releases  " << feed.releases.size() << "\n";
  // One line for each release in the feed's own order, for example "1.4.0 build 12: 2 packages,
  // rollout 50%". The count covers the full package and the deltas of that version together.
  for (const FeedRelease& release : feed.releases) {
    out << "    " << release.version << " build "
        << (release.build_id ? std::to_string(*release.build_id) : std::string("none")) << ": "
        << release.packages.size() << (release.packages.size() == 1 ? " package" : " packages") << ", rollout "
        << release.rollout_percent << "%\n";
  }
  if (written->signature) {
    // As in run_build, the key id is read because the signature is set; write_release_feed has to
    // supply the two together.
    out << "  signature " << path_to_text(*written->signature) << ", key " << key_id_text(*written->signing_key_id)
        << "\n";
  }
  return PACK_EXIT_OK;
}

}  // namespace

// Picks the command from the first argument and passes the rest on, so the commands see their own
// arguments alone. The streams, the progress switch and the password hardness come from the
// caller, and the result is returned as an exit code instead of ending the process.
int run_pack_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool show_progress,
                 const PasswordHardness& hardness) {
  if (args.empty()) {
    err << MAIN_HELP;
    return PACK_EXIT_USAGE;
  }
  const std::string& command = args.front();
  // Skips the command name; the range is valid because an empty argument list has already
  // returned.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "-h" || command == "--help") {
    out << MAIN_HELP;
    return PACK_EXIT_OK;
  }
  // Gives the same texts as "COMMAND --help" without going through option parsing. Words after the
  // first topic are ignored.
  if (command == "help") {
    if (rest.empty()) {
      out << MAIN_HELP;
    } else if (rest.front() == "build") {
      out << BUILD_HELP;
    } else if (rest.front() == "verify") {
      out << VERIFY_HELP;
    } else if (rest.front() == "keygen") {
      out << KEYGEN_HELP;
    } else if (rest.front() == "feed") {
      out << FEED_HELP;
    } else {
      err << "brisvane-pack: unknown command " << rest.front() << "\n";
      return PACK_EXIT_USAGE;
    }
    return PACK_EXIT_OK;
  }
  if (command == "build") return run_build(rest, out, err, show_progress);
  if (command == "verify") return run_verify(rest, out, err, show_progress);
  if (command == "keygen") return run_keygen(rest, out, err, hardness);
  if (command == "feed") return run_feed(rest, out, err);
  // An unknown command is reported as plain text even if --json follows, because the options are
  // parsed by the commands and none was chosen.
  err << "brisvane-pack: unknown command " << command << "\n"
      << "Run \"brisvane-pack --help\" for usage.\n";
  return PACK_EXIT_USAGE;
}

}  // namespace brisvane
