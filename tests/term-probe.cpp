// Runs the program's own getTermFib outside the program: prints
// getTermFib(n) on a line of its own for each position n given as an argument.
#include <iostream>
#include <string>
#include <vector>

int getTermFib(int n);

int main(int argc, char *argv[])
{
    const std::vector<std::string> positions(argv + 1, argv + argc);
    for (const std::string &position : positions) {
        std::cout << getTermFib(std::stoi(position)) << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
