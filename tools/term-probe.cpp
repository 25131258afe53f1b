// Runs the program's own getTermFib outside the program, for the tests and
// for bench/growth.py. Usage:
//
//   term-probe POSITION...          getTermFib(n) for each position n
//   term-probe --calls POSITION...  how many calls getTermFib(n) makes
//   term-probe --time POSITION...   getTermFib(n) and the nanoseconds of one call
//   term-probe --report-calls       the program's own run: its report on standard
//                                   output, then on standard error how many calls
//                                   of getTermFib it made
//
// getTermFib and main come from main.cpp, linked in twice: as it is, with its
// main renamed, and once more under other names, compiled with
// -finstrument-functions. That has the compiler call the hook below on entry
// to every function, before any optimisation inlines the recursion into itself
// or turns part of it into a loop; so the count is of the calls that the
// source makes, at any optimisation level.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <ratio>
#include <string_view>
#include <system_error>
#include <vector>

int getTermFib(int n);
// The same source, counted.
int countedGetTermFib(int n);
int countedMain();

namespace
{
// The last position whose term fits an int.
constexpr int lastPosition = 47;

// Written only by the hook; this file is built without the hooks.
long long callsOfGetTermFib = 0; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::optional<std::vector<int>> readPositions(const std::vector<std::string_view> &arguments);
long long countCalls(int n);
bool printTiming(int n);
int usage();
} // namespace

// The hooks' names are the compiler's own, from the names it keeps for itself.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *function,
                                                                      void * /*caller*/)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (function == reinterpret_cast<void *>(&countedGetTermFib)) {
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
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    std::string_view mode;
    if (!arguments.empty() && arguments.front().substr(0, 2) == "--") {
        mode = arguments.front();
        arguments.erase(arguments.begin());
    }
    if (mode == "--report-calls") {
        if (!arguments.empty()) {
            return usage();
        }
        const int status = countedMain();
        std::cerr << "term-probe: the report made " << callsOfGetTermFib
                  << (callsOfGetTermFib == 1 ? " call" : " calls") << " of getTermFib\n";
        return status;
    }
    if (arguments.empty() || (!mode.empty() && mode != "--calls" && mode != "--time")) {
        return usage();
    }
    const std::optional<std::vector<int>> positions = readPositions(arguments);
    if (!positions) {
        return 2;
    }
    for (const int position : *positions) {
        if (mode == "--calls") {
            std::cout << countCalls(position) << '\n';
        } else if (mode == "--time") {
            if (!printTiming(position)) {
                return 1;
            }
        } else {
            std::cout << getTermFib(position) << '\n';
        }
    }
    std::cout.flush();
    if (!std::cout) {
        std::perror("term-probe: write error");
        return 1;
    }
    return 0;
}

namespace
{
// Returns the positions that the arguments spell in decimal. If one of them is
// not a whole int of at most lastPosition, says so on standard error and
// returns nothing, so that no result is printed for any of them.
std::optional<std::vector<int>> readPositions(const std::vector<std::string_view> &arguments)
{
    std::vector<int> positions;
    for (const std::string_view argument : arguments) {
        int position = 0;
        const auto [end, error] =
            std::from_chars(argument.data(), argument.data() + argument.size(), position);
        if (error != std::errc() || end != argument.data() + argument.size() ||
            position > lastPosition) {
            std::cerr << "term-probe: not a position: '" << argument
                      << "' (give whole numbers up to " << lastPosition << ")\n";
            return std::nullopt;
        }
        positions.push_back(position);
    }
    return positions;
}

long long countCalls(int n)
{
    callsOfGetTermFib = 0;
    countedGetTermFib(n);
    return callsOfGetTermFib;
}

// Prints getTermFib(n) and the time of one call. Doubles a batch of calls
// until it runs long enough that neither the clock's resolution nor the loop
// around the calls counts, or until the batch reaches its bound. Says so and
// returns false if one call gave another result than the first.
bool printTiming(int n)
{
    const int value = getTermFib(n);
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds minimumBatchTime{20};
    constexpr std::int64_t largestBatch = std::int64_t{1} << 32;
    // Read afresh for every call, so that no optimiser, at link time either,
    // can work the call out once and reuse its result.
    const volatile int position = n;
    for (std::int64_t calls = 1;; calls *= 2) {
        std::int64_t wrongResults = 0;
        const Clock::time_point start = Clock::now();
        for (std::int64_t call = 0; call < calls; ++call) {
            wrongResults += getTermFib(position) == value ? 0 : 1;
        }
        const Clock::duration elapsed = Clock::now() - start;
        if (wrongResults != 0) {
            std::cerr << "term-probe: getTermFib(" << n << ") gave different results\n";
            return false;
        }
        if (elapsed >= minimumBatchTime || calls == largestBatch) {
            std::cout << value << ' '
                      << std::chrono::duration<double, std::nano>(elapsed).count() /
                             static_cast<double>(calls)
                      << '\n';
            return true;
        }
    }
}

int usage()
{
    std::cerr << "usage: term-probe [--calls | --time] POSITION...\n"
                 "       term-probe --report-calls\n"
                 "POSITION is a whole number up to "
              << lastPosition << "; position 47 takes seconds\n";
    return 2;
}
} // namespace
