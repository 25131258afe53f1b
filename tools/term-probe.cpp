// The program built from main.cpp as it is, with a front door to its
// getTermFib, for the tests and for bench/growth.py. Usage:
//
//   term-probe                     the program itself: its report
//   term-probe POSITION...         getTermFib(n) for each position n
//   term-probe --time POSITION...  getTermFib(n) and the time of one call, in ns
//
// The build compiles main.cpp with its main renamed reportMain, and nothing
// else changed, so that this file's main is the program's entry point.
// call-counter is the same front door to a build that counts.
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
int reportMain();

namespace
{
// The last position whose term fits an int.
constexpr int lastPosition = 47;

std::optional<std::vector<int>> readPositions(const std::vector<std::string_view> &arguments);
void printTiming(int n);
} // namespace

int main(int argc, char *argv[])
{
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        return reportMain();
    }
    const bool timing = arguments.front() == "--time";
    if (timing) {
        arguments.erase(arguments.begin());
    }
    if (arguments.empty()) {
        std::cerr << "usage: " PROBE_NAME " [[--time] POSITION...]\n"
                  << "POSITION is a whole number up to " << lastPosition
                  << "; position 47 takes seconds\n";
        return 2;
    }
    const std::optional<std::vector<int>> positions = readPositions(arguments);
    if (!positions) {
        return 2;
    }
    for (const int position : *positions) {
        if (timing) {
            printTiming(position);
        } else {
            std::cout << getTermFib(position) << '\n';
        }
    }
    std::cout.flush();
    if (!std::cout) {
        std::perror(PROBE_NAME ": write error");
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
            std::cerr << PROBE_NAME ": not a position: '" << argument
                      << "' (give whole numbers up to " << lastPosition << ")\n";
            return std::nullopt;
        }
        positions.push_back(position);
    }
    return positions;
}

// Prints getTermFib(n) and the time of one call. Doubles a batch of calls
// until it runs long enough that neither the clock's resolution nor the loop
// around the calls counts, or until the batch reaches its bound.
void printTiming(int n)
{
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds minimumBatchTime{20};
    constexpr std::int64_t largestBatch = std::int64_t{1} << 32;
    // Read and written for every call, so that no optimiser, at link time
    // either, can work the call out once and reuse its result.
    const volatile int position = n;
    volatile int value = 0;
    for (std::int64_t calls = 1;; calls *= 2) {
        const Clock::time_point start = Clock::now();
        for (std::int64_t call = 0; call < calls; ++call) {
            value = getTermFib(position);
        }
        const Clock::duration elapsed = Clock::now() - start;
        if (elapsed >= minimumBatchTime || calls == largestBatch) {
            std::cout << value << ' '
                      << std::chrono::duration<double, std::nano>(elapsed).count() /
                             static_cast<double>(calls)
                      << " ns\n";
            return;
        }
    }
}
} // namespace
