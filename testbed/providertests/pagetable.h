/*
 * Reading the Markdown tables of the documentation pages that tests hold against the code.
 */
#ifndef TESTBED_PROVIDERTESTS_PAGETABLE_H
#define TESTBED_PROVIDERTESTS_PAGETABLE_H

#include <string>
#include <vector>

/* The cells of one table row ("| a | b |"), each without its surrounding blanks. */
inline std::vector<std::string> SplitCells(const std::string &line)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            size_t first = cell.find_first_not_of(' ');
            size_t last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

#endif
