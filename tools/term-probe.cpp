// Runs the program's own getTermFib outside the program: prints
// getTermFib(n) on a line of its own for each position n given as an argument.
#include "positions.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

int getTermFib(int n);

int main(int argc, char *argv[])
{
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const std::optional<std::vector<int>> positions = readPositions("term-probe", arguments);
    if (!positions) {
        return 2;
    }
    for (const int position : *positions) {
        std::cout << getTermFib(position) << '\n';
    }
    std::cout.flush();
    if (!std::cout) {
        std::perror("term-probe: write error");
        return 1;
    }
    return 0;
}
