// Writes the man page or the bash completion of the vimo tool, both made from its command table.
// Usage: vimo-docs man|completion FILE
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "commands.h"

namespace {

using vimo_tool::Option;

// `text` for roff: backslashes and hyphens escaped, so that options print as typed.
std::string roff(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // One pass handles both characters, so a backslash added for a hyphen is not escaped a second
    // time. For example, --store becomes \-\-store, and a lone backslash becomes \e.
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Builds the tag that names an option in the man page: the short form if there is one, the long
// form, then the argument in italics. A letter of 0 means no short form, and a null argument means
// the option takes no value. With letter x, name some-name and argument ARG the result is
// \fB\-x\fR, \fB\-\-some\-name\fR \fIARG\fR.
std::string optionWords(const vimo_tool::OptionInfo& option) {
  std::string words;
  if (option.letter != 0) {
    words = std::string("\\fB\\-") + option.letter + "\\fR, ";
  }
  // Only the dashes and the name pass through roff(). The font marks around them are roff already,
  // and escaping their backslashes would print them as text.
  words += std::string("\\fB") + roff(std::string("--") + option.name) + "\\fR";
  if (option.argument != nullptr) {
    words += std::string(" \\fI") + option.argument + "\\fR";
  }
  return words;
}

// Assembles the page as one string: the fixed head, each command with its own options, the global
// options, the manual's sections, the exit codes and last the closing sections. Text from the
// tables goes through roff() unless it is placed as markup or as a plain title.
std::string manPage() {
  std::string page = ".TH VIMO 1 \"\" \"vimo " VIMO_VERSION
                     "\" \"User Commands\"\n"
                     ".SH NAME\nvimo \\- read and write the attributes of the store\n"
                     ".SH SYNOPSIS\n.B vimo\n[\\fIOPTION\\fR...] \\fICOMMAND\\fR "
                     "[\\fIARGUMENT\\fR...]\n"
                     ".SH DESCRIPTION\nReads and writes the attributes of the store. Options may "
                     "come anywhere; after \\fB\\-\\-\\fR, every word is an argument.\n"
                     ".SH COMMANDS\n";
  for (const vimo_tool::VerbInfo& verb : vimo_tool::allVerbs()) {
    // After .TP, roff takes the next line as the tag and what follows as the indented body, so the
    // newline between the operands and the help text is what separates the two.
    page += std::string(".TP\n\\fB") + roff(verb.name) + "\\fR " + roff(verb.operands) + "\n" +
            roff(verb.help) + "\n";
    for (const Option option : verb.options) {
      // Each option opens and closes its own .RS and .RE pair, which indents it below its command
      // and leaves the margin restored for the next .TP.
      page += ".RS\n.TP\n" + optionWords(vimo_tool::info(option)) + "\n" +
              roff(vimo_tool::info(option).help) + "\n.RE\n";
    }
  }
  page += ".SH OPTIONS\nThese options go with every command.\n";
  for (const vimo_tool::OptionInfo& option : vimo_tool::allOptions()) {
    // A command's own options already stand under that command above, so just the global ones are
    // listed here.
    if (vimo_tool::isGlobal(option.option)) {
      page += ".TP\n" + optionWords(option) + "\n" + roff(option.help) + "\n";
    }
  }
  // Appends to the page by reference. It is called twice, so that the exit codes can stand between
  // the two groups of sections.
  const auto addSections = [&page](const std::vector<vimo_tool::ManualSection>& sections) {
    for (const vimo_tool::ManualSection& section : sections) {
      page += std::string(".SH ") + section.title + "\n";
      for (const char* paragraph : section.paragraphs) {
        page += ".PP\n" + roff(paragraph) + "\n";
      }
    }
  };
  addSections(vimo_tool::manualSections());
  page += ".SH EXIT STATUS\n";
  for (const vimo_tool::ExitCode& code : vimo_tool::exitCodes()) {
    page += ".TP\n.B " + std::to_string(code.code) + "\n" + roff(code.meaning) + "\n";
  }
  addSections(vimo_tool::manualClosingSections());
  return page;
}

// The words of `options`, long names with "--", short ones with "-"; a long name that takes a
// value ends in "=", after which the completion adds no space, so the value follows it.
std::string optionList(bool global, const std::vector<Option>& own) {
  std::string words;
  for (const vimo_tool::OptionInfo& option : vimo_tool::allOptions()) {
    // The loop follows the option table and not `own`, so the words come out in table order, and
    // an option that is both global and in `own` is listed once.
    bool listed = global ? vimo_tool::isGlobal(option.option) : false;
    for (const Option ownOption : own) {
      listed = listed || ownOption == option.option;
    }
    if (listed) {
      // The space goes before each word but the first. An option named some with the letter s and
      // an argument gives "--some= -s": the short form carries no equals sign.
      words += std::string(words.empty() ? "" : " ") + "--" + option.name +
               (option.argument != nullptr ? "=" : "");
      if (option.letter != 0) {
        words += std::string(" -") + option.letter;
      }
    }
  }
  return words;
}

// The shell word for what an operand or a value completes.
const char* completionWord(vimo_tool::Completes completes) {
  switch (completes) {
    case vimo_tool::Completes::file:
      return "file";
    case vimo_tool::Completes::path:
      return "path";
    case vimo_tool::Completes::pairs:
      return "pairs";
    case vimo_tool::Completes::secret:
      return "secret";
    case vimo_tool::Completes::command:
      return "command";
    case vimo_tool::Completes::type:
      return "type";
    case vimo_tool::Completes::nothing:
      // An empty word makes the script assign an empty string to operands, which matches none of
      // the branches that complete an operand.
      break;
  }
  return "";
}

// A bash completion through bash-completion's helpers: options in both forms (--store FILE and
// --store=FILE), files, commands, and the store's own paths, which `vimo list` gives (quietly
// none when there is no store). A --store given earlier on the line is the store listed.
std::string completion() {
  std::string valued;  // options that take a value
  std::string values;  // what each such option's value completes
  for (const vimo_tool::OptionInfo& option : vimo_tool::allOptions()) {
    if (option.argument != nullptr) {
      // The names are joined with "|" because they become one case pattern in the script. That
      // pattern skips the word after such an option, which would otherwise be counted as the
      // command or an operand.
      valued += std::string(valued.empty() ? "" : "|") + "--" + option.name;
      const std::string word = completionWord(option.completes);
      // Each option gives one branch of the script's case on the previous word. Its return keeps
      // the command's operands from being offered where a value belongs. A word with no helper
      // here gets ":", so nothing is completed for it.
      values +=
          std::string("    --") + option.name + ") " +
          (word == "file"   ? "_filedir"
           : word == "path" ? "_vimo_paths path"
           : word == "type" ? "COMPREPLY=($(compgen -W \"bool int double string\" -- \"$cur\"))"
                            : ":") +
          "; return ;;\n";
    }
  }
  std::string verbs;
  std::string cases;
  for (const vimo_tool::VerbInfo& verb : vimo_tool::allVerbs()) {
    verbs += std::string(verbs.empty() ? "" : " ") + verb.name;
    // The option list is quoted because it holds spaces; the operand word is a single word or
    // empty, so it needs no quotes.
    cases += std::string("    ") + verb.name + ") options=\"" + optionList(true, verb.options) +
             "\" operands=" + completionWord(verb.completes) + " ;;\n";
  }
  // The raw string has the delimiter "script" because the shell text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string. In _vimo, the loop over the words
  // before the cursor finds the command, the store and the number of operands; then the previous
  // word, the command's options and its operands are tried in that order. The --store branches
  // stand before the @VALUED@ one, since the first match wins and the store must be remembered,
  // not just skipped.
  std::string script = R"script(# bash completion for vimo, made from its command table
_vimo_paths() {
  local kind=$1
  if [[ $kind == path ]] && [[ " ${words[*]} " == *" --secret "* || " ${words[*]} " == *" --secrets "* ]]; then
    kind=secret
  fi
  local list=(list)
  [[ $kind == secret ]] && list+=(--secrets)
  # What the user typed, unquoted; a store that does not answer within a second is given up.
  local typed
  typed=$(_vimo_unquoted "$cur")
  mapfile -t COMPREPLY < <(timeout 1 "${words[0]}" "${store[@]}" "${list[@]}" -- "$typed" 2>/dev/null)
  _vimo_quote "$typed"
}
# The word as the user typed it, without its backslashes (nothing is evaluated).
_vimo_unquoted() {
  local word=$1 plain='' i
  for ((i = 0; i < ${#word}; i++)); do
    [[ ${word:i:1} == \\ ]] && ((i++))
    plain+=${word:i:1}
  done
  printf '%s' "$plain"
}
# Quotes each completion as the shell reads it back (a space, a quote), then drops what the line
# holds before its last colon, which bash took as a word of its own.
_vimo_quote() {
  local i
  for i in "${!COMPREPLY[@]}"; do
    COMPREPLY[i]=$(printf '%q' "${COMPREPLY[i]}")
  done
  __ltrim_colon_completions "$(printf '%q' "$1")"
}
_vimo_values() {
  local described=() line
  mapfile -t described < <(timeout 1 "${words[0]}" "${store[@]}" describe -- "$1" 2>/dev/null)
  COMPREPLY=()
  for line in "${described[@]}"; do
    case $line in
      'type: bool') COMPREPLY+=(true false) ;;
      'values: '*) COMPREPLY+=("${line#values: }") ;;
    esac
  done
  local offered=("${COMPREPLY[@]}") value typed
  typed=$(_vimo_unquoted "$cur")
  COMPREPLY=()
  for value in "${offered[@]}"; do
    [[ $value == "$typed"* ]] && COMPREPLY+=("$value")
  done
  _vimo_quote "$typed"
}
_vimo() {
  local cur prev words cword split
  _init_completion -s -n : || return
  local verb='' options='' operands='' operand=0 i last=''
  local store=()
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --store=*) store=("${words[i]}") ;;
      --store) store=(--store "${words[i + 1]}"); ((i++)) ;;
      @VALUED@) ((i++)) ;;
      -*) ;;
      *) if [[ -z $verb ]]; then verb=${words[i]}; else ((operand++)); last=${words[i]}; fi ;;
    esac
  done
  case $prev in
@VALUES@  esac
  case $verb in
    '') options="@GLOBAL@" operands=command ;;
@CASES@    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace
    return
  fi
  case $operands in
    file) _filedir ;;
    command) ((operand == 0)) && COMPREPLY=($(compgen -W "@VERBS@" -- "$cur")) ;;
    path | secret) ((operand == 0)) && _vimo_paths "$operands" ;;
    pairs) if ((operand % 2 == 0)); then _vimo_paths path; else _vimo_values "$last"; fi ;;
  esac
}
complete -F _vimo vimo
)script";
  // Fills the marks in the script. The texts for @VALUES@ and @CASES@ end each branch with a
  // newline, which is why their marks share a line with the shell code that follows them.
  for (const auto& [mark, text] : {std::pair<std::string, std::string>{"@VALUED@", valued},
                                   {"@VALUES@", values},
                                   {"@GLOBAL@", optionList(true, {})},
                                   {"@VERBS@", verbs},
                                   {"@CASES@", cases}}) {
    for (std::size_t at = 0; (at = script.find(mark, at)) != std::string::npos;) {
      script.replace(at, mark.size(), text);
      // The search goes on behind the inserted text, so a text that held its own mark could not
      // make this loop run forever.
      at += text.size();
    }
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong number of arguments leaves this empty, which matches neither word and so ends in the
  // usage message; argv[2] is read only once argc is known to be 3.
  const std::string what = argc == 3 ? argv[1] : "";
  if (what != "man" && what != "completion") {
    std::fputs("usage: vimo-docs man|completion FILE\n", stderr);
    return 2;
  }
  // Binary mode keeps each newline a single byte on platforms that would otherwise translate it.
  std::ofstream out(argv[2], std::ios::binary);
  out << (what == "man" ? manPage() : completion());
  // Closing writes out what is still buffered and records a failure in the stream's state, so the
  // one test below covers opening, writing and closing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "vimo-docs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
