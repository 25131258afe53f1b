// The positions that the test probe and the timer take as arguments.
#ifndef FIBONACCI_POSITIONS_HPP
#define FIBONACCI_POSITIONS_HPP

#include <charconv>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

// The last position whose term fits an int.
constexpr int lastPosition = 47;

// Returns the positions that the arguments spell in decimal. If one of them is
// not a whole int of at most lastPosition, says so on standard error and
// returns nothing, so that no result is printed for any of them.
inline std::optional<std::vector<int>> readPositions(std::string_view program,
                                                     const std::vector<std::string_view> &arguments)
{
    std::vector<int> positions;
    for (const std::string_view argument : arguments) {
        int position = 0;
        const auto [end, error] =
            std::from_chars(argument.data(), argument.data() + argument.size(), position);
        if (error != std::errc() || end != argument.data() + argument.size() ||
            position > lastPosition) {
            std::cerr << program << ": not a position: '" << argument
                      << "' (give whole numbers up to " << lastPosition << ")\n";
            return std::nullopt;
        }
        positions.push_back(position);
    }
    return positions;
}

#endif
