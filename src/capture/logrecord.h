#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvorn {

// One line of a log as a program reads it: what happened (status, message, end...), the text a
// person reads, and its figures by name (the names the metrics give them, without "halvorn_").
struct LogRecord
{
    using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

    std::string event;
    std::string text;
    std::vector<std::pair<std::string, Value>> fields;

    LogRecord &with(std::string name, Value value)
    {
        fields.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

} // namespace halvorn
