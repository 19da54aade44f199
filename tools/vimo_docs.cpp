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

std::string optionWords(const vimo_tool::OptionInfo& option) {
  std::string words;
  if (option.letter != 0) {
    words = std::string("\\fB\\-") + option.letter + "\\fR, ";
  }
  words += std::string("\\fB") + roff(std::string("--") + option.name) + "\\fR";
  if (option.argument != nullptr) {
    words += std::string(" \\fI") + option.argument + "\\fR";
  }
  return words;
}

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
    page += std::string(".TP\n\\fB") + roff(verb.name) + "\\fR " + roff(verb.operands) + "\n" +
            roff(verb.help) + "\n";
    for (const Option option : verb.options) {
      page += ".RS\n.TP\n" + optionWords(vimo_tool::info(option)) + "\n" +
              roff(vimo_tool::info(option).help) + "\n.RE\n";
    }
  }
  page += ".SH OPTIONS\nThese options go with every command.\n";
  for (const vimo_tool::OptionInfo& option : vimo_tool::allOptions()) {
    if (vimo_tool::isGlobal(option.option)) {
      page += ".TP\n" + optionWords(option) + "\n" + roff(option.help) + "\n";
    }
  }
  for (const vimo_tool::ManualSection& section : vimo_tool::manualSections()) {
    page += std::string(".SH ") + section.title + "\n";
    for (const char* paragraph : section.paragraphs) {
      page += ".PP\n" + roff(paragraph) + "\n";
    }
  }
  page += ".SH EXIT STATUS\n";
  for (const vimo_tool::ExitCode& code : vimo_tool::exitCodes()) {
    page += ".TP\n.B " + std::to_string(code.code) + "\n" + roff(code.meaning) + "\n";
  }
  return page;
}

// The words of `options`, long names with "--", short ones with "-".
std::string optionList(bool global, const std::vector<Option>& own) {
  std::string words;
  for (const vimo_tool::OptionInfo& option : vimo_tool::allOptions()) {
    bool listed = global ? vimo_tool::isGlobal(option.option) : false;
    for (const Option ownOption : own) {
      listed = listed || ownOption == option.option;
    }
    if (listed) {
      words += std::string(words.empty() ? "" : " ") + "--" + option.name;
      if (option.letter != 0) {
        words += std::string(" -") + option.letter;
      }
    }
  }
  return words;
}

std::string completion() {
  std::string valued;  // options that take a value
  std::string files;   // options whose value is a file name
  for (const vimo_tool::OptionInfo& option : vimo_tool::allOptions()) {
    if (option.argument != nullptr) {
      valued += std::string(valued.empty() ? "" : "|") + "--" + option.name;
      if (option.completesFile) {
        files += std::string(files.empty() ? "" : "|") + "--" + option.name;
      }
    }
  }
  std::string verbs;
  std::string cases;
  for (const vimo_tool::VerbInfo& verb : vimo_tool::allVerbs()) {
    verbs += std::string(verbs.empty() ? "" : " ") + verb.name;
    cases += std::string("    ") + verb.name + ") options=\"" + optionList(true, verb.options) +
             "\"" + (verb.completesFile ? "; file=1" : "") + " ;;\n";
  }
  std::string script = R"(# bash completion for vimo, made from its command table
_vimo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local verb='' options='' file=0 i
  case $prev in
    @FILES@) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    @VALUED@) COMPREPLY=(); return ;;
  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) ;;
      @VALUED@) ((i++)) ;;
      -*) ;;
      *) verb=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $verb in
    '') options="@GLOBAL@"
      if [[ $cur != -* ]]; then COMPREPLY=($(compgen -W "@VERBS@" -- "$cur")); return; fi ;;
@CASES@  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif ((file)); then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _vimo vimo
)";
  for (const auto& [mark, text] : {std::pair<std::string, std::string>{"@FILES@", files},
                                   {"@VALUED@", valued},
                                   {"@GLOBAL@", optionList(true, {})},
                                   {"@VERBS@", verbs},
                                   {"@CASES@", cases}}) {
    for (std::size_t at = 0; (at = script.find(mark, at)) != std::string::npos;) {
      script.replace(at, mark.size(), text);
      at += text.size();
    }
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc == 3 ? argv[1] : "";
  if (what != "man" && what != "completion") {
    std::fputs("usage: vimo-docs man|completion FILE\n", stderr);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << (what == "man" ? manPage() : completion());
  out.close();
  if (!out) {
    std::fprintf(stderr, "vimo-docs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
