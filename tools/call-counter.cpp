// Counts the calls of the program's own getTermFib: prints, on a line of its
// own for each position n given as an argument, how many times getTermFib was
// entered to work out getTermFib(n).
//
// getTermFib comes from main.cpp compiled once more with
// -finstrument-functions, which has the compiler call the hook below on entry
// to every function, before any optimisation inlines the recursion into itself
// or turns part of it into a loop. So the count is of the calls that the
// source makes, at any optimisation level.
#include "positions.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

int getTermFib(int n);

namespace
{
// Written only by the hook; the counter itself is built without the hooks.
long long callsOfGetTermFib = 0; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
} // namespace

// The hooks' names are the compiler's own, from the names it keeps for itself.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *function,
                                                                      void * /*caller*/)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (function == reinterpret_cast<void *>(&getTermFib)) {
        ++callsOfGetTermFib;
    }
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void * /*function*/,
                                                                     void * /*caller*/)
{
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

int main(int argc, char *argv[])
{
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const std::optional<std::vector<int>> positions = readPositions("call-counter", arguments);
    if (!positions) {
        return 2;
    }
    for (const int position : *positions) {
        callsOfGetTermFib = 0;
        getTermFib(position);
        std::cout << callsOfGetTermFib << '\n';
    }
    std::cout.flush();
    if (!std::cout) {
        std::perror("call-counter: write error");
        return 1;
    }
    return 0;
}
