/*
 * docs/troubleshooting.md is the page a user opens with an exception in hand; this test holds it
 * to the code: its table of exceptions is exactly what the module's sources raise (class and
 * message), and every status it names is one the provider or the module gives (it is on
 * docs/provider-status-table.md, which its own test holds to the provider), under its SDK name.
 */
#include "trace.h"
#include "pagetable.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if !defined(TROUBLESHOOTING_PAGE) || !defined(STATUS_TABLE_PAGE) || !defined(MODULE_SOURCE_DIR)
#error "TROUBLESHOOTING_PAGE, STATUS_TABLE_PAGE and MODULE_SOURCE_DIR name the pages and src/"
#endif

namespace {

// A file that cannot be opened fails the test without stopping it, and the result is then an empty
// string, so callers go on with no matches.
std::string ReadText(const std::string &path)
{
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/* Every .cpp file of src/, whatever their names. */
std::string ModuleSources()
{
    std::string all;
    DIR *folder = opendir(MODULE_SOURCE_DIR);
    EXPECT_NE(nullptr, folder) << MODULE_SOURCE_DIR;
    // EXPECT_NE does not stop the function, so the null folder must be turned away here before
    // readdir uses it.
    if (folder == nullptr) {
        return all;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        // The length test keeps the subtraction from wrapping on short names. Names come in
        // directory order, which does not matter because the joined text is only searched into
        // sets.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0) {
            names.push_back(name);
        }
    }
    closedir(folder);
    for (const std::string &name : names) {
        all += ReadText(std::string(MODULE_SOURCE_DIR) + "/" + name);
    }
    return all;
}

// Collects the first group of each match, so a pattern needs one group, and repeated matches
// become one entry. The expression is a named local because the iterator refers to it for the
// whole loop.
std::set<std::string> Captures(const std::string &text, const std::string &pattern)
{
    std::set<std::string> found;
    std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
         it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1].str());
    }
    return found;
}

/* "class|message" of every exception the module's sources raise. */
std::set<std::string> RaisedBySources()
{
    std::string sources = ModuleSources();
    std::set<std::string> raised;
    // The search is on source text: a call counts only when written with env, one space and a
    // literal name. The status varies at run time, so the page must spell the placeholder
    // 0x<status> itself.
    for (const std::string &operation :
         Captures(sources, R"re(RaiseProviderFailure\(env, "(\w+)")re")) {
        raised.insert("java.lang.Exception|" + operation + ", 0x<status>");
    }
    for (const char *raise : {"RaiseOutOfMemory", "RaiseHostFailure"}) {
        for (const std::string &routine :
             Captures(sources, std::string(raise) + R"re(\(env, "(\w+)"\))re")) {
            raised.insert("java.lang.OutOfMemoryError|" + routine);
        }
    }
    for (const std::string &argument : Captures(sources, R"re(RaiseNullArgument\(env, "(\w+)"\))re")) {
        raised.insert("java.lang.NullPointerException|" + argument);
    }
    // The routine name stands at the claiming call and the message text at the raising call, so
    // neither gives the whole message. Pairing them all rebuilds it: three routines and two texts
    // would give six entries.
    std::set<std::string> claims = Captures(sources, R"re(ClaimRecordOrRaise\(env, handle, "(\w+)")re");
    std::set<std::string> whats = Captures(sources, R"re(RaiseIllegalState\(env, routine, "([^"]+)"\))re");
    EXPECT_EQ(2u, whats.size());
    for (const std::string &routine : claims) {
        for (const std::string &what : whats) {
            raised.insert("java.lang.IllegalStateException|" + routine + ": " + what);
        }
    }
    // Guards against patterns that no longer fit the sources, which would otherwise show up only
    // as puzzling differences from the page.
    EXPECT_GE(raised.size(), 10u) << "the sources' raising calls were not found";
    return raised;
}

// Strips one outer pair of backticks; a lone backtick is shorter than two characters and stays as
// it is.
std::string Unquote(const std::string &cell)
{
    return cell.size() >= 2 && cell.front() == '`' && cell.back() == '`'
               ? cell.substr(1, cell.size() - 2)
               : cell;
}

TEST(TroubleshootingPage, ExceptionTableIsWhatTheModuleRaises)
{
    std::set<std::string> methods = Captures(
        ModuleSources(), R"re(Java_com_tarqo_util_UtilType2SecurityContext_(\w+)\()re");
    ASSERT_EQ(6u, methods.size());
    std::istringstream page(ReadText(TROUBLESHOOTING_PAGE));
    std::set<std::string> onPage;
    std::set<std::string> methodsOnPage;
    bool inSection = false;
    for (std::string line; std::getline(page, line);) {
        // A "### " line does not match, its third character being '#', so subheadings do not end
        // the section. The section heading must match exactly, or no row is read and the method
        // comparison below fails.
        if (line.compare(0, 3, "## ") == 0) {
            inSection = line == "## Exceptions of the six methods";
            continue;
        }
        if (!inSection || line.empty() || line[0] != '|' || line.compare(0, 4, "|---") == 0) {
            continue;
        }
        std::vector<std::string> cells = SplitCells(line);
        // Fatal, because the cells are indexed below.
        ASSERT_EQ(4u, cells.size()) << line;
        if (cells[0] == "Method") {
            continue;
        }
        // One row may name several methods, each in its own backticks.
        for (const std::string &method : Captures(cells[0], "`(\\w+)`")) {
            EXPECT_EQ(1u, methods.count(method)) << method << " is no native method";
            methodsOnPage.insert(method);
        }
        onPage.insert(Unquote(cells[1]) + "|" + Unquote(cells[2]));
    }
    EXPECT_EQ(methods, methodsOnPage);
    std::set<std::string> raised = RaisedBySources();
    // Two loops instead of one set comparison, so that each failure names the entry and the side
    // that lacks it.
    for (const std::string &entry : onPage) {
        EXPECT_EQ(1u, raised.count(entry)) << "on the page, never raised: " << entry;
    }
    for (const std::string &entry : raised) {
        EXPECT_EQ(1u, onPage.count(entry)) << "raised, not on the page: " << entry;
    }
}

TEST(TroubleshootingPage, EveryStatusIsTheProvidersUnderItsName)
{
    std::set<SECURITY_STATUS> known;
    for (const std::string &hex : Captures(ReadText(STATUS_TABLE_PAGE), "0x(8009[0-9A-Fa-f]{4})")) {
        // Comparing numbers makes the case of the hex digits irrelevant: 8009030E and 8009030e are
        // one status.
        known.insert((SECURITY_STATUS)strtoul(hex.c_str(), nullptr, 16));
    }
    ASSERT_GE(known.size(), 10u);
    std::set<std::string> names;
    for (SECURITY_STATUS status : known) {
        names.insert(StatusName(status));
    }

    std::string page = ReadText(TROUBLESHOOTING_PAGE);
    for (const std::string &hex : Captures(page, "0x(8009[0-9A-Fa-f]{4})")) {
        EXPECT_EQ(1u, known.count((SECURITY_STATUS)strtoul(hex.c_str(), nullptr, 16)))
            << "0x" << hex << " is no status of the provider's or the module's";
    }
    for (const std::string &name : Captures(page, R"((SEC_E_\w+))")) {
        EXPECT_EQ(1u, names.count(name)) << name << " is no status of the provider's or the module's";
    }
    /* Each status section: its value and its name agree, and the common ones are all there. */
    std::set<SECURITY_STATUS> sections;
    // Headings are stricter than running text: lower-case digits, one space, and nothing after the
    // name. Any other "### " heading on the page ends the test.
    std::regex heading(R"(^### 0x([0-9a-f]{8}) (SEC_E_\w+)$)");
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.compare(0, 4, "### ") != 0) {
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, match, heading)) << line;
        SECURITY_STATUS status = (SECURITY_STATUS)strtoul(match[1].str().c_str(), nullptr, 16);
        // The checks above take values and names separately, so a known value beside another
        // status's name is caught only here.
        EXPECT_STREQ(StatusName(status), match[2].str().c_str()) << line;
        sections.insert(status);
    }
    // This is a minimum; the page may have sections for further statuses.
    for (SECURITY_STATUS common :
         {SEC_E_NO_CREDENTIALS, SEC_E_LOGON_DENIED, SEC_E_TARGET_UNKNOWN,
          SEC_E_NO_AUTHENTICATING_AUTHORITY, SEC_E_TIME_SKEW, SEC_E_WRONG_PRINCIPAL,
          SEC_E_SECPKG_NOT_FOUND, SEC_E_BUFFER_TOO_SMALL, SEC_E_INVALID_HANDLE}) {
        EXPECT_EQ(1u, sections.count(common)) << StatusName(common) << " has no section";
    }
}

} // namespace
