// SPDX-License-Identifier: MIT
#include "command_reference.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include "output.h"

namespace kestrelctl {

namespace {

// --- what the App tree holds --------------------------------------------

bool visible(const CLI::Option* option) { return !option->get_group().empty(); }
// An option that also has flag names counts as named: it is listed among the options and left out
// of the synopsis.
bool positional(const CLI::Option* option) { return option->get_positional() && !option->nonpositional(); }
// Flags expect no value; anything expecting at least one is valued for headings and completion.
bool takes_value(const CLI::Option* option) { return option->get_expected_max() > 0; }
bool is_help(const CLI::Option* option) { return option->check_lname("help"); }

// As with options in visible(), a subcommand with an empty group is hidden from both the man page
// and completion.
std::vector<const CLI::App*> commands_of(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

std::vector<const CLI::Option*> positionals_of(const CLI::App& app) {
    return app.get_options([](const CLI::Option* option) { return positional(option); });
}

// Hidden options are included; each caller filters with visible() where it needs to, and
// describe_case keeps hidden valued ones so completion still skips their values.
std::vector<const CLI::Option*> named_options_of(const CLI::App& app) {
    return app.get_options([](const CLI::Option* option) { return !positional(option); });
}

// "-q", "--quiet"
std::vector<std::string> names_of(const CLI::Option* option) {
    // Short names come first, then long names, in the order CLI11 returns them.
    std::vector<std::string> names;
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    return names;
}

// The type name without its validators: "FILE", "FLOAT", "TEXT".
std::string value_name(const CLI::Option* option) {
    // "TEXT:{read,write}" gives "TEXT"; a type with no colon comes back whole, since find returns
    // npos and substr then takes everything.
    const std::string type = option->get_type_name();
    return type.substr(0, type.find(':'));
}

// "read,write" from a type name such as "TEXT:{read,write}"; empty when the
// option takes any value.
std::string choices_of(const CLI::Option* option) {
    // For "TEXT:{read,write}", open is 4 and close is 16, so the substring starts at 6 with length
    // 16 - 4 - 2 = 10: "read,write". With no ":{", the search for '}' also starts at npos and
    // fails.
    const std::string type = option->get_type_name();
    const std::size_t open = type.find(":{");
    const std::size_t close = type.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return {};
    return type.substr(open + 2, close - open - 2);
}

bool takes_file(const CLI::Option* option) {
    // Either the value type is FILE or a positional argument is itself named FILE.
    return value_name(option) == "FILE" || (positional(option) && option->get_name() == "FILE");
}

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    // The separator goes only between words; no words give an empty string.
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// --- man page ------------------------------------------------------------

// Text as roff reads it literally: backslashes and hyphens escaped, and no
// line that starts with a control character.
std::string roff(const std::string& text) {
    // line_start begins true and is set again after each newline, so ".x-y" at the start of a line
    // becomes "\&.x\-y".
    std::string escaped;
    bool line_start = true;
    for (char c : text) {
        // The zero-width \& keeps roff from reading the line as a request.
        if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
        if (c == '\\')
            escaped += "\\e";
        else if (c == '-')
            escaped += "\\-";
        else
            escaped += c;
        line_start = c == '\n';
    }
    return escaped;
}

// The text is escaped before the font escapes are added, and \fR always returns to roman.
std::string bold(const std::string& text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff(text) + "\\fR"; }

// "\fB-o\fR, \fB--output\fR \fIFILE\fR"
std::string option_heading(const CLI::Option* option) {
    // A positional argument is shown by its name alone, in italics.
    if (positional(option)) return italic(option->get_name());
    std::vector<std::string> names;
    for (const std::string& name : names_of(option)) names.push_back(bold(name));
    std::string heading = joined(names, ", ");
    // "-o, --output" plus the italic value name when the option takes a value.
    if (takes_value(option)) heading += " " + italic(value_name(option));
    return heading;
}

std::string option_text(const CLI::Option* option) {
    // A description "Mode", a type "TEXT:{read,write}" and a default "read" give "Mode (one of
    // read,write) (default read)".
    std::string text = option->get_description();
    const std::string choices = choices_of(option);
    if (!choices.empty()) text += " (one of " + choices + ")";
    if (!option->get_default_str().empty()) text += " (default " + option->get_default_str() + ")";
    return text;
}

// Every command's --help goes without saying, beyond the tool's own.
void write_options(std::ostream& page, const std::vector<const CLI::Option*>& options, bool with_help) {
    for (const CLI::Option* option : options) {
        // Hidden options are skipped, and --help only where with_help is set, which man_page does
        // for the tool's own options.
        if (!visible(option) || (is_help(option) && !with_help)) continue;
        // .TP puts the heading on its own line and indents the text under it; the text is escaped
        // only after the choices and default have been appended.
        page << ".TP\n" << option_heading(option) << "\n" << roff(option_text(option)) << "\n";
    }
}

// "kestrelctl run [PORT] [N] [options]"
std::string synopsis(const CLI::App& root, const CLI::App& command) {
    // A positional argument that takes more than one item gets "...", and an optional one is
    // bracketed. "[options]" appears only when a visible option other than --help exists.
    std::string line = bold(root.get_name() + " " + command.get_name());
    for (const CLI::Option* option : positionals_of(command)) {
        const std::string name = italic(option->get_name()) + (option->get_items_expected_max() > 1 ? "..." : "");
        line += " " + (option->get_required() ? name : "[" + name + "]");
    }
    const auto options = named_options_of(command);
    const bool has_options =
        std::any_of(options.begin(), options.end(), [](const CLI::Option* o) { return visible(o) && !is_help(o); });
    return line + (has_options ? " [" + italic("options") + "]" : "");
}

// Description "tool: Does X." gives "Does X" for the NAME line: the "name: " prefix and the final
// period are removed.
std::string summary_of(const CLI::App& app) {
    std::string text = app.get_description();
    const std::string prefix = app.get_name() + ": ";
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Each command gets a subsection: its synopsis, its description paragraph, then its positional
// arguments before its named options, all without --help.
void write_commands(std::ostream& page, const CLI::App& app) {
    page << ".SH COMMANDS\n";
    for (const CLI::App* command : commands_of(app)) {
        page << ".SS " << roff(command->get_name()) << "\n"
             << synopsis(app, *command) << "\n.PP\n"
             << roff(command->get_description()) << "\n";
        write_options(page, positionals_of(*command), false);
        write_options(page, named_options_of(*command), false);
    }
}

// --- bash completion -----------------------------------------------------

// One case of the describe function: what `command` (empty: the tool
// itself) offers and takes.
std::string describe_case(const std::string& label, const CLI::App& app) {
    // options lists only visible names, because it is what gets offered. valued and files also
    // keep hidden ones, so the script still knows to skip or complete their values. Positional
    // kinds keep their order, so the script can index them by argument count.
    std::vector<std::string> options, valued, files, kinds;
    for (const CLI::Option* option : named_options_of(app)) {
        const std::vector<std::string> names = names_of(option);
        if (visible(option)) options.insert(options.end(), names.begin(), names.end());
        if (takes_value(option)) valued.insert(valued.end(), names.begin(), names.end());
        if (takes_value(option) && takes_file(option)) files.insert(files.end(), names.begin(), names.end());
    }
    for (const CLI::Option* option : positionals_of(app)) {
        const std::string choices = choices_of(option);
        // Each positional argument becomes "file", "choice:a,b" (which the script splits on
        // commas) or "any", for which nothing is offered.
        kinds.push_back(takes_file(option) ? "file" : !choices.empty() ? "choice:" + choices : "any");
    }
    return "    " + label + ")\n        options='" + joined(options, " ") + "' valued='" + joined(valued, " ") +
           "' files='" + joined(files, " ") + "' positionals='" + joined(kinds, " ") + "' ;;\n";
}

// NAME and COMMANDS are placeholders replaced in bash_completion. The walk skips the word after
// any valued option, ignores other dashed words, takes the first listed command, then counts that
// command's later arguments to pick the positional kind. A value is completed only for file
// options, a dash word from the command's and the root's options together, and a count beyond the
// positional list offers nothing.
constexpr const char* k_completion_body = R"(
_NAME_has() {
    [[ -n $1 && " $2 " == *" $1 "* ]]
}

_NAME() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands='COMMANDS'
    local options valued files positionals
    _NAME_describe ''
    local root_options=$options root_valued=$valued root_files=$files
    local command= count=0 word i
    # Which command, and how many of its arguments are there before this word.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if _NAME_has "$word" "$valued $root_valued"; then
            i=$((i + 1))
        elif [[ $word == -* ]]; then
            :
        elif [[ -z $command ]]; then
            if _NAME_has "$word" "$commands"; then
                command=$word
                _NAME_describe "$command"
            fi
        else
            count=$((count + 1))
        fi
    done
    COMPREPLY=()
    if _NAME_has "$prev" "$valued $root_valued"; then
        if _NAME_has "$prev" "$files $root_files"; then
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
        [[ -n $command ]] && root_options="$options $root_options"
        mapfile -t COMPREPLY < <(compgen -W "$root_options" -- "$cur")
        return 0
    fi
    if [[ -z $command ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return 0
    fi
    local kinds=($positionals)
    local kind=${kinds[count]:-}
    case $kind in
    file)
        compopt -o filenames 2> /dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    choice:*)
        kind=${kind#choice:}
        mapfile -t COMPREPLY < <(compgen -W "${kind//,/ }" -- "$cur")
        ;;
    esac
    return 0
}

complete -F _NAME NAME
)";

// The next search starts after the inserted text, so a replacement that contains the searched text
// is not replaced again.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

std::string man_page(const CLI::App& app, const std::string& version, const std::vector<std::string>& notes) {
    std::ostringstream page;
    std::string upper = app.get_name();
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Names go through roff, which escapes their hyphens, while the NAME line's " \- " separator
    // is written as is. The .TH date field is left empty.
    page << ".TH " << roff(upper) << " 1 \"\" \"" << roff(app.get_name() + " " + version) << "\" \"User Commands\"\n"
         << ".SH NAME\n" << roff(app.get_name()) << " \\- " << roff(summary_of(app)) << "\n"
         << ".SH SYNOPSIS\n" << bold(app.get_name()) << " [" << italic("options") << "] " << italic("command") << " ["
         << italic("arguments") << "]\n"
         << ".SH DESCRIPTION\n";
    // Each note becomes its own paragraph under DESCRIPTION, in the order given.
    for (const std::string& note : notes) page << ".PP\n" << roff(note) << "\n";
    page << ".SH OPTIONS\n";
    write_options(page, named_options_of(app), true);
    write_commands(page, app);
    page << ".SH EXIT STATUS\n";
    for (const ExitCodeMeaning& exit : k_exit_meanings)
        page << ".TP\n.B " << exit.code << "\n" << roff(exit.meaning) << "\n";
    return page.str();
}

// The root case, labelled '', comes first and matches the body's first call to _NAME_describe ''.
// The whole script, header comment and describe function included, is assembled before the
// placeholders are substituted, so _NAME_describe takes the tool's name too.
std::string bash_completion(const CLI::App& app) {
    const std::string name = app.get_name();
    std::vector<std::string> commands;
    std::string cases = describe_case("''", app);
    for (const CLI::App* command : commands_of(app)) {
        commands.push_back(command->get_name());
        cases += describe_case(command->get_name(), *command);
    }
    std::string script = "# bash completion for " + name + ", written by '" + name +
                         " --generate-completion' from its command definitions.\n\n" +
                         "_NAME_describe() {\n    case $1 in\n" + cases + "    esac\n}\n" + k_completion_body;
    script = replaced(script, "COMMANDS", joined(commands, " "));
    return replaced(script, "NAME", name);
}

}  // namespace kestrelctl
