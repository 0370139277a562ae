/*
 * docs/provider-status-table.md restates MapGssStatus's choice for the reader; this test holds
 * the page to the code both ways: every code the page names gives the status it shows, and
 * every code the provider maps is on the page with that status. Its table of ticket cache
 * types is held to JudgeCacheType the same way.
 */
#include "ccachestate.h"
#include "statusmap.h"
#include "pagetable.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef STATUS_TABLE_PAGE
#error "STATUS_TABLE_PAGE names docs/provider-status-table.md"
#endif

namespace {

// The first two cells stay as raw text because the test picks its check from their wording; only
// the status is parsed. The line number lets a failure point at the row on the page.
struct PageRow {
    int line;
    std::string gssResult;
    std::string minorCodes;
    SECURITY_STATUS status;
};

/* The rows of the section "GSS failure to SSPI status". */
std::vector<PageRow> ReadStatusRows()
{
    std::ifstream page(STATUS_TABLE_PAGE);
    EXPECT_TRUE(page.good()) << STATUS_TABLE_PAGE;
    std::vector<PageRow> rows;
    bool inSection = false;
    int number = 0;
    for (std::string line; std::getline(page, line);) {
        ++number;
        // A deeper heading such as "### x" does not match "## " and leaves the section open; the
        // next second-level heading closes it. The title must match in full: with another title no
        // row is collected, and the caller's check for empty rows fails instead of passing with
        // nothing compared.
        if (line.compare(0, 3, "## ") == 0) {
            inSection = line == "## GSS failure to SSPI status";
            continue;
        }
        if (!inSection || line.empty() || line[0] != '|' || line.compare(0, 4, "|---") == 0) {
            continue;
        }
        std::vector<std::string> cells = SplitCells(line);
        // The header and rows of another width are passed over without a failure here. If such a
        // row held a mapped code, the table loops at the end of the test would report that code as
        // absent from the page.
        if (cells.size() != 3 || cells[0] == "GSS result") {
            continue;
        }
        // The value may follow other text in the cell, and strtoul stops at the first character
        // that is no hex digit. A cell holding "(0x80090304)" thus gives 0x80090304, cast to
        // SECURITY_STATUS so that it compares with what the mapping functions return.
        size_t hex = cells[2].find("0x");
        EXPECT_NE(std::string::npos, hex) << "line " << number << ": no status value";
        if (hex == std::string::npos) {
            continue;
        }
        rows.push_back({number, cells[0], cells[1],
                        (SECURITY_STATUS)strtoul(cells[2].c_str() + hex, nullptr, 16)});
    }
    return rows;
}

/* The `names` of a cell outside parentheses (those hold explanations and aliases). */
std::vector<std::string> NamesIn(const std::string &cell)
{
    std::vector<std::string> names;
    int depth = 0;
    // For "`A` (`B`), `C`" the result is A and C: B is met at depth 1 and dropped.
    for (size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '(') {
            ++depth;
        } else if (cell[i] == ')') {
            --depth;
        } else if (cell[i] == '`') {
            size_t end = cell.find('`', i + 1);
            // A backtick without a partner ends the scan; the names found before it are still
            // returned.
            if (end == std::string::npos) {
                break;
            }
            if (depth == 0) {
                names.push_back(cell.substr(i + 1, end - i - 1));
            }
            // Going on from the closing backtick keeps it from being taken as the opening of
            // another name. It also means parentheses inside a quoted name never change the depth.
            i = end;
        }
    }
    return names;
}

// The map points into the caller's table, which must outlive it. If two entries share a name, the
// later one wins.
std::map<std::string, const StatusMapping *> ByName(const StatusMapping *table, size_t count)
{
    std::map<std::string, const StatusMapping *> byName;
    for (size_t i = 0; i < count; ++i) {
        byName[table[i].name] = &table[i];
    }
    return byName;
}

// Works in two passes. The rows are checked against the mapping functions and noted in pageMinors
// and pageRoutines; then both tables are walked against those notes, which finds a code that was
// mapped without being documented.
TEST(ProviderStatusPage, EveryMappedCodeIsOnThePageWithItsStatusAndNoOtherCode)
{
    std::vector<PageRow> rows = ReadStatusRows();
    ASSERT_FALSE(rows.empty());
    size_t minorCount = 0;
    size_t routineCount = 0;
    const StatusMapping *minorTable = MinorStatusMappings(&minorCount);
    const StatusMapping *routineTable = RoutineErrorMappings(&routineCount);
    std::map<std::string, const StatusMapping *> minors = ByName(minorTable, minorCount);
    std::map<std::string, const StatusMapping *> routines = ByName(routineTable, routineCount);
    std::map<std::string, SECURITY_STATUS> pageMinors;
    std::map<std::string, SECURITY_STATUS> pageRoutines;

    for (const PageRow &row : rows) {
        SCOPED_TRACE(testing::Message() << "docs/provider-status-table.md line " << row.line);
        // The first matching wording decides how a row is checked, so the order of these branches
        // matters. A row that matches none ends in the failure at the bottom, so a new kind of row
        // cannot go unnoticed.
        if (row.gssResult.find("SPNEGO's reject") != std::string::npos) {
            /* The server's refusal in SPNEGO's own reply, with no reason from the mechanism. */
            unsigned char reject[] = {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02};
            gss_buffer_desc input = {sizeof reject, reject};
            EXPECT_EQ(row.status, MapStepStatus(GSS_S_FAILURE, 0x12345, GSS_C_NO_OID, &input));
            // The same codes without the input token must give the internal error, which ties the
            // row's status to the token.
            EXPECT_EQ(SEC_E_INTERNAL_ERROR,
                      MapStepStatus(GSS_S_FAILURE, 0x12345, GSS_C_NO_OID, nullptr));
        } else if (row.gssResult == "any") {
            /* A minor code decides, whatever the major code says. */
            for (const std::string &name : NamesIn(row.minorCodes)) {
                auto found = minors.find(name);
                // The assertion has to end the test here, because found is dereferenced next.
                ASSERT_NE(minors.end(), found) << name << " is on the page but not mapped";
                EXPECT_EQ(row.status, MapGssStatus(GSS_S_FAILURE, (OM_uint32)found->second->code,
                                                   GSS_C_NO_OID))
                    << name;
                pageMinors[name] = row.status;
            }
        } else if (row.minorCodes == "other") {
            for (const std::string &name : NamesIn(row.gssResult)) {
                auto found = routines.find(name);
                ASSERT_NE(routines.end(), found) << name << " is on the page but not mapped";
                // The minor code is 0, so the routine error is tested by itself.
                EXPECT_EQ(row.status, MapGssStatus((OM_uint32)found->second->code, 0, GSS_C_NO_OID))
                    << name;
                pageRoutines[name] = row.status;
            }
        } else if (NamesIn(row.gssResult) == std::vector<std::string>{"GSS_S_COMPLETE"}) {
            EXPECT_EQ(row.status, MapGssStatus(GSS_S_COMPLETE, 0, GSS_C_NO_OID));
        } else if (NamesIn(row.gssResult) == std::vector<std::string>{"GSS_S_CONTINUE_NEEDED"}) {
            EXPECT_EQ(row.status, MapGssStatus(GSS_S_CONTINUE_NEEDED, 0, GSS_C_NO_OID));
        } else if (row.gssResult.find("calling error") != std::string::npos) {
            // The minor code is one the table maps, so this expects the row's status even when a
            // calling error and a known minor code arrive together.
            EXPECT_EQ(row.status, MapGssStatus(GSS_S_CALL_BAD_STRUCTURE | GSS_S_FAILURE,
                                               (OM_uint32)minorTable[0].code, GSS_C_NO_OID));
        } else if (row.gssResult.find("anything else") != std::string::npos) {
            EXPECT_EQ(row.status, MapGssStatus(GSS_S_FAILURE, 0x12345, GSS_C_NO_OID));
        } else {
            ADD_FAILURE() << "a row this test does not read: " << row.gssResult;
        }
    }
    // This direction compares the table's own status field with the page, while the pass above
    // compared what MapGssStatus returned.
    for (size_t i = 0; i < minorCount; ++i) {
        auto found = pageMinors.find(minorTable[i].name);
        ASSERT_NE(pageMinors.end(), found) << minorTable[i].name << " is mapped but not on the page";
        EXPECT_EQ(minorTable[i].status, found->second) << minorTable[i].name;
    }
    for (size_t i = 0; i < routineCount; ++i) {
        auto found = pageRoutines.find(routineTable[i].name);
        ASSERT_NE(pageRoutines.end(), found)
            << routineTable[i].name << " is mapped but not on the page";
        EXPECT_EQ(routineTable[i].status, found->second) << routineTable[i].name;
    }
}

/* The rows of the section "The current logon's credentials": type, kept, judged by. */
std::vector<std::vector<std::string>> ReadCacheTypeRows()
{
    std::ifstream page(STATUS_TABLE_PAGE);
    EXPECT_TRUE(page.good()) << STATUS_TABLE_PAGE;
    std::vector<std::vector<std::string>> rows;
    bool inSection = false;
    for (std::string line; std::getline(page, line);) {
        if (line.compare(0, 3, "## ") == 0) {
            inSection = line == "## The current logon's credentials";
            continue;
        }
        if (!inSection || line.empty() || line[0] != '|' || line.compare(0, 4, "|---") == 0) {
            continue;
        }
        std::vector<std::string> cells = SplitCells(line);
        if (cells.size() == 3 && cells[0] != "Ticket cache type") {
            rows.push_back(cells);
        }
    }
    return rows;
}

TEST(ProviderStatusPage, TicketCacheTypesAreKeptAndJudgedAsTheCodeDoes)
{
    std::vector<std::vector<std::string>> rows = ReadCacheTypeRows();
    ASSERT_FALSE(rows.empty());
    std::map<std::string, bool> onPage;
    for (const std::vector<std::string> &row : rows) {
        std::vector<std::string> names = NamesIn(row[0]);
        // Aliases in parentheses do not count, so each row must name exactly one type outside
        // them.
        ASSERT_EQ(1u, names.size()) << row[0];
        const std::string &type = names[0];
        SCOPED_TRACE(type);
        CacheJudgement judgement = JudgeCacheType(type);
        EXPECT_EQ(row[1] == "yes", judgement != CacheJudgement::NeverKept) << row[1];
        // Without this check any word other than "yes" would read as "no" and agree with a type
        // that is never kept.
        EXPECT_TRUE(row[1] == "yes" || row[1] == "no") << row[1];
        // The phrase must be there exactly when the judgement is ByStatSettled; the wording for
        // the other judgements is not compared.
        EXPECT_EQ(row[2].find("stat alone while it is settled") != std::string::npos,
                  judgement == CacheJudgement::ByStatSettled)
            << row[2];
        onPage[type] = true;
    }
    /* Every type MIT offers that the code keeps is on the page, and MEMORY as the one it never
     * keeps. */
    for (const char *type : {"FILE", "DIR", "KEYRING", "KCM", "MEMORY", "API", "MSLSA"}) {
        // A type judged NeverKept may be left off the page, except MEMORY. For a type without a
        // row, onPage[type] inserts and returns false, so the expectation fails.
        if (JudgeCacheType(type) != CacheJudgement::NeverKept || strcmp(type, "MEMORY") == 0) {
            EXPECT_TRUE(onPage[type]) << type << " is not on the page";
        }
    }
}

} // namespace
