// The command table of the vimo tool, and the help text made from it.
#include "commands.h"

#include <algorithm>
#include <cstdint>

namespace vimo_tool {

// The table is a function-local static: it is built on the first call and the same object is
// returned from then on. References and pointers into it, such as the result of info() or the
// names that parseOptions hands to getopt_long, therefore stay valid until the program ends. Each
// Option needs a row here, because info() expects to find one.
const std::vector<OptionInfo>& allOptions() {
  // The fourth column does two jobs: a non-null name makes parseOptions demand a value and is also
  // the word shown after the option in the help, while nullptr makes a flag. The long name need
  // not match the enumerator: fallback is typed --default, since default is a C++ keyword. Letters
  // must differ from each other, as the lookup by letter stops at the first match. With h and z
  // alone, the short option string becomes "-:hz".
  static const std::vector<OptionInfo> options{
      {Option::store, "store", 0, "SETTING", Completes::file,
       "use the store that SETTING names, as VIMO_STORE does (default: $VIMO_STORE, else "
       "$XDG_DATA_HOME/vimo/attributes.db)"},
      {Option::trace, "trace", 0, nullptr, Completes::nothing,
       "write the store session's trace records to stderr (never a path or a value)"},
      {Option::help, "help", 'h', nullptr, Completes::nothing, "show this text"},
      {Option::version, "version", 0, nullptr, Completes::nothing, "show the version"},
      {Option::fallback, "default", 0, "VALUE", Completes::nothing,
       "print VALUE, and answer 0, when there is no attribute at PATH"},
      {Option::allowEmpty, "allow-empty", 0, nullptr, Completes::nothing,
       "accept an empty secret, also from an empty input"},
      {Option::secret, "secret", 0, nullptr, Completes::nothing,
       "remove the secret attribute at PATH (or the secrets under PREFIX)"},
      {Option::secrets, "secrets", 0, nullptr, Completes::nothing,
       "list the paths of secrets, never a value"},
      {Option::from, "from", 0, "POSITION", Completes::nothing,
       "print the changes after POSITION (a position an earlier watch printed), then go on"},
      {Option::null, "null", 'z', nullptr, Completes::nothing, "end each field with a zero byte"},
      {Option::json, "json", 0, nullptr, Completes::nothing,
       "print JSON; a path or value that is not UTF-8 as {\"base64\":\"...\"}"},
      {Option::ifValue, "if-value", 0, "OLD", Completes::nothing,
       "store VALUE only if PATH holds OLD now; else answer 7 and change nothing"},
      {Option::ifMissing, "if-missing", 0, nullptr, Completes::nothing,
       "store VALUE only if there is no attribute at PATH; else answer 7 and change nothing"},
      {Option::prefix, "prefix", 0, "PREFIX", Completes::path,
       "remove every attribute whose path starts with PREFIX, all in one change, in place of "
       "PATH; lock and unlock: the lock of every path that starts with PREFIX"},
      {Option::layer, "layer", 0, "NAME", Completes::nothing,
       "work on the layer NAME of the profile alone (see vimo where): get, list, set, unset and "
       "import there, and lock and unlock, where its store lets this user write"},
      {Option::showOrigin, "show-origin", 0, nullptr, Completes::nothing,
       "print the layer that gives each value (or locks it), a tab, then the value or path"},
      {Option::values, "values", 0, nullptr, Completes::nothing,
       "print each path with its value: PATH, a tab, the value (-z: two fields; --json: "
       "{\"path\":...,\"value\":...})"},
      {Option::inParts, "in-parts", 0, nullptr, Completes::nothing,
       "import an export larger than the store changes in one (an etcd cluster's transaction "
       "limit) in parts of that size, which are not one change; without it, such an import is "
       "refused before anything is sent"},
      {Option::type, "type", 0, "TYPE", Completes::type,
       "read or write the value as a bool, int, double or string: its canonical form (true or "
       "false; decimal; the shortest double), from yes, on, 1 and the like for a bool; a value "
       "that is none answers 11"},
  };
  return options;
}

// findVerb searches these rows, checkCommand enforces their operand counts and options, and
// helpText prints them in this order, so a new row is at once accepted, checked and listed. What
// the command does still has to be written elsewhere.
const std::vector<VerbInfo>& allVerbs() {
  // The two numbers are what checkCommand enforces; the operand text beside them is only shown, so
  // the two must be changed together. SIZE_MAX leaves set without an upper bound, and its need for
  // whole pairs is checked apart. unset, lock and unlock allow zero operands because --prefix can
  // stand in for PATH. An empty option list still admits the global options, which is how lock can
  // require --layer without naming it here.
  static const std::vector<VerbInfo> verbs{
      {"get",
       "PATH",
       1,
       1,
       {Option::fallback, Option::json, Option::showOrigin, Option::type},
       Completes::path,
       "print the plain attribute at PATH: its bytes, then a newline; a missing one prints "
       "nothing and answers 1"},
      {"set",
       "PATH VALUE|- [PATH VALUE...]",
       2,
       SIZE_MAX,
       {Option::ifValue, Option::ifMissing, Option::type},
       Completes::pairs,
       "store VALUE as the plain attribute at PATH; with -, store standard input with one "
       "trailing newline dropped (one - at most); several pairs are stored together, all or "
       "none"},
      {"get-secret",
       "PATH",
       1,
       1,
       {},
       Completes::secret,
       "print the secret attribute at PATH, as get does"},
      {"set-secret",
       "PATH",
       1,
       1,
       {Option::allowEmpty},
       Completes::secret,
       "store a secret read from standard input (one trailing newline dropped) or, on a "
       "terminal, typed twice without echo; an empty secret is refused"},
      {"unset",
       "PATH | --prefix PREFIX",
       0,
       1,
       {Option::secret, Option::prefix},
       Completes::path,
       "remove the plain attribute at PATH; answers 5 when there was none"},
      {"list",
       "[PREFIX]",
       0,
       1,
       {Option::secrets, Option::null, Option::json, Option::showOrigin, Option::values},
       Completes::path,
       "print the paths of the plain attributes that start with PREFIX, in byte order"},
      {"watch",
       "[PREFIX]",
       0,
       1,
       {Option::from, Option::null, Option::json},
       Completes::path,
       "print each change under PREFIX as it lands: its position, set, unset, set-secret or "
       "unset-secret, the path and a plain value; until interrupted"},
      {"export",
       "[PREFIX]",
       0,
       1,
       {Option::json},
       Completes::path,
       "print the plain attributes under PREFIX in the export format; secrets are left out"},
      {"import",
       "FILE|-",
       1,
       1,
       {Option::json, Option::inParts},
       Completes::file,
       "store every attribute of an export FILE (- for standard input), all in one change: "
       "nothing is stored unless the whole file reads well and the store takes all of it; with "
       "--json, the JSON that export --json writes"},
      {"lock",
       "PATH | --prefix PREFIX",
       0,
       1,
       {Option::prefix},
       Completes::path,
       "with --layer NAME: lock PATH (or every path under PREFIX) in that layer, so that reads "
       "give the layer's value, or none, and the user's writes are refused (answer 10)"},
      {"unlock",
       "PATH | --prefix PREFIX",
       0,
       1,
       {Option::prefix},
       Completes::path,
       "with --layer NAME: remove the lock of PATH (or of PREFIX) from that layer; answers 5 "
       "when there was none"},
      {"where",
       "",
       0,
       0,
       {Option::null, Option::json},
       Completes::nothing,
       "print the places the store keeps its data, such as its file and its key file; with a "
       "profile, the profile and every layer's places, top down"},
      {"compact",
       "",
       0,
       0,
       {},
       Completes::nothing,
       "give the space that removed attributes took in the durable store's file back to the "
       "file system now (the store gives it back by itself once a megabyte is free), and print "
       "the bytes given back"},
      {"describe",
       "PATH",
       1,
       1,
       {Option::json},
       Completes::path,
       "print what the schema says of PATH (type, default, bounds or values, summary, "
       "description, its file), then its value, the layer or schema file it comes from and "
       "whether a layer locks it"},
      {"reset",
       "PATH",
       1,
       1,
       {},
       Completes::path,
       "remove the user's own value of PATH (or the layer's, with --layer), so that the value "
       "below it, or the schema's default, shows; answers 0 also when there was none"},
      {"schemas",
       "",
       0,
       0,
       {Option::json},
       Completes::nothing,
       "print each schema file read with the paths and prefixes it describes, each file left "
       "out and why, and each path that two files describe differently"},
      {"check",
       "[PREFIX]",
       0,
       1,
       {},
       Completes::path,
       "print each stored plain value under PREFIX, in every layer, that its schema refuses, "
       "as \"LAYER: why\"; answers 11 if there is any"},
      {"help",
       "[COMMAND]",
       0,
       1,
       {},
       Completes::command,
       "print this text, or the part of it that describes COMMAND (as COMMAND --help does)"},
      {"key-type",
       "KEY",
       1,
       1,
       {},
       Completes::nothing,
       "print the type of a <type>:/<rest> key; a broken key prints the failed check"},
  };
  return verbs;
}

// These rows feed the end of the help text, in this order. The numbers are plain literals, so a
// change to the status that a command returns has to be repeated here by hand.
const std::vector<ExitCode>& exitCodes() {
  static const std::vector<ExitCode> codes{
      {0, "done; get and get-secret found the attribute"},
      {1,
       "get or get-secret found no attribute: nothing is printed, and stderr stays empty unless "
       "there is no store at all"},
      {2, "the command line is wrong"},
      {3, "key-type was given a broken key"},
      {4, "the store could not be read, written or reached, or there is no store to read"},
      {5, "unset found nothing to remove"},
      {6,
       "the write may or may not have been stored (the store took it in but could not confirm "
       "it); read it back"},
      {7, "set --if-value or --if-missing found its condition false; nothing was changed"},
      {8,
       "the command failed otherwise: an input that cannot be read or does not read well, an "
       "output that cannot be written, or two secret entries that differ"},
      {9,
       "watch --from was given a position after which the store no longer keeps every change: "
       "start again from a snapshot (export --json and its position)"},
      {10, "a layer of the profile locks the path; nothing was written"},
      {11,
       "the path's schema, or --type, refuses the value, and nothing was written; check found "
       "a stored value that its schema refuses"},
  };
  return codes;
}

// helpText prints none of these sections and only refers to the manual. They restate behaviour
// that is coded elsewhere, so a change there has to be carried over: the four -z fields of watch,
// for example, are put together in changeText, and the {"watching":...} line in watchChanges.
const std::vector<ManualSection>& manualSections() {
  // Neighbouring string literals join into one, so only a comma starts a new paragraph: OUTPUT FOR
  // SCRIPTS has three. A comma lost between two paragraphs still compiles and silently runs them
  // together, and a stray one splits a sentence.
  static const std::vector<ManualSection> sections{
      {"READING NEVER CREATES",
       {"get, get-secret, list, watch, export, where and unset never create a store or a key. "
        "When the store's file does not exist, get and get-secret answer 1, as for a missing "
        "attribute, and say \"no store at FILE\" on stderr, so that a mistyped --store is "
        "noticed; with --default they print the default. where prints the places the store "
        "would use. list, watch, export and unset say \"no store at FILE\" and answer 4. set, "
        "set-secret and import create the store."}},
      {"OUTPUT FOR SCRIPTS",
       {"list prints one path a line; where prints one \"NAME: PLACE\" a line; watch prints "
        "\"POSITION CHANGE PATH [VALUE]\" a line, separated by single spaces, as the bytes are. "
        "Paths and values may hold any byte, newlines included: scripts should use -z or "
        "--json.",
        "With -z, every field ends with a zero byte: list prints each path, where each name and "
        "place, watch four fields for every change (position, change, path and value, which is "
        "empty for a secret or a removal).",
        "With --json, list prints one array, where one object (a name of several places, such "
        "as the members of a cluster, holds an array of them), get one object "
        "{\"path\":...,\"value\":...}, export {\"position\":N,\"attributes\":[...]} with such "
        "objects (N the feed's position before the snapshot, which watch --from takes; import "
        "--json reads it back), and watch first {\"watching\":{\"after\":N}}, then one object a "
        "line as each change lands: {\"position\":N,\"change\":\"set\",\"path\":...,"
        "\"value\":...}, with no value for a secret or a removal. A path or value that is valid "
        "UTF-8 is a JSON string; any other is the object {\"base64\":\"...\"}, its bytes in "
        "base64, so every parser reads the output and the bytes come back exactly: with jq, "
        "'if type == \"string\" then . else .base64 | @base64d end' gives a string back (jq "
        "itself cannot hold bytes that are not UTF-8; decode the base64 elsewhere for those)."}},
      {"WATCHING",
       {"watch first writes \"vimo: watching the changes after position N\" to stderr, then one "
        "line per change as it is committed, by any process. Interrupted (SIGINT, SIGTERM) it "
        "ends with 0. A watch started with --from N, N the last position seen, prints every "
        "path changed after it once, with its newest change: none is missed and none "
        "repeated, and a path changed twice since comes once. When the store no longer keeps "
        "the removals after N, it says so and answers 9. When the store is gone from its place "
        "(its file or a folder above it deleted, moved or replaced), it prints the changes it "
        "has not printed yet, says so and answers 4."}},
      {"EXPORT FORMAT",
       {"The first line is \"vimo-export 1\". Each further line is one plain attribute: "
        "the word plain, a space, the path in double quotes, a space and the value in double "
        "quotes. Inside the quotes, bytes from space to ~ stand for themselves, except \" and "
        "%; every other byte is written as %XX, two upper-case hexadecimal digits. Every line "
        "ends with a newline. So an export is plain ASCII text, and any path or value, zero "
        "bytes and invalid UTF-8 included, reads back byte for byte.",
        "Secrets are left out: a sealed secret is only as safe as its key file, so a backup of "
        "the secrets is a copy of the store together with its key file, kept apart. On Windows "
        "the registry store seals them for the user's logon and keeps no key file: a backup is a "
        "copy of the key of the secret attributes, which opens for that user alone."}},
      {"THE STORE",
       {"The store is what --store or VIMO_STORE names. A file name is the durable store in that "
        "SQLite file, made owner-only on the first write. etcd://HOST:PORT[,HOST:PORT...]/PREFIX "
        "is a store on an etcd cluster shared by several machines: every key of the store starts "
        "with PREFIX, which holds no /. On Windows the default is the registry store under "
        "HKEY_CURRENT_USER\\Software\\vimo\\attributes, and a setting HKCU\\KEY names another "
        "key."}},
      {"LAYERS",
       {"A profile stacks the user's store over stores that an administrator or a fleet writes: "
        "VIMO_PROFILE names it, else /etc/vimo/profile if it is there; without one the user's "
        "store is read alone, except on Windows, where the stack is then policies "
        "(HKLM\\Software\\Policies\\vimo\\attributes, every value locked), user, and machine "
        "(HKLM\\Software\\vimo\\attributes). One layer a line, top down, NAME SETTING, # starting "
        "a comment: the setting user is the user's own store (what --store or VIMO_STORE "
        "names), an absolute path a durable store's file, etcd://... a store on a cluster; NAME "
        "SETTING locked locks every value of that layer. The profile and the layers' files must "
        "belong to root or the user, and no one else may write them.",
        "A read gives the value of the highest layer that holds the path, unless a layer locks "
        "it: then that layer's value, or none. Secrets are the user's store's own. Writes go to "
        "the user's store; a write of a locked path answers 10 and writes nothing. --layer NAME "
        "works on one layer alone, and lock and unlock set its locks. get --show-origin and "
        "list --show-origin say which layer gives a value. watch gives the changes that show: "
        "a change that a higher layer or a lock hides is left out, and its position names each "
        "layer's (NAME=N,NAME=N), which --from takes back."}},
      {"SCHEMAS",
       {"A schema file, JSON, says of a path the type of its value (string, int, double, bool, "
        "enum), its default, its bounds (min, max, max-length) or values, a summary and a "
        "description. Every *.json in the folders of VIMO_SCHEMA_PATH is read, else in "
        "vimo/schemas under each folder of XDG_DATA_DIRS (default /usr/local/share:/usr/share); "
        "a path's schema is its own entry, else the longest prefix that covers it.",
        "A path that no layer holds reads as its default, below every layer; reset brings it "
        "back. A write stores its value's canonical form (true or false for a bool, from yes, "
        "on, 1 and the like; an int in decimal; the shortest form of a double), and a value "
        "that the schema refuses answers 11 and writes nothing. A schema file that does not "
        "read well, or that others can write, is left out and named by schemas and check, with "
        "the line and column of the fault; two files that describe one path differently are "
        "both named, and neither is used for it."}},
      {"ENVIRONMENT",
       {"VIMO_STORE names the store, VIMO_KEY_FILE the key file of the secrets "
        "(default $XDG_CONFIG_HOME/vimo/secret.key); set but empty, each is refused. "
        "VIMO_BUSY_TIMEOUT_MS is how long a write to the durable store waits for the writers of "
        "other processes (default 30000). "
        "VIMO_PROFILE names the profile of layers (default /etc/vimo/profile). "
        "VIMO_SCHEMA_PATH lists the folders of schema files, : between them. "
        "VIMO_TRACE_LEVEL and VIMO_TRACE_FILE choose the trace records and their file.",
        "For an etcd store: VIMO_ETCD_CA, the CA file that signed the members' certificates "
        "(set, the store speaks TLS and trusts this CA alone); VIMO_ETCD_CERT and VIMO_ETCD_KEY, "
        "a client certificate and its key; VIMO_ETCD_USER and VIMO_ETCD_PASSWORD_FILE, etcd's "
        "login and a file holding its password (they need VIMO_ETCD_CA); VIMO_ETCD_TIMEOUT_MS, "
        "the deadline of one operation over all members (default 5000); VIMO_ETCD_PROXY, the one "
        "proxy of the members (unset, none: the environment's http_proxy and the like are "
        "ignored)."}},
      {"FILES",
       {"$XDG_DATA_HOME/vimo/attributes.db (default ~/.local/share/vimo/attributes.db): the "
        "durable store, with its -wal, -shm and -lock files beside it.",
        "$XDG_CONFIG_HOME/vimo/secret.key (default ~/.config/vimo/secret.key): the key of the "
        "secrets, 32 bytes, owner-only; without it the secrets cannot be opened. vimo where "
        "prints both."}},
  };
  return sections;
}

const std::vector<ManualSection>& manualClosingSections() {
  // In EXAMPLES each string is one command and so a paragraph of its own; the commas matter here
  // even where two commands share a source line.
  static const std::vector<ManualSection> sections{
      {"EXAMPLES",
       {"vimo set display:/brightness 70", "vimo get display:/brightness --default 50",
        "printf %s \"$TOKEN\" | vimo set-secret account:/token",
        "vimo set display:/mode night --if-value day || echo \"changed meanwhile\"",
        "vimo set display:/w 1920 display:/h 1080", "vimo unset --prefix display:/",
        "vimo export > attributes.export; vimo --store copy.db import attributes.export",
        "vimo watch display:/ --json", "vimo get --show-origin display:/brightness",
        "sudo vimo --layer site lock --prefix display:/",
        "vimo --store etcd://10.0.0.1:2379,10.0.0.2:2379,10.0.0.3:2379/team list"}},
      {"SEE ALSO", {"sqlite3(1), etcdctl(1), jq(1)"}},
  };
  return sections;
}

// Two places depend on this answer: checkCommand accepts such an option with any command, and
// helpText lists it once under the options of every command. A global option should therefore stay
// out of the commands' own lists, or the help would show it twice.
bool isGlobal(Option option) {
  return option == Option::store || option == Option::trace || option == Option::help ||
         option == Option::version || option == Option::layer;
}

// Gives the table row of an option, for its spelling and its help text. The reference points into
// the static table, so callers may keep it.
const OptionInfo& info(Option option) {
  const auto& options = allOptions();
  // The found row is dereferenced at once, with no test for the end of the table: the precondition
  // is that every enumerator of Option has its row in allOptions().
  return *std::find_if(options.begin(), options.end(),
                       [option](const OptionInfo& entry) { return entry.option == option; });
}

// The match is exact and minds case: "ge" does not find get. Long options are looser, since
// getopt_long also takes an unambiguous beginning, such as --vers for --version.
const VerbInfo* findVerb(const std::string& name) {
  for (const VerbInfo& verb : allVerbs()) {
    if (name == verb.name) {
      // The loop variable is a reference, so this is the address of the row in the static table
      // and not of a copy that ends with the loop. checkCommand keeps it in line.verb.
      return &verb;
    }
  }
  // An unknown name is no error at this level; checkCommand turns the null into a usage error that
  // quotes the word.
  return nullptr;
}

namespace {

// "-z, --null" or "--from POSITION".
std::string optionWords(const OptionInfo& option) {
  std::string words;
  // Without this test an option that has no letter would put a zero byte into the text. The
  // std::string in front makes each + join text; on a bare literal it would move a pointer.
  if (option.letter != 0) {
    words = std::string("-") + option.letter + ", ";
  }
  words += std::string("--") + option.name;
  // A flag has a null argument, which must not be appended as a string.
  if (option.argument != nullptr) {
    words += std::string(" ") + option.argument;
  }
  return words;
}

// One entry of the help: the words, then the text from a column on, wrapped to 80 columns.
void addEntry(std::string& text, const std::string& words, const std::string& help) {
  // The text starts after 26 characters and a line holds at most 79, which leaves 53 for the text
  // on each line.
  constexpr std::size_t column = 26;
  constexpr std::size_t width = 79;
  text += words;
  // Counts the characters on the current line. It counts bytes, which equal columns as long as the
  // tables hold plain ASCII.
  std::size_t used = words.size();
  // Words of 25 characters or more get a line of their own; 24 still fit, with two spaces before
  // the text. "  unset PATH | --prefix PREFIX" has 30, so its text begins on the next line.
  // Setting used back to 0 also keeps the unsigned subtraction below from wrapping round.
  if (used + 1 >= column) {
    text += '\n';
    used = 0;
  }
  text.append(column - used, ' ');
  used = column;
  std::size_t start = 0;
  // Takes the text word by word, parted at single spaces. Words are never split, so one longer
  // than the text column would run past the width.
  while (start < help.size()) {
    std::size_t end = help.find(' ', start);
    // The last word has no space after it and ends with the text; start then becomes size + 1,
    // which ends the loop.
    end = end == std::string::npos ? help.size() : end;
    const std::size_t length = end - start;
    // used is above column only when the line already holds a word. The first word of a line is
    // thus placed whatever its length, and no line is left blank. With 70 characters used, a word
    // of 8 makes 79 and stays, while one of 9 would make 80 and moves to the next line.
    if (used > column && used + 1 + length > width) {
      text += '\n';
      text.append(column, ' ');
      used = column;
    } else if (used > column) {
      // The space is written just before a word that follows another on the same line, so a
      // wrapped line ends without a trailing space.
      text += ' ';
      ++used;
    }
    text.append(help, start, length);
    used += length;
    // Steps over exactly one space; two in a row would count as an empty word and add a space of
    // their own.
    start = end + 1;
  }
  text += '\n';
}

}  // namespace

namespace {

// A command's entry of the help: its usage, its text and its own options.
void addVerb(std::string& text, const VerbInfo& verb) {
  // The test on the first character keeps a trailing space out when a command has no operands, as
  // with where. It reads through the pointer, so a row must use "" and never nullptr for none.
  addEntry(text,
           std::string("  ") + verb.name + (*verb.operands != '\0' ? " " : "") + verb.operands,
           verb.help);
  // Only the command's own options are listed here, so one shared by several commands, such as
  // --json, is explained again under each. The deeper indent of six sets them under the command,
  // which has two.
  for (const Option option : verb.options) {
    addEntry(text, "      " + optionWords(info(option)), info(option).help);
  }
}

}  // namespace

// Builds the text anew from the three tables on each call, so a new command, option or exit code
// appears without a change here. Only the introduction, the headings and the closing line are
// fixed text, with their line breaks set by hand, since addEntry wraps the table entries alone.
std::string helpText() {
  std::string text =
      "usage: vimo [OPTION...] COMMAND [ARGUMENT...]\n"
      "Reads and writes the attributes of the store. Options may come anywhere; after --, "
      "every\nword is an argument (a value that starts with -).\n\ncommands:\n";
  for (const VerbInfo& verb : allVerbs()) {
    addVerb(text, verb);
  }
  text += "\noptions of every command:\n";
  for (const OptionInfo& option : allOptions()) {
    // The other options have been printed above, under the commands that take them.
    if (isGlobal(option.option)) {
      addEntry(text, "  " + optionWords(option), option.help);
    }
  }
  text += "\nexit codes:\n";
  for (const ExitCode& code : exitCodes()) {
    // The number goes through addEntry like any other words: "  10" takes 4 characters and is
    // padded with 22 spaces, so the meanings line up with the texts above.
    addEntry(text, "  " + std::to_string(code.code), code.meaning);
  }
  text += "\nThe manual (man vimo) describes the output formats and the export format.\n";
  return text;
}

// Gives the usage line, then the same entry that helpText prints for this command, through
// addVerb, so the two cannot differ. For get the first line reads "usage: vimo [OPTION...] get
// PATH"; it is not wrapped.
std::string verbHelpText(const VerbInfo& verb) {
  std::string text = std::string("usage: vimo [OPTION...] ") + verb.name +
                     (*verb.operands != '\0' ? " " : "") + verb.operands + "\n\n";
  addVerb(text, verb);
  // addVerb leaves the global options out, so the closing lines say where to find them.
  return text +
         "\nvimo --help lists every command, the options of every command and the exit\n"
         "codes.\n";
}

}  // namespace vimo_tool
