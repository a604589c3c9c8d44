// The manual pages lint clean, describe every option that --help and the
// option scanners know, and their C examples compile against the header.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "cli_support.h"

using clitest::CliTest;

namespace {

const std::string source = ORVANE_SOURCE_DIR;
const std::string pages[] = {"doc/hemlo.1", "doc/ravik.1", "doc/orvane.3"};

class ManPages : public CliTest {
protected:
    // The page as plain text, or empty when no formatter is installed.
    std::string rendered(const std::string& page)
    {
        const std::string file = "'" + source + "/" + page + "'";
        clitest::result r;
        if (clitest::have_program("mandoc"))
            r = run("mandoc -T ascii -O width=200 " + file);
        else if (clitest::have_program("groff"))
            r = run("groff -mdoc -T ascii -P -c " + file);
        else
            return {};
        EXPECT_EQ(r.status, 0) << r.err;
        // Drop the overstrikes that make bold and underlined text.
        return std::regex_replace(r.out, std::regex(".\b"), "");
    }
};

// The option words of a text: a dash or two, then a letter or digit,
// starting a word (or following '|', ',', '(' or '[').
std::set<std::string> option_words(const std::string& text)
{
    std::set<std::string> words;
    static const std::regex word(R"((^|[\s,|(\[])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        words.insert((*it)[2].str());
    return words;
}

bool page_names(const std::string& page_text, const std::string& option)
{
    return std::regex_search(page_text, std::regex("(^|[^A-Za-z0-9-])" + option + "([^A-Za-z0-9-]|$)"));
}

// The options of a scanner's tables in its source: the letters of
// short_options and the names of the long option entries.
std::set<std::string> scanner_options(const std::string& file)
{
    const std::string text = clitest::slurp(source + "/" + file);
    std::set<std::string> options;
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(short_options\w*\s*(\[\])?\s*=\s*"([^"]*)\")")))
        for (char c : m[2].str())
            if (c != ':')
                options.insert(std::string("-") + c);
    static const std::regex entry(R"re(\{\s*"([a-z][a-z0-9-]+)"\s*,)re");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
        options.insert("--" + (*it)[1].str());
    return options;
}

} // namespace

TEST_F(ManPages, LintClean)
{
    if (!clitest::have_program("mandoc"))
        GTEST_SKIP() << "mandoc not installed";
    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        const auto r = run("mandoc -T lint -W warning '" + source + "/" + page + "'");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
    }
}

TEST_F(ManPages, DescribeEveryOptionOfTheHelp)
{
    struct {
        const char* command;
        const char* page;
    } cases[] = {{HEMLO, "doc/hemlo.1"}, {RAVIK, "doc/ravik.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string text = rendered(c.page);
        if (text.empty())
            GTEST_SKIP() << "neither mandoc nor groff installed";
        const auto help = run(std::string(c.command) + " --help");
        ASSERT_EQ(help.status, 0);
        const auto options = option_words(help.out);
        // A help text that yields no options would make this check vacuous.
        ASSERT_GE(options.size(), 15u) << help.out;
        for (const auto& option : options)
            EXPECT_TRUE(page_names(text, option)) << option << " is in --help but not in " << c.page;
        EXPECT_NE(text.find("EXIT STATUS"), std::string::npos);
        EXPECT_NE(text.find("EXAMPLES"), std::string::npos);
    }
}

TEST_F(ManPages, DescribeEveryOptionTheScannersAccept)
{
    struct {
        const char* table;
        const char* page;
        std::size_t at_least;  // the table was found and read
    } cases[] = {{"tar/cmdline.cpp", "doc/hemlo.1", 90}, {"cpio/cmdline.cpp", "doc/ravik.1", 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string text = rendered(c.page);
        if (text.empty())
            GTEST_SKIP() << "neither mandoc nor groff installed";
        const auto options = scanner_options(c.table);
        ASSERT_GE(options.size(), c.at_least) << "option tables not found in " << c.table;
        for (const auto& option : options)
            EXPECT_TRUE(page_names(text, option)) << option << " is accepted but not in " << c.page;
    }
}

TEST_F(ManPages, LibraryExamplesCompile)
{
    std::string page = clitest::slurp(source + "/doc/orvane.3");
    std::string program;
    int examples = 0;
    for (std::size_t at = 0; (at = page.find(".Bd -literal", at)) != std::string::npos;) {
        const std::size_t begin = page.find('\n', at) + 1;
        const std::size_t end = page.find("\n.Ed", begin);
        ASSERT_NE(end, std::string::npos);
        std::string block = page.substr(begin, end + 1 - begin);
        at = end;
        if (!block.starts_with("#include <archive.h>"))
            continue;
        ++examples;
        program += std::regex_replace(block, std::regex(R"(\\e)"), "\\") + "\n";
    }
    EXPECT_EQ(examples, 2);
    write_file("examples.c", program);
    const auto r = run("'" ORVANE_C_COMPILER "' -std=c99 -pedantic -Wall -Wextra -Werror -I'" + source +
                       "/orvane' -c examples.c -o examples.o");
    EXPECT_EQ(r.status, 0) << r.out << r.err << program;
}
