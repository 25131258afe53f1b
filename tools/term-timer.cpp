// Times the program's own getTermFib, for bench/growth.py: prints the value
// of getTermFib(n) and the time of one call in nanoseconds, on a line of its
// own, for each position n given as an argument.
#include "positions.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <ratio>
#include <string_view>
#include <vector>

int getTermFib(int n);

namespace
{
// What one position gave, and how long one call took.
struct Timing {
    int value;
    double nanoseconds;
};
std::optional<Timing> timeCalls(int n);
} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::cerr << "usage: term-timer POSITION... (whole numbers up to " << lastPosition << ")\n";
        return 2;
    }
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const std::optional<std::vector<int>> positions = readPositions("term-timer", arguments);
    if (!positions) {
        return 2;
    }
    for (const int position : *positions) {
        const std::optional<Timing> timing = timeCalls(position);
        if (!timing) {
            std::cerr << "term-timer: getTermFib(" << position << ") gave different results\n";
            return 1;
        }
        std::cout << timing->value << ' ' << timing->nanoseconds << '\n';
    }
    std::cout.flush();
    if (!std::cout) {
        std::perror("term-timer: write error");
        return 1;
    }
    return 0;
}

namespace
{
// Doubles a batch of calls until it runs long enough that neither the clock's
// resolution nor the loop around the calls counts, or until the batch reaches
// its bound. Returns nothing if one call gave another result than the first.
std::optional<Timing> timeCalls(int n)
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
            return std::nullopt;
        }
        if (elapsed >= minimumBatchTime || calls == largestBatch) {
            return Timing{value, std::chrono::duration<double, std::nano>(elapsed).count() /
                                     static_cast<double>(calls)};
        }
    }
}
} // namespace
