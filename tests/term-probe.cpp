// Runs the program's own getTermFib outside the program: prints
// getTermFib(n) on a line of its own for each position n given as an argument.
// With --time first, each line also gives the time of one call in
// nanoseconds, for bench/growth.sh.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

int getTermFib(int n);
double nanosecondsPerCall(int n);

int main(int argc, char *argv[])
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool timed = !arguments.empty() && arguments.front() == "--time";
    if (timed) {
        arguments.erase(arguments.begin());
    }
    for (const std::string &argument : arguments) {
        const int position = std::stoi(argument);
        std::cout << getTermFib(position);
        if (timed) {
            std::cout << ' ' << nanosecondsPerCall(position);
        }
        std::cout << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// Doubles the batch of calls until it runs long enough that neither the
// clock's resolution nor the loop around the calls counts.
double nanosecondsPerCall(int n)
{
    using Clock = std::chrono::steady_clock;
    const std::chrono::duration<double, std::nano> minimumBatchTime = std::chrono::milliseconds(20);
    for (long calls = 1;; calls *= 2) {
        const auto start = Clock::now();
        for (long call = 0; call < calls; ++call) {
            // getTermFib is compiled apart, so the compiler must make every call.
            getTermFib(n);
        }
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        if (elapsed >= minimumBatchTime) {
            return elapsed.count() / static_cast<double>(calls);
        }
    }
}
