// The shared tables of data/ as the tests read them: tab-separated rows under a header line,
// blank lines and '#' comments left out.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace hostcantest {

struct TableRow {
    std::string line;                // as written, for the failure's trace
    std::vector<std::string> fields; // split at the tabs
};

// The rows of `text`, whose first line must be `header`.
inline std::vector<TableRow> tableRows(const char* text, const std::string& header)
{
    std::vector<TableRow> rows;
    std::istringstream table(text);
    std::string line;
    bool first = true;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (first) {
            EXPECT_EQ(line, header);
            first = false;
            continue;
        }
        TableRow row;
        row.line = line;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            row.fields.push_back(field);
        rows.push_back(std::move(row));
    }
    EXPECT_FALSE(first) << "the table has no header line";
    return rows;
}

} // namespace hostcantest
