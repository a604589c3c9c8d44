// Tests for the command-line scanner shared by hemlo and ravik, with small
// tables of its own, so each rule is seen apart from either command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "option_scanner.h"

namespace {

// Feeds lists of words to a scanner that returns one option code per call and -1 when the options
// are over, then compares a transcript of the results and the error output. scan builds the
// argument vector and the state that must last from one call to the next, and loops until -1 or
// '?'. Both tests go through it with one of two rule sets: one takes only dashed options, the
// other also reads a first word without a dash as option letters. Operands met on the way are left
// in the argument list, in order, for the end of the transcript.
constexpr int OPT_LONG_ONLY = 1;

// Each entry has a name, 1 if it needs an argument, and the code returned. "file" and "format"
// share their first letter so that "--f" is ambiguous, while "--verb" and "--cr" each fit one
// name.
const tolv_long_option long_options[] = {
    {"create", 0, 'c'},
    {"file", 1, 'f'},
    {"format", 1, 'F'},
    {"long-only", 0, OPT_LONG_ONLY},
    {"verbose", 0, 'v'},
};

// A colon after a letter means that it takes an argument.
const tolv_scan_rules dash_rules = {"cf:F:vW:", long_options, false, nullptr};
// The last field names a word that may stay an operand when it comes last, after other operands:
// "-c x -C" leaves "x -C", while "-c -C" reports a missing argument.
const tolv_scan_rules letter_rules = {"cf:F:vW:C:", long_options, true, "-C"};

struct outcome {
    std::string options;  // "c v f=a | operand ...", codes below 32 as #N
    // Can be empty after an error too: an unknown letter such as "-q" gives '?' with no message
    // from the scanner.
    std::string err;
};

// Scans `words` until the options end or an error is reported.
outcome scan(const tolv_scan_rules& rules, std::vector<std::string> words)
{
    tolv_progname = "prog";
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not be changed or resized while the
    // scan runs.
    for (auto& w : words)
        argv.push_back(w.data());
    // The list ends in null like the one main receives; the operand loop below relies on it. The
    // null is not part of arg_count.
    argv.push_back(nullptr);

    int arg_count = static_cast<int>(words.size());
    char** arg_list = argv.data();
    std::vector<char*> operand_words;
    const char* opt_arg = nullptr;
    int scan_state = 0;
    const char* cursor = nullptr;
    // The fields refer to the locals above, so each call's changes to the argument, count and list
    // show up here and carry over to the next call.
    const tolv_scan_fields fields{arg_count, arg_list, operand_words, opt_arg, scan_state, cursor};

    std::string out;
    testing::internal::CaptureStderr();
    int opt;
    while ((opt = tolv_getopt(fields, rules)) != -1) {
        out += opt < 32 ? "#" + std::to_string(opt) : std::string(1, static_cast<char>(opt));
        // Looked at after every option, so the scanner must reset it for those without an
        // argument; otherwise "cf a.tar -v" would show "v=a.tar".
        if (opt_arg != nullptr)
            out += std::string("=") + opt_arg;
        out += ' ';
        // Scanning stops at the first error, so such a transcript has no '|' and lists no
        // operands.
        if (opt == '?')
            break;
    }
    outcome r;
    r.err = testing::internal::GetCapturedStderr();
    if (opt == -1) {
        out += '|';
        int operands = 0;
        // By now the list holds only the operands, without the program name or a "--" that ended
        // the options.
        for (char** w = arg_list; *w != nullptr; ++w, ++operands)
            out += std::string(" ") + *w;
        EXPECT_EQ(arg_count, operands);
        // A call after the end stays at the end.
        EXPECT_EQ(tolv_getopt(fields, rules), -1);
    }
    r.options = out;
    return r;
}

struct scan_case {
    const char* name;
    const tolv_scan_rules* rules;
    std::vector<std::string> words;
    std::string want;
    std::string err = "";
};

} // namespace

TEST(OptionScanner, ScansEveryForm)
{
    // The words include the program name, except in the case with none at all. In "cvf a.tar x"
    // the letters c and v stand alone and f takes the next word, leaving x as the operand.
    const scan_case cases[] = {
        {"nothing", &dash_rules, {"prog"}, "|"},
        {"no words at all", &dash_rules, {}, "|"},
        {"bundled", &dash_rules, {"prog", "-cv"}, "c v |"},
        {"attached argument", &dash_rules, {"prog", "-cfa.tar", "x"}, "c f=a.tar | x"},
        {"separate argument", &dash_rules, {"prog", "-cf", "a.tar", "x"}, "c f=a.tar | x"},
        {"argument that looks like an option", &dash_rules, {"prog", "-f", "-v"}, "f=-v |"},
        {"long with =", &dash_rules, {"prog", "--file=a", "y"}, "f=a | y"},
        {"long with next word", &dash_rules, {"prog", "--file", "a", "y"}, "f=a | y"},
        {"long abbreviated", &dash_rules, {"prog", "--verb", "--cr"}, "v c |"},
        {"long only code", &dash_rules, {"prog", "--long-only"}, "#1 |"},
        {"-W long", &dash_rules, {"prog", "-W", "file=b", "-Wverbose"}, "f=b v |"},
        {"options after operands", &dash_rules, {"prog", "x", "-v", "y", "--create"}, "v c | x y"},
        {"double dash ends options", &dash_rules, {"prog", "-v", "--", "-c", "x"}, "v | -c x"},
        {"lone dash is an operand", &dash_rules, {"prog", "-", "-v"}, "v | -"},
        {"no letter word without the rule", &dash_rules, {"prog", "cv", "a"}, "| cv a"},
        {"letter word", &letter_rules, {"prog", "cvf", "a.tar", "x"}, "c v f=a.tar | x"},
        {"letter word then dashes", &letter_rules, {"prog", "cf", "a.tar", "-v", "--file=b"}, "c f=a.tar v f=b |"},
        {"dash first in letter mode", &letter_rules, {"prog", "-cv", "x"}, "c v | x"},
        {"letter mode, nothing", &letter_rules, {"prog"}, "|"},
        {"last -C after operands stays", &letter_rules, {"prog", "-c", "x", "-C"}, "c | x -C"},
        {"-C before operands is an option", &letter_rules, {"prog", "-c", "-C"}, "c ? ", "prog: Option -C requires an argument\n"},
        {"-C with argument after operands", &letter_rules, {"prog", "-c", "x", "-C", "d", "y"}, "c C=d | x y"},
        {"unknown letter", &dash_rules, {"prog", "-q"}, "? "},
        {"colon is no letter", &dash_rules, {"prog", "-:"}, "? "},
        {"missing short argument", &dash_rules, {"prog", "-f"}, "? ", "prog: Option -f requires an argument\n"},
        {"missing letter argument", &letter_rules, {"prog", "cf"}, "c ? ", "prog: Option f requires an argument\n"},
        {"missing long argument", &dash_rules, {"prog", "--file"}, "? ", "prog: Option --file requires an argument\n"},
        {"ambiguous", &dash_rules, {"prog", "--f=x"}, "? ", "prog: Ambiguous option --f=x (matches --format and --file)\n"},
        {"unknown long", &dash_rules, {"prog", "--nope"}, "? ", "prog: Option --nope is not supported\n"},
        {"unknown -W", &dash_rules, {"prog", "-W", "nope"}, "? ", "prog: Option -W nope is not supported\n"},
        {"argument not allowed", &dash_rules, {"prog", "--verbose=1"}, "? ", "prog: Option --verbose does not allow an argument\n"},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome r = scan(*c.rules, c.words);
        EXPECT_EQ(r.options, c.want);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(OptionScanner, ALongRunOfOperandsIsScannedInALoop)
{
    std::vector<std::string> words{"prog"};
    words.insert(words.end(), 100000, "-");
    words.push_back("-v");
    // Each "-" is an operand, so the first call must pass 100000 of them before it can return 'v'.
    // Only the start of the transcript is compared here; scan itself checks the operand count.
    const outcome r = scan(dash_rules, words);
    EXPECT_EQ(r.options.substr(0, 4), "v | ");
}
