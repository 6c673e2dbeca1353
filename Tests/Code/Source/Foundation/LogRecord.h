// Splits formatted log lines into their columns, for the logging tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

/// The columns of one formatted line "date, time, tid, name, level, text, location".
struct LogLine
{
    std::string date;
    std::string time;
    std::string threadId;
    std::string name;
    std::string level;
    std::string text;
    std::string location;
    bool valid = false;
};

/// Takes the first five columns from the left and the location from the right;
/// the text in between may itself hold ", ".
inline LogLine parseLogLine(const std::string& line)
{
    LogLine parsed;
    std::string* fields[] = {&parsed.date, &parsed.time, &parsed.threadId, &parsed.name, &parsed.level};
    std::size_t position = 0;
    for (std::string* field : fields)
    {
        const std::size_t comma = line.find(", ", position);
        if (comma == std::string::npos)
            return parsed;
        *field = line.substr(position, comma - position);
        position = comma + 2;
    }
    const std::size_t last = line.rfind(", ");
    if (last == std::string::npos || last < position)
        return parsed;
    parsed.text = line.substr(position, last - position);
    parsed.location = line.substr(last + 2);
    parsed.valid = true;
    return parsed;
}

/// The text column of each record (records of one line each).
inline std::vector<std::string> textsOf(const std::vector<std::string>& records)
{
    std::vector<std::string> texts;
    for (const std::string& record : records)
        texts.push_back(parseLogLine(record).text);
    return texts;
}

inline std::vector<std::string> splitLines(const std::string& record)
{
    std::vector<std::string> lines;
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace test
} // namespace trevalk
